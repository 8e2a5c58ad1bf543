#include "base/crc16.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KIVOT_CRC16_FOLDING 1
#endif

namespace kivot {
namespace {

// Slicing by sixteen: Slices[k][b] is the table step for byte b followed by k
// zero bytes, so that sixteen bytes take sixteen independent look-ups. The
// results are those of the byte-by-byte step with Crc16Table.
constexpr size_t kSlices = 16;
using SliceTables = std::array<std::array<uint16_t, 256>, kSlices>;

constexpr SliceTables MakeSliceTables() {
  SliceTables slices{};
  slices[0] = Crc16Table;
  for (size_t k = 1; k < kSlices; ++k) {
    for (size_t b = 0; b < 256; ++b) {
      const uint16_t previous = slices[k - 1][b];
      slices[k][b] = static_cast<uint16_t>(Crc16Table[previous & 0xFF] ^ (previous >> 8));
    }
  }
  return slices;
}
constexpr SliceTables Slices = MakeSliceTables();

uint16_t Crc16Sliced(uint16_t crc, const uint8_t* bytes, size_t count) {
  size_t i = 0;
  for (; i + kSlices <= count; i += kSlices) {
    const uint8_t* b = bytes + i;
    uint32_t next = Slices[15][(crc ^ b[0]) & 0xFF] ^ Slices[14][((crc >> 8) ^ b[1]) & 0xFF];
    for (size_t k = 2; k < kSlices; ++k) next ^= Slices[kSlices - 1 - k][b[k]];
    crc = static_cast<uint16_t>(next);
  }
  for (; i < count; ++i) crc = Crc16Table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#ifdef KIVOT_CRC16_FOLDING

// Folding with carry-less multiplication. The CRC is the remainder of the
// bytes' polynomial (times x^16) modulo P = x^16 + x^15 + x^2 + 1, and a
// 16-byte piece may be moved D bits further on by multiplying it with x^D
// modulo P: its two halves, multiplied with two 16-bit constants, give 80-bit
// products that are added (XOR) to the piece found there. What is left at the
// end is one piece whose CRC, by the table, is that of everything before it.
// The CRC register stands at the start as its first two bytes.
//
// The bytes are reflected (bit 0 of byte 0 is the highest power), and so is
// the multiplication: a product comes out one place early, which the
// constants, x^(D-1) and x^(D+63) rather than x^D and x^(D+64), make up for.
constexpr uint64_t XToTheModP(unsigned power) {
  uint32_t remainder = 1;
  for (unsigned i = 0; i < power; ++i) {
    remainder <<= 1;
    if ((remainder & 0x10000) != 0) remainder ^= 0x18005;
  }
  return remainder;
}

// A polynomial of degree below 16 as the high end of a reflected 64-bit half.
constexpr uint64_t Reflected(uint64_t polynomial) {
  uint64_t reflected = 0;
  for (unsigned degree = 0; degree < 16; ++degree) {
    if (((polynomial >> degree) & 1) != 0) reflected |= uint64_t{1} << (63 - degree);
  }
  return reflected;
}

struct FoldConstants {
  uint64_t low;   // for the piece's first eight bytes
  uint64_t high;  // for its last eight
};

constexpr FoldConstants ConstantsFor(unsigned distance) {
  return {Reflected(XToTheModP(distance + 63)), Reflected(XToTheModP(distance - 1))};
}
constexpr FoldConstants kFold512 = ConstantsFor(512);  // four pieces at a time
constexpr FoldConstants kFold128 = ConstantsFor(128);  // one piece

[[gnu::target("pclmul,sse2")]] inline __m128i Fold(__m128i piece, __m128i constants,
                                                   __m128i there) {
  const __m128i low = _mm_clmulepi64_si128(piece, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(piece, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), there);
}

[[gnu::target("pclmul,sse2")]] inline __m128i Load(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// At least 64 bytes.
[[gnu::target("pclmul,sse2")]] uint16_t Crc16Folded(uint16_t crc, const uint8_t* bytes,
                                                    size_t count) {
  __m128i p0 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(crc));
  __m128i p1 = Load(bytes + 16);
  __m128i p2 = Load(bytes + 32);
  __m128i p3 = Load(bytes + 48);
  bytes += 64;
  count -= 64;
  const auto far =
      _mm_set_epi64x(static_cast<int64_t>(kFold512.high), static_cast<int64_t>(kFold512.low));
  for (; count >= 64; bytes += 64, count -= 64) {
    p0 = Fold(p0, far, Load(bytes));
    p1 = Fold(p1, far, Load(bytes + 16));
    p2 = Fold(p2, far, Load(bytes + 32));
    p3 = Fold(p3, far, Load(bytes + 48));
  }
  const auto near =
      _mm_set_epi64x(static_cast<int64_t>(kFold128.high), static_cast<int64_t>(kFold128.low));
  p3 = Fold(Fold(Fold(p0, near, p1), near, p2), near, p3);
  for (; count >= 16; bytes += 16, count -= 16) p3 = Fold(p3, near, Load(bytes));
  uint8_t last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), p3);
  return Crc16Sliced(Crc16Sliced(0, last, sizeof last), bytes, count);
}

bool CanFold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return can;
}

#endif

}  // namespace

uint16_t Crc16(uint16_t crc, const void* buffer, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
#ifdef KIVOT_CRC16_FOLDING
  if (count >= kFoldFrom && CanFold()) return Crc16Folded(crc, bytes, count);
#endif
  return Crc16Sliced(crc, bytes, count);
}

}  // namespace kivot
