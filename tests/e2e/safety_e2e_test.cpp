// Nothing lost, no false success, on the real binary: a file the user had
// changes only when a run succeeds, and then by one rename; one file never
// plays two roles; only regular files that give the bytes their size says are
// packed or loaded; a QVF file never makes X write more than its header says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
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
using testing::RandomBytes;
using testing::ReadFile;
using testing::RunIn;
using testing::RunKivot;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDir;
using testing::StdErrTarget;
using testing::WriteFile;

// An old file and a new one made from it by edits, so that C has copies and
// literals to write.
struct Pair {
  std::string oldBytes = RandomBytes(40000, 71);
  std::string newBytes = [this] {
    std::string bytes = oldBytes.substr(0, 15000) + RandomBytes(3000, 72) + oldBytes.substr(20000);
    return bytes;
  }();
};

RunOptions AnsweringYes() {
  RunOptions options;
  options.stderrTarget = StdErrTarget::kTerminal;
  options.keys = "y";
  return options;
}

// The QVF file C makes of OLD.BIN and NEW.BIN, made in a folder of its own.
std::string QvfOf(const std::string& oldBytes, const std::string& newBytes) {
  ScratchDir dir;
  WriteFile(dir / "OLD.BIN", oldBytes);
  WriteFile(dir / "NEW.BIN", newBytes);
  const RunResult run = RunIn(dir, {"c", "DIFF", "OLD.BIN", "NEW.BIN"});
  EXPECT_EQ(run.exitCode, 0) << run.stdErr;
  return ReadFile(dir / "DIFF.QVF");
}

// What X rebuilds from `qvf` against `oldBytes`, in a folder of its own; an
// empty optional when it fails.
std::optional<std::string> Extracted(const std::string& qvf, const std::string& oldBytes) {
  ScratchDir dir;
  WriteFile(dir / "DIFF.QVF", qvf);
  WriteFile(dir / "BASE.BIN", oldBytes);
  const RunResult run = RunIn(dir, {"x", "DIFF", "BASE.BIN", "OUT.BIN"});
  if (run.exitCode != 0 || !fs::exists(dir / "OUT.BIN")) return std::nullopt;
  return ReadFile(dir / "OUT.BIN");
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// --- Runs at once ----------------------------------------------------------

TEST(Concurrency, CreatesIntoOneQvfNameLeaveASoundQvfFile) {
  constexpr int kRuns = 20;
  constexpr int kTrials = 8;
  const Pair pair;
  ScratchDir dir;
  WriteFile(dir / "OLD.DAT", pair.oldBytes);
  std::vector<std::string> news;
  for (int i = 0; i < kRuns; ++i) {
    news.push_back(pair.newBytes + RandomBytes(100 + 37 * i, 100 + i));
    WriteFile(dir / ("N" + std::to_string(i) + ".DAT"), news.back());
  }
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::remove(dir / "SAME.QVF");
    std::vector<RunResult> results(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        RunOptions options;
        options.cwd = dir.path();
        results[i] = RunKivot({"c", "SAME", "old.dat", "n" + std::to_string(i) + ".dat"}, options);
      });
    }
    for (std::thread& run : runs) run.join();
    int made = 0;
    for (const RunResult& result : results) {
      // No terminal: a run that finds the QVF file there keeps it (code 1).
      EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.stdErr;
      made += result.exitCode == 0 ? 1 : 0;
    }
    EXPECT_GE(made, 1);
    EXPECT_EQ(Leftovers(dir.path()), "");
    const std::optional<std::string> rebuilt = Extracted(ReadFile(dir / "SAME.QVF"), pair.oldBytes);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_NE(std::find(news.begin(), news.end(), *rebuilt), news.end());
  }
}

// --- One file, one role ----------------------------------------------------

struct RoleCase {
  const char* what;
  std::vector<std::string> args;
  // Run in the folder before the command: links, copies.
  void (*prepare)(const fs::path& dir);
  int code;
  std::string subject;  // of message 20
};

