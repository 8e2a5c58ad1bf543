#include "frame/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fault_host.h"

namespace kivot {
namespace {

using Lines = std::vector<std::string>;

// Without a line for every token: the first and the last token are written
// at once, a run between them at the next look at the clock (50 ms after the
// last write, so not here), and Flush writes the counts a failure leaves.
TEST(ProgressLine, WritesTheFirstAndTheLastTokenAndFlushesTheRest) {
  testing::ScopedFaultHost host;
  SetProgressEveryToken(false);
  ProgressLine line;
  EXPECT_FALSE(line.EveryToken());
  EXPECT_TRUE(line.Told(PackCounts{1, 0, 1, false}));
  EXPECT_TRUE(line.Told(PackCounts{1, 1, 9, false}));
  EXPECT_TRUE(line.Told(PackCounts{300, 1, 308, false}));
  EXPECT_EQ(host->ConsoleWrites(2), (Lines{"\r(0001)-(    )"}));
  line.Flush();
  EXPECT_EQ(host->ConsoleWrites(2), (Lines{"\r(0001)-(    )", "\r(0300)-(0001)"}));
  line.Flush();
  EXPECT_EQ(host->ConsoleWrites(2).size(), 2u) << "nothing new to show";
  EXPECT_TRUE(line.Told(PackCounts{10300, 2, 10400, true}));
  EXPECT_EQ(host->ConsoleWrites(2).back(), "\r(0300)-(0002)");
  EXPECT_EQ(host->ConsoleWrites(2).size(), 3u);
}

// With a line for every token, as the tests that follow the counts need.
TEST(ProgressLine, WritesEveryTokenWhenAsked) {
  testing::ScopedFaultHost host;
  ProgressLine line;
  EXPECT_TRUE(line.EveryToken());
  for (uint32_t token = 1; token <= 3; ++token) line.Told(PackCounts{0, token, 4 * token, false});
  EXPECT_EQ(host->ConsoleWrites(2),
            (Lines{"\r(    )-(0001)", "\r(    )-(0002)", "\r(    )-(0003)"}));
}

}  // namespace
}  // namespace kivot
