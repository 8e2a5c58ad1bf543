/*
 * Checks how a run ends: the message FatalError composes, the clean-up and printing done by the
 * exit chain, and the code KivotMain returns. FatalError leaves its text in FinalMessage and
 * throws ProgramEnd, so a test that calls it directly catches the end and then calls RunExitChain
 * itself. Tests that go through KivotMain get both from one call. Results are read from a fault
 * host, which keeps the output texts and an ordered log of calls, and which can pose as an old DOS
 * or a machine short of memory.
 */
#include "files/exit_chain.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "app/program.h"
#include "base/messages.h"
#include "files/dos_file.h"
#include "frame/console.h"
#include "support/fault_host.h"
#include "support/process.h"
#include "support/scratch_folder_test.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::LoggedCall;
using testing::ScopedFaultHost;
using testing::ScratchDir;

class ExitChainTest : public testing::ScratchFolderTest {
 protected:
  // FatalError with the console open; the code it ends with.
  int Fatal(uint8_t number, const std::string& subject) {
    InitConsole();
    try {
      FatalError(number, subject);
    } catch (const ProgramEnd& end) {
      return end.code;
    }
    // ADD_FAILURE does not leave the function, so a value is still needed; -1 lies outside uint8_t
    // and cannot match an expected code.
    ADD_FAILURE() << "FatalError returned";
    return -1;
  }
};

// The layout is line break, subject, four blanks, text, number in brackets. An empty subject takes
// its four blanks with it, so 34 gives "Aborted(34)" straight after the line break.
TEST_F(ExitChainTest, FatalErrorComposesTheFinalMessage) {
  const struct {
    uint8_t number;
    std::string subject;
    std::string message;
  } kCases[] = {
      {24, "OLD.DAT", "\r\nOLD.DAT    error in open(24)"},
      {35, "", "\r\nMS-DOS must be ver2.11 or above(35)"},
      {34, "", "\r\nAborted(34)"},
      // A text that begins with a blank shows five.
      {41, "OLD.EXE", "\r\nOLD.EXE     Bad Old File Size(41)"},
      {40, "A.QVF", "\r\nA.QVF     is not QVF file ?(40)"},
      {7, "", "\r\nPSP:(7)"},
      // No text for the number: the subject and the number stay.
      {43, "S", "\r\nS    (43)"},
      {255, "", "\r\n(255)"},
      {0, "", "\r\n" + GetMessage(0) + "(0)"},
  };
  for (const auto& c : kCases) {
    // One host serves all the cases and its stderr keeps growing, so each case compares what was
    // added after this point.
    const size_t before = host_->StdErr().size();
    EXPECT_EQ(Fatal(c.number, c.subject), c.number);
    EXPECT_EQ(FinalMessage, c.message);
    RunExitChain();
    EXPECT_EQ(host_->StdErr().substr(before), c.message + "\a\r\n");
  }
}

TEST_F(ExitChainTest, LongCompositionLosesItsEnd) {
  // The message holds 255 characters, two of them the line break. A subject of 240 leaves 9 for
  // "error in ", 246 leaves 3 for "err", 253 fills the message exactly, and 300 is itself cut to
  // 253.
  for (size_t length : {240u, 246u, 253u, 300u}) {
    const std::string subject(length, 's');
    Fatal(24, subject);
    const std::string whole = "\r\n" + subject + "    error in open(24)";
    EXPECT_EQ(FinalMessage, whole.substr(0, 255)) << "subject of " << length;
    RunExitChain();
  }
  // 255 characters leave no room for the bell.
  EXPECT_TRUE(host_->StdErr().ends_with(std::string(20, 's') + "\r\n"));
}

