#include "pack/range_minimum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kivot {
namespace {

// Every query against a walk through the values, on sizes around the block
// and its powers of two, of values drawn from few (long equal stretches, as
// common-prefix lengths have) and from many.
TEST(RangeMinimum, AnswersAsAWalkThroughTheValues) {
  std::mt19937 rng(11);
  constexpr uint32_t kBlock = RangeMinimum::kBlock;
  for (const uint32_t size : {0u, 1u, 63u, 64u, 65u, 128u, 129u, 200u, 64u * 7 + 5, 64u * 33}) {
    for (const uint32_t spread : {3u, 1000000u}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", values below " + std::to_string(spread));
      std::vector<uint32_t> values(size);
      for (uint32_t& v : values) v = rng() % spread;
      if (size != 0) values[0] = 0;
      RangeMinimum minimum;
      minimum.Build(values.data(), size);
      const uint32_t step = size > 4 * kBlock ? 7 : 1;
      for (uint32_t from = 0; from <= size; from += step) {
        for (uint32_t to = from; to <= size; to += step) {
          const uint32_t want =
              from == to ? UINT32_MAX : *std::min_element(&values[from], &values[0] + to);
          ASSERT_EQ(minimum.Minimum(from, to), want) << from << " to " << to;
        }
      }
      for (uint32_t i = 0; i < size; ++i) {
        for (const uint32_t bound : {1u, 2u, 3u, spread / 2}) {
          uint32_t last = i;
          while (values[last] >= bound) --last;
          ASSERT_EQ(minimum.LastBelow(i, bound), last) << i << " below " << bound;
          uint32_t next = i + 1;
          while (next < size && values[next] >= bound) ++next;
          ASSERT_EQ(minimum.NextBelow(i, bound), next) << i << " below " << bound;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivot
