#include "commands/create_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/program.h"
#include "base/messages.h"
#include "files/dos_file.h"
#include "files/old_file_image.h"
#include "format/qvf_format.h"
#include "support/fault_host.h"
#include "support/process.h"

namespace kivot {
namespace {

using testing::Call;
using testing::Fault;
using testing::LoggedCall;

TEST(RatioText, RoundsHalfUpIntoThreeCharacters) {
  struct Case {
    uint32_t packed, size;
    const char* text;
  };
  const Case cases[] = {
      {35, 100, " 35"},  {1, 8, " 13"},      {2, 1, "200"},   {0, 0, "  0"},
      {0, 5, "  0"},     {13, 40000, "  0"}, {1, 200, "  1"}, {1, 201, "  0"},
      {100, 100, "100"}, {199, 200, "100"},  {3, 2, "150"},   {12, 16, " 75"},
      {1, 3, " 33"},     {2, 3, " 67"},      {9, 100, "  9"}, {19, 200, " 10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RatioText(c.packed, c.size), c.text) << c.packed << " / " << c.size;
  }
}

class BuildQvfHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    header_.PackedSize = 12;
    header_.NewSize = 16;
    header_.NewTime = 0x146F43C5;
    header_.NewAttr = 0x20;
    header_.OldCrc = 0x5C10;
    header_.OldSize = 16;
  }
  // The header's bytes for the two names; the new file's CRC-16 is 0x67FF.
  std::vector<uint8_t> Build(const std::string& oldName, const std::string& newName) {
    uint8_t bytes[kMaxHeaderBytes];
    const size_t size = BuildQvfHeader(header_, oldName, newName, 0x67FF, bytes, archiveTime_);
    return std::vector<uint8_t>(bytes, bytes + size);
  }
  HeaderInfo header_;
  uint32_t archiveTime_ = 0;
};

TEST_F(BuildQvfHeaderTest, TakesTheNamesWithoutTheirFolders) {
  const std::pair<std::string, std::string> names[] = {
      {"OLD.TXT", "NEW.TXT"},
      {"C:\\DIR\\OLD.TXT", "SUB/NEW.TXT"},
      {"A:OLD.TXT", "/TMP/X/NEW.TXT"},
  };
  const std::vector<uint8_t> expected = {
      0x2B, 0x52, 0x2D, 0x6C, 0x7A, 0x36, 0x2D, 0x0C, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
      0xC5, 0x43, 0x6F, 0x14, 0x20, 0x00, 0x07, 0x4E, 0x45, 0x57, 0x2E, 0x54, 0x58, 0x54, 0xFF,
      0x67, 0x10, 0x5C, 0x10, 0x00, 0x00, 0x00, 0x07, 0x4F, 0x4C, 0x44, 0x2E, 0x54, 0x58, 0x54};
  for (const auto& [oldName, newName] : names) {
    SCOPED_TRACE(oldName + " " + newName);
    EXPECT_EQ(Build(oldName, newName), expected);
  }
}

TEST_F(BuildQvfHeaderTest, TheQvfFileTakesTheNewFilesDate) {
  // Date words with their top bit set (2044 and later) are dates like any
  // other; only a date and time of 0 leaves the QVF file's at 0.
  for (const uint32_t time : {0x146F43C5u, 0x80210000u, 0xFF9FBF7Du, 0x00000001u, 0u}) {
    archiveTime_ = 0;
    header_.NewTime = time;
    Build("OLD.TXT", "NEW.TXT");
    EXPECT_EQ(archiveTime_, time) << std::hex << time;
  }
}

// Runs command C in-process in a scratch folder through the fault host.
class CreateInProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    testing::WriteFile(dir_ / "OLD.TXT", "HELLO, OLD WORLD");
    testing::WriteFile(dir_ / "NEW.TXT", "HELLO, NEW WORLD");
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  // The handles that a clean run gives the QVF file and the work file; a
  // second run in the same state opens its files in the same order and gets
  // the same ones.
  void LearnHandles() {
    testing::ScopedFaultHost host;
    ASSERT_EQ(KivotMain({"c", "OLD.TXT", "NEW.TXT"}), 0);
    qvfHandle_ = HandleOf(*host, Call::kCreateTemporary, ".$$$");
    workHandle_ = HandleOf(*host, Call::kCreateLocked, kWorkFileName);
    newHandle_ = HandleOf(*host, Call::kOpen, "NEW.TXT");
    ASSERT_GE(qvfHandle_, 0);
    ASSERT_GE(newHandle_, 0);
    ASSERT_GE(workHandle_, 0);
    std::filesystem::remove(dir_ / "NEW.QVF");
  }

  static int HandleOf(const testing::FaultHost& host, Call call, const std::string& name) {
    for (const LoggedCall& entry : host.Log()) {
      if (entry.call == call && entry.name.ends_with(name)) return entry.handle;
    }
    return -1;
  }

  testing::ScratchDir dir_;
  std::filesystem::path previous_;
  int qvfHandle_ = -1, workHandle_ = -1, newHandle_ = -1;
};

TEST_F(CreateInProcessTest, AFailedWriteOfTheQvfFileRemovesIt) {
  struct Case {
    const char* what;
    uint16_t error;
    int code;
  };
  const Case cases[] = {{"a DOS error", kDosGeneralFailure, 30}, {"a short write", 0, 37}};
  LearnHandles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedFaultHost host;
    host->Arm(Fault{Call::kWrite, 0, c.error, 10, qvfHandle_, 1});
    EXPECT_EQ(KivotMain({"c", "OLD.TXT", "NEW.TXT"}), c.code);
    ASSERT_EQ(HandleOf(*host, Call::kCreateTemporary, ".$$$"), qvfHandle_);
    EXPECT_TRUE(host->StdErr().ends_with("\r\nNEW.QVF    " +
                                         GetMessage(static_cast<uint8_t>(c.code)) + "(" +
                                         std::to_string(c.code) + ")\a\r\n"))
        << host->StdErr();
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"NEW.TXT", "OLD.TXT"}));
  }
}

