// The least value of any range of an array that does not change, in a few
// steps: the minima of blocks of kBlock entries, and of runs of 2^level
// blocks for every level, so that the whole blocks of a range are two
// overlapping runs and only its ends are read entry by entry. About 1/32 of
// the array's size more, once. The indexed finder takes the lowest position
// of a range of the suffix order by it, and the longest-match engine the
// ends of the range of suffixes that share a prefix, from the common-prefix
// lengths of neighbours (doc/finder.md).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace kivot {

class RangeMinimum {
 public:
  static constexpr uint32_t kBlock = 64;

  // Indexes values[0, size), which must stay in place, unchanged, while it
  // is searched.
  void Build(const uint32_t* values, uint32_t size);

  // The least of values[from, to); UINT32_MAX when the range is empty.
  uint32_t Minimum(uint32_t from, uint32_t to) const {
    const uint32_t* const entries = values_;
    uint32_t lowest = UINT32_MAX;
    if (to - from <= 2 * kBlock) {
      for (uint32_t i = from; i < to; ++i) lowest = std::min(lowest, entries[i]);
      return lowest;
    }
    const uint32_t firstBlock = (from + kBlock - 1) / kBlock;
    const uint32_t endBlock = to / kBlock;
    for (uint32_t i = from; i < firstBlock * kBlock; ++i) lowest = std::min(lowest, entries[i]);
    for (uint32_t i = endBlock * kBlock; i < to; ++i) lowest = std::min(lowest, entries[i]);
    const uint32_t count = endBlock - firstBlock;  // at least 1
    const auto level = static_cast<uint32_t>(std::bit_width(count) - 1);
    const std::vector<uint32_t>& mins = blockMin_[level];
    lowest = std::min(lowest, mins[firstBlock]);
    return std::min(lowest, mins[endBlock - (1u << level)]);
  }

  // The highest k <= i with values[k] < bound; values[0] must be below it.
  uint32_t LastBelow(uint32_t i, uint32_t bound) const {
    const uint32_t* const values = values_;
    uint32_t k = i;
    while (k > 0 && (k + 1) % kBlock != 0) {
      if (values[k] < bound) return k;
      --k;
    }
    if (k == 0) return 0;
    // Whole blocks below end: block k / kBlock and the ones before it.
    uint32_t end = k / kBlock + 1;
    for (size_t level = blockMin_.size(); level-- > 0;) {
      const uint32_t span = 1u << level;
      if (end >= span && blockMin_[level][end - span] >= bound) end -= span;
    }
    // Block end - 1 holds a smaller entry: block 0 always does.
    k = end * kBlock - 1;
    while (values[k] >= bound) --k;
    return k;
  }

  // The lowest k > i with values[k] < bound, or the size when there is none.
  uint32_t NextBelow(uint32_t i, uint32_t bound) const {
    const uint32_t* const values = values_;
    uint32_t k = i + 1;
    while (k < size_ && k % kBlock != 0) {
      if (values[k] < bound) return k;
      ++k;
    }
    uint32_t block = k / kBlock;
    const auto blocks = static_cast<uint32_t>(blockMin_.empty() ? 0 : blockMin_[0].size());
    for (size_t level = blockMin_.size(); level-- > 0;) {
      const uint32_t span = 1u << level;
      if (block + span <= blocks && blockMin_[level][block] >= bound) block += span;
    }
    k = std::max(k, block * kBlock);
    while (k < size_ && values[k] >= bound) ++k;
    return k;
  }

 private:
  const uint32_t* values_ = nullptr;
  uint32_t size_ = 0;
  // blockMin_[level][b]: the least value in blocks b to b + 2^level - 1.
  std::vector<std::vector<uint32_t>> blockMin_;
};

}  // namespace kivot
