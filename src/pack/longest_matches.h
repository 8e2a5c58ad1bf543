// The longest-match engine: the longest match at every position of the new
// file, with a position of each, for the smallest parse (smallest_parse.h),
// which needs them all where the packer asks at token starts only. How it
// finds them without a search at most positions is told in doc/finder.md.
#pragma once

#include <cstdint>
#include <vector>

#include "format/qvf_format.h"
#include "pack/find_match.h"

namespace kivot {

class SuffixMatchFinder;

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
// The pass from the end of the new file turns to the pass from the first
// position once the long matches its searches find come to `backwardWork`
// bytes a byte of the new file (with none allowed, at the first search).
// The indexed finder's form uses its groups, its suffix order and its table
// memory; any other finder is only asked for tokens and candidates, and the
// engine sorts a suffix order of its own where it needs one.
void LongestMatches(SuffixMatchFinder& finder, const uint8_t* old, uint32_t searchSize,
                    const uint8_t* fresh, uint32_t size, std::vector<LongestMatch>& matches,
                    int32_t backwardWork = kBackwardWorkPerByte);
void LongestMatches(MatchFinder& finder, const uint8_t* old, uint32_t searchSize,
                    const uint8_t* fresh, uint32_t size, std::vector<LongestMatch>& matches,
                    int32_t backwardWork = kBackwardWorkPerByte);

}  // namespace kivot
