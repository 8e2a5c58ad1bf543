// The command for people and for scripts, on the real binary: --info shows
// what a QVF file holds and whether an old file fits it; --yes answers the
// question for a script that has no terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/messages.h"
#include "e2e/fault_support.h"
#include "support/process.h"
#include "support/qvf_bytes.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::FinalScreenText;
using testing::Leftovers;
using testing::ReadFile;
using testing::RunIn;
using testing::RunResult;
using testing::ScratchDir;
using testing::Snapshot;
using testing::WriteFile;

const std::string kOld = "HELLO, OLD WORLD";

// The tokens of a QVF file of known fields: OLD.TXT (16 bytes) to NEW.TXT,
// dated 1990-03-15 08:30:10, read-only.
const std::vector<testing::Token> kTokens = {testing::Copy(0, 7), testing::Lit('N'),
                                             testing::Lit('E'), testing::Copy(9, 7)};

std::string KnownQvf() {
  testing::QvfFields fields;
  fields.newTime = (((1990 - 1980) << 9 | 3 << 5 | 15) << 16) | (8 << 11 | 30 << 5 | 5);
  fields.newAttr = 0x21;
  return testing::QvfFileBytes(fields, kTokens, kOld);
}

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

TEST(Info, EveryFieldOfTheHeaderAndWhetherAnOldFileFits) {
  const std::string qvf = KnownQvf();
  const std::string rebuilt = testing::ExpandTokens(kTokens, kOld);
  const std::string expected =
      "QVF file       DIFF.QVF\r\n"
      "New file       NEW.TXT\r\n"
      "New size       16 bytes\r\n"
      "New date       1990-03-15 08:30:10\r\n"
      "Attributes     21h (read-only, archive)\r\n"
      "New CRC-16     " +
      Hex4(testing::Crc16Arc(rebuilt)) +
      "h\r\n"
      "Old file       OLD.TXT\r\n"
      "Old size       16 bytes\r\n"
      "Old CRC-16     " +
      Hex4(testing::Crc16Arc(kOld)) +
      "h (of its first 262,144 bytes)\r\n"
      "Packed size    11 bytes (69% of the new file)\r\n"
      "Dictionary     the first 262,144 bytes of the old file; bytes past them come as "
      "literals\r\n";
  ScratchDir dir;
  WriteFile(dir / "DIFF.QVF", qvf);
  WriteFile(dir / "old.txt", kOld);
  WriteFile(dir / "LONGER.TXT", kOld + "!");
  WriteFile(dir / "OTHER.TXT", "HELLO, OLD WORLT");
  const auto before = Snapshot(dir.path());
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--info", "diff"}, 0, expected, ""},
      {{"--info", "diff.qvf", "old.txt"}, 0, expected + "This old file  OLD.TXT fits\r\n", ""},
      {{"--info", "diff", "longer.txt"},
       kMsgBadOldSize,
       expected,
       FinalScreenText(kMsgBadOldSize, "LONGER.TXT")},
      {{"--info", "diff", "other.txt"},
       kMsgBadOldCrc,
       expected,
       FinalScreenText(kMsgBadOldCrc, "OTHER.TXT")},
      {{"--info", "diff", "missing.txt"},
       kMsgErrorOpen,
       expected,
       FinalScreenText(kMsgErrorOpen, "MISSING.TXT")},
      {{"--info", "missing"},
       kMsgDoesNotExist,
       "",
       FinalScreenText(kMsgDoesNotExist, "MISSING.QVF")},
      {{"--info", "old.txt"}, kMsgBadQvfName, "", FinalScreenText(kMsgBadQvfName, "OLD.TXT")},
      {{"--info"}, kMsgBadCommandLine, "", FinalScreenText(kMsgBadCommandLine, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "")
                                   : "no name");
    const RunResult run = RunIn(dir, c.args);
    EXPECT_EQ(run.exitCode, c.code);
    EXPECT_EQ(run.stdOut, c.out);
    EXPECT_EQ(run.stdErr, c.err);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// What is not a QVF file, or one of another method, is told as X tells it.
TEST(Info, FilesThatAreNoQvfFilesOfThisKind) {
  testing::QvfFields newer;
  newer.method = "-lz7-";
  const struct {
    const char* what;
    std::string bytes;
    int code;
    std::string err;
  } cases[] = {
      {"not a QVF file", "just some text, not a header at all", kMsgNotQvfFile,
       FinalScreenText(kMsgNotQvfFile, "DIFF.QVF")},
      {"another method", testing::QvfFileBytes(newer, {testing::Lit('A')}, kOld), kMsgNewType,
       FinalScreenText(kMsgNewType, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "DIFF.QVF", c.bytes);
    const RunResult run = RunIn(dir, {"--info", "diff"});
    EXPECT_EQ(run.exitCode, c.code);
    EXPECT_EQ(run.stdOut, "");
    EXPECT_EQ(run.stdErr, c.err);
  }
}

// Without a terminal the question is answered no; with --yes, yes: the
// question stays in the log with its answer, the file is replaced, and
// nothing else changes.
TEST(Yes, AScriptReplacesAnExistingFileWithoutATerminal) {
  ScratchDir dir;
  WriteFile(dir / "OLD.TXT", kOld);
  WriteFile(dir / "NEW.TXT", "HELLO, NEW WORLD");
  WriteFile(dir / "DIFF.QVF", "an earlier QVF file");
  ASSERT_EQ(RunIn(dir, {"c", "DIFF", "OLD.TXT", "NEW.TXT"}).exitCode, 1);
  EXPECT_EQ(ReadFile(dir / "DIFF.QVF"), "an earlier QVF file");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--yes", "c", "DIFF", "OLD.TXT", "NEW.TXT"},
        std::vector<std::string>{"--smallest", "--yes", "c", "DIFF", "OLD.TXT", "NEW.TXT"}}) {
    SCOPED_TRACE(args[0]);
    WriteFile(dir / "DIFF.QVF", "an earlier QVF file");
    const RunResult run = RunIn(dir, args);
    ASSERT_EQ(run.exitCode, 0) << run.stdErr;
    const std::string question = "DIFF.QVF Over write ? [Y/N]Y";
    const size_t n = question.size();
    EXPECT_NE(run.stdErr.find(question + std::string(n, '\b') + std::string(n, ' ') +
                              std::string(n, '\b')),
              std::string::npos)
        << run.stdErr;
    EXPECT_NE(ReadFile(dir / "DIFF.QVF"), "an earlier QVF file");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"DIFF.QVF", "NEW.TXT", "OLD.TXT"}));
  }
  // X over the new file the same way; the previous one kept under no name,
  // as OLD.TXT is taken.
  const RunResult no = RunIn(dir, {"x", "DIFF"});
  EXPECT_EQ(no.exitCode, 2);
  WriteFile(dir / "NEW.TXT", "previous");
  const RunResult yes = RunIn(dir, {"--yes", "x", "DIFF"});
  ASSERT_EQ(yes.exitCode, 0) << yes.stdErr;
  EXPECT_NE(yes.stdErr.find("NEW.TXT Over write ? [Y/N]Y"), std::string::npos) << yes.stdErr;
  EXPECT_EQ(ReadFile(dir / "NEW.TXT"), "HELLO, NEW WORLD");
  EXPECT_EQ(ReadFile(dir / "OLD.TXT"), kOld);
  EXPECT_EQ(Leftovers(dir.path()), "");
}

}  // namespace
}  // namespace kivot
