// The C interface as a C caller meets it: the statuses and their texts, the
// options a caller of an older build hands over, progress that stops a run,
// null pointers, and the DOS date and time.
#include <gtest/gtest.h>
#include <kivot/kivot_c.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_pairs.h"
#include "base/messages.h"

namespace kivot {
namespace {

using testing::Bytes;

const uint8_t* Data(const std::string& bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

// Every status is the number of the message the program shows, and its text
// is that message's, as the program shows it behind a file name.
TEST(KivotC, StatusTextsAreTheProgramsMessages) {
  const int numbers[] = {KIVOT_UNPACK_FAILED, KIVOT_TOO_LARGE,    KIVOT_READ_FAILED,
                         KIVOT_BAD_ARGUMENT,  KIVOT_CANCELLED,    KIVOT_OTHER_METHOD,
                         KIVOT_WRITE_FAILED,  KIVOT_NOT_QVF_FILE, KIVOT_BAD_OLD_SIZE,
                         KIVOT_BAD_OLD_CRC};
  for (const int number : numbers) {
    std::string message = GetMessage(static_cast<uint8_t>(number));
    message.erase(0, message.find_first_not_of(' '));
    EXPECT_EQ(kivot_status_text(number), message) << number;
  }
  // The program's message 33 counts DOS memory; a library caller is told the fact.
  EXPECT_STREQ(kivot_status_text(KIVOT_NO_MEMORY), "Not enough memory");
  for (const int none : {0, 1, 21, 43, 255, -1}) EXPECT_STREQ(kivot_status_text(none), "");
}

TEST(KivotC, VersionIsTheProjects) {
  EXPECT_STREQ(kivot_version(), KIVOT_VERSION_STRING);
  EXPECT_STREQ(KIVOT_VERSION_STRING, KIVOT_VERSION);
  EXPECT_EQ(KIVOT_VERSION_NUMBER,
            KIVOT_VERSION_MAJOR * 10000 + KIVOT_VERSION_MINOR * 100 + KIVOT_VERSION_PATCH);
}

struct Pair {
  std::string oldBytes = testing::Lines(300000, 5);
  std::string newBytes = testing::Edited(oldBytes, 6, 40) + testing::Lines(200000, 7);
};

struct Told {
  std::vector<kivot_progress> calls;
  size_t stopAt = SIZE_MAX;  // the call that answers "stop"
  static int Tell(void* context, const kivot_progress* progress) {
    auto& told = *static_cast<Told*>(context);
    told.calls.push_back(*progress);
    return told.calls.size() == told.stopAt ? 1 : 0;
  }
};

// The progress hears of the whole run, in order, ending at its last byte;
// a progress that says stop ends the run with 34 and hands nothing back.
TEST(KivotC, ProgressFollowsTheRunAndCanStopIt) {
  const Pair pair;
  kivot_make_options options;
  kivot_make_options_init(&options);
  options.new_name = "new.txt";
  Told made;
  options.progress = &Told::Tell;
  options.progress_context = &made;
  kivot_buffer qvf{};
  ASSERT_EQ(kivot_make(Data(pair.oldBytes), pair.oldBytes.size(), Data(pair.newBytes),
                       pair.newBytes.size(), &options, &qvf, nullptr),
            KIVOT_OK);
  ASSERT_GE(made.calls.size(), 3u);
  for (size_t i = 1; i < made.calls.size(); ++i) {
    EXPECT_LE(made.calls[i - 1].done, made.calls[i].done);
    EXPECT_EQ(made.calls[i].total, pair.newBytes.size());
  }
  EXPECT_EQ(made.calls.back().last, 1);
  EXPECT_EQ(made.calls.back().done, pair.newBytes.size());

  kivot_apply_options applyOptions;
  kivot_apply_options_init(&applyOptions);
  Told applied;
  applyOptions.progress = &Told::Tell;
  applyOptions.progress_context = &applied;
  kivot_buffer rebuilt{};
  ASSERT_EQ(kivot_apply(qvf.data, qvf.size, Data(pair.oldBytes), pair.oldBytes.size(),
                        &applyOptions, &rebuilt, nullptr),
            KIVOT_OK);
  ASSERT_GE(applied.calls.size(), 2u);
  EXPECT_EQ(applied.calls.back().last, 1);
  EXPECT_EQ(applied.calls.back().done, pair.newBytes.size());
  ASSERT_EQ(rebuilt.size, pair.newBytes.size());
  EXPECT_EQ(std::memcmp(rebuilt.data, pair.newBytes.data(), rebuilt.size), 0);
  kivot_buffer_free(&rebuilt);

  Told stopMaking{.stopAt = 2};
  options.progress_context = &stopMaking;
  kivot_buffer none{};
  EXPECT_EQ(kivot_make(Data(pair.oldBytes), pair.oldBytes.size(), Data(pair.newBytes),
                       pair.newBytes.size(), &options, &none, nullptr),
            KIVOT_CANCELLED);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(stopMaking.calls.size(), 2u);

  Told stopApplying{.stopAt = 1};
  applyOptions.progress_context = &stopApplying;
  EXPECT_EQ(kivot_apply(qvf.data, qvf.size, Data(pair.oldBytes), pair.oldBytes.size(),
                        &applyOptions, &none, nullptr),
            KIVOT_CANCELLED);
  EXPECT_EQ(none.data, nullptr);
  kivot_buffer_free(&qvf);
}

// A caller built against an earlier, shorter struct hands over only what it
// has: the fields past its struct_size keep their defaults.
TEST(KivotC, OptionsAreReadNoFurtherThanTheirSize) {
  const Pair pair;
  kivot_make_options options;
  kivot_make_options_init(&options);
  Told told;
  options.progress = &Told::Tell;
  options.progress_context = &told;
  options.struct_size = offsetof(kivot_make_options, progress);
  kivot_buffer qvf{};
  ASSERT_EQ(kivot_make(Data(pair.oldBytes), pair.oldBytes.size(), Data(pair.newBytes),
                       pair.newBytes.size(), &options, &qvf, nullptr),
            KIVOT_OK);
  EXPECT_TRUE(told.calls.empty());
  kivot_buffer_free(&qvf);
  kivot_buffer_free(nullptr);
}

TEST(KivotC, NullPointersAreBadArguments) {
  const uint8_t byte = 0;
  kivot_buffer buffer{};
  kivot_info info{};
  kivot_reader noRead{nullptr, nullptr};
  kivot_writer noWrite{nullptr, nullptr, nullptr};
  const kivot_old_file old{nullptr, 0, 0};
  const kivot_old_file missingStart{nullptr, 5, 5};
  EXPECT_EQ(kivot_make(nullptr, 1, &byte, 1, nullptr, &buffer, nullptr), KIVOT_BAD_ARGUMENT);
  EXPECT_EQ(kivot_make(&byte, 1, nullptr, 1, nullptr, &buffer, nullptr), KIVOT_BAD_ARGUMENT);
  EXPECT_EQ(kivot_make(&byte, 1, &byte, 1, nullptr, nullptr, nullptr), KIVOT_BAD_ARGUMENT);
  EXPECT_EQ(kivot_read_info(nullptr, 1, &info), KIVOT_BAD_ARGUMENT);
  EXPECT_EQ(kivot_read_info(&byte, 1, nullptr), KIVOT_BAD_ARGUMENT);
  EXPECT_EQ(kivot_apply(&byte, 1, nullptr, 1, nullptr, &buffer, nullptr), KIVOT_BAD_ARGUMENT);
  EXPECT_EQ(kivot_apply(&byte, 1, &byte, 1, nullptr, nullptr, nullptr), KIVOT_BAD_ARGUMENT);
  EXPECT_EQ(kivot_make_stream(&old, &noRead, 0, nullptr, &noWrite, nullptr), KIVOT_BAD_ARGUMENT);
  EXPECT_EQ(kivot_make_stream(&missingStart, &noRead, 0, nullptr, &noWrite, nullptr),
            KIVOT_BAD_ARGUMENT);
  EXPECT_EQ(kivot_read_info_stream(&noRead, &info), KIVOT_BAD_ARGUMENT);
  EXPECT_EQ(kivot_apply_stream(&noRead, &old, nullptr, &noWrite, nullptr), KIVOT_BAD_ARGUMENT);
  // Empty files need no bytes behind their pointers.
  EXPECT_EQ(kivot_make(nullptr, 0, nullptr, 0, nullptr, &buffer, &info), KIVOT_OK);
  EXPECT_EQ(info.new_size, 0u);
  kivot_buffer_free(&buffer);
}

// The date and time a file made through the library records: now, unless the
// caller sets one; DOS keeps even seconds from 1980 to 2107.
TEST(KivotC, DosDateAndTime) {
  kivot_make_options options;
  const time_t before = time(nullptr);
  kivot_make_options_init(&options);
  const time_t recorded = kivot_time_from_dos(options.new_time);
  EXPECT_LE(recorded, before + 2);
  EXPECT_GE(recorded, before - 2);
  EXPECT_EQ(options.new_attributes, 0x20);

  struct tm local {};
  local.tm_year = 2026 - 1900, local.tm_mon = 11, local.tm_mday = 30;
  local.tm_hour = 21, local.tm_min = 0, local.tm_sec = 41, local.tm_isdst = -1;
  const time_t seconds = mktime(&local);
  const uint32_t dos = kivot_dos_time(seconds);
  EXPECT_EQ(dos >> 16, (46u << 9) | (12u << 5) | 30u);
  EXPECT_EQ(dos & 0xFFFF, (21u << 11) | 20u);
  EXPECT_EQ(kivot_time_from_dos(dos), seconds - 1);
  EXPECT_EQ(kivot_dos_time(0), (1u << 21) | (1u << 16));  // 1 January 1980, 00:00:00
}

}  // namespace
}  // namespace kivot
