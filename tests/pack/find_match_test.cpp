#include "pack/find_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "format/qvf_format.h"

namespace kivot {
namespace {

using Bytes = std::vector<uint8_t>;

// The old file inside a larger region of memory whose bytes behind the
// searched part are chosen by the test: a finder that reads past the end sees
// them.
struct OldMemory {
  Bytes memory;
  uint32_t searchSize;
};

OldMemory WithTail(const Bytes& old, const Bytes& tail) {
  OldMemory result{old, static_cast<uint32_t>(old.size())};
  result.memory.insert(result.memory.end(), tail.begin(), tail.end());
  result.memory.resize(result.memory.size() + 64, 0);
  return result;
}

Match Find(const OldMemory& old, const Bytes& cursor, uint16_t maxMatch) {
  return FindMatchScan(old.memory.data(), old.searchSize, cursor.data(), maxMatch);
}

struct SmallCase {
  const char* what;
  Bytes old;
  Bytes tail;  // memory behind the old file
  Bytes cursor;
  uint16_t maxMatch;
  uint16_t length;
  uint32_t position;  // for copies
};

TEST(FindMatchScan, SmallCases) {
  const SmallCase cases[] = {
      {"full match stops at the first position",
       {0x41, 0x42, 0x43, 0x44, 0x45, 0x41, 0x42, 0x43, 0x44, 0x45},
       {},
       {0x41, 0x42, 0x43, 0x44, 0x45},
       5,
       5,
       0},
      {"equal lengths: the lowest position wins",
       {0x41, 0x42, 0x43, 0x44, 0x45, 0x41, 0x42, 0x43, 0x44, 0x45},
       {},
       {0x41, 0x42, 0x43, 0x44, 0x99, 0x00},
       6,
       4,
       0},
      {"a longer match later replaces a shorter one",
       {0x41, 0x42, 0x43, 0x44, 0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46},
       {},
       {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47},
       7,
       6,
       5},
      {"three bytes are a literal",
       {0x10, 0x20, 0x30, 0x40},
       {},
       {0x10, 0x20, 0x30, 0x99},
       4,
       1,
       0},
      {"the comparison stops at the old file's end",
       {0x01, 0x02, 0x03, 0x41, 0x42, 0x43},
       {0x00, 0x00, 0x00},
       {0x41, 0x42, 0x43, 0x00, 0x00, 0x00},
       6,
       1,
       0},
      {"a match may end exactly at the old file's end",
       {0x01, 0x02, 0x41, 0x42, 0x43, 0x44},
       {0x45, 0x46},
       {0x41, 0x42, 0x43, 0x44, 0x45, 0x46},
       6,
       4,
       2},
      {"empty old file", {}, {0x41, 0x42, 0x43, 0x44}, {0x41, 0x42, 0x43, 0x44}, 0, 1, 0},
      {"the byte does not occur", {0x01, 0x02, 0x03, 0x04}, {}, {0x05, 0x01, 0x02, 0x03}, 4, 1, 0},
      {"a match longer than eight bytes ends mid-word",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
       {},
       {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFF, 13, 14, 15, 16, 17, 18},
       17,
       10,
       2},
      {"a difference only in the last byte of a word",
       {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       10,
       10,
       10},
  };
  for (const SmallCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Match match = Find(WithTail(c.old, c.tail), c.cursor, c.maxMatch);
    EXPECT_EQ(match.length, c.length);
    if (c.length > 1) {
      EXPECT_EQ(match.position, c.position);
    }
  }
}

TEST(FindMatchScan, MaxMatchBelowFourIsAlwaysALiteral) {
  const OldMemory old = WithTail({0x41, 0x42, 0x43, 0x41, 0x42, 0x43}, {});
  for (uint16_t maxMatch = 1; maxMatch <= 3; ++maxMatch) {
    EXPECT_EQ(Find(old, {0x41, 0x42, 0x43}, maxMatch).length, 1) << maxMatch;
  }
}

// A random old file of `size` bytes with the 10 bytes of `pattern` written at
// `at`; the byte values of the background never occur in the pattern.
Bytes Background(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() % 128);
  return bytes;
}

const Bytes kPattern = {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x88, 0x99};

TEST(FindMatchScan, AMatchCrossesFromOneBlockIntoTheNext) {
  Bytes old = Background(65536, 1);
  std::copy(kPattern.begin(), kPattern.end(), old.begin() + 32766);
  Bytes cursor = kPattern;
  cursor.push_back(0x00);  // a background byte that does not follow the pattern
  cursor.push_back(0xFF);
  old[32776] = 0x7F;
  const Match match = Find(WithTail(old, {}), cursor, static_cast<uint16_t>(cursor.size()));
  EXPECT_EQ(match.length, 10);
  EXPECT_EQ(match.position, 32766u);
}

TEST(FindMatchScan, NothingPastAnOldFileOfOneBlockIsCandidate) {
  // The pattern starts inside the old file and runs on into memory behind it,
  // and occurs whole only behind it.
  Bytes old = Background(32768, 2);
  std::copy(kPattern.begin(), kPattern.begin() + 4, old.end() - 4);
  Bytes tail(kPattern.begin() + 4, kPattern.end());
  tail.insert(tail.end(), kPattern.begin(), kPattern.end());
  const OldMemory memory = WithTail(old, tail);
  const Match match = Find(memory, kPattern, 10);
  EXPECT_EQ(match.length, 4);
  EXPECT_EQ(match.position, 32764u);
  // Only behind the old file: a literal.
  const Bytes later(kPattern.begin() + 4, kPattern.end());
  EXPECT_EQ(Find(memory, later, static_cast<uint16_t>(later.size())).length, 1);
}

TEST(FindMatchScan, TheLongestCopyIsFound) {
  Bytes old = Background(3 * 32768, 3);
  const Bytes cursor(old.begin() + 40000, old.begin() + 40000 + kMaxCopyLength);
  const Match match = Find(WithTail(old, {}), cursor, kMaxCopyLength);
  EXPECT_EQ(match.length, kMaxCopyLength);
  EXPECT_EQ(match.position, 40000u);
}

// The result by its definition, one candidate at a time.
Match Reference(const Bytes& old, const uint8_t* cursor, uint16_t maxMatch) {
  Match best{3, 0};
  for (uint32_t p = 0; p < old.size(); ++p) {
    uint32_t length = 0;
    while (length < maxMatch && p + length < old.size() && old[p + length] == cursor[length]) {
      ++length;
    }
    if (length == maxMatch) {
      best = Match{maxMatch, p};
      break;
    }
    if (length > best.length) best = Match{static_cast<uint16_t>(length), p};
  }
  return best.length <= 3 ? Match{1, 0} : best;
}

TEST(FindMatchScan, AgreesWithTheDefinitionOnRandomData) {
  std::mt19937 random(4);
  for (int round = 0; round < 300; ++round) {
    // Few byte values and mutated copies give many candidates of every length.
    const uint32_t alphabet = 2 + random() % 4;
    Bytes old(random() % 300);
    for (uint8_t& b : old) b = static_cast<uint8_t>(random() % alphabet);
    Bytes cursor(1 + random() % 40);
    for (size_t i = 0; i < cursor.size(); ++i) {
      cursor[i] = !old.empty() && random() % 8 != 0 ? old[(i * 7 + round) % old.size()]
                                                    : static_cast<uint8_t>(random() % alphabet);
    }
    if (!old.empty() && random() % 2 == 0) {
      const size_t from = random() % old.size();
      const size_t count = std::min(cursor.size(), old.size() - from);
      std::copy(old.begin() + from, old.begin() + from + count, cursor.begin());
      if (count < cursor.size() && random() % 2 == 0) cursor[count - 1] ^= 1;
    }
    const uint16_t maxMatch =
        static_cast<uint16_t>(std::min<size_t>({cursor.size(), old.size(), kMaxCopyLength}));
    // Memory behind the old file equal to the cursor's bytes tempts an overrun.
    Bytes tail(cursor.begin(), cursor.end());
    const Match expected = Reference(old, cursor.data(), maxMatch);
    const Match got = Find(WithTail(old, tail), cursor, maxMatch);
    ASSERT_EQ(got.length, expected.length) << "round " << round;
    if (expected.length > 1) {
      ASSERT_EQ(got.position, expected.position) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kivot
