// The smallest parse: the longest match at every position is as long as the
// scan's and stands where its position says, the chosen parse costs no more
// than any parse an exhaustive search finds, and the packer emits it as a
// stream that rebuilds the new file.
#include "pack/smallest_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "format/byte_stream.h"
#include "format/qvf_format.h"
#include "pack/find_match.h"
#include "pack/longest_matches.h"
#include "pack/pack_progress.h"
#include "pack/packer.h"
#include "pack/suffix_finder.h"
#include "support/memory_sink.h"

namespace kivot {
namespace {

using Bytes = std::vector<uint8_t>;
using Rng = std::mt19937_64;
using testing::MemorySink;

Bytes Random(Rng& rng, size_t size, uint32_t alphabet) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>('A' + rng() % alphabet);
  return out;
}

// `from` with a few stretches replaced by fresh bytes of the same alphabet.
Bytes Edited(Rng& rng, const Bytes& from, int edits, uint32_t alphabet) {
  Bytes out = from;
  for (int i = 0; i < edits && !out.empty(); ++i) {
    const size_t at = rng() % out.size();
    const size_t length = 1 + rng() % 8;
    for (size_t j = at; j < std::min(out.size(), at + length); ++j) {
      out[j] = static_cast<uint8_t>('A' + rng() % alphabet);
    }
  }
  return out;
}

// The least cost in bits over every token sequence that rebuilds `fresh`:
// at each position a literal, or a copy of every length from every position
// of old[0, searchSize) where those bytes stand.
uint64_t ExhaustiveMinimum(const Bytes& old, uint32_t searchSize, const Bytes& fresh) {
  uint64_t least = UINT64_MAX;
  std::function<void(size_t, uint64_t)> walk = [&](size_t at, uint64_t cost) {
    if (cost >= least) return;
    if (at == fresh.size()) {
      least = cost;
      return;
    }
    walk(at + 1, cost + kLiteralBits);
    for (uint32_t source = 0; source < searchSize; ++source) {
      const size_t most =
          std::min<size_t>({kMaxCopyLength, searchSize - source, fresh.size() - at, searchSize});
      for (size_t length = kMinCopyLength; length <= most; ++length) {
        if (!std::equal(fresh.begin() + static_cast<long>(at),
                        fresh.begin() + static_cast<long>(at + length), old.begin() + source)) {
          break;
        }
        walk(at + length, cost + kCopyBits);
      }
    }
  };
  walk(0, 0);
  return least;
}

std::vector<LongestMatch> ScanMatches(const Bytes& old, uint32_t searchSize, const Bytes& fresh) {
  std::vector<LongestMatch> matches(fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    const auto maxMatch =
        static_cast<uint16_t>(std::min<size_t>({kMaxCopyLength, searchSize, fresh.size() - i}));
    const Match match = FindMatchScan(old.data(), searchSize, fresh.data() + i, maxMatch);
    matches[i] = LongestMatch(match.length, match.position);
  }
  return matches;
}

std::vector<uint16_t> LengthsOf(const std::vector<LongestMatch>& matches) {
  std::vector<uint16_t> lengths(matches.size());
  for (size_t i = 0; i < matches.size(); ++i) lengths[i] = matches[i].Length();
  return lengths;
}

std::vector<uint16_t> ScanLengths(const Bytes& old, uint32_t searchSize, const Bytes& fresh) {
  return LengthsOf(ScanMatches(old, searchSize, fresh));
}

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

struct Shape {
  const char* name;
  size_t oldSize, newSize;
  uint32_t alphabet;
  size_t period;             // the old file repeats its first `period` bytes; 0: no tiling
  int edits;                 // the new file is the old one edited; -1: unrelated bytes
  size_t words = 0;          // the old file is words of this many (of the alphabet); 0: letters
  size_t runs = 0;           // letters between runs of one of two values, up to this long; 0: none
  uint32_t newAlphabet = 0;  // the letters of the new file's edits; 0: the old file's
};

// Long matches carried through many positions, repeated strings in the old
// file (tiled, two letters), matches cut by the longest copy and by the end of
// the searched part.
const Shape kShapes[] = {
    {"unrelated, four letters", 4000, 3000, 4, 0, -1},
    {"edited, three letters", 5000, 5000, 3, 0, 40},
    {"tiled period 7, two letters", 3000, 3000, 2, 7, 30},
    {"tiled period 1", 2000, 2500, 2, 1, 5},
    {"longer than the longest copy", 20000, 34000, 200, 0, 6},
    {"tiled period 300, edited", 6000, 34000, 4, 300, 50},
    // Matches that many old-file positions share in part: groups of a few
    // positions each, their stretches starting at many places.
    {"words of a vocabulary, edited", 30000, 30000, 26, 0, 60, 300},
    {"words of a small vocabulary, edited", 8000, 9000, 26, 0, 30, 12},
    // Runs of one byte value of many lengths: a new run matches the old runs
    // shorter than it and, at their ends, the longer ones, and copies run
    // from letters into runs and out of them.
    {"runs between letters, edited", 30000, 30000, 26, 0, 80, 0, 300},
    {"short runs between letters, edited", 6000, 6000, 26, 0, 40, 0, 12},
    // Few letters in the old file, and letters it lacks among the new one's.
    {"edited with letters the old file lacks", 5000, 5000, 4, 0, 300, 0, 0, 6},
};

Bytes MakeOld(Rng& rng, const Shape& shape) {
  if (shape.words != 0) {
    std::vector<Bytes> vocabulary;
    for (size_t w = 0; w < shape.words; ++w) {
      vocabulary.push_back(Random(rng, 2 + rng() % 8, shape.alphabet));
      vocabulary.back().push_back(' ');
    }
    Bytes old;
    while (old.size() < shape.oldSize) {
      const Bytes& word = vocabulary[rng() % shape.words];
      old.insert(old.end(), word.begin(), word.end());
    }
    old.resize(shape.oldSize);
    return old;
  }
  if (shape.runs != 0) {
    Bytes old;
    while (old.size() < shape.oldSize) {
      const Bytes letters = Random(rng, 1 + rng() % 256, shape.alphabet);
      old.insert(old.end(), letters.begin(), letters.end());
      old.insert(old.end(), 1 + rng() % shape.runs, rng() % 2 == 0 ? '\0' : 'A');
    }
    old.resize(shape.oldSize);
    return old;
  }
  Bytes old = Random(rng, shape.oldSize, shape.alphabet);
  if (shape.period != 0) {
    for (size_t i = shape.period; i < old.size(); ++i) old[i] = old[i - shape.period];
  }
  return old;
}

Bytes MakeNew(Rng& rng, const Shape& shape, const Bytes& old) {
  if (shape.edits < 0) return Random(rng, shape.newSize, shape.alphabet);
  Bytes fresh =
      Edited(rng, old, shape.edits, shape.newAlphabet != 0 ? shape.newAlphabet : shape.alphabet);
  fresh.resize(shape.newSize, 'A');
  return fresh;
}

TEST(SmallestParse, LongestMatchesAreTheScansAtEveryPosition) {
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
TEST(SmallestParse, MatchesLongerThanTheLongestCopyAreCut) {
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
TEST(SmallestParse, RunsServedToTheEndOfTheirWork) {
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

TEST(SmallestParse, CostIsTheExhaustiveMinimum) {
  // Small enough for a search over every parse; old files shorter than the
  // new ones, so that copies are cut by the searched part too.
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    Rng rng(seed);
    const auto alphabet = static_cast<uint32_t>(1 + seed % 3);
    const Bytes old = Random(rng, 2 + rng() % 10, alphabet);
    Bytes fresh = rng() % 2 == 0 ? Edited(rng, old, 2, alphabet) : Random(rng, 12, alphabet);
    fresh.resize(std::min<size_t>(fresh.size() + rng() % 5, 14), 'A');
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto searchSize = static_cast<uint32_t>(old.size());
    CopyChoices copyAt;
    const uint64_t cost = ChooseSmallest(ScanMatches(old, searchSize, fresh), copyAt);
    EXPECT_EQ(cost, ExhaustiveMinimum(old, searchSize, fresh));
  }
}

// A literal 9 bits, a copy 33; the example where the longest match first
// costs more: a copy of 5 then literals, against a literal and a copy of 8.
TEST(SmallestParse, ALiteralMakesRoomForALongerCopy) {
  const Bytes old{'A', 'B', 'C', 'D', 'E', 'x', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'};
  const Bytes fresh{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'};
  const std::vector<LongestMatch> matches = ScanMatches(old, 14, fresh);
  CopyChoices copyAt;
  EXPECT_EQ(ChooseSmallest(matches, copyAt), kLiteralBits + kCopyBits);
  EXPECT_FALSE(copyAt.Copy(0));
  EXPECT_TRUE(copyAt.Copy(1));
  EXPECT_EQ(matches[0].Length(), 5);
  EXPECT_EQ(matches[1].Length(), 8);
}

// The literal runs that the packer takes from the choices, across the words
// that hold them.
TEST(SmallestParse, LiteralRunsEndAtTheNextCopyOrTheLimit) {
  CopyChoices choices;
  choices.Reset(200);
  // Copies at 5, 63, 64 and 190.
  choices.SetWord(0, uint64_t{1} << 5 | uint64_t{1} << 63);
  choices.SetWord(1, 1);
  choices.SetWord(2, uint64_t{1} << (190 - 128));
  struct Case {
    uint32_t from, limit, literals;
  };
  const Case cases[] = {
      {0, 200, 5},  {5, 195, 0},    {6, 194, 57},   {6, 10, 10},    {63, 137, 0},
      {64, 136, 0}, {65, 135, 125}, {65, 125, 125}, {65, 124, 124}, {191, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.from) + ", limit " + std::to_string(c.limit));
    EXPECT_EQ(choices.Literals(c.from, c.limit), c.literals);
    EXPECT_EQ(choices.Copy(c.from), c.literals == 0);
  }
}

class CountingProgress final : public PackProgress {
 public:
  bool Told(const PackCounts& counts) override {
    ++tokens;
    last = counts;
    return true;
  }
  bool EveryToken() const override { return true; }
  size_t tokens = 0;
  PackCounts last;
};

struct StreamCount {
  Bytes rebuilt;
  uint64_t bits = 0;
  size_t literals = 0, copies = 0;
};

StreamCount Replay(const Bytes& old, const Bytes& stream) {
  StreamCount count;
  for (size_t at = 0; at < stream.size();) {
    const uint8_t flags = stream[at++];
    for (int bit = 0; bit < 8 && at < stream.size(); ++bit) {
      if ((flags >> bit & 1) != 0) {
        count.rebuilt.push_back(stream[at++]);
        count.bits += kLiteralBits;
        ++count.literals;
      } else {
        const CopyRef copy = DecodeCopyRef(stream.data() + at);
        at += kCopyRefSize;
        count.rebuilt.insert(count.rebuilt.end(), old.begin() + copy.position,
                             old.begin() + copy.position + copy.length);
        count.bits += kCopyBits;
        ++count.copies;
      }
    }
  }
  return count;
}

// Whole runs through the packer's window (new files over 32 KB, refilled),
// against the default run on the same pair: a stream no larger, the same CRC,
// the progress counting its tokens, the output in 4 KB writes.
TEST(SmallestParse, PackerEmitsTheSmallestStream) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    Rng rng(7);
    const Bytes old = MakeOld(rng, shape);
    const Bytes fresh = MakeNew(rng, shape, old);
    PackResult results[2];
    StreamCount counts[2];
    for (const bool smallest : {false, true}) {
      auto state = std::make_unique<PackerState>();
      MemorySource in(fresh.data(), fresh.size());
      MemorySink out;
      CountingProgress progress;
      const PackResult result = PackFile(*state, old.data(), static_cast<uint32_t>(old.size()), in,
                                         static_cast<uint32_t>(fresh.size()), out,
                                         {.smallest = smallest, .progress = &progress});
      ASSERT_EQ(result.status, PackStatus::kPacked);
      EXPECT_EQ(result.packedSize, out.bytes.size());
      for (size_t i = 0; i + 1 < out.writes.size(); ++i) EXPECT_EQ(out.writes[i], kOutBufferSize);
      const StreamCount count = Replay(old, out.bytes);
      EXPECT_EQ(count.rebuilt, fresh);
      EXPECT_EQ(progress.tokens, count.literals + count.copies);
      EXPECT_TRUE(progress.last.last);
      EXPECT_EQ(progress.last.literals, count.literals);
      EXPECT_EQ(progress.last.copies, count.copies);
      EXPECT_EQ(progress.last.done, fresh.size());
      results[smallest] = result;
      counts[smallest] = count;
    }
    EXPECT_EQ(results[1].newCrc, results[0].newCrc);
    EXPECT_LE(counts[1].bits, counts[0].bits);
    CopyChoices copyAt;
    EXPECT_EQ(counts[1].bits,
              ChooseSmallest(ScanMatches(old, static_cast<uint32_t>(old.size()), fresh), copyAt));
  }
}

// The new file is read whole before the first token: a short or failing
// source ends the run with nothing written.
TEST(SmallestParse, ReadFailuresWriteNothing) {
  class FailingSource final : public ByteSource {
   public:
    explicit FailingSource(bool fail) : fail_(fail) {}
    bool Read(uint8_t* into, uint16_t count, uint16_t& done) override {
      if (reads_++ == 1) {
        done = 0;
        return !fail_;
      }
      std::fill_n(into, count, 'A');
      done = count;
      return true;
    }

   private:
    bool fail_;
    int reads_ = 0;
  };
  const Bytes old(100, 'A');
  for (const bool fail : {false, true}) {
    auto state = std::make_unique<PackerState>();
    FailingSource in(fail);
    MemorySink out;
    const PackResult result =
        PackFile(*state, old.data(), 100, in, 100000, out, {.smallest = true});
    EXPECT_EQ(result.status, fail ? PackStatus::kReadFailed : PackStatus::kInputShort);
    EXPECT_TRUE(out.bytes.empty());
  }
}

}  // namespace
}  // namespace kivot
