/*
 * Checks how LoadOldFile fills the image from a file on disk, and how it ends the run when it
 * cannot. The parameterized test compares the logged reads, the reported size and the image bytes
 * for sizes around the block and image limits. The failure tests compare the end code and
 * FinalMessage, then look at whether any read took place or whether the file is still open.
 */
#include "files/old_file_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "support/file_layer_fixture.h"
#include "support/qvf_bytes.h"

namespace kivot {
namespace {

using testing::Call;
using testing::Crc16Arc;
using testing::EndCodeOf;
using testing::Fault;
using testing::FileLayerTest;
using testing::FinalMessageFor;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  // The byte comes from bits 16 to 23 of the state. The low eight bits repeat every 256 steps,
  // which would make all 32,768-byte blocks alike and hide a block loaded in the wrong place.
  // Unsigned overflow simply wraps, so a given size yields the same bytes in every run.
  for (char& byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

struct LoadCase {
  size_t size;
  std::vector<uint32_t> readsDone;  // bytes each read of 32,768 returned
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.size << " bytes"; }

class LoadOldFileTest : public FileLayerTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadOldFileTest, ReadsBlocksUntilOneComesUpShort) {
  const LoadCase& c = GetParam();
  const std::string bytes = Pattern(c.size);
  testing::WriteFile(Here("OLD.BIN"), bytes);
  OldFName = "OLD.BIN";
  // Bytes past what is loaded stay as they were.
  std::memset(image_.Bytes, 0xA5, kImageSize);

  // Starts at a value no file can have, so that the 0 expected for the empty file must have been
  // stored by the call.
  int32_t size = -1;
  ASSERT_FALSE(EndCodeOf([&] { LoadOldFile(OldFName, image_, size); })) << FinalMessage;

  const auto reads = host_->Calls(Call::kRead);
  ASSERT_EQ(reads.size(), c.readsDone.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].count, kImageBlockSize) << "read " << i;
    EXPECT_EQ(reads[i].done, c.readsDone[i]) << "read " << i;
  }
  // The reported size is the file's own, while Fill stops at the image: a file of 262,145 bytes
  // gives that size but a Fill of 262,144.
  const size_t loaded = std::min<size_t>(c.size, kImageSize);
  EXPECT_EQ(size, static_cast<int32_t>(c.size));
  EXPECT_EQ(image_.Fill, loaded);
  EXPECT_EQ(std::memcmp(image_.Bytes, bytes.data(), loaded), 0);
  // A full image has no byte after the loaded ones, and the index would fall outside the array.
  if (loaded < kImageSize) {
    EXPECT_EQ(image_.Bytes[loaded], 0xA5);
  }
  EXPECT_FALSE(OldFile.IsOpen);
}

class LoadOldFileFailure : public FileLayerTest {};

constexpr uint32_t kFull = kImageBlockSize;
// A file of exactly 32,768 bytes needs a second read, returning 0, to show its end. At 262,144 the
// eighth read fills the image and no ninth follows, so one byte more gives the same list of reads.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LoadOldFileTest,
    ::testing::Values(LoadCase{0, {0}}, LoadCase{100, {100}}, LoadCase{32768, {kFull, 0}},
                      LoadCase{32769, {kFull, 1}},
                      LoadCase{262144, {kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull}},
                      LoadCase{262145, {kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) {
      // GoogleTest takes only letters, digits and underscores in these names, and each must
      // differ, as in Bytes32769.
      return "Bytes" + std::to_string(info.param.size);
    });

TEST_F(LoadOldFileFailure, MissingOldFileEndsWithErrorInOpen) {
  OldFName = "MISSING.BIN";
  int32_t size = 0;
  EXPECT_EQ(EndCodeOf([&] { LoadOldFile(OldFName, image_, size); }), 24);
  EXPECT_EQ(FinalMessage, FinalMessageFor(24, "MISSING.BIN"));
  EXPECT_TRUE(host_->Calls(Call::kRead).empty());
}

// A size that does not fit 32 bits signed cannot be stored: refused before a
// byte is read.
TEST_F(LoadOldFileFailure, FileOfTwoGigabytesIsRefused) {
  testing::WriteFile(Here("HUGE.BIN"), "");
  // 2^31 is 2,147,483,648, one more than the largest int32_t. The file is stretched to that length
  // without writing its contents.
  std::filesystem::resize_file(Here("HUGE.BIN"), uint64_t{1} << 31);
  OldFName = "HUGE.BIN";
  int32_t size = 0;
  EXPECT_EQ(EndCodeOf([&] { LoadOldFile(OldFName, image_, size); }), 24);
  EXPECT_EQ(FinalMessage, FinalMessageFor(24, "HUGE.BIN"));
  EXPECT_TRUE(host_->Calls(Call::kRead).empty());
}

// A read error while loading names the file; the old file stays open for the
// exit clean-up to close.
TEST_F(LoadOldFileFailure, ReadErrorEndsWithErrorInReading) {
  testing::WriteFile(Here("OLD.BIN"), Pattern(100000));
  OldFName = "OLD.BIN";
  host_->Arm(Fault{Call::kRead, 1});
  int32_t size = 0;
  EXPECT_EQ(EndCodeOf([&] { LoadOldFile(OldFName, image_, size); }), 31);
  EXPECT_EQ(FinalMessage, FinalMessageFor(31, "OLD.BIN"));
  EXPECT_TRUE(OldFile.IsOpen);
  RunExitChain();
  EXPECT_FALSE(OldFile.IsOpen);
  EXPECT_TRUE(std::filesystem::exists(Here("OLD.BIN")));
}

}  // namespace
}  // namespace kivot
