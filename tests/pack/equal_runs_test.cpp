// The index of the old file's runs of equal bytes against the exhaustive
// scan: for a cursor that starts with four or more of a run's value, the
// longest match starts in one of those runs, so the index must give the
// scan's answer exactly, length and lowest position, over old files whose
// runs tie in length, end alike, stand at the end of the searched part or
// reach past the longest copy.
#include "pack/equal_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "format/qvf_format.h"
#include "pack/find_match.h"

namespace kivot {
namespace {

struct Shape {
  const char* what;
  uint32_t seed;
  uint32_t runs;     // runs of zeros in the old file
  uint32_t maxRun;   // their longest
  uint32_t behind;   // the values the byte behind a run takes: few make ties
  bool runAtTheEnd;  // the searched part ends inside a run
  int trials;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.what; }

std::vector<uint8_t> OldFile(const Shape& shape, std::mt19937& random) {
  std::vector<uint8_t> old;
  for (uint32_t i = 0; i < shape.runs; ++i) {
    for (uint32_t n = 1 + random() % 12; n-- > 0;) old.push_back(1 + random() % shape.behind);
    old.insert(old.end(), 4 + random() % (shape.maxRun - 3), 0);
  }
  if (!shape.runAtTheEnd) old.push_back(1);
  return old;
}

class EqualRunsTest : public ::testing::TestWithParam<Shape> {};

TEST_P(EqualRunsTest, GivesTheScansAnswer) {
  const Shape& shape = GetParam();
  std::mt19937 random(shape.seed);
  const std::vector<uint8_t> old = OldFile(shape, random);
  const auto size = static_cast<uint32_t>(old.size());
  EqualRuns runs;
  for (uint32_t p = 0; p + 4 <= size; ++p) {
    uint32_t four;
    std::memcpy(&four, old.data() + p, 4);
    if (four == 0) runs.Add(p);
  }
  runs.Index(old.data(), size);
  for (int trial = 0; trial < shape.trials; ++trial) {
    // A cursor of zeros, then bytes of the old file's kind, and room behind.
    std::vector<uint8_t> cursor(4 + random() % (shape.maxRun + 8), 0);
    for (uint32_t n = random() % 8; n-- > 0;) cursor.push_back(1 + random() % shape.behind);
    if (random() % 4 == 0) cursor.insert(cursor.end(), 4 + random() % 20, 0);
    const auto valid = static_cast<uint16_t>(cursor.size());
    cursor.resize(cursor.size() + kMaxCopyLength + 8, 0xEE);
    const auto maxMatch = static_cast<uint16_t>(
        std::min<uint32_t>(kMaxCopyLength, random() % 3 == 0 ? 4 + random() % valid : valid));
    uint32_t ahead = kMinCopyLength;
    while (ahead < maxMatch && cursor[ahead] == 0) ++ahead;
    const Match want = FindMatchScan(old.data(), size, cursor.data(), maxMatch);
    const Match got = runs.Search(cursor.data(), ahead, maxMatch, old.data(), size);
    ASSERT_EQ(got.length, want.length) << "trial " << trial;
    if (want.length > 1) {
      ASSERT_EQ(got.position, want.position) << "trial " << trial;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EqualRunsTest,
    ::testing::Values(Shape{"short runs, many bytes behind", 1, 300, 40, 200, false, 3000},
                      Shape{"long runs, few bytes behind", 2, 200, 300, 3, false, 3000},
                      Shape{"ties in length", 3, 400, 8, 2, false, 3000},
                      Shape{"a run at the end", 4, 50, 60, 4, true, 3000},
                      Shape{"runs past the longest copy", 5, 6, 20000, 3, true, 150}),
    [](const ::testing::TestParamInfo<Shape>& info) {
      return "Shape" + std::to_string(info.index);
    });

}  // namespace
}  // namespace kivot
