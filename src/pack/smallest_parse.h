// The smallest token stream: among all token sequences that rebuild the new
// file in the QVF format, one of least size, a literal costing 9 bits (its
// byte and its flag bit) and a copy 33 (four bytes and its flag bit) whatever
// its length.
//
// Why only the longest match at each position matters: let Best(i) be the
// least cost of the new file's bytes from i on. Best never grows with i (a
// copy from i, one byte shorter and one byte further in the old file, or
// three literals for a copy of four, covers the bytes from i + 1 at no more
// cost), so of the copies of every length 4..L that a longest match of L
// bytes at i implies, the longest leaves the cheapest rest. Hence
//   Best(i) = min(9 + Best(i + 1), 33 + Best(i + L(i)))   (the copy if L >= 4)
// is exact over all parses, and one pass from the end solves it in linear
// time. Every copy of such a parse is a longest match at its position, as
// long as the finders' token there; LongestMatches (longest_matches.h) finds
// them with a position of each, so that the packer emits the parse without a
// search.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pack/longest_matches.h"

namespace kivot {

inline constexpr uint32_t kLiteralBits = 9;
inline constexpr uint32_t kCopyBits = 33;

// Of a parse: whether the token at each position of the new file, where a
// token starts, is the longest match there (else a literal); a bit each.
class CopyChoices {
 public:
  bool empty() const { return words_.empty(); }
  void clear() { words_.clear(); }
  // Room for `size` positions, each a literal.
  void Reset(uint32_t size) { words_.assign((size_t{size} + 63) / 64, 0); }
  // Positions 64 × w to 64 × w + 63, bit by bit.
  void SetWord(uint32_t w, uint64_t bits) { words_[w] = bits; }

  bool Copy(uint32_t i) const { return (words_[i / 64] >> (i % 64) & 1) != 0; }
  // How many positions from i on, up to `limit` (all within the room), are
  // literals before the first copy.
  uint32_t Literals(uint32_t i, uint32_t limit) const {
    uint32_t count = 0;
    while (count < limit) {
      const uint32_t at = i + count;
      const uint64_t ahead = words_[at / 64] >> (at % 64);
      if (ahead != 0)
        return std::min(limit, count + static_cast<uint32_t>(std::countr_zero(ahead)));
      count += 64 - at % 64;
    }
    return limit;
  }

 private:
  std::vector<uint64_t> words_;
};

// copyAt := for a parse of least cost over the matches of LongestMatches,
// whether each position's token is its match. On a tie the copy is taken.
// Returns the parse's cost in bits.
uint64_t ChooseSmallest(const std::vector<LongestMatch>& matches, CopyChoices& copyAt);

}  // namespace kivot
