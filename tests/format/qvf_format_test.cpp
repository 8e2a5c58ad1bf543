/*
 * Pins the byte layout of the 4-byte copy reference and of the variable-length file header. Copy
 * references are checked against a fixed table in both directions, then by encoding and decoding a
 * grid of positions and lengths. Headers are written into a prefilled or zeroed buffer and
 * compared byte by byte or read at offsets computed from the name lengths. The header sum is
 * checked through HeaderSum and, separately, by a plain loop.
 */
#include "format/qvf_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace kivot {
namespace {

using Bytes = std::vector<uint8_t>;

// The position's low 16 bits come first, low byte first; byte 2 holds position bits 16 and 17
// above the upper six bits of length minus 4, and byte 3 holds the rest. For 200000 and 1000:
// 200000 is 3 * 65536 + 0D40h, giving 40h 0Dh; 996 is 3E4h, so byte 2 is C0h + 03h and byte 3 is
// E4h.
struct CopyCase {
  uint32_t position;
  uint16_t length;
  std::array<uint8_t, 4> bytes;
};

// Both ends of each field, a 64 KB unit boundary, and the sample from the
// format description.
const CopyCase kCopyCases[] = {
    {0, 4, {0x00, 0x00, 0x00, 0x00}},         {0, 5, {0x00, 0x00, 0x00, 0x01}},
    {0, 259, {0x00, 0x00, 0x00, 0xFF}},       {0, 260, {0x00, 0x00, 0x01, 0x00}},
    {0, 16387, {0x00, 0x00, 0x3F, 0xFF}},     {200000, 1000, {0x40, 0x0D, 0xC3, 0xE4}},
    {65530, 30, {0xFA, 0xFF, 0x00, 0x1A}},    {65535, 4, {0xFF, 0xFF, 0x00, 0x00}},
    {65536, 4, {0x00, 0x00, 0x40, 0x00}},     {131072, 16387, {0x00, 0x00, 0xBF, 0xFF}},
    {196608, 4, {0x00, 0x00, 0xC0, 0x00}},    {262143, 16387, {0xFF, 0xFF, 0xFF, 0xFF}},
    {16387, 16387, {0x03, 0x40, 0x3F, 0xFF}}, {32774, 7226, {0x06, 0x80, 0x1C, 0x36}},
};

TEST(CopyRef, EncodesAndDecodesTheTable) {
  for (const CopyCase& c : kCopyCases) {
    SCOPED_TRACE(::testing::Message() << "position " << c.position << " length " << c.length);
    // No row expects AAh, so a byte the encoder leaves unwritten fails the comparison.
    std::array<uint8_t, 4> encoded{0xAA, 0xAA, 0xAA, 0xAA};
    EncodeCopyRef(CopyRef{c.position, c.length}, encoded.data());
    EXPECT_EQ(encoded, c.bytes);
    const CopyRef decoded = DecodeCopyRef(c.bytes.data());
    EXPECT_EQ(decoded.position, c.position);
    EXPECT_EQ(decoded.length, c.length);
  }
}

TEST(CopyRef, LengthFieldBitsAtTheLimits) {
  std::array<uint8_t, 4> bytes{};
  // The length bits of byte 2 must not disturb the unit number above them.
  EncodeCopyRef(CopyRef{0x3FFFF, kMinCopyLength}, bytes.data());
  EXPECT_EQ(bytes[2] & 0x3F, 0x00);
  EXPECT_EQ(bytes[3], 0x00);
  EXPECT_EQ(bytes[2] >> 6, 3);
  EncodeCopyRef(CopyRef{0, kMaxCopyLength}, bytes.data());
  EXPECT_EQ(bytes[2] & 0x3F, 0x3F);
  EXPECT_EQ(bytes[3], 0xFF);
  EXPECT_EQ(bytes[2] >> 6, 0);
}

TEST(CopyRef, DecodeInvertsEncodeEverywhere) {
  for (uint32_t position = 0; position < kCopyPositionLimit; position += 4093) {
    for (uint32_t length = kMinCopyLength; length <= kMaxCopyLength; length += 1021) {
      // Each position is paired with its mirror from the top, 0 with 262143 and 4093 with 258050,
      // so the highest position is reached although the step misses it.
      for (const uint32_t p : {position, kCopyPositionLimit - 1 - position}) {
        std::array<uint8_t, 4> bytes{};
        EncodeCopyRef(CopyRef{p, static_cast<uint16_t>(length)}, bytes.data());
        const CopyRef back = DecodeCopyRef(bytes.data());
        ASSERT_EQ(back.position, p);
        ASSERT_EQ(back.length, length);
      }
    }
  }
}

// The header of the worked example: OLD.TXT "HELLO, OLD WORLD", NEW.TXT
// "HELLO, NEW WORLD" of 15 March 1990 08:30:10, attribute 20h.
const Bytes kWorkedHeader = {0x2B, 0x52, 0x2D, 0x6C, 0x7A, 0x36, 0x2D, 0x0C, 0x00, 0x00, 0x00, 0x10,
                             0x00, 0x00, 0x00, 0xC5, 0x43, 0x6F, 0x14, 0x20, 0x00, 0x07, 0x4E, 0x45,
                             0x57, 0x2E, 0x54, 0x58, 0x54, 0xFF, 0x67, 0x10, 0x5C, 0x10, 0x00, 0x00,
                             0x00, 0x07, 0x4F, 0x4C, 0x44, 0x2E, 0x54, 0x58, 0x54};

HeaderInfo WorkedInfo() {
  HeaderInfo info;
  info.PackedSize = 12;
  info.NewSize = 16;
  // DOS date word 146Fh above time word 43C5h: 10 years after 1980, month 3, day 15, then 8 hours,
  // 30 minutes and 5 two-second units.
  info.NewTime = 0x146F43C5;
  info.NewAttr = 0x20;
  info.OldCrc = 0x5C10;
  info.OldSize = 16;
  return info;
}

TEST(QvfHeader, WorkedExampleBytes) {
  std::array<uint8_t, kMaxHeaderBytes> out;
  out.fill(0xEE);
  const size_t length = WriteQvfHeader(WorkedInfo(), "NEW.TXT", "OLD.TXT", 0x67FF, out.data());
  ASSERT_EQ(length, 45u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 45), kWorkedHeader);
  EXPECT_EQ(out[45], 0xEE) << "written past the header";
  // The count is header byte 0, 2Bh or 43: the 45 bytes less the first two, which hold the count
  // and the sum.
  EXPECT_EQ(HeaderSum(out.data(), 0x2B), 0x52);
}