void Plain(const fs::path&) {}

TEST(Roles, TwoRolesForOneFileAreRefusedBeforeAnythingIsWritten) {
  const Pair pair;
  const std::string qvf = QvfOf(pair.oldBytes, pair.newBytes);
  const RoleCase cases[] = {
      {"C: the QVF name is the old file",
       {"c", "new.qvf", "new.bin"},
       [](const fs::path& d) { fs::copy_file(d / "OLD.BIN", d / "NEW.QVF"); },
       20,
       "NEW.QVF"},
      {"C: the QVF name is a hard link to the old file",
       {"c", "q", "old.bin", "new.bin"},
       [](const fs::path& d) { fs::create_hard_link(d / "OLD.BIN", d / "Q.QVF"); },
       20,
       "Q.QVF"},
      {"C: the QVF name is a symbolic link to the new file",
       {"c", "q", "old.bin", "new.bin"},
       [](const fs::path& d) { fs::create_symlink("NEW.BIN", d / "Q.QVF"); },
       20,
       "Q.QVF"},
      {"C: the QVF file as the new file",
       {"c", "diff", "old.bin", "diff.qvf"},
       Plain,
       20,
       "DIFF.QVF"},
      {"C: the new file is a link to the work file's name",
       {"c", "q", "old.bin", "link.bin"},
       [](const fs::path& d) {
         fs::copy_file(d / "NEW.BIN", d / "LZSS_WRK.)1(");
         fs::create_symlink("LZSS_WRK.)1(", d / "LINK.BIN");
       },
       20,
       "LINK.BIN"},
      {"C: old and new are one file", {"c", "q", "old.bin", "old.bin"}, Plain, 0, ""},
      {"X: the old file is the QVF file",
       {"x", "diff", "diff.qvf", "out.bin"},
       Plain,
       20,
       "DIFF.QVF"},
      {"X: the new file is the QVF file",
       {"x", "diff", "old.bin", "diff.qvf"},
       Plain,
       20,
       "DIFF.QVF"},
      {"X: the new file is a link to the QVF file",
       {"x", "diff", "old.bin", "link.bin"},
       [](const fs::path& d) { fs::create_symlink("DIFF.QVF", d / "LINK.BIN"); },
       20,
       "LINK.BIN"},
      {"X: the old file as the new one, in place",
       {"x", "diff", "old.bin", "old.bin"},
       Plain,
       0,
       ""},
  };
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "OLD.BIN", pair.oldBytes);
    WriteFile(dir / "NEW.BIN", pair.newBytes);
    WriteFile(dir / "DIFF.QVF", qvf);
    c.prepare(dir.path());
    std::map<std::string, std::string> before;
    for (const std::string& name : dir.List()) before[name] = ReadFile(dir / name);
    RunOptions options = AnsweringYes();
    options.cwd = dir.path();
    const RunResult run = RunKivot(c.args, options);
    EXPECT_EQ(run.exitCode, c.code) << run.stdErr;
    if (c.code != 20) continue;
    // A terminal shows the line end as CR CR LF.
    EXPECT_NE(run.stdErr.find(FinalScreenText(kMsgBadFileName, c.subject, false)),
              std::string::npos)
        << run.stdErr;
    // Refused before the question, and before anything was written.
    EXPECT_EQ(run.stdErr.find("[Y/N]"), std::string::npos) << run.stdErr;
    EXPECT_EQ(dir.List().size(), before.size());
    for (const auto& [name, bytes] : before) EXPECT_EQ(ReadFile(dir / name), bytes) << name;
  }
}

