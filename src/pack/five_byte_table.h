// The table of the old file's five-byte strings, built from the suffix
// order: each string's lowest position and the bytes that follow it (a bit
// for each value modulo 13), eight to a line chosen by the string's mix. A
// cursor whose five bytes a line that is not full lacks is a copy of four
// bytes; one whose sixth byte never follows its five there, a copy of five
// from the string's lowest position. See doc/finder.md.
#pragma once

#include <cstdint>
#include <vector>

#include "pack/table_lines.h"

namespace kivot {

class FiveByteTable {
 public:
  bool Built() const { return table_ != nullptr; }
  void Clear();
  // From order[0, size), the suffix array of old[0, size).
  void Build(const uint8_t* old, uint32_t size, const uint32_t* order);

  // The entry of the five bytes, or 0 when their line lacks them; `line`
  // receives the line, which holds every string that falls in it unless it
  // is full. The high bits of the mix choose the line, the others are the
  // tag, so that line and tag tell the string exactly.
  uint64_t Find(uint32_t four, uint8_t fifth, uint32_t& line) const {
    const uint64_t mixed = FiveByteMix(four, fifth);
    line = static_cast<uint32_t>(mixed >> (40 - lineBits_));
    const uint64_t tag = mixed & ((uint64_t{1} << (40 - lineBits_)) - 1);
    return LineEntry(table_ + size_t{line} * kEntriesPerLine, 32, tag);
  }
  bool LineFull(uint32_t line) const { return LineMarked(lineFull_, line); }
  void Prefetch(uint32_t four, uint8_t fifth) const {
    const uint64_t mixed = FiveByteMix(four, fifth);
    __builtin_prefetch(table_ + (mixed >> (40 - lineBits_)) * kEntriesPerLine);
  }

  // Whether `next` may follow the entry's string in the old file (false:
  // surely not).
  static bool Follows(uint64_t entry, uint8_t next) { return (entry & FollowerBit(next)) != 0; }
  static uint32_t Lowest(uint64_t entry) {
    return static_cast<uint32_t>(entry) & ((1u << kTablePositionBits) - 1);
  }

 private:
  // An entry: the string's tag in the upper half; a bit that marks the entry
  // taken; the followers' bits; the string's lowest position.
  static constexpr uint64_t kEntryTaken = uint64_t{1} << 31;
  static uint64_t FollowerBit(uint8_t next) {
    return uint64_t{1} << (kTablePositionBits + next % 13);
  }

  std::vector<uint64_t> store_;
  uint64_t* table_ = nullptr;  // in store_, at a multiple of 64 bytes
  std::vector<uint64_t> lineFull_;
  uint32_t lineBits_ = 8;
};

}  // namespace kivot
