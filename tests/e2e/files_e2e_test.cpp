// The file services seen from outside: sizes that do not fit a QVF file,
// names in other letter cases, and the work file at every end of a create run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/messages.h"
#include "support/process.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::FinalScreenText;
using testing::RandomBytes;
using testing::ReadFile;
using testing::RunIn;
using testing::RunKivot;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDir;
using testing::StdErrTarget;
using testing::WriteFile;

constexpr char kWorkFileName[] = "LZSS_WRK.)1(";

// A file of 2^31 bytes that takes no room.
void MakeHugeSparseFile(const fs::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, int64_t{1} << 31), 0);
  close(fd);
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// ---------------------------------------------------------------- sizes

struct HugeCase {
  const char* what;
  std::vector<std::string> args;
  const char* huge;     // the file of 2^31 bytes
  const char* subject;  // the name the message gives
};

// Sizes are signed 32-bit in a QVF file: a file that does not fit is refused
// with "error in open" before anything is written.
TEST(FileServices, HugeFilesAreRefusedBeforeAnythingIsWritten) {
  const std::vector<HugeCase> cases = {
      {"old file of create", {"c", "OUT.QVF", "OLD.BIG", "NEW.BIN"}, "OLD.BIG", "OLD.BIG"},
      {"new file of create", {"c", "OUT.QVF", "OLD.BIN", "NEW.BIG"}, "NEW.BIG", "NEW.BIG"},
  };
  for (const HugeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "OLD.BIN", RandomBytes(1000, 1));
    WriteFile(dir / "NEW.BIN", RandomBytes(1000, 2));
    MakeHugeSparseFile(dir / c.huge);
    const std::vector<std::string> before = dir.List();
    const RunResult result = RunIn(dir, c.args);
    EXPECT_EQ(result.exitCode, 24);
    EXPECT_TRUE(EndsWith(result.stdErr, FinalScreenText(24, c.subject))) << result.stdErr;
    EXPECT_EQ(dir.List(), before);  // no QVF file, no work file
  }
}

TEST(FileServices, HugeOldFileOfExtractIsRefused) {
  ScratchDir dir;
  WriteFile(dir / "OLD.BIN", RandomBytes(3000, 3));
  WriteFile(dir / "NEW.BIN", RandomBytes(3000, 4));
  ASSERT_EQ(RunIn(dir, {"c", "OUT.QVF", "OLD.BIN", "NEW.BIN"}).exitCode, 0);
  fs::remove(dir / "NEW.BIN");
  MakeHugeSparseFile(dir / "OLD.BIG");
  const std::vector<std::string> before = dir.List();
  const RunResult result = RunIn(dir, {"x", "OUT.QVF", "OLD.BIG", "NEW.BIN"});
  EXPECT_EQ(result.exitCode, 24);
  EXPECT_TRUE(EndsWith(result.stdErr, FinalScreenText(24, "OLD.BIG"))) << result.stdErr;
  EXPECT_EQ(dir.List(), before);
}

// ---------------------------------------------------------------- letter case

// The QVF file that exists in lower case is the one asked about and, after a
// yes, the one written: no second entry appears beside it.
TEST(FileServices, ExistingLowerCaseQvfFileIsTheOneReplaced) {
  ScratchDir dir;
  WriteFile(dir / "old.bin", RandomBytes(4000, 5));
  WriteFile(dir / "new.bin", RandomBytes(4000, 6));
  WriteFile(dir / "out.qvf", "an earlier QVF file");

  RunResult result = RunIn(dir, {"c", "out.qvf", "old.bin", "new.bin"});
  EXPECT_EQ(result.exitCode, 1);  // no key on a pipe: the answer is no
  EXPECT_EQ(ReadFile(dir / "out.qvf"), "an earlier QVF file");

  RunOptions answerYes;
  answerYes.stderrTarget = StdErrTarget::kTerminal;
  answerYes.keys = "y";
  result = RunIn(dir, {"c", "out.qvf", "old.bin", "new.bin"}, answerYes);
  EXPECT_EQ(result.exitCode, 0) << result.stdErr;
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"new.bin", "old.bin", "out.qvf"}));
  EXPECT_NE(ReadFile(dir / "out.qvf"), "an earlier QVF file");

  // The QVF file rebuilds the new file, made under the name as typed.
  fs::rename(dir / "new.bin", dir / "NEW.KEPT");
  result = RunIn(dir, {"x", "out.qvf", "old.bin", "new.bin"});
  EXPECT_EQ(result.exitCode, 0) << result.stdErr;
  EXPECT_EQ(ReadFile(dir / "new.bin"), ReadFile(dir / "NEW.KEPT"));
}

// ---------------------------------------------------------------- work file

struct EndCase {
  const char* what;
  std::vector<std::string> args;
  RunOptions options;
  int exitCode;
};

// However a create run ends once the work file exists, the work file is gone
// afterwards (breaks are tried with the create command itself).
TEST(FileServices, WorkFileIsGoneAtEveryEndOfACreateRun) {
  RunOptions plain;
  RunOptions smallLimit;  // the packer's output does not fit
  smallLimit.fileSizeLimit = 2000;
  const std::vector<EndCase> cases = {
      {"normal end", {"c", "OUT.QVF", "OLD.BIN", "NEW.BIN"}, plain, 0},
      {"QVF file cannot be created", {"c", "NODIR/OUT.QVF", "OLD.BIN", "NEW.BIN"}, plain, 24},
      {"disk full while packing", {"c", "OUT.QVF", "OLD.BIN", "NEW.BIN"}, smallLimit, 37},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "OLD.BIN", RandomBytes(60000, 7));
    WriteFile(dir / "NEW.BIN", RandomBytes(60000, 8));
    const RunResult result = RunIn(dir, c.args, c.options);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.stdErr;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / kWorkFileName)));
    if (c.exitCode != 0) {
      EXPECT_FALSE(fs::exists(dir / "OUT.QVF"));
    }
  }
}

TEST(FileServices, QvfFileThatCannotBeCreatedIsNamed) {
  ScratchDir dir;
  WriteFile(dir / "OLD.BIN", RandomBytes(1000, 9));
  WriteFile(dir / "NEW.BIN", RandomBytes(1000, 10));
  const RunResult result = RunIn(dir, {"c", "NODIR/OUT.QVF", "OLD.BIN", "NEW.BIN"});
  EXPECT_EQ(result.exitCode, 24);
  EXPECT_TRUE(EndsWith(result.stdErr, FinalScreenText(24, "NODIR/OUT.QVF"))) << result.stdErr;
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"NEW.BIN", "OLD.BIN"}));
}

}  // namespace
}  // namespace kivot