TEST(QvfHeader, FieldsMoveWithTheNameLengths) {
  struct Case {
    std::string newName, oldName;
  };
  const Case cases[] = {
      {"", ""}, {"A", "LONGNAME.EXT"}, {"LONGNAME.EXT", "B.C"}, {"ABCDEFGH.IJK", "ZYXWVUTS.RQP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newName + " / " + c.oldName);
    HeaderInfo info;
    info.PackedSize = 0x89ABCDEF;
    info.NewSize = 0x01020304;
    info.NewTime = 0xF0E0D0C0;  // a date word with its top bit set
    info.NewAttr = 0x0021;
    info.OldCrc = 0xBEEF;
    info.OldSize = 0x7FFFFFFF;
    std::array<uint8_t, kMaxHeaderBytes> out{};
    // Fields after the new name move by n, and the total by n + m. With n = 1 and m = 12 the
    // header has 44 bytes, byte 0 is 42, 1357h sits at offset 23 and the old name starts at 32.
    const size_t n = c.newName.size(), m = c.oldName.size();
    ASSERT_EQ(WriteQvfHeader(info, c.newName, c.oldName, 0x1357, out.data()), 31 + n + m);
    const uint8_t* h = out.data();
    EXPECT_EQ(h[0], 29 + n + m);
    EXPECT_EQ(std::memcmp(h + 2, "-lz6-", 5), 0);
    EXPECT_EQ(GetU32(h + 7), 0x89ABCDEFu);
    EXPECT_EQ(GetU32(h + 11), 0x01020304u);
    EXPECT_EQ(GetU16(h + 15), 0xD0C0);  // time word first
    EXPECT_EQ(GetU16(h + 17), 0xF0E0);
    EXPECT_EQ(GetU16(h + 19), 0x0021);
    EXPECT_EQ(h[21], n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 22), n), c.newName);
    EXPECT_EQ(GetU16(h + 22 + n), 0x1357);
    EXPECT_EQ(GetU16(h + 24 + n), 0xBEEF);
    EXPECT_EQ(GetU32(h + 26 + n), 0x7FFFFFFFu);
    EXPECT_EQ(h[30 + n], m);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 31 + n), m), c.oldName);
    unsigned sum = 0;
    for (size_t i = 2; i < 31 + n + m; ++i) sum += h[i];
    EXPECT_EQ(h[1], sum % 256);
  }
}

TEST(QvfHeader, SumDropsCarriesAndSkipsTheFirstTwoBytes) {
  std::array<uint8_t, 260> header{};
  header.fill(0xFF);
  // 254 bytes of FFh: 254 * 255 = 64,770, which is 2 modulo 256.
  EXPECT_EQ(HeaderSum(header.data(), 254), 2);
  // Bytes 0 and 1 are still FFh, so a sum starting at either would not give 1.
  header[2] = 0x01;
  EXPECT_EQ(HeaderSum(header.data(), 1), 1);
  EXPECT_EQ(HeaderSum(header.data(), 0), 0);
}

}  // namespace
}  // namespace kivot
