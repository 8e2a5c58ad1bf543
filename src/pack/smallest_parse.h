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
// time. Every copy of such a parse is the longest match at its position: the
// finders' own result, so that the packer emits it as it emits any token.
#pragma once

#include <cstdint>
#include <vector>

#include "pack/find_match.h"

namespace kivot {

inline constexpr uint32_t kLiteralBits = 9;
inline constexpr uint32_t kCopyBits = 33;

// The work that the pass from the end of the new file may spend on searches
// of long matches, per byte of it: a unit a byte matched.
inline constexpr int32_t kBackwardWorkPerByte = 4;

// lengths[i] := the finders' token length at position i of fresh[0, size):
// the longest match of at most min(16387, searchSize, size - i) bytes within
// old[0, searchSize), or 1 when that is shorter than 4. `finder` is prepared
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
void LongestMatchLengths(MatchFinder& finder, const uint8_t* old, uint32_t searchSize,
                         const uint8_t* fresh, uint32_t size, std::vector<uint16_t>& lengths,
                         int32_t backwardWork = kBackwardWorkPerByte);

// copyAt[i] := whether the token at position i, when a token starts there,
// is the longest match (else a literal), for a parse of least cost over the
// lengths of LongestMatchLengths. On a tie the copy is taken. Returns the
// parse's cost in bits.
uint64_t ChooseSmallest(const std::vector<uint16_t>& lengths, std::vector<bool>& copyAt);

}  // namespace kivot
