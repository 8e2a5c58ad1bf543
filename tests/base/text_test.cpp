/*
 * Runs SjisCharLength over a table of byte strings and expects 2 where a lead byte has a trail
 * byte after it, otherwise 1.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kivot {
namespace {

// The edges of both ranges: lead bytes 81h-9Fh and E0h-FCh, trail bytes
// 40h-7Eh and 80h-FCh.
TEST(SjisCharLength, ALeadByteJoinsOnlyATrailByte) {
  const struct {
    // A literal would end at its first NUL, so the row with a 00h second byte gives its length, 2.
    std::string text;
    // Bytes before this index don't count: in 81 81 81, index 1 gives 2, and index 2, with nothing
    // after it, 1.
    size_t at;
    size_t length;
  } kCases[] = {
      {"\x81\x40", 0, 2},     {"\x81\x3F", 0, 1},     {"\x81\x7E", 0, 2},
      {"\x81\x7F", 0, 1},     {"\x81\x80", 0, 2},     {"\x81\xFC", 0, 2},
      {"\x81\xFD", 0, 1},     {"\x81\xFF", 0, 1},     {"\x9F\x5C", 0, 2},
      {"\xE0\x5C", 0, 2},     {"\xFC\x5C", 0, 2},     {"\x80\x5C", 0, 1},
      {"\xA0\x5C", 0, 1},     {"\xDF\x5C", 0, 1},     {"\xFD\x5C", 0, 1},
      {"A\x5C", 0, 1},        {"\xE9/", 0, 1},        {"\x81 ", 0, 1},
      {"\x81.", 0, 1},        {"\x81:", 0, 1},        {std::string("\x81\0", 2), 0, 1},
      {"\x81", 0, 1},         {"A\x81", 1, 1},        {"A\x81\x41", 1, 2},
      {"\x81\x81\x81", 1, 2}, {"\x81\x81\x81", 2, 1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SjisCharLength(c.text, c.at), c.length)
        << "at " << c.at << " of " << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace kivot