// The FinalMessage appears only once every file is closed and the work file
// is gone: the clean-up runs first, the console last.
TEST_F(ExitChainTest, FilesAreCleanedUpBeforeTheMessageIsPrinted) {
  InitConsole();
  InitFileLayer();
  ASSERT_TRUE(OpenDosFile(NewFile, "O", "PART.TMP"));
  ASSERT_EQ(OpenWorkFile(WorkFile, kWorkFileName, true), WorkFileOpen::kOpened);
  // Noted while the files are open: the log is searched by handle after the chain has closed them.
  const int partHandle = NewFile.Handle;
  const int workHandle = WorkFile.Handle;
  try {
    FatalError(22, "Q.QVF");
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.code, 22);
  }
  RunExitChain();

  const std::vector<LoggedCall>& log = host_->Log();
  // Gives the position of the first matching call, or -1 if there is none. A negative handle or an
  // empty name matches anything.
  auto index = [&](Call call, int handle, const std::string& name) {
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].call == call && (handle < 0 || log[i].handle == handle) &&
          (name.empty() || log[i].name == name)) {
        return static_cast<long>(i);
      }
    }
    return -1L;
  };
  const long closePart = index(Call::kClose, partHandle, "");
  const long deleteWork = index(Call::kDelete, -1, kWorkFileName);
  const long closeWork = index(Call::kClose, workHandle, "");
  long message = -1;
  for (size_t i = 0; i < log.size(); ++i) {
    // Handle 2 is stderr. Empty writes do not count, and the last match is the one kept.
    if (log[i].call == Call::kWrite && log[i].handle == 2 && log[i].count > 0) {
      message = static_cast<long>(i);
    }
  }
  // A call that was not logged has index -1, which would pass the EXPECT_LT checks below, so
  // presence is settled first.
  ASSERT_GE(closePart, 0);
  ASSERT_GE(deleteWork, 0);
  ASSERT_GE(closeWork, 0);
  ASSERT_GE(message, 0);
  EXPECT_LT(closePart, message);
  EXPECT_LT(deleteWork, closeWork) << "the work file's name goes before its lock";
  EXPECT_LT(closeWork, message);
  EXPECT_EQ(host_->StdErr(), "\r\nQ.QVF    error in unpacking(22)\a\r\n");
  // The partly written file stays, closed; the work file does not.
  EXPECT_TRUE(fs::exists(dir_ / "PART.TMP"));
  EXPECT_FALSE(fs::exists(dir_ / kWorkFileName));
  EXPECT_FALSE(NewFile.IsOpen);
}

int gRuns = 0;
void CountRun() { ++gRuns; }

// Every end of a run, whatever it is, runs the chain exactly once: a
// procedure installed before the run's own runs once, after theirs.
TEST_F(ExitChainTest, ChainRunsOnceAtEveryEnd) {
  testing::WriteFile(dir_ / "OLD.TXT", "some old text, and more of it\n");
  testing::WriteFile(dir_ / "NEW.TXT", "some new text, and more of it\n");
  {
    // This run leaves NEW.QVF beside NEW.TXT, so the later create and extract runs find their
    // target already there and ask; the queued "n" then ends them with 1 or 2. Its host is gone
    // before the loop makes its own.
    ScopedFaultHost setup;
    ASSERT_EQ(KivotMain({"c", "old.txt", "new.txt"}), 0);
  }
  const struct {
    const char* what;
    std::vector<std::string> parameters;
    std::string keys;
    int code;
  } kEnds[] = {
      {"normal end", {"h"}, "", 0},
      {"fatal error", {"x", "missing"}, "", 21},
      {"QVF file kept", {"c", "old.txt", "new.txt"}, "n", 1},
      {"new file kept", {"x", "new"}, "n", 2},
      {"Ctrl-C at the question", {"c", "old.txt", "new.txt"}, "\x03", 34},
  };
  for (const auto& end : kEnds) {
    ScopedFaultHost host;
    host->QueueKeys(end.keys);
    gRuns = 0;
    InstallExitProc(CountRun);
    EXPECT_EQ(KivotMain(end.parameters), end.code) << end.what;
    EXPECT_EQ(gRuns, 1) << end.what;
    const std::string err = host->StdErr();
    // A fatal message ends in "\a\r\n", which puts the bell three characters from the end. Codes
    // 21 and 34 must show it there, and since find returns the first bell, there is no earlier
    // one. Codes 0, 1 and 2 must show none.
    EXPECT_EQ(err.find('\a'), end.code > 2 ? err.size() - 3 : std::string::npos) << end.what;
    EXPECT_FALSE(fs::exists(dir_ / kWorkFileName)) << end.what;
  }
}

