/*
 * Converts between seconds and the packed form through a local struct tm, so both directions
 * depend on the time zone in force.
 */
#include "dos/dos_time.h"

#include <algorithm>

namespace kivot {

uint32_t PackDosFields(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980) return (1u << 21) | (1u << 16);  // 1 January 1980 00:00:00
  if (year > 2107) {
    return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  }
  // 15 March 2024 gives 44 << 9 | 3 << 5 | 15 = 0x586F.
  const uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) |
                        (static_cast<uint32_t>(month) << 5) | static_cast<uint32_t>(day);
  // 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF; the odd second is lost, so it unpacks as
  // 13:45:30.
  const uint32_t time = (static_cast<uint32_t>(hour) << 11) | (static_cast<uint32_t>(minute) << 5) |
                        static_cast<uint32_t>(second / 2);
  return (date << 16) | time;
}

uint32_t PackDosTime(time_t seconds) {
  struct tm local {};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  return PackDosFields(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec);
}

time_t UnpackDosTime(uint32_t dateTime) {
  const uint32_t date = dateTime >> 16;
  const uint32_t time = dateTime & 0xFFFF;
  struct tm local {};
  local.tm_year = static_cast<int>(date >> 9) + 80;
  // The packed month counts from 1 and tm_mon from 0; without the max, month 0 would become -1,
  // December of the year before.
  local.tm_mon = std::max(1, static_cast<int>((date >> 5) & 0x0F)) - 1;
  local.tm_mday = std::max(1, static_cast<int>(date & 0x1F));
  local.tm_hour = static_cast<int>(time >> 11);
  local.tm_min = static_cast<int>((time >> 5) & 0x3F);
  local.tm_sec = static_cast<int>(time & 0x1F) * 2;
  // Lets mktime work out whether daylight saving time applied on that date.
  local.tm_isdst = -1;
  return mktime(&local);
}

}  // namespace kivot
