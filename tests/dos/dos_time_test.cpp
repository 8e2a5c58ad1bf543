/*
 * Checks the conversion between Unix seconds and the 32-bit DOS date and time in both directions.
 * The fixture pins the zone to UTC around each test, so the literal second counts stand for fixed
 * calendar times. Packed builds the expected words apart from the code being tested, and a round
 * trip then ties the two conversions together.
 */
#include "dos/dos_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kivot {
namespace {

// Local time is UTC for these tests, whatever the machine's zone.
class DosTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    // Copied into a string because the setenv below may overwrite the storage getenv points to;
    // nullopt keeps an unset variable apart from an empty one.
    savedZone_ = zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (savedZone_) {
      setenv("TZ", savedZone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> savedZone_;
};

constexpr uint32_t Packed(int year, int month, int day, int hour, int minute, int second) {
  // 2020-05-06 07:08:10 becomes year 40, month 5, day 6, hour 7, minute 8 and half-seconds 5,
  // which is 50A63905h.
  return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(month) << 21) |
         (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
         (static_cast<uint32_t>(minute) << 5) | static_cast<uint32_t>(second / 2);
}

TEST_F(DosTimeTest, PacksLocalTimeWithSecondsHalvedAndClampsTheRange) {
  const struct {
    const char* what;
    time_t seconds;
    uint32_t packed;
  } cases[] = {
      {"2020-05-06 07:08:10", 1588748890, Packed(2020, 5, 6, 7, 8, 10)},
      {"an odd second rounds down", 1588748891, Packed(2020, 5, 6, 7, 8, 10)},
      {"1980-01-01 00:00:00", 315532800, Packed(1980, 1, 1, 0, 0, 0)},
      {"before 1980: its first moment", 0, Packed(1980, 1, 1, 0, 0, 0)},
      {"2107-12-31 23:59:58", 4354819198, Packed(2107, 12, 31, 23, 59, 58)},
      {"after 2107: its last moment", 4354819300, Packed(2107, 12, 31, 23, 59, 58)},
  };
  for (const auto& c : cases) EXPECT_EQ(PackDosTime(c.seconds), c.packed) << c.what;
}

TEST_F(DosTimeTest, UnpacksAsLocalTimeWithMonthAndDayZeroAsOne) {
  EXPECT_EQ(UnpackDosTime(Packed(2020, 5, 6, 7, 8, 10)), 1588748890);
  EXPECT_EQ(UnpackDosTime(Packed(1980, 0, 0, 0, 0, 0)), 315532800);
  // Even counts only: 1588748891 would come back as 1588748890.
  for (const time_t seconds : {315532800L, 1588748890L, 2000000000L}) {
    EXPECT_EQ(UnpackDosTime(PackDosTime(seconds)), seconds) << seconds;
  }
}

}  // namespace
}  // namespace kivot
