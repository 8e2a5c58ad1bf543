// The match finder: for the new-file bytes at the packing cursor, the longest
// run of equal bytes anywhere in the searched part of the old file.
//
// The result is fixed: the longest match of at most maxMatch bytes that lies
// wholly inside old[0, searchSize), at the lowest position among the longest;
// a literal (length 1) when that is shorter than kMinCopyLength.
#pragma once

#include <cstdint>

namespace kivot {

struct Match {
  uint16_t length;    // 1 for a literal, else kMinCopyLength to maxMatch
  uint32_t position;  // meaningful for a copy only
};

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
  // At least maxMatch bytes are valid from the cursor on.
  virtual Match Find(const uint8_t* cursor, uint16_t maxMatch) = 0;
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