TEST_F(CreateInProcessTest, AFailedReadOfTheWorkFileEndsWithItsName) {
  LearnHandles();
  testing::ScopedFaultHost host;
  host->Arm(Fault{Call::kRead, 0, kDosGeneralFailure, 0, workHandle_, 1});
  EXPECT_EQ(KivotMain({"c", "OLD.TXT", "NEW.TXT"}), 31);
  ASSERT_EQ(HandleOf(*host, Call::kCreateLocked, kWorkFileName), workHandle_);
  EXPECT_TRUE(host->StdErr().ends_with(std::string(kWorkFileName) + "    " +
                                       GetMessage(kMsgErrorReading) + "(31)\a\r\n"))
      << host->StdErr();
  EXPECT_FALSE(std::filesystem::exists(dir_ / kWorkFileName));
}

// The work file goes behind the header in one copy. A copy that fails, or
// comes up short, on either side ends the run as the Read or Write behind it
// would have: the same code, output and files.
TEST_F(CreateInProcessTest, ACopyFaultEndsAsTheReadOrWriteItStandsFor) {
  struct Outcome {
    int code;
    std::string out, err;
    std::vector<std::string> files;
    std::string qvf;
  };
  LearnHandles();
  const auto run = [&](const Fault& fault) {
    testing::ScopedFaultHost host;
    host->Arm(fault);
    Outcome outcome;
    outcome.code = KivotMain({"c", "OLD.TXT", "NEW.TXT"});
    outcome.out = host->StdOut();
    outcome.err = host->StdErr();
    outcome.files = dir_.List();
    if (std::filesystem::exists(dir_ / "NEW.QVF")) {
      outcome.qvf = testing::ReadFile(dir_ / "NEW.QVF");
      std::filesystem::remove(dir_ / "NEW.QVF");
    }
    return outcome;
  };
  // The header is the QVF file's first write; the copy's reads are the work
  // file's first.
  const struct {
    const char* what;
    Fault copy, plain;
    int code;
  } cases[] = {
      {"a read error",
       {Call::kCopy, 0, kDosGeneralFailure, 0, workHandle_},
       {Call::kRead, 0, kDosGeneralFailure, 0, workHandle_},
       31},
      {"a work file that ends early",
       {Call::kCopy, 0, 0, 3, workHandle_},
       {Call::kRead, 0, 0, 3, workHandle_},
       0},
      {"a write error",
       {Call::kCopy, 0, kDosGeneralFailure, 0, qvfHandle_},
       {Call::kWrite, 1, kDosGeneralFailure, 0, qvfHandle_},
       30},
      {"a full disk", {Call::kCopy, 0, 0, 3, qvfHandle_}, {Call::kWrite, 1, 0, 3, qvfHandle_}, 37},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome copy = run(c.copy);
    const Outcome plain = run(c.plain);
    EXPECT_EQ(copy.code, c.code);
    EXPECT_EQ(copy.code, plain.code);
    EXPECT_EQ(copy.out, plain.out);
    EXPECT_EQ(copy.err, plain.err);
    EXPECT_EQ(copy.files, plain.files);
    EXPECT_EQ(copy.qvf, plain.qvf);
  }
}

TEST_F(CreateInProcessTest, PackingFailuresLeaveAnExistingQvfFileAlone) {
  LearnHandles();
  for (const Call call : {Call::kRead, Call::kWrite}) {
    testing::WriteFile(dir_ / "NEW.QVF", "EARLIER");
    testing::ScopedFaultHost host;
    host->QueueKeys("y");
    host->Arm(call == Call::kRead ? Fault{Call::kRead, 0, kDosGeneralFailure, 0, newHandle_, 1}
                                  : Fault{Call::kWrite, 0, 0, 3, workHandle_, 1});
    EXPECT_EQ(KivotMain({"c", "OLD.TXT", "NEW.TXT"}), 37);
    EXPECT_TRUE(host->StdErr().ends_with("\r\n" + GetMessage(kMsgDiskFull) + "(37)\a\r\n"))
        << host->StdErr();
    EXPECT_EQ(testing::ReadFile(dir_ / "NEW.QVF"), "EARLIER");
    EXPECT_FALSE(std::filesystem::exists(dir_ / kWorkFileName));
  }
}

// A new file that gives fewer bytes than its size (it shrank meanwhile) is a
// reading failure of that file, not a full disk; the QVF file stays as it was.
TEST_F(CreateInProcessTest, ANewFileThatEndsEarlyEndsWith31) {
  LearnHandles();
  testing::WriteFile(dir_ / "NEW.QVF", "EARLIER");
  testing::ScopedFaultHost host;
  host->QueueKeys("y");
  host->Arm(Fault{Call::kRead, 0, 0, 5, newHandle_, 1});
  EXPECT_EQ(KivotMain({"c", "OLD.TXT", "NEW.TXT"}), 31);
  EXPECT_TRUE(host->StdErr().ends_with("NEW.TXT    " + GetMessage(kMsgErrorReading) + "(31)\a\r\n"))
      << host->StdErr();
  EXPECT_EQ(testing::ReadFile(dir_ / "NEW.QVF"), "EARLIER");
  EXPECT_FALSE(std::filesystem::exists(dir_ / kWorkFileName));
}

}  // namespace
}  // namespace kivot
