#include "base/crc16.h"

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

}  // namespace

uint16_t Crc16(uint16_t crc, const void* buffer, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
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

}  // namespace kivot
