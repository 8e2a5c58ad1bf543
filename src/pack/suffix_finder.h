// An indexed match finder with the scan's exact results.
//
// Prepare sorts the suffixes of the searched old file (SA-IS, linear time, no
// bad case on runs or periodic data) and indexes them by their first two
// bytes. Find then looks the cursor's bytes up in that order: the longest
// match lies next to where the pattern would be inserted, all suffixes that
// share that many bytes with it form one range of the order, and a range
// minimum over the positions in that range gives the lowest of them. Every
// comparison stops at the first difference, so a token costs about
// (length + 1) × log2(old size) byte comparisons.
//
// Memory: 4 bytes per old-file byte for the order, 512 KB for the two-byte
// index, up to 512 KB for a filter of four-byte strings and a few percent more for
// the range minimum; the construction needs
// about as much again for its duration. Nothing is allocated by Find.
#pragma once

#include <cstdint>
#include <vector>

#include "pack/find_match.h"

namespace kivot {

// The suffix array of text[0, size): the start positions of all suffixes in
// increasing order of the suffixes, a suffix that is a prefix of another
// coming first.
void BuildSuffixArray(const uint8_t* text, uint32_t size, std::vector<uint32_t>& order);

class SuffixMatchFinder final : public MatchFinder {
 public:
  void Prepare(const uint8_t* old, uint32_t searchSize) override;
  Match Find(const uint8_t* cursor, uint16_t maxMatch) override;

 private:
  // The lowest position among order_[from, to).
  uint32_t LowestPosition(uint32_t from, uint32_t to) const;

  const uint8_t* old_ = nullptr;
  uint32_t size_ = 0;
  std::vector<uint32_t> order_;
  // order_[bucketBegin_[k], bucketEnd_[k]) holds the suffixes of two or more
  // bytes that start with the bytes k >> 8, k & 0xFF.
  std::vector<uint32_t> bucketBegin_;
  std::vector<uint32_t> bucketEnd_;
  // A bit for every four-byte string of the old file (hashed; a set bit may
  // be shared): a clear bit makes the token a literal at once.
  std::vector<uint64_t> fourBytes_;
  uint32_t fourBits_ = 12;
  // blockMin_[level][b]: the lowest position in order_ blocks b to
  // b + 2^level - 1 (blocks of kBlock entries).
  std::vector<std::vector<uint32_t>> blockMin_;
};

}  // namespace kivot
