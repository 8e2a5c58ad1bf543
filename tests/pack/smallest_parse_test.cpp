// The smallest parse: the chosen parse costs no more than any parse an
// exhaustive search finds, and the packer emits it as a stream that rebuilds
// the new file.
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
#include "pair_shapes.h"
#include "support/memory_sink.h"

namespace kivot {
namespace {

using testing::Bytes;
using testing::Edited;
using testing::kShapes;
using testing::MakeNew;
using testing::MakeOld;
using testing::MemorySink;
using testing::Random;
using testing::Rng;
using testing::ScanMatches;
using testing::Shape;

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
