// The CRC-16 that guards the old file, the new file and the rebuilt file:
// CRC-16/ARC (polynomial 8005h reflected as 0xA001, initial value 0, no final
// XOR), table-driven.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kivot {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int step = 0; step < 8; ++step) value = (value & 1) ? (value >> 1) ^ 0xA001 : value >> 1;
    table[i] = static_cast<uint16_t>(value);
  }
  return table;
}
inline constexpr std::array<uint16_t, 256> Crc16Table = MakeCrc16Table();

// `crc` fed with `count` bytes of `buffer`: the result of one table step a
// byte, taken sixteen bytes at a time, and from kFoldFrom bytes on, where the
// processor has carry-less multiplication, 64 bytes at a time by folding.
uint16_t Crc16(uint16_t crc, const void* buffer, size_t count);
inline constexpr size_t kFoldFrom = 128;

}  // namespace kivot
