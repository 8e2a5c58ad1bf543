#include "pack/suffix_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "pair_shapes.h"

namespace kivot {
namespace {

using testing::Bytes;
using testing::Periodic;
using testing::Random;
using testing::Rng;

// Words and blanks, as text is.
Bytes Text(Rng& rng, size_t size) {
  static const char* const kWords[] = {"the", "old", "file", "copy", "of", "a", "byte", "match"};
  return testing::WordsText(rng, size, kWords);
}

// The suffix order itself on the inputs that break naive constructions.
TEST(SuffixArray, SortsRunsAndRepeats) {
  Rng rng(300);
  const std::vector<Bytes> texts = {{},
                                    {7},
                                    {7, 7},
                                    {2, 1},
                                    Bytes(1000, 0),
                                    Periodic(rng, 999, 2),
                                    Periodic(rng, 1024, 3),
                                    Random(rng, 2000, 2),
                                    Text(rng, 3000),
                                    Bytes{0, 255, 0, 255, 0, 255, 255}};
  // Every short length over two and three values, where the LMS suffixes
  // come as close as they can (one in two positions) and the reduced text
  // fills the upper half of the order; and a few with a word boundary of the
  // type bits inside.
  std::vector<Bytes> all(texts);
  for (size_t size = 3; size <= 70; ++size) {
    for (const uint32_t alphabet : {2u, 3u}) all.push_back(Random(rng, size, alphabet));
    Bytes alternating(size);
    for (size_t i = 0; i < size; ++i) alternating[i] = static_cast<uint8_t>(i % 2 == 0 ? 2 : 1);
    all.push_back(alternating);
  }
  for (const size_t size : {63, 64, 65, 127, 128, 129}) all.push_back(Periodic(rng, size, 2));
  for (const Bytes& text : all) {
    std::vector<uint32_t> order;
    BuildSuffixArray(text.data(), static_cast<uint32_t>(text.size()), order);
    std::vector<uint32_t> want(text.size());
    std::iota(want.begin(), want.end(), 0u);
    std::sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
      return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b,
                                          text.end());
    });
    EXPECT_EQ(order, want) << "text of " << text.size() << " bytes";
  }
}

}  // namespace
}  // namespace kivot
