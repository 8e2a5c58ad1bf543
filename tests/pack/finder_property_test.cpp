// The indexed finder against the exhaustive scan on generated inputs: the same
// match for every cursor looked at, the same token stream from whole packing
// runs. Every case carries its seed, printed when it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dos/host.h"
#include "files/old_file_image.h"
#include "format/byte_stream.h"
#include "format/qvf_format.h"
#include "pack/find_match.h"
#include "pack/pack_progress.h"
#include "pack/packer.h"
#include "pack/suffix_finder.h"
#include "pair_shapes.h"
#include "support/codec_on_handles.h"
#include "support/fault_host.h"
#include "support/memory_sink.h"
#include "support/process.h"

namespace kivot {
namespace {

using testing::Bytes;
using testing::MemorySink;
using testing::Periodic;
using testing::Random;
using testing::Rng;

// ---- generators -------------------------------------------------------------

Bytes Text(Rng& rng, size_t size) {
  static const char* const kWords[] = {
      "the", "packer", "old",   "file", "new",     "copy",     "of",     "a",   "byte",  "and",
      "to",  "window", "match", "in",   "longest", "position", "lowest", "QVF", "token", "is"};
  return testing::WordsText(rng, size, kWords);
}

// Scripted edits: stretches replaced, inserted, deleted and moved.
Bytes Edited(Rng& rng, Bytes data, int edits) {
  for (int i = 0; i < edits; ++i) {
    const size_t at = data.empty() ? 0 : rng() % data.size();
    const size_t length = 1 + rng() % 200;
    const auto pos = data.begin() + static_cast<ptrdiff_t>(at);
    switch (rng() % 4) {
      case 0:
        for (size_t j = at; j < std::min(data.size(), at + length); ++j) data[j] ^= 0x20;
        break;
      case 1: {
        const Bytes piece = Random(rng, length, 1 + rng() % 255);
        data.insert(pos, piece.begin(), piece.end());
        break;
      }
      case 2:
        data.erase(pos, pos + static_cast<ptrdiff_t>(std::min(length, data.size() - at)));
        break;
      default: {
        const size_t from = data.empty() ? 0 : rng() % data.size();
        const Bytes piece(
            data.begin() + static_cast<ptrdiff_t>(from),
            data.begin() + static_cast<ptrdiff_t>(std::min(data.size(), from + length)));
        data.insert(data.begin() + static_cast<ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
    }
  }
  return data;
}

// ---- per-cursor comparison -------------------------------------------------

struct Trace {
  std::string name;
  uint64_t seed;
};

std::string Describe(const Match& m) {
  return "length " + std::to_string(m.length) + " at " + std::to_string(m.position);
}

// Compares the two finders at every cursor the packer would visit (the
// tokens of a greedy walk), at `samples` random cursors with random caps, and
// at the cursors given. The old file is searched in its first searchSize
// bytes; the bytes behind stay readable, as in the image.
// A finder given in `reused` is prepared again in place of a fresh one.
// How the indexed finder starts: with its groups, with the suffix order, or
// told of a new file far longer than the old one (the order and the tables
// of four-byte copies at once).
enum class Start { kGroups, kOrder, kLongInput };
void CompareFinders(const Trace& trace, const Bytes& old, uint32_t searchSize, const Bytes& fresh,
                    bool walk, int samples = 0, const std::vector<size_t>& cursors = {},
                    SuffixMatchFinder* reused = nullptr, Start start = Start::kGroups) {
  SCOPED_TRACE(trace.name + ", seed " + std::to_string(trace.seed));
  ScanMatchFinder scan;
  SuffixMatchFinder fresher;
  SuffixMatchFinder& indexed = reused != nullptr ? *reused : fresher;
  scan.Prepare(old.data(), searchSize);
  indexed.Prepare(old.data(), searchSize);
  if (start == Start::kOrder) (void)indexed.SuffixOrder();
  if (start == Start::kLongInput) indexed.ExpectInput(UINT64_MAX);
  const auto capAt = [&](size_t cursor) {
    return static_cast<uint16_t>(
        std::min<size_t>({kMaxCopyLength, searchSize, fresh.size() - cursor}));
  };
  int failures = 0;
  const auto check = [&](size_t cursor, uint16_t maxMatch) {
    const Match want = scan.Find(fresh.data() + cursor, maxMatch);
    // A literal told without a search is one.
    const bool told =
        cursor + kMinCopyLength < fresh.size() && indexed.Candidates(fresh.data() + cursor, 1) == 0;
    if (told && want.length != 1 && ++failures <= 5) {
      ADD_FAILURE() << "cursor " << cursor << ", maxMatch " << maxMatch
                    << ": a literal run where the scan finds " << Describe(want);
    }
    const Match got = indexed.Find(fresh.data() + cursor, maxMatch);
    const bool same =
        want.length == got.length && (want.length == 1 || want.position == got.position);
    const bool inside = got.length == 1 || got.position + got.length <= searchSize;
    if ((!same || !inside) && ++failures <= 5) {
      ADD_FAILURE() << "cursor " << cursor << ", maxMatch " << maxMatch << ": scan "
                    << Describe(want) << ", indexed " << Describe(got);
    }
    return want.length;
  };
  if (walk) {
    for (size_t cursor = 0; cursor < fresh.size();) cursor += check(cursor, capAt(cursor));
  }
  Rng rng(trace.seed ^ 0x5EED);
  for (int i = 0; i < samples && !fresh.empty(); ++i) {
    const size_t cursor = rng() % fresh.size();
    const uint16_t cap = capAt(cursor);
    check(cursor, cap);
    check(cursor, static_cast<uint16_t>(rng() % (cap + 1)));
  }
  for (const size_t cursor : cursors) check(cursor, capAt(cursor));
}

// Per-cursor cases: every kind of old file, its sizes at the block and image
// edges, and new files made from it.
TEST(FinderPropertyTest, SameMatchAsTheScanOnEveryCursorOfStructuredInputs) {
  const size_t sizes[] = {0, 1, 2, 3, 4, 5, 17, 1000, 32767, 32768, 32769};
  uint64_t seed = 1;
  for (const size_t size : sizes) {
    for (int kind = 0; kind < 6; ++kind, ++seed) {
      Rng rng(seed);
      Bytes old;
      switch (kind) {
        case 0:
          old = Text(rng, size);
          break;
        case 1:
          old = Bytes(size, 0);
          break;
        case 2:
          old = Periodic(rng, size, 1 + rng() % 7);
          break;
        case 3:
          old = Random(rng, size, 2);
          break;
        case 4:
          old = Random(rng, size, 4);
          break;
        default:
          old = Random(rng, size);
          break;
      }
      const Bytes fresh = Edited(rng, kind == 1 ? Bytes(size + 100, 0) : old, 12);
      const uint32_t searchSize = static_cast<uint32_t>(size);
      // Long runs make the scan compare forward at every byte of the run:
      // few samples there.
      const int samples = kind == 1 || kind == 2 ? 10 : 200;
      CompareFinders({"kind " + std::to_string(kind) + ", old " + std::to_string(size), seed}, old,
                     searchSize, fresh, /*walk=*/true, samples);
    }
  }
}

TEST(FinderPropertyTest, SameMatchOnPeriodicDataOfManyPeriods) {
  uint64_t seed = 100;
  for (const size_t period : {1, 2, 3, 4, 5, 7, 8, 16, 63, 255, 1000, 4096, 16387, 16388}) {
    Rng rng(++seed);
    const Bytes old = Periodic(rng, 70000, period);
    // The period continued, shifted, and broken by a few edits.
    Bytes fresh(old.begin() + static_cast<ptrdiff_t>(rng() % period), old.end());
    fresh = Edited(rng, fresh, 4);
    CompareFinders({"period " + std::to_string(period), seed}, old,
                   static_cast<uint32_t>(old.size()), fresh, /*walk=*/true,
                   /*samples=*/period < 64 ? 5 : 100);
  }
}

// Mostly random old files, whose rare repeated strings the finder looks up
// directly, with runs and repeats that grow the trie and, for the short
// period, may spend its work and bring in the suffix order; and one finder
// prepared again and again, over old files that need the order later or
// never.
TEST(FinderPropertyTest, SameMatchWhenTheOrderIsBuiltLateOrNotAtAll) {
  SuffixMatchFinder reused;
  uint64_t seed = 150;
  for (int round = 0; round < 2; ++round) {
    for (int kind = 0; kind < 4; ++kind) {
      Rng rng(++seed);
      Bytes old = Random(rng, 60000);
      if (kind == 1 || kind == 3) {
        // One stretch in 20 of zeros, text or a short period: long groups
        // of equal four-byte strings among short ones.
        const Bytes zeros(1500, 0);
        const Bytes text = Text(rng, 1500);
        const Bytes period = Periodic(rng, 1500, 3);
        std::copy(zeros.begin(), zeros.end(), old.begin() + 5000);
        std::copy(text.begin(), text.end(), old.begin() + 30000);
        std::copy(period.begin(), period.end(), old.begin() + 58500);
      }
      if (kind == 2) old = Text(rng, 60000);
      // Random bytes first, then the old file after a few edits.
      Bytes fresh = Random(rng, 20000);
      const Bytes edited = Edited(rng, old, 30);
      fresh.insert(fresh.end(), edited.begin(), edited.end());
      CompareFinders({"round " + std::to_string(round) + ", kind " + std::to_string(kind), seed},
                     old, static_cast<uint32_t>(old.size()), fresh, /*walk=*/true,
                     /*samples=*/100, {}, &reused);
    }
  }
}

// Runs of equal bytes of every length around the cursor's own, of a few
// values, one running into the old file's end and one longer than the
// longest copy, between random bytes; new files of runs shorter, longer and
// as long as the old ones, with the same or other bytes behind.
TEST(FinderPropertyTest, SameMatchOnRunsOfEveryLength) {
  uint64_t seed = 180;
  for (int round = 0; round < 3; ++round) {
    Rng rng(++seed);
    const uint8_t values[] = {0, 0xFF, 'a'};
    const auto withRuns = [&](size_t size, size_t longest) {
      Bytes out;
      while (out.size() < size) {
        const Bytes noise = Random(rng, 1 + rng() % 40);
        out.insert(out.end(), noise.begin(), noise.end());
        out.insert(out.end(), 1 + rng() % longest, values[rng() % std::size(values)]);
      }
      out.resize(size);
      return out;
    };
    Bytes old = withRuns(60000, round == 0 ? 12 : 300);
    old.insert(old.end(), 300, 0);
    if (round == 2) old.insert(old.begin() + 1000, kMaxCopyLength + 500, 0xFF);
    Bytes fresh = withRuns(40000, round == 0 ? 12 : 300);
    // Stretches of the old file, so that runs end where the old ones do.
    for (int i = 0; i < 40; ++i) {
      const size_t from = rng() % (old.size() - 400);
      fresh.insert(fresh.begin() + static_cast<ptrdiff_t>(rng() % fresh.size()),
                   old.begin() + static_cast<ptrdiff_t>(from),
                   old.begin() + static_cast<ptrdiff_t>(from + 4 + rng() % 390));
    }
    if (round == 2) fresh.insert(fresh.begin() + 500, kMaxCopyLength + 100, 0xFF);
    CompareFinders({"round " + std::to_string(round), seed}, old, static_cast<uint32_t>(old.size()),
                   fresh, /*walk=*/true, /*samples=*/300);
  }
}

// Old files of few byte values, where every four-byte string has many
// positions and the finder sorts them by the bytes that follow, several at a
// time when the values are few: new files of the same values with copies of
// the old file (its last bytes among them, so that suffixes end inside those
// few bytes), values the old file lacks, and caps that end a match anywhere.
TEST(FinderPropertyTest, SameMatchOnFewByteValuesWhereFourByteStringsCrowd) {
  uint64_t seed = 190;
  for (const uint32_t alphabet : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 16u, 17u, 40u}) {
    for (const size_t size : {3000u, 20000u}) {
      Rng rng(++seed);
      const Bytes old = Random(rng, size, alphabet);
      Bytes fresh = Random(rng, 6000, alphabet + 1);
      std::vector<size_t> cursors;
      for (int i = 0; i < 80; ++i) {
        // A stretch of the old file, every fourth time its last bytes, with
        // the cursors on each of its first bytes.
        const size_t length = 4 + rng() % 40;
        const size_t from = i % 4 == 0 ? old.size() - length : rng() % (old.size() - length);
        const size_t to = rng() % (fresh.size() - 50);
        std::copy_n(old.begin() + static_cast<ptrdiff_t>(from), length,
                    fresh.begin() + static_cast<ptrdiff_t>(to));
        for (size_t k = 0; k < std::min<size_t>(length, 12); ++k) cursors.push_back(to + k);
      }
      CompareFinders(
          {"alphabet " + std::to_string(alphabet) + ", old " + std::to_string(size), seed}, old,
          static_cast<uint32_t>(old.size()), fresh, /*walk=*/true,
          /*samples=*/1000, cursors);
    }
  }
}

// The old file's last bytes, in a crowded string of four letters, may be
// longer than any other match and still shorter than the bytes the finder
// sorts by at a time behind the four: each suffix of the last twelve bytes,
// then a letter, with every cap. Of twelve letters, most five-byte strings
// are found once, and the one that ends the old file is followed by nothing
// there: through the suffix order from the start, its table must still know
// the strings that the last byte follows.
TEST(FinderPropertyTest, SameMatchWhereTheOldFileEndsAmongCrowdedStrings) {
  for (const uint32_t alphabet : {4u, 12u}) {
    for (uint64_t seed = 220; seed < 260; ++seed) {
      Rng rng(seed);
      const Bytes old = Random(rng, 20000, alphabet);
      Bytes fresh;
      std::vector<size_t> cursors;
      for (size_t length = 4; length <= 12; ++length) {
        cursors.push_back(fresh.size());
        fresh.insert(fresh.end(), old.end() - static_cast<ptrdiff_t>(length), old.end());
        fresh.push_back(static_cast<uint8_t>('A' + rng() % alphabet));
      }
      for (const Start start : {Start::kGroups, Start::kLongInput}) {
        CompareFinders({std::to_string(alphabet) + " letters", seed}, old,
                       static_cast<uint32_t>(old.size()), fresh,
                       /*walk=*/false, /*samples=*/200, cursors, nullptr, start);
      }
    }
  }
}

// Through the suffix order from the first token: many copies of four bytes,
// after which a table of the lowest position of each four-byte string (its
// slots often shared by two strings) and a filter of five-byte strings answer
// them; longer matches among them, and literals.
TEST(FinderPropertyTest, SameMatchThroughTheOrderOnManyFourByteCopies) {
  uint64_t seed = 170;
  for (const uint32_t alphabet : {10u, 12u, 16u}) {
    Rng rng(++seed);
    const Bytes old = Random(rng, 60000, alphabet);
    Bytes fresh = Random(rng, 50000, alphabet);
    for (int i = 0; i < 30; ++i) {
      const size_t from = rng() % (old.size() - 100);
      std::copy_n(old.begin() + static_cast<ptrdiff_t>(from), 5 + rng() % 90,
                  fresh.begin() + static_cast<ptrdiff_t>(rng() % (fresh.size() - 100)));
    }
    for (const Start start : {Start::kOrder, Start::kLongInput}) {
      CompareFinders({"alphabet " + std::to_string(alphabet), seed}, old,
                     static_cast<uint32_t>(old.size()), fresh, /*walk=*/true, /*samples=*/300, {},
                     nullptr, start);
    }
  }
}

// Through the table of four-byte strings for strings with more positions
// than an entry counts: a long stretch of one four-byte period in the old
// file, met by cursors that match four of its bytes and more.
TEST(FinderPropertyTest, SameMatchThroughTheFourByteTableOnCrowdedStrings) {
  const uint64_t seed = 181;
  Rng rng(seed);
  Bytes old = Random(rng, 60000, 12);
  for (size_t i = 0; i < 4000; ++i) old[20000 + i] = static_cast<uint8_t>("abcd"[i % 4]);
  Bytes fresh = Random(rng, 50000, 12);
  for (int i = 0; i < 400; ++i) {
    // Part of the period, then whatever byte follows; every other time a
    // piece of the old file elsewhere too.
    const size_t at = rng() % (fresh.size() - 100);
    const size_t length = 4 + rng() % 9;
    for (size_t k = 0; k < length; ++k) fresh[at + k] = static_cast<uint8_t>("abcd"[k % 4]);
    if (i % 2 == 0) {
      const size_t from = rng() % (old.size() - 100);
      std::copy_n(old.begin() + static_cast<ptrdiff_t>(from), 6 + rng() % 20,
                  fresh.begin() + static_cast<ptrdiff_t>(rng() % (fresh.size() - 100)));
    }
  }
  for (const Start start : {Start::kOrder, Start::kLongInput}) {
    CompareFinders({"crowded", seed}, old, static_cast<uint32_t>(old.size()), fresh,
                   /*walk=*/true, /*samples=*/300, {}, nullptr, start);
  }
}

// The full image: 262,144 searched bytes with one more behind them that would
// lengthen matches if it were searched.
TEST(FinderPropertyTest, SameMatchOnFullImagesSampled) {
  uint64_t seed = 200;
  for (int kind = 0; kind < 5; ++kind) {
    Rng rng(++seed);
    Bytes old;
    switch (kind) {
      case 0:
        old = Random(rng, kImageSize + 1);
        break;
      case 1:
        old = Random(rng, kImageSize + 1, 4);
        break;
      case 2:
        old = Text(rng, kImageSize + 1);
        break;
      case 3:
        old = Periodic(rng, kImageSize + 1, 1000);
        break;
      default:
        old = Bytes(kImageSize + 1, 0);
        break;
    }
    // New-file bytes that end exactly like the image, including its extra
    // byte, in random data (a shifted copy of the old file for the periodic
    // kinds).
    Bytes fresh;
    if (kind < 3) {
      fresh = Random(rng, 300 * 1024, kind == 1 ? 4 : 256);
    } else {
      fresh.assign(old.begin() + 1, old.end());
      fresh.insert(fresh.end(), old.begin(), old.begin() + 50000);
    }
    const size_t tail = 5000;
    std::copy(old.end() - tail, old.end(), fresh.begin() + 1000);
    std::copy(old.begin() + 12345, old.begin() + 12345 + tail, fresh.begin() + 200000);
    // Sampled cursors only: the scan is slow on the random kinds, and on
    // periodic data at every cursor whose match ends at a junction.
    // And every 97th cursor of the stretch that runs to the image's end.
    std::vector<size_t> atTheEdge;
    for (size_t cursor = 1000; cursor < 1000 + tail; cursor += 97) atTheEdge.push_back(cursor);
    CompareFinders({"image kind " + std::to_string(kind), seed}, old, kImageSize, fresh,
                   /*walk=*/false,
                   kind == 1   ? 80
                   : kind == 3 ? 40
                               : 200,
                   atTheEdge);
  }
}

// ---- whole packing runs ----------------------------------------------------

// The counts after each telling, with the tokens told so far; with runs, a
// run of tokens comes as one.
class CountLog final : public PackProgress {
 public:
  explicit CountLog(bool runs) : runs_(runs) {}
  bool Told(const PackCounts& counts) override {
    const size_t count = counts.literals + counts.copies - tokens;
    tokens += count;
    longestRun = std::max(longestRun, count);
    told.emplace_back(tokens, counts);
    sawLast = sawLast || counts.last;
    return true;
  }
  bool EveryToken() const override { return !runs_; }
  size_t tokens = 0;
  size_t longestRun = 1;
  bool sawLast = false;
  std::vector<std::pair<size_t, PackCounts>> told;

 private:
  bool runs_;
};

bool operator==(const PackCounts& a, const PackCounts& b) {
  return a.literals == b.literals && a.copies == b.copies && a.done == b.done && a.last == b.last;
}

// Tokens told as runs: the same stream in the same writes, and after every
// run the counts its last token has when each token comes by itself; the last
// token comes by itself.
TEST(FinderPackRuns, RunsOfLiteralsGiveTheSameStreamAndLines) {
  struct Case {
    const char* name;
    Bytes old, fresh;
  };
  Rng rng(60);
  const Bytes text = Text(rng, 40000);
  std::vector<Case> cases;
  cases.push_back({"random against text", text, Random(rng, 100000)});
  cases.push_back({"edited random", Random(rng, 30000), Edited(rng, Random(rng, 90000), 50)});
  Bytes mixed = Random(rng, 20000);
  for (int i = 0; i < 40; ++i) {
    const size_t from = rng() % (text.size() - 300);
    mixed.insert(mixed.begin() + static_cast<ptrdiff_t>(rng() % mixed.size()),
                 text.begin() + static_cast<ptrdiff_t>(from),
                 text.begin() + static_cast<ptrdiff_t>(from + 4 + rng() % 200));
  }
  cases.push_back({"text pieces in random", text, mixed});
  cases.push_back({"old of 3 bytes", Bytes{1, 2, 3}, Random(rng, 50000)});
  cases.push_back({"old of 4 bytes", Bytes{1, 2, 3, 4}, Random(rng, 50000)});
  cases.push_back({"new of 32,771 bytes", text, Random(rng, 32771)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CountLog> logs = {CountLog(false), CountLog(true)};
    std::vector<MemorySink> sinks(2);
    for (size_t i = 0; i < 2; ++i) {
      auto state = std::make_unique<PackerState>();
      MemorySource in(c.fresh.data(), c.fresh.size());
      const PackResult result =
          PackFile(*state, c.old.data(), static_cast<uint32_t>(c.old.size()), in,
                   static_cast<uint32_t>(c.fresh.size()), sinks[i], {.progress = &logs[i]});
      ASSERT_EQ(result.status, PackStatus::kPacked);
    }
    const CountLog& each = logs[0];
    const CountLog& runs = logs[1];
    EXPECT_EQ(sinks[1].bytes, sinks[0].bytes);
    EXPECT_EQ(sinks[1].writes, sinks[0].writes);
    EXPECT_EQ(runs.tokens, each.tokens);
    EXPECT_TRUE(runs.sawLast);
    if (c.old.size() >= kMinCopyLength) {
      EXPECT_GT(runs.longestRun, 100u);
    }
    ASSERT_EQ(each.told.size(), each.tokens);
    for (const auto& [tokens, counts] : runs.told) {
      ASSERT_LE(tokens, each.told.size());
      EXPECT_TRUE(counts == each.told[tokens - 1].second) << "after token " << tokens;
    }
    ASSERT_FALSE(runs.told.empty());
    EXPECT_TRUE(runs.told.back().second == each.told.back().second);
    EXPECT_EQ(runs.told.back().second.done, c.fresh.size());
  }
}

// A run that fails at a write has told its progress of every token taken, by
// runs as token by token: the counts hold the token that closed the group of
// the failed write.
TEST(FinderPackRuns, AFailedWriteLeavesEveryTokenTold) {
  class FailingSink final : public ByteSink {
   public:
    explicit FailingSink(int writes) : writes_(writes) {}
    bool Write(const uint8_t*, uint16_t) override { return writes_-- > 0; }

   private:
    int writes_;
  };
  Rng rng(61);
  const Bytes text = Text(rng, 40000);
  const Bytes fresh = Edited(rng, Random(rng, 60000), 30);
  for (const int writes : {0, 1, 3}) {
    SCOPED_TRACE(std::to_string(writes) + " writes");
    std::vector<CountLog> logs = {CountLog(false), CountLog(true)};
    for (CountLog& log : logs) {
      auto state = std::make_unique<PackerState>();
      MemorySource in(fresh.data(), fresh.size());
      FailingSink out(writes);
      const PackResult result =
          PackFile(*state, text.data(), static_cast<uint32_t>(text.size()), in,
                   static_cast<uint32_t>(fresh.size()), out, {.progress = &log});
      EXPECT_EQ(result.status, PackStatus::kWriteFailed);
      ASSERT_FALSE(log.told.empty());
      EXPECT_FALSE(log.sawLast);
      const PackCounts& counts = log.told.back().second;
      EXPECT_EQ(counts.literals, state->Literals);
      EXPECT_EQ(counts.copies, state->Copies);
    }
    EXPECT_TRUE(logs[1].told.back().second == logs[0].told.back().second);
  }
}

// Packs in-process with a chosen finder against an old file in an image of our
// own; the console is captured.
class FinderPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_.assign(kImageSize + 16, 0);
    SetProgressEveryToken(false);
  }

  struct Packed {
    bool ok = false;
    std::string stream;
    uint16_t crc = 0;
    std::vector<std::string> lines;
  };

  // `arm` sees the work file's handle before the run.
  Packed Pack(const Bytes& old, const Bytes& fresh, MatchFinder& finder,
              const std::function<void(DosHandle)>& arm = {}) {
    std::fill(image_.begin(), image_.end(), 0);
    std::copy_n(old.begin(), std::min(old.size(), image_.size()), image_.begin());
    testing::WriteFile(dir_.path() / "NEW.BIN", std::string(fresh.begin(), fresh.end()));
    DosHandle in = 0, out = 0;
    EXPECT_EQ(host_->Open(kNoDirHandle, (dir_.path() / "NEW.BIN").string(), in), kDosOk);
    EXPECT_EQ(host_->Create(kNoDirHandle, (dir_.path() / "WORK").string(), out), kDosOk);
    if (arm) arm(out);
    const size_t linesBefore = host_->ConsoleWrites(2).size();
    Packed packed;
    packed.ok = testing::PackHandles(in, out, image_.data(), static_cast<uint32_t>(old.size()),
                                     static_cast<uint32_t>(fresh.size()), packed.crc, &finder);
    host_->Close(in);
    host_->Close(out);
    packed.stream = testing::ReadFile(dir_.path() / "WORK");
    const auto& lines = host_->ConsoleWrites(2);
    packed.lines.assign(lines.begin() + static_cast<ptrdiff_t>(linesBefore), lines.end());
    return packed;
  }

  testing::ScopedFaultHost host_;
  testing::ScratchDir dir_;
  Bytes image_;
  // The finder the packer uses by default.
  SuffixMatchFinder indexed_;
};

TEST_F(FinderPackTest, SameQvfBytesAsTheScan) {
  struct Case {
    const char* name;
    uint64_t seed;
    Bytes old, fresh;
  };
  std::vector<Case> cases;
  const auto add = [&](const char* name, uint64_t seed, auto make) {
    Rng rng(seed);
    Case c{name, seed, {}, {}};
    make(rng, c.old, c.fresh);
    cases.push_back(std::move(c));
  };
  add("empty old", 1, [](Rng& rng, Bytes& old, Bytes& fresh) {
    old.clear();
    fresh = Text(rng, 3000);
  });
  add("one-byte old", 2, [](Rng& rng, Bytes& old, Bytes& fresh) {
    old = {'e'};
    fresh = Text(rng, 2000);
  });
  add("edited text", 3, [](Rng& rng, Bytes& old, Bytes& fresh) {
    old = Text(rng, 50000);
    fresh = Edited(rng, old, 40);
  });
  add("old of 32,769 periodic", 4, [](Rng& rng, Bytes& old, Bytes& fresh) {
    old = Periodic(rng, 32769, 13);
    fresh = Edited(rng, Bytes(old.begin() + 5, old.end()), 3);
  });
  add("old of 262,145 zeros, new of 300 KB", 5, [](Rng& rng, Bytes& old, Bytes& fresh) {
    old = Bytes(kImageSize + 1, 0);
    old.back() = 9;
    fresh = Bytes(300 * 1024, 0);
    fresh[150000] = 9;
    fresh[299999] = 1;
    (void)rng;
  });
  add("old of 262,144 text, new of 300 KB", 6, [](Rng& rng, Bytes& old, Bytes& fresh) {
    old = Text(rng, kImageSize);
    fresh = old;
    fresh.insert(fresh.end(), old.begin(), old.begin() + 45000);
    fresh = Edited(rng, fresh, 6);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(c.seed));
    ScanMatchFinder scan;
    const Packed want = Pack(c.old, c.fresh, scan);
    const Packed got = Pack(c.old, c.fresh, indexed_);
    ASSERT_TRUE(want.ok);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.stream, want.stream);
    EXPECT_EQ(got.crc, want.crc);
    ASSERT_FALSE(got.lines.empty());
    EXPECT_EQ(got.lines.back(), want.lines.back());
  }
}

// With the line written at most 20 times a second, the first and the last line
// are still those of the first and the last token.
TEST_F(FinderPackTest, ThrottledProgressShowsFirstAndLastToken) {
  Rng rng(40);
  const Bytes old = Text(rng, 20000);
  const Bytes fresh = Edited(rng, Random(rng, 70000, 3), 5);
  SetProgressEveryToken(true);
  const Packed every = Pack(old, fresh, indexed_);
  SetProgressEveryToken(false);
  const Packed throttled = Pack(old, fresh, indexed_);
  ASSERT_GT(every.lines.size(), 1000u);
  ASSERT_LT(throttled.lines.size(), every.lines.size());
  EXPECT_EQ(throttled.lines.front(), every.lines.front());
  EXPECT_EQ(throttled.lines.back(), every.lines.back());
  for (const std::string& line : throttled.lines) {
    EXPECT_NE(std::find(every.lines.begin(), every.lines.end(), line), every.lines.end());
  }
  EXPECT_EQ(throttled.stream, every.stream);
}

// A run abandoned by a failed work-file write leaves the line of the last
// token counted on the screen, throttled or not.
TEST_F(FinderPackTest, AbandonedRunShowsTheLastCountedToken) {
  Rng rng(41);
  const Bytes old = Text(rng, 1000);
  const Bytes fresh = Random(rng, 30000);
  std::vector<std::string> last;
  for (const bool everyToken : {true, false}) {
    SetProgressEveryToken(everyToken);
    // The third 4,096-byte write of the work file fails.
    const Packed packed = Pack(old, fresh, indexed_, [&](DosHandle out) {
      host_->Arm(testing::Fault{testing::Call::kWrite, 2, kDosGeneralFailure, 0, out, 1});
    });
    EXPECT_FALSE(packed.ok);
    ASSERT_FALSE(packed.lines.empty());
    last.push_back(packed.lines.back());
  }
  EXPECT_EQ(last[0], last[1]);
}

// A finder that raises a break while it looks for the nth token.
class BreakingFinder final : public MatchFinder {
 public:
  explicit BreakingFinder(int at) : at_(at) {}
  void Prepare(const uint8_t* old, uint32_t searchSize) override {
    inner_.Prepare(old, searchSize);
  }
  Match Find(const uint8_t* cursor, uint16_t maxMatch) override {
    if (++calls == at_) testing::RaiseBreak();
    return inner_.Find(cursor, maxMatch);
  }
  int calls = 0;

 private:
  SuffixMatchFinder inner_;
  int at_;
};

// Lines that are not written still notice a break at their token.
TEST_F(FinderPackTest, BreakIsNoticedAtTheTokenWhoseLineIsSkipped) {
  StartHost();
  Rng rng(42);
  const Bytes old = Text(rng, 1000);
  const Bytes fresh = Random(rng, 20000);
  BreakingFinder finder(50);
  int code = -1;
  try {
    Pack(old, fresh, finder);
  } catch (const ProgramEnd& end) {
    code = end.code;
  }
  EXPECT_EQ(code, 255);
  EXPECT_EQ(finder.calls, 50);
}

}  // namespace
}  // namespace kivot