TEST(Roles, TheWorkFilesNameIsNoOldOrNewFile) {
  const Pair pair;
  const char kWork[] = "LZSS_WRK.)1(";
  testing::QvfFields fields;
  fields.newName = "lzss_wrk.)1(";
  fields.oldName = "OLD.BIN";
  const std::string storedWork =
      testing::QvfFileBytes(fields, {testing::Lit('a'), testing::Copy(0, 100)}, pair.oldBytes);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string subject;
  };
  const Case cases[] = {
      {"C, new file", {"c", "q", "old.bin", "lzss_wrk.)1("}, kWork},
      {"C, new file in other letters", {"c", "q", "old.bin", "Lzss_Wrk.)1("}, kWork},
      {"C, old file", {"c", "q", "lzss_wrk.)1(", "new.bin"}, kWork},
      {"X, new file given", {"x", "diff", "old.bin", "lzss_wrk.)1("}, kWork},
      {"X, new file named by the header", {"x", "stored", "old.bin"}, "lzss_wrk.)1("},
      {"X, old file", {"x", "diff", "lzss_wrk.)1(", "out.bin"}, kWork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "OLD.BIN", pair.oldBytes);
    WriteFile(dir / "NEW.BIN", pair.newBytes);
    WriteFile(dir / "DIFF.QVF", QvfOf(pair.oldBytes, pair.newBytes));
    WriteFile(dir / "STORED.QVF", storedWork);
    WriteFile(dir / "lzss_wrk.)1(", "the user's file");
    const RunResult run = RunIn(dir, c.args);
    EXPECT_EQ(run.exitCode, kMsgBadFileName) << run.stdErr;
    EXPECT_TRUE(run.stdErr.ends_with(FinalScreenText(kMsgBadFileName, c.subject))) << run.stdErr;
    EXPECT_EQ(ReadFile(dir / "lzss_wrk.)1("), "the user's file");
    EXPECT_FALSE(fs::exists(dir / "Q.QVF"));
    EXPECT_FALSE(fs::exists(dir / "OUT.BIN"));
  }
}

// --- Inputs that are not regular files, or give other bytes than their size -

TEST(Inputs, OnlyRegularFilesThatGiveTheirSizeArePackedOrLoaded) {
  const Pair pair;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string subject;
  };
  const Case cases[] = {
      {"C, a FIFO as the new file", {"c", "q", "old.bin", "fifo"}, kMsgErrorOpen, "FIFO"},
      {"C, a FIFO as the old file", {"c", "q", "fifo", "new.bin"}, kMsgErrorOpen, "FIFO"},
      {"C, a device as the old file",
       {"c", "q", "/dev/zero", "new.bin"},
       kMsgErrorOpen,
       "/DEV/ZERO"},
      {"C, a device as the new file",
       {"c", "q", "old.bin", "/dev/null"},
       kMsgErrorOpen,
       "/DEV/NULL"},
      {"C, a /proc file as the new file",
       {"c", "q", "old.bin", "/proc/self/status"},
       kMsgErrorReading,
       "/PROC/SELF/STATUS"},
      {"C, a /proc file as the old file",
       {"c", "q", "/proc/self/status", "new.bin"},
       kMsgErrorReading,
       "/PROC/SELF/STATUS"},
      {"X, a FIFO as the old file", {"x", "diff", "fifo", "out.bin"}, kMsgErrorOpen, "FIFO"},
      {"X, a FIFO under the new name", {"x", "diff", "old.bin", "fifo"}, kMsgErrorOpen, "FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "OLD.BIN", pair.oldBytes);
    WriteFile(dir / "NEW.BIN", pair.newBytes);
    WriteFile(dir / "DIFF.QVF", QvfOf(pair.oldBytes, pair.newBytes));
    ASSERT_EQ(mkfifo((dir / "FIFO").c_str(), 0644), 0);
    RunOptions options = AnsweringYes();
    options.cwd = dir.path();
    const RunResult run = RunKivot(c.args, options);
    EXPECT_EQ(run.exitCode, c.code) << run.stdErr;
    EXPECT_NE(run.stdErr.find(FinalScreenText(c.code, c.subject, false)), std::string::npos)
        << run.stdErr;
    EXPECT_FALSE(fs::exists(dir / "Q.QVF"));
    EXPECT_FALSE(fs::exists(dir / "OUT.BIN"));
    EXPECT_EQ(Leftovers(dir.path()), "");
  }
}

