// The table of the old file's four-byte strings, built from the suffix
// order: each string's lowest position and its range of the order, eight to
// a line chosen by the string's hash; and a filter of its five-byte strings.
// A cursor whose four bytes a line that is not full lacks is a literal; one
// whose five bytes the filter lacks, a copy of four bytes from the lowest
// position; the rest are searched in the string's range alone. See
// doc/finder.md.
#pragma once

#include <cstdint>
#include <vector>

#include "pack/table_lines.h"

namespace kivot {

class FourByteTable {
 public:
  bool Built() const { return table_ != nullptr; }
  // Frees the table and the filter.
  void Clear();
  // From order[0, size), the suffix array of old[0, size).
  void Build(const uint8_t* old, uint32_t size, const uint32_t* order);

  // The entry of the string `four`, or 0 when its line lacks it; `line`
  // receives the line, which holds every string that falls in it unless it
  // is full.
  uint64_t Find(uint32_t four, uint32_t& line) const {
    const uint32_t hash = four * kFourHashFactor;
    line = hash >> (32 - lineBits_);
    const uint32_t tagShift = 2 * kTablePositionBits + CountBits();
    const uint64_t tag = hash & ((uint64_t{1} << (32 - lineBits_)) - 1);
    return LineEntry(table_ + size_t{line} * kEntriesPerLine, tagShift, tag);
  }
  bool LineFull(uint32_t line) const { return LineMarked(lineFull_, line); }
  // False when the old file surely lacks the five bytes.
  bool MayHoldFive(uint32_t four, uint8_t fifth) const {
    const uint32_t bit = FiveByteHash(four, fifth, fiveBits_);
    return (fiveFilter_[bit / 64] >> (bit % 64) & 1) != 0;
  }
  // Fetches the line of `four` and the filter word of the five bytes.
  void Prefetch(uint32_t four, uint8_t fifth) const {
    const uint32_t line = four * kFourHashFactor >> (32 - lineBits_);
    __builtin_prefetch(table_ + size_t{line} * kEntriesPerLine);
    __builtin_prefetch(&fiveFilter_[FiveByteHash(four, fifth, fiveBits_) / 64]);
  }

  // An entry's fields: the string's lowest position, where its range of the
  // order starts, and how many suffixes it holds (CountLimit(): that many or
  // more).
  static uint32_t Lowest(uint64_t entry) {
    return static_cast<uint32_t>(entry) & ((1u << kTablePositionBits) - 1);
  }
  static uint32_t From(uint64_t entry) {
    return static_cast<uint32_t>(entry >> kTablePositionBits) & ((1u << kTablePositionBits) - 1);
  }
  uint32_t Count(uint64_t entry) const {
    return static_cast<uint32_t>(entry >> 2 * kTablePositionBits) & CountLimit();
  }
  uint32_t CountLimit() const { return (1u << CountBits()) - 1; }

 private:
  // The count field of an entry takes the bits the tag leaves.
  uint32_t CountBits() const { return lineBits_ - 4; }

  std::vector<uint64_t> store_;
  uint64_t* table_ = nullptr;  // in store_, at a multiple of 64 bytes
  std::vector<uint64_t> lineFull_;
  uint32_t lineBits_ = 8;
  std::vector<uint64_t> fiveFilter_;
  uint32_t fiveBits_ = 12;
};

}  // namespace kivot
