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

// Shift-JIS lead bytes: 81h to 9Fh and E0h to FCh.
constexpr bool IsSjisLead(uint8_t byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// Shift-JIS trail bytes: 40h to 7Eh and 80h to FCh. '\' (5Ch) is one of them,
// while NUL, '/', ':', '.' and the blank are not.
constexpr bool IsSjisTrail(uint8_t byte) {
  return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC);
}

// The length, 2 or 1, of the Shift-JIS character that begins at text[i]: a
// lead byte joins the byte after it only when that byte is a trail byte, so a
// lead byte before any other byte, or in the last place, is a character of
// its own. Every byte-by-byte scan of Shift-JIS text steps by this.
size_t SjisCharLength(std::string_view text, size_t i);

// How a name is scanned byte by byte: a name that is valid UTF-8 follows UTF-8
// rules, under which no byte of a multi-byte character is an ASCII letter, '.'
// or separator, so no lead byte is skipped; any other name follows Shift-JIS.
bool SkipsSjisTrailBytes(std::string_view name);

// The value cut to at most `capacity` bytes before a character that would
// not fit whole, so that no character is split: Shift-JIS characters when
// `sjis` is set (the scan of SkipsSjisTrailBytes), UTF-8 ones otherwise.
std::string CutWhole(std::string_view text, size_t capacity, bool sjis);

// Upper-cases 'a' to 'z' only, leaving both bytes of a double-byte character
// as they are.
std::string UpperCaseSjis(std::string_view text);

std::string RepeatChar(uint8_t count, char c);

}  // namespace kivot
