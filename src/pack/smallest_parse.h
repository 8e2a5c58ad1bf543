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
// long as the finders' token there; the pass keeps a position of each, so
// that the packer emits the parse without a search.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/qvf_format.h"
#include "pack/find_match.h"

namespace kivot {

inline constexpr uint32_t kLiteralBits = 9;
inline constexpr uint32_t kCopyBits = 33;

// The longest match at one position of the new file, in the four bytes of a
// copy's fields (the new file may be long): its length less kMinCopyLength
// above an old-file position of it; a literal is a value no copy has (the
// longest copy at the last position).
class LongestMatch {
 public:
  constexpr LongestMatch() = default;
  // A length below kMinCopyLength is a literal, whatever the position.
  constexpr LongestMatch(uint32_t length, uint32_t position)
      : bits_(length < kMinCopyLength ? kLiteral
                                      : (length - kMinCopyLength) << kPositionBits | position) {}

  constexpr uint16_t Length() const {
    return bits_ == kLiteral ? 1 : static_cast<uint16_t>((bits_ >> kPositionBits) + kMinCopyLength);
  }
  constexpr uint32_t Position() const { return bits_ & (kCopyPositionLimit - 1); }

 private:
  static constexpr int kPositionBits = 18;
  static_assert(kCopyPositionLimit == uint32_t{1} << kPositionBits);
  static_assert(kMaxCopyLength - kMinCopyLength < 1u << (32 - kPositionBits));
  static constexpr uint32_t kLiteral = ~uint32_t{0};

  uint32_t bits_ = kLiteral;
};

// The work that the pass from the end of the new file may spend on searches
// of long matches, per byte of it: a unit a byte matched.
inline constexpr int32_t kBackwardWorkPerByte = 4;

// matches[i] := the finders' token length at position i of fresh[0, size)
// (the longest match of at most min(16387, searchSize, size - i) bytes within
// old[0, searchSize), or a literal when that is shorter than 4) and a
// position of such a match, not always the finders'. `finder` is prepared
// over old[0, searchSize).
//
// A pass from the end takes a match one byte longer at i wherever the old
// file has byte i just before the match of position i + 1 (no match at i can
// be longer), serves a run of one byte value at once, looks a match up by its
// first bytes where the old file has few byte values, and asks the finder
// elsewhere. Once the long matches its searches find come to `backwardWork`
// bytes a byte of the new file (matches that seldom run on, as in repeated
// data; with none allowed, at the first search), the positions left go from
// the first on: a long match found at one position is carried to the next, one
// byte shorter, and only extended from there: while the indexed finder has
// its groups, through a short group of four of the matched bytes (which holds
// every longer match at the same distance), and past a bound on that work, or
// where no group is short, through the suffix order of the old file (the
// finder's own when it is the indexed one), so that the work does not grow
// with the length of the matches.
void LongestMatches(MatchFinder& finder, const uint8_t* old, uint32_t searchSize,
                    const uint8_t* fresh, uint32_t size, std::vector<LongestMatch>& matches,
                    int32_t backwardWork = kBackwardWorkPerByte);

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
