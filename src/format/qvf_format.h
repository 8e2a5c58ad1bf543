// The QVF file: a header, a token stream and one 0 byte. The one definition
// that the writer (pack/) and the reader (unpack/) share; doc/format.md has
// the byte tables and a worked example.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivot {

// Header layout. n is the length of the stored new name; the fields behind the
// name move with it.
inline constexpr size_t kOffHeaderLength = 0;
inline constexpr size_t kOffHeaderSum = 1;
inline constexpr size_t kOffMethodId = 2;
inline constexpr size_t kOffPackedSize = 7;
inline constexpr size_t kOffNewSize = 11;
inline constexpr size_t kOffNewTime = 15;  // time word, then date word
inline constexpr size_t kOffNewAttr = 19;
inline constexpr size_t kOffNewName = 21;  // length byte, then n characters
// Relative to kOffNewName + 1 + n:
inline constexpr size_t kRelNewCrc = 0;
inline constexpr size_t kRelOldCrc = 2;
inline constexpr size_t kRelOldSize = 4;
inline constexpr size_t kRelOldName = 8;  // length byte, then m characters

// HeaderLength counts the bytes after the HeaderSum: kHeaderFixedLength + n + m.
inline constexpr size_t kHeaderFixedLength = 29;
inline constexpr size_t kMinHeaderLength = 5;
inline constexpr size_t kMaxHeaderBytes = 256;
inline constexpr size_t kStoredNameCapacity = 12;
inline constexpr size_t kStoredOldNameCapacity = 13;

inline constexpr char kMethodId[] = "-lz6-";
inline constexpr size_t kMethodIdLength = 5;
inline constexpr uint8_t kMethodNumber = 6;

inline constexpr uint8_t kEndByte = 0x00;

// Tokens.
inline constexpr uint16_t kMinCopyLength = 4;
inline constexpr uint16_t kMaxCopyLength = 16387;       // (length - 4) in 14 bits
inline constexpr uint32_t kCopyPositionLimit = 262144;  // 18-bit positions
inline constexpr size_t kCopyRefSize = 4;
inline constexpr size_t kTokensPerGroup = 8;
inline constexpr size_t kMaxGroupBytes = 1 + kTokensPerGroup * kCopyRefSize;  // 33

// The values a header carries.
struct HeaderInfo {
  std::string StoredNewName;
  uint16_t NewAttr = 0;
  uint32_t NewTime = 0;  // DOS date in the high 16 bits, time in the low 16 bits
  int32_t NewSize = 0;
  uint32_t PackedSize = 0;
  uint16_t NewCrc = 0;
  uint16_t OldCrc = 0;
  int32_t OldSize = 0;
  std::string StoredOldName;
};

// Little-endian fields.
inline void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
inline void PutU32(uint8_t* at, uint32_t value) {
  PutU16(at, static_cast<uint16_t>(value));
  PutU16(at + 2, static_cast<uint16_t>(value >> 16));
}
inline uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
inline uint32_t GetU32(const uint8_t* at) {
  return GetU16(at) | (static_cast<uint32_t>(GetU16(at + 2)) << 16);
}

// The sum, carries dropped, of the header bytes at offsets 2 to headerLength + 1.
uint8_t HeaderSum(const uint8_t* header, size_t headerLength);

// Lays out a complete header in `out` (kMaxHeaderBytes long) from the values
// and the two stored names (at most 12 characters each) and returns its
// length, HeaderLength + 2.
size_t WriteQvfHeader(const HeaderInfo& info, std::string_view newName, std::string_view oldName,
                      uint16_t newCrc, uint8_t* out);

struct CopyRef {
  uint32_t position;  // 0 to 262,143
  uint16_t length;    // 4 to 16,387
};

inline void EncodeCopyRef(const CopyRef& copy, uint8_t* out) {
  const uint32_t stored = copy.length - kMinCopyLength;
  out[0] = static_cast<uint8_t>(copy.position);
  out[1] = static_cast<uint8_t>(copy.position >> 8);
  out[2] = static_cast<uint8_t>(((copy.position >> 16) << 6) | (stored >> 8));
  out[3] = static_cast<uint8_t>(stored);
}

inline CopyRef DecodeCopyRef(const uint8_t* in) {
  return CopyRef{
      in[0] + (static_cast<uint32_t>(in[1]) << 8) + (static_cast<uint32_t>(in[2] >> 6) << 16),
      static_cast<uint16_t>(((in[2] & 0x3F) << 8) + in[3] + kMinCopyLength)};
}

}  // namespace kivot
