// The longest match at every position, by the indexed finder's form and by
// the scan's, with all the work the pass from the end is allowed and with
// little or none: as long as the scan's token there, at a position where
// those bytes stand.
#include "pack/longest_matches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "format/qvf_format.h"
#include "pack/find_match.h"
#include "pack/suffix_finder.h"
#include "pair_shapes.h"

namespace kivot {
namespace {

using testing::Bytes;
using testing::kShapes;
using testing::LengthsOf;
using testing::MakeNew;
using testing::MakeOld;
using testing::Random;
using testing::Rng;
using testing::ScanLengths;
using testing::Shape;

// The lengths of LongestMatches, each of its copies checked against the
// bytes where its position says they stand.
// The indexed finder's form and the one of any other finder alike.
template <typename Finder>
std::vector<uint16_t> Lengths(Finder& finder, const Bytes& old, const Bytes& fresh,
                              int32_t backwardWork = kBackwardWorkPerByte) {
  const auto searchSize = static_cast<uint32_t>(std::min<size_t>(old.size(), kCopyPositionLimit));
  finder.Prepare(old.data(), searchSize);
  std::vector<LongestMatch> matches;
  LongestMatches(finder, old.data(), searchSize, fresh.data(), static_cast<uint32_t>(fresh.size()),
                 matches, backwardWork);
  size_t wrong = 0;
  size_t firstWrong = 0;
  for (size_t i = 0; i < matches.size(); ++i) {
    const size_t length = matches[i].Length();
    const size_t position = matches[i].Position();
    if (length < kMinCopyLength) continue;
    const bool real = position + length <= searchSize && i + length <= fresh.size() &&
                      std::equal(fresh.begin() + static_cast<long>(i),
                                 fresh.begin() + static_cast<long>(i + length),
                                 old.begin() + static_cast<long>(position));
    if (!real && wrong++ == 0) firstWrong = i;
  }
  EXPECT_EQ(wrong, 0u) << "the first copy whose bytes stand elsewhere is at " << firstWrong;
  return LengthsOf(matches);
}

// The lengths found with the work the pass from the end is allowed, with
// none (every position carried forward) and with a little (the forward pass
// takes over midway); by the scan finder too when `scanToo`.
void ExpectLengths(const Bytes& old, const Bytes& fresh, const std::vector<uint16_t>& expected,
                   bool scanToo = false) {
  for (const int32_t work : {kBackwardWorkPerByte, 0, 1}) {
    SCOPED_TRACE("backward work " + std::to_string(work));
    SuffixMatchFinder indexed;
    EXPECT_EQ(Lengths(indexed, old, fresh, work), expected);
    if (scanToo) {
      ScanMatchFinder scan;
      EXPECT_EQ(Lengths(scan, old, fresh, work), expected);
    }
  }
}

TEST(LongestMatches, LongestMatchesAreTheScansAtEveryPosition) {
  for (const Shape& shape : kShapes) {
    for (uint64_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(std::string(shape.name) + ", seed " + std::to_string(seed));
      Rng rng(seed);
      const Bytes old = MakeOld(rng, shape);
      const Bytes fresh = MakeNew(rng, shape, old);
      ExpectLengths(old, fresh, ScanLengths(old, static_cast<uint32_t>(old.size()), fresh),
                    /*scanToo=*/true);
    }
  }
}

// A new file that is the old one: the match at i is the rest of the file,
// cut at the longest copy, however the lengths are found.
TEST(LongestMatches, MatchesLongerThanTheLongestCopyAreCut) {
  Rng rng(7);
  const Bytes old = Random(rng, 40000, 200);
  std::vector<uint16_t> expected(old.size(), 1);
  for (size_t i = 0; i + kMinCopyLength <= old.size(); ++i) {
    expected[i] = static_cast<uint16_t>(std::min<size_t>(kMaxCopyLength, old.size() - i));
  }
  ExpectLengths(old, old, expected);
}

// Runs of the new file longer than every old one, with long matches carried
// into them, where the work allowed for serving runs runs out while one is
// served (found by fuzzing): the match carried on must stay the one found.
TEST(LongestMatches, RunsServedToTheEndOfTheirWork) {
  const std::string oldText =
      "baababbacba`aaaaaaaaaaabaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabaababc`"
      "cbaaaaaaaa`aaaabaaaaaa`aaaaaaaa`aaaaaaaaaaaaaa`aaaaaaaaabaababbabbaaaaaa"
      "aaaaaaabaaaaaaaaaaaaa`aaaaaaaaaaa`aaaaaaaaaaa`aabaababbaccaaaaaaaaaaa`ab"
      "aaaaaaaaaaaaaaa`aaaaaaaaaaaaaaaaaaaaaaaabaababbacbaaaaaa`aaaaaab`aaa`aaa"
      "aaaaaaaa`aaaaaaaaaaaaaaaaaaaaaaacaababbacbaaaaaaaaaaaaabaaaaaaaaaaaaaaaa"
      "aaaaaaa`aaaaaaa`aaa``aaabaababb`cbaaaaaaaaa`aaabaaaaaaa`aaaaaaaaaaa`aaaa"
      "aaaaaaaaaaaaa`aabaababbacbaaaaaaaaaaaaabaa`aaaaaaaaaaa`aaaaaaaaaaa`aaaaa"
      "aaaaaa`";
  const std::string newText =
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaacaaaaaaaaaaaaababbacbaababbacbaabbabbb"
      "bbcbbabbbbbcbbabbbbbcbbabcabcbbccbcabcbbabcbaabaccbcabcbbccbcababbbaabab"
      "bacbaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      "cccccccccccccccccccccccccccccccccccccccccccccccccccaaaaaaaaaaaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaccccccccccccccccccccccccccccccc"
      "ccccccccccccccccccccccccccccccccccccccccccccccaaaaaaaaacabaacbcacbcacaab"
      "aaaabaac";
  const Bytes old(oldText.begin(), oldText.end());
  const Bytes fresh(newText.begin(), newText.end());
  ExpectLengths(old, fresh, ScanLengths(old, static_cast<uint32_t>(old.size()), fresh));
}

}  // namespace
}  // namespace kivot
