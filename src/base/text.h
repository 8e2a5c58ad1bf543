// ShortString helpers: the program's texts are byte strings of at most 255
// characters, and every assignment cuts a value to its target's capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivot {

inline constexpr size_t kShortStringCapacity = 255;

// The value cut to at most `capacity` characters, without notice.
std::string Cut(std::string_view text, size_t capacity = kShortStringCapacity);

// Shift-JIS lead bytes: 81h to 9Fh and E0h to FCh. Such a byte and the one
// after it form one character.
constexpr bool IsSjisLead(uint8_t byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// How a name is scanned byte by byte: a name that is valid UTF-8 follows UTF-8
// rules, under which no byte of a multi-byte character is an ASCII letter, '.'
// or separator, so no lead byte is skipped; any other name follows Shift-JIS.
bool SkipsSjisTrailBytes(std::string_view name);

// Upper-cases 'a' to 'z' only, leaving both bytes of a double-byte character
// as they are.
std::string UpperCaseSjis(std::string_view text);

std::string RepeatChar(uint8_t count, char c);

}  // namespace kivot