// A new file that shrinks or grows while C reads it, changed from here once
// packing has begun; a large new file gives the time.
// A new file that changes while C reads it would give a stream of neither
// version: one that grows or shrinks, and one written to in place at the
// same size (bytes at its start and near its end), end with 31.
TEST(Inputs, ANewFileThatChangesWhileReadEndsWith31) {
  const std::string oldBytes = RandomBytes(1000, 81);
  const std::string newBytes = RandomBytes(8 << 20, 82);
  enum class Change { kGrows, kShrinks, kWrittenInPlace };
  for (const Change change : {Change::kGrows, Change::kShrinks, Change::kWrittenInPlace}) {
    SCOPED_TRACE(change == Change::kGrows     ? "grows"
                 : change == Change::kShrinks ? "shrinks"
                                              : "written in place");
    // A change that comes only after the run has read the whole file and
    // found its end (the changing thread kept from running that long on a
    // loaded machine) leaves nothing to notice: that run is done again.
    bool changedInTime = false;
    for (int attempt = 0; attempt < 5 && !changedInTime; ++attempt) {
      ScratchDir dir;
      WriteFile(dir / "OLD.BIN", oldBytes);
      WriteFile(dir / "NEW.BIN", newBytes);
      WriteFile(dir / "Q.QVF", "an earlier QVF file");
      std::thread changer([&] {
        // Once packing has begun (the work file is there), change the file.
        for (int i = 0; i < 2000 && !fs::exists(dir / "LZSS_WRK.)1("); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (change == Change::kGrows) {
          std::ofstream(dir / "NEW.BIN", std::ios::binary | std::ios::app) << "grown";
        } else if (change == Change::kShrinks) {
          fs::resize_file(dir / "NEW.BIN", 4 << 20);
        } else {
          std::fstream file(dir / "NEW.BIN", std::ios::binary | std::ios::in | std::ios::out);
          file.seekp(10);
          file << "edited at the start";
          file.seekp(static_cast<std::streamoff>(newBytes.size() - 100));
          file << "and near the end";
        }
      });
      RunOptions options = AnsweringYes();
      options.cwd = dir.path();
      const RunResult run = RunKivot({"c", "q", "old.bin", "new.bin"}, options);
      changer.join();
      if (run.exitCode == 0) continue;
      changedInTime = true;
      EXPECT_EQ(run.exitCode, kMsgErrorReading) << run.stdErr;
      EXPECT_NE(run.stdErr.find(FinalScreenText(kMsgErrorReading, "NEW.BIN", false)),
                std::string::npos)
          << run.stdErr;
      EXPECT_EQ(ReadFile(dir / "Q.QVF"), "an earlier QVF file");
      EXPECT_EQ(Leftovers(dir.path()), "");
    }
    EXPECT_TRUE(changedInTime) << "every run ended before the file changed";
  }
}

// --- Links under the QVF name -----------------------------------------------

TEST(Links, AQvfNameThatIsALinkIsReplacedNeverFollowed) {
  const Pair pair;
  ScratchDir outside;
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& dir, const fs::path& outside);
    bool asks;
  };
  const Case cases[] = {
      {"a symbolic link to a file elsewhere",
       [](const fs::path& d, const fs::path& o) {
         WriteFile(o / "TARGET", "must stay");
         fs::create_symlink(o / "TARGET", d / "DIFF.QVF");
       },
       true},
      {"a dangling symbolic link",
       [](const fs::path& d, const fs::path& o) {
         fs::create_symlink(o / "MISSING.QVF", d / "DIFF.QVF");
       },
       false},
      {"a hard link to a file elsewhere",
       [](const fs::path& d, const fs::path& o) {
         WriteFile(o / "TARGET", "must stay");
         fs::create_hard_link(o / "TARGET", d / "DIFF.QVF");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    for (const auto& entry : fs::directory_iterator(outside.path())) fs::remove(entry.path());
    WriteFile(dir / "OLD.BIN", pair.oldBytes);
    WriteFile(dir / "NEW.BIN", pair.newBytes);
    c.prepare(dir.path(), outside.path());
    RunOptions options = AnsweringYes();
    options.cwd = dir.path();
    const RunResult run = RunKivot({"c", "diff", "old.bin", "new.bin"}, options);
    EXPECT_EQ(run.exitCode, 0) << run.stdErr;
    EXPECT_EQ(run.stdErr.find("[Y/N]") != std::string::npos, c.asks) << run.stdErr;
    EXPECT_FALSE(fs::is_symlink(dir / "DIFF.QVF"));
    EXPECT_EQ(Extracted(ReadFile(dir / "DIFF.QVF"), pair.oldBytes), pair.newBytes);
    // Nothing outside the folder was written or made.
    if (fs::exists(outside / "TARGET")) {
      EXPECT_EQ(ReadFile(outside / "TARGET"), "must stay");
    }
    EXPECT_FALSE(fs::exists(outside / "MISSING.QVF"));
  }
}

// --- Kills ------------------------------------------------------------------

// kill -9 at many points: the exit chain never runs, so a temporary file may
// stay behind, but the user's names hold the earlier file or the complete one.
TEST(Kills, AKilledRunLeavesTheEarlierFileOrTheCompleteOne) {
  const std::string oldBytes = RandomBytes(200000, 91);
  std::string newBytes = RandomBytes(3 << 20, 92);
  for (size_t at = 0; at + 5000 < newBytes.size(); at += 50000) {
    newBytes.replace(at, 5000, oldBytes.substr(at % 190000, 5000));
  }
  const std::string qvf = QvfOf(oldBytes, newBytes);
  const std::string previous = "what stood under the name before";
  int kills = 0;
  for (const int afterMs : {0, 2, 5, 10, 20, 40, 80, 160, 320}) {
    SCOPED_TRACE("kill after " + std::to_string(afterMs) + " ms");
    {
      ScratchDir dir;
      WriteFile(dir / "OLD.BIN", oldBytes);
      WriteFile(dir / "NEW.BIN", newBytes);
      WriteFile(dir / "DIFF.QVF", previous);
      RunOptions options = AnsweringYes();
      options.cwd = dir.path();
      options.signal = SIGKILL;
      options.signalAfterTime = std::chrono::milliseconds(afterMs);
      const RunResult run = RunKivot({"c", "diff", "old.bin", "new.bin"}, options);
      kills += run.termSignal == SIGKILL ? 1 : 0;
      const std::string now = ReadFile(dir / "DIFF.QVF");
      EXPECT_TRUE(now == previous || Extracted(now, oldBytes) == newBytes) << now.size();
      EXPECT_EQ(ReadFile(dir / "OLD.BIN"), oldBytes);
      EXPECT_EQ(ReadFile(dir / "NEW.BIN"), newBytes);
    }
    {
      ScratchDir dir;
      WriteFile(dir / "DIFF.QVF", qvf);
      WriteFile(dir / "BASE.BIN", oldBytes);
      WriteFile(dir / "NEW.BIN", previous);
      RunOptions options = AnsweringYes();
      options.cwd = dir.path();
      options.signal = SIGKILL;
      options.signalAfterTime = std::chrono::milliseconds(afterMs / 8);
      const RunResult run = RunKivot({"x", "diff", "base.bin"}, options);
      kills += run.termSignal == SIGKILL ? 1 : 0;
      const std::string now = ReadFile(dir / "NEW.BIN");
      EXPECT_TRUE(now == previous || now == newBytes) << now.size();
      // The existing file moves to the stored old name only with success.
      if (fs::exists(dir / "OLD.BIN")) {
        EXPECT_EQ(ReadFile(dir / "OLD.BIN"), previous);
      }
      EXPECT_EQ(ReadFile(dir / "DIFF.QVF"), qvf);
      EXPECT_EQ(ReadFile(dir / "BASE.BIN"), oldBytes);
    }
  }
  std::printf("%d of 18 runs killed\n", kills);
}

// --- After a yes, a failed rebuild changes nothing --------------------------

TEST(Rebuild, AFailureAfterYesLeavesBothNamesAsTheyWere) {
  const std::string oldBytes = RandomBytes(5000, 95);
  const std::vector<testing::Token> tokens{testing::Lit('x'), testing::Copy(0, 4000),
                                           testing::Lit('y')};
  const std::string rebuilt = testing::ExpandTokens(tokens, oldBytes);
  testing::QvfFields fields;
  fields.newName = "NEW.TXT";
  fields.oldName = "OLD.TXT";
  const std::string sound = testing::QvfFileBytes(fields, tokens, oldBytes);
  const std::string stream = testing::TokenStreamBytes(tokens);
  const auto withFields = [&](uint32_t newSize, uint16_t newCrc) {
    testing::QvfFields f = fields;
    f.packedSize = static_cast<uint32_t>(stream.size());
    f.newSize = newSize;
    f.newCrc = newCrc;
    f.oldCrc = testing::Crc16Arc(oldBytes);
    f.oldSize = static_cast<uint32_t>(oldBytes.size());
    return testing::QvfHeaderBytes(f) + stream + std::string(1, '\0');
  };
  const auto size = static_cast<uint32_t>(rebuilt.size());
  const uint16_t crc = testing::Crc16Arc(rebuilt);
  struct Case {
    const char* what;
    std::string qvf;
    bool crcLine;
  };
  const Case cases[] = {
      {"a wrong CRC", withFields(size, static_cast<uint16_t>(crc ^ 1)), true},
      {"NewSize one short", withFields(size - 1, crc), false},
      {"NewSize one over", withFields(size + 1, crc), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "DIFF.QVF", c.qvf);
    WriteFile(dir / "BASE.BIN", oldBytes);
    WriteFile(dir / "NEW.TXT", "the user's NEW.TXT");
    RunOptions options = AnsweringYes();
    options.cwd = dir.path();
    const RunResult run = RunKivot({"x", "diff", "base.bin"}, options);
    EXPECT_EQ(run.exitCode, kMsgErrorUnpacking) << run.stdErr;
    EXPECT_NE(run.stdErr.find("[Y/N]"), std::string::npos);
    EXPECT_EQ(run.stdErr.find("CRC Error") != std::string::npos, c.crcLine) << run.stdErr;
    EXPECT_EQ(ReadFile(dir / "NEW.TXT"), "the user's NEW.TXT");
    EXPECT_FALSE(fs::exists(dir / "OLD.TXT"));
    EXPECT_EQ(Leftovers(dir.path()), "");
  }
  // The sound file, for contrast: the existing file moves aside.
  ScratchDir dir;
  WriteFile(dir / "DIFF.QVF", sound);
  WriteFile(dir / "BASE.BIN", oldBytes);
  WriteFile(dir / "NEW.TXT", "the user's NEW.TXT");
  RunOptions options = AnsweringYes();
  options.cwd = dir.path();
  ASSERT_EQ(RunKivot({"x", "diff", "base.bin"}, options).exitCode, 0);
  EXPECT_EQ(ReadFile(dir / "NEW.TXT"), rebuilt);
  EXPECT_EQ(ReadFile(dir / "OLD.TXT"), "the user's NEW.TXT");
}

// A QVF file of 80 KB whose copies stand for 160 MB, with a NewSize of 10:
// X stops at the eleventh byte, long before a CRC could be compared.
TEST(Rebuild, AHostileQvfFileNeverWritesMoreThanNewSize) {
  const std::string oldBytes = RandomBytes(20000, 96);
  std::vector<testing::Token> tokens;
  for (int i = 0; i < 16000; ++i) tokens.push_back(testing::Copy(0, 10000));
  const std::string stream = testing::TokenStreamBytes(tokens);
  testing::QvfFields fields;
  fields.packedSize = static_cast<uint32_t>(stream.size());
  fields.newSize = 10;
  fields.oldCrc = testing::Crc16Arc(oldBytes);
  fields.oldSize = static_cast<uint32_t>(oldBytes.size());
  ScratchDir dir;
  WriteFile(dir / "DIFF.QVF", testing::QvfHeaderBytes(fields) + stream + std::string(1, '\0'));
  WriteFile(dir / "BASE.BIN", oldBytes);
  RunOptions options;
  options.cwd = dir.path();
  // A file size limit far below what the stream stands for: reaching it would
  // show as a full disk, not as this refusal.
  options.fileSizeLimit = 1 << 20;
  const RunResult run = RunKivot({"x", "diff", "base.bin"}, options);
  EXPECT_EQ(run.exitCode, kMsgErrorUnpacking) << run.stdErr;
  EXPECT_EQ(run.stdErr.find("CRC Error"), std::string::npos) << run.stdErr;
  EXPECT_TRUE(run.stdErr.ends_with(FinalScreenText(kMsgErrorUnpacking, "DIFF.QVF")));
  EXPECT_FALSE(fs::exists(dir / "NEW.TXT"));
  EXPECT_EQ(Leftovers(dir.path()), "");
}

// --- What a replaced file had set stays -------------------------------------

TEST(Modes, AReplacedFileKeepsItsPermissionBits) {
  const Pair pair;
  const std::string qvf = QvfOf(pair.oldBytes, pair.newBytes);
  {
    SCOPED_TRACE("C over a QVF file of mode 0600");
    ScratchDir dir;
    WriteFile(dir / "OLD.BIN", pair.oldBytes);
    WriteFile(dir / "NEW.BIN", pair.newBytes);
    WriteFile(dir / "DIFF.QVF", "earlier");
    fs::permissions(dir / "DIFF.QVF", fs::perms(0600));
    RunOptions options = AnsweringYes();
    options.cwd = dir.path();
    ASSERT_EQ(RunKivot({"c", "diff", "old.bin", "new.bin"}, options).exitCode, 0);
    EXPECT_EQ(ModeOf(dir / "DIFF.QVF"), 0600u);
  }
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "X in place over an old file of mode 0600"
                         : "X over a new file of mode 0640");
    ScratchDir dir;
    WriteFile(dir / "DIFF.QVF", qvf);
    WriteFile(dir / "OLD.BIN", pair.oldBytes);
    const std::string target = inPlace ? "OLD.BIN" : "NEW.BIN";
    if (!inPlace) WriteFile(dir / "NEW.BIN", "earlier");
    const mode_t mode = inPlace ? 0600 : 0640;
    fs::permissions(dir / target, fs::perms(mode));
    RunOptions options = AnsweringYes();
    options.cwd = dir.path();
    ASSERT_EQ(RunKivot({"x", "diff", "old.bin", target}, options).exitCode, 0);
    EXPECT_EQ(ReadFile(dir / target), pair.newBytes);
    EXPECT_EQ(ModeOf(dir / target), mode);
  }
}

