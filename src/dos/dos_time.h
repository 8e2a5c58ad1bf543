// DOS's packed date and time (date in the high 16 bits, time in the low 16)
// and the host's seconds, both ways, in local time.
#pragma once

#include <cstdint>
#include <ctime>

namespace kivot {

// A local date and time (month and day from 1) packed: seconds halved; years
// 1980 to 2107, a time outside clamped to its nearest end.
uint32_t PackDosFields(int year, int month, int day, int hour, int minute, int second);
// The host's seconds in local time, packed so.
uint32_t PackDosTime(time_t seconds);
// The packed value read as local time; month or day 0 count as 1.
time_t UnpackDosTime(uint32_t dateTime);

}  // namespace kivot