// A break ends the run with 255 through the same chain, with no message.
TEST_F(ExitChainTest, BreakEndsWith255AndNoMessage) {
  testing::WriteFile(dir_ / "OLD.TXT", "some old text\n");
  testing::WriteFile(dir_ / "NEW.TXT", "some new text\n");
  StartHost();
  gRuns = 0;
  InstallExitProc(CountRun);
  testing::RaiseBreak();
  EXPECT_EQ(KivotMain({"c", "old.txt", "new.txt"}), 255);
  EXPECT_EQ(gRuns, 1);
  EXPECT_EQ(host_->StdErr().find('\a'), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / kWorkFileName));
  EXPECT_FALSE(fs::exists(dir_ / "NEW.QVF"));
  // Signal handling belongs to the whole process, so the default is put back for the tests that
  // follow.
  std::signal(SIGINT, SIG_DFL);
}

TEST_F(ExitChainTest, DosVersionBelowTwoIsRefused) {
  const struct {
    uint8_t version;
    int code;
  } kCases[] = {{0, 35}, {1, 35}, {2, 0}, {3, 0}, {5, 0}};
  for (const auto& c : kCases) {
    ScopedFaultHost host;
    host->version = c.version;
    EXPECT_EQ(KivotMain({"h"}), c.code) << "version " << int(c.version);
    if (c.code == 35) {
      EXPECT_EQ(host->StdErr(), "\r\nMS-DOS must be ver2.11 or above(35)\a\r\n");
      EXPECT_EQ(host->StdOut(), "");
      EXPECT_TRUE(host->Calls(Call::kAllocateImage).empty()) << "checked before the image";
    } else {
      EXPECT_EQ(host->StdErr(), "");
      EXPECT_NE(host->StdOut(), "");
    }
  }
}

// The image is allocated before the command line is read, so every command
// line, help included, meets the shortage, and no title is printed.
TEST_F(ExitChainTest, NoMemoryForTheImageStopsEveryCommand) {
  // The amount fills six columns: shorter numbers are padded on the left, so 0 becomes five blanks
  // and a digit, and longer ones keep their first six digits, so 4294967295 shows as 429496.
  const struct {
    uint32_t bytes;
    const char* amount;
  } kAmounts[] = {
      {12345, " 12345"},  {1234567, "123456"},     {0, "     0"},
      {999999, "999999"}, {4294967295u, "429496"},
  };
  const std::vector<std::vector<std::string>> kCommandLines = {
      {}, {"h"}, {"H", "x"}, {"a"}, {"x", "diff"}, {"c", "old.exe", "new.exe"}, {"x"}, {"diff.txt"},
  };
  // Five amounts with eight command lines make 40 runs. The test creates none of the files they
  // name, yet 33 comes before any file error.
  for (const auto& amount : kAmounts) {
    for (const auto& parameters : kCommandLines) {
      ScopedFaultHost host;
      host->failAllocation = true;
      host->memoryBytes = amount.bytes;
      EXPECT_EQ(KivotMain(parameters), 33);
      EXPECT_EQ(host->StdErr(), std::string("\r\n") + amount.amount +
                                    "     bytes DOS memory...Not enough!(33)\a\r\n");
      EXPECT_EQ(host->StdOut(), "");
    }
  }
}

}  // namespace
}  // namespace kivot