// --- Smaller mends ----------------------------------------------------------

// The destination line names the file as it is on disk: its folders and its
// name in the letters they have there, not upper-cased.
TEST(Extract, TheDestinationLineNamesWhereTheFileIs) {
  const Pair pair;
  ScratchDir dir;
  ScratchDir elsewhere;
  WriteFile(dir / "DIFF.QVF", QvfOf(pair.oldBytes, pair.newBytes));
  WriteFile(dir / "OLD.BIN", pair.oldBytes);
  fs::create_directory(elsewhere / "Out");
  WriteFile(elsewhere / "Out" / "Earlier.bin", "earlier");
  struct Case {
    std::string typed;
    std::string shown;
    fs::path made;
  };
  const Case cases[] = {
      {elsewhere.path().string() + "/OUT/new.bin", elsewhere.path().string() + "/Out/new.bin",
       elsewhere / "Out" / "new.bin"},
      {elsewhere.path().string() + "/out/EARLIER.BIN",
       elsewhere.path().string() + "/Out/Earlier.bin", elsewhere / "Out" / "Earlier.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const RunResult run = RunIn(dir, {"x", "diff", "old.bin", c.typed}, AnsweringYes());
    ASSERT_EQ(run.exitCode, 0) << run.stdErr;
    EXPECT_NE(run.stdErr.find("\r     ->      " + c.shown + "\r"), std::string::npos) << run.stdErr;
    EXPECT_EQ(ReadFile(c.made), pair.newBytes);
  }
}

TEST(Extract, AnEmptyStoredNewNameIsRefusedBeforeDecoding) {
  const std::string oldBytes = RandomBytes(3000, 97);
  testing::QvfFields fields;
  fields.newName = "";
  fields.oldName = "OLD.BIN";
  ScratchDir dir;
  WriteFile(dir / "DIFF.QVF", testing::QvfFileBytes(fields, {testing::Copy(0, 3000)}, oldBytes));
  WriteFile(dir / "OLD.BIN", oldBytes);
  const RunResult run = RunIn(dir, {"x", "diff", "old.bin"});
  EXPECT_EQ(run.exitCode, kMsgErrorCreate) << run.stdErr;
  EXPECT_EQ(run.stdErr.find("UnPacking"), std::string::npos) << run.stdErr;
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"DIFF.QVF", "OLD.BIN"}));
}

