#pragma once

#include <cstdint>
#include <string>

#include "files/old_file_image.h"

namespace kivot {

// --info: what the QVF file QvfFName holds, one field a line on standard
// output, and with OldFName whether that old file fits it (exit codes 41 and
// 42 as for command X when it does not).
void InfoCommand(OldFileImage& image);

// A DOS date and time as "YYYY-MM-DD hh:mm:ss" (month or day 0 read as 1, as
// a file gets them).
std::string DosDateTimeText(uint32_t dateTime);
// The attribute word in hexadecimal and words: "21h (read-only, archive)".
std::string AttributeText(uint16_t attributes);

}  // namespace kivot
