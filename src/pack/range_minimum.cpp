/*
 * Builds the minima of block runs level by level, each from the level below.
 */
#include "pack/range_minimum.h"

namespace kivot {

void RangeMinimum::Build(const uint32_t* values, uint32_t size) {
  values_ = values;
  size_ = size;
  // Entries past the last whole block get no minimum, so searches read them singly: 200 entries
  // make 3 blocks and 2 levels.
  const uint32_t blocks = size / kBlock;
  const auto levels = static_cast<size_t>(blocks == 0 ? 0 : std::bit_width(blocks));
  blockMin_.resize(levels);
  if (levels == 0) return;
  blockMin_[0].resize(blocks);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t* at = values + b * kBlock;
    blockMin_[0][b] = *std::min_element(at, at + kBlock);
  }
  for (size_t level = 1; level < levels; ++level) {
    const uint32_t span = 1u << level;
    const uint32_t half = span / 2;
    const std::vector<uint32_t>& below = blockMin_[level - 1];
    std::vector<uint32_t>& here = blockMin_[level];
    // Only runs that fit are kept: 3 blocks hold 2 runs of 2.
    here.resize(blocks - span + 1);
    for (uint32_t b = 0; b + span <= blocks; ++b) here[b] = std::min(below[b], below[b + half]);
  }
}

}  // namespace kivot