// A break that comes before the program could install its handlers (here: a
// signal blocked as the run starts) still ends the run with 255 through the
// exit chain, not by the signal's default action.
TEST(Breaks, ABreakAtTheVeryStartEndsWith255) {
  const Pair pair;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    ScratchDir dir;
    WriteFile(dir / "OLD.BIN", pair.oldBytes);
    WriteFile(dir / "NEW.BIN", pair.newBytes);
    RunOptions options;
    options.cwd = dir.path();
    options.signal = signal;
    options.signalBlockedAtStart = true;
    const RunResult run = RunKivot({"c", "diff", "old.bin", "new.bin"}, options);
    EXPECT_EQ(run.termSignal, 0);
    EXPECT_EQ(run.exitCode, 255) << run.stdErr;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"NEW.BIN", "OLD.BIN"}));
  }
}

// Memory that cannot be had in the middle of a run (here the whole new file
// that --smallest plans over, under a memory limit) ends it with message 33
// through the exit chain, not with an abort: the QVF name keeps what it held,
// and no work or temporary file is left.
TEST(Memory, MemoryThatCannotBeHadEndsWith33) {
#ifdef KIVOT_SANITIZED
  GTEST_SKIP() << "a memory limit does not mix with the sanitizers";
#endif
  ScratchDir dir;
  WriteFile(dir / "OLD.BIN", RandomBytes(1000, 97));
  WriteFile(dir / "NEW.BIN", RandomBytes(40 << 20, 98));
  WriteFile(dir / "Q.QVF", "an earlier QVF file");
  RunOptions options = AnsweringYes();
  options.cwd = dir.path();
  options.memoryLimit = uint64_t{100} << 20;
  const RunResult run = RunKivot({"--smallest", "c", "q", "old.bin", "new.bin"}, options);
  EXPECT_EQ(run.termSignal, 0);
  EXPECT_EQ(run.exitCode, kMsgNotEnoughMemory) << run.stdErr;
  EXPECT_NE(run.stdErr.find(GetMessage(kMsgNotEnoughMemory)), std::string::npos) << run.stdErr;
  EXPECT_EQ(ReadFile(dir / "Q.QVF"), "an earlier QVF file");
  EXPECT_EQ(Leftovers(dir.path()), "");
}

}  // namespace
}  // namespace kivot
