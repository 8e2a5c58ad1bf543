// The match finder: for the new-file bytes at the packing cursor, the longest
// run of equal bytes anywhere in the searched part of the old file.
//
// The result is fixed: the longest match of at most maxMatch bytes that lies
// wholly inside old[0, searchSize), at the lowest position among the longest;
// a literal (length 1) when that is shorter than kMinCopyLength.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kivot {

struct Match {
  uint16_t length;    // 1 for a literal, else kMinCopyLength to maxMatch
  uint32_t position;  // meaningful for a copy only
};

// The number of equal bytes at the start of a and b, at most limit; compared
// a word at a time.
inline uint32_t CommonPrefix(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      // The first unequal byte in memory order is the lowest on a
      // little-endian host and the highest on a big-endian one.
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(x ^ y)
                                                                 : std::countl_zero(x ^ y);
      return i + static_cast<uint32_t>(bit / 8);
    }
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// The exhaustive scan: every occurrence of the cursor's byte is compared
// forward, and the first full-length match ends the search. One pass over the
// searched part of the old file per token; the definition of the result.
Match FindMatchScan(const uint8_t* old, uint32_t searchSize, const uint8_t* cursor,
                    uint16_t maxMatch);

// A finder prepared once per packing run over the searched part of the old
// file. Every finder gives exactly FindMatchScan's result.
class MatchFinder {
 public:
  virtual ~MatchFinder() = default;
  virtual void Prepare(const uint8_t* old, uint32_t searchSize) = 0;
  // The size of the new file, told after Prepare when it is known: a finder
  // may choose how to search by it.
  virtual void ExpectInput(uint64_t newSize) { (void)newSize; }
  // At least maxMatch bytes are valid from the cursor on.
  virtual Match Find(const uint8_t* cursor, uint16_t maxMatch) = 0;
  // Of the cursors cursor[0] to cursor[count - 1] (count at most 64, each
  // with four valid bytes, and the byte after the last readable), those that
  // Find may make copies, as bit i for cursor[i]: a clear bit means a literal
  // at any maxMatch. A finder may start the searches of the set ones. All
  // set when the finder cannot tell cheaply.
  virtual uint64_t Candidates(const uint8_t* cursor, uint32_t count) {
    (void)cursor;
    return count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
  }
};

class ScanMatchFinder final : public MatchFinder {
 public:
  void Prepare(const uint8_t* old, uint32_t searchSize) override {
    old_ = old;
    searchSize_ = searchSize;
  }
  Match Find(const uint8_t* cursor, uint16_t maxMatch) override {
    return FindMatchScan(old_, searchSize_, cursor, maxMatch);
  }

 private:
  const uint8_t* old_ = nullptr;
  uint32_t searchSize_ = 0;
};

}  // namespace kivot
