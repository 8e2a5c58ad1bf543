#include "frame/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/program.h"
#include "files/exit_chain.h"
#include "support/fault_host.h"
#include "support/process.h"
#include "support/scratch_folder_test.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::Fault;
using testing::ScopedFaultHost;
using testing::ScratchDir;

// The console opened on a FaultHost that captures handles 1 and 2, in a
// scratch folder; whatever a test leaves in the exit chain runs at its end.
class ConsoleTest : public testing::ScratchFolderTest {
 protected:
  std::vector<size_t> WriteSizes(int handle) {
    std::vector<size_t> sizes;
    for (const std::string& write : host_->ConsoleWrites(handle)) sizes.push_back(write.size());
    return sizes;
  }
};

TEST_F(ConsoleTest, LongRequestReachesHandleTwoInPiecesOf128) {
  InitConsole();
  const std::string text(200, 's');
  WriteStatus(text);
  EXPECT_EQ(WriteSizes(2), (std::vector<size_t>{128, 72}));
  EXPECT_EQ(host_->StdErr(), text);

  // A request of exactly one buffer: the write-out at 128 and then the flush
  // of what is left, which is nothing.
  WriteStatus(std::string(128, 't'));
  EXPECT_EQ(host_->StdErr(), text + std::string(128, 't'));
  EXPECT_TRUE(host_->StdOut().empty());
}

TEST_F(ConsoleTest, StatusLineIsCutWithItsLineEnd) {
  InitConsole();
  const struct {
    size_t length;
    std::string tail;
  } kCases[] = {{253, "\r\n"}, {254, "\r"}, {255, ""}, {300, ""}};
  for (const auto& c : kCases) {
    const size_t before = host_->StdErr().size();
    const std::string text(c.length, 'L');
    WriteStatusLine(text);
    const std::string expected = (text + c.tail).substr(0, 255);
    EXPECT_EQ(host_->StdErr().substr(before), expected) << "length " << c.length;
  }
}

TEST_F(ConsoleTest, SwitchCharChoosesThePathDelimiter) {
  const struct {
    char switchChar;
    char delimiter;
  } kCases[] = {{'/', '\\'}, {'-', '/'}, {'+', '/'}, {'\\', '/'}};
  for (const auto& c : kCases) {
    host_->switchChar = c.switchChar;
    InitConsole();
    EXPECT_EQ(SwitchChar, c.switchChar);
    EXPECT_EQ(PathDelimiter, c.delimiter) << "switch character " << c.switchChar;
    RunExitChain();
  }
}

TEST_F(ConsoleTest, NormalEndWritesNothing) {
  InitConsole();
  RunExitChain();
  EXPECT_EQ(host_->StdErr(), "");
  EXPECT_EQ(host_->StdOut(), "");
}

TEST_F(ConsoleTest, FinalMessageIsPrintedWithBellAndLineEnd) {
  const struct {
    std::string message;
    std::string printed;
  } kCases[] = {
      {"\r\nX(1)", "\r\nX(1)\a\r\n"},
      {std::string(254, 'm'), std::string(254, 'm') + "\a\r\n"},
      // No room for the bell: the message alone, then the line end.
      {std::string(255, 'm'), std::string(255, 'm') + "\r\n"},
  };
  for (const auto& c : kCases) {
    const size_t before = host_->StdErr().size();
    InitConsole();
    FinalMessage = c.message;
    RunExitChain();
    EXPECT_EQ(host_->StdErr().substr(before), c.printed) << "length " << c.message.size();
  }
  FinalMessage.clear();
}

// On DOS's one screen the line end that C writes to standard output closes
// the ratio's line; where handles 1 and 2 are not one terminal, the exit chain
// ends a last line left open, unless a break ended the run.
TEST_F(ConsoleTest, OpenLastLineIsEndedWhereHandlesOneAndTwoDiffer) {
  const struct {
    std::string written;  // the run's last status text
    bool oneTerminal;
    int exitCode;
    std::string finalMessage;
    std::string atExit;  // what the exit chain adds on handle 2
  } kCases[] = {
      {"  Done.   ( 45%)\r", false, 0, "", "\r\n"},
      {"  Done.   ( 45%)\r", true, 0, "", ""},
      {"NEW.QVF Over write ? [Y/N]\b\b \b\b", false, 1, "", "\r\n"},
      {"NEW.QVF Over write ? [Y/N]\b\b \b\b", true, 1, "", ""},
      {"     ->      /tmp/NEW.TXT\r\n", false, 0, "", ""},
      {"\r(0001)-(    )", false, kBreakExitCode, "", ""},
      {"  Done.   ( 45%)\r", false, 37, "\r\nM(37)", "\r\nM(37)\a\r\n"},
      {"", false, 0, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("written " + c.written + ", code " + std::to_string(c.exitCode));
    host_->consoleIsOneTerminal = c.oneTerminal;
    InitConsole();
    WriteStatus(c.written);
    const size_t before = host_->StdErr().size();
    FinalMessage = c.finalMessage;
    RunExitChain(c.exitCode);
    EXPECT_EQ(host_->StdErr().substr(before), c.atExit);
  }
  FinalMessage.clear();
}

// The progress line reaches handle 2 without the StatusStream and says so.
TEST_F(ConsoleTest, BytesWrittenBesideTheStatusStreamCount) {
  host_->consoleIsOneTerminal = false;
  InitConsole();
  WriteStatusLine("Packing......");
  const std::string line = "\r(0001)-(    )";
  NoteStatusBytes(reinterpret_cast<const uint8_t*>(line.data()),
                  static_cast<uint16_t>(line.size()));
  EXPECT_TRUE(StatusLineOpen);
  NoteStatusBytes(nullptr, 0);
  EXPECT_TRUE(StatusLineOpen) << "an empty write changes nothing";
  const size_t before = host_->StdErr().size();
  RunExitChain(0);
  EXPECT_EQ(host_->StdErr().substr(before), "\r\n");
  EXPECT_FALSE(StatusLineOpen);
}

// The real host's test on real descriptors: one terminal behind two
// descriptors, or behind a second open of its name, is one; two terminals,
// a pipe or /dev/null (a device, but no terminal) are not.
TEST(PosixHostConsole, SameTerminalComparesWhatIsBehindTwoHandles) {
  int master = -1, slave = -1, master2 = -1, slave2 = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(openpty(&master2, &slave2, nullptr, nullptr, nullptr), 0);
  const int reopened = open(ttyname(slave), O_WRONLY | O_NOCTTY);
  const int devNull = open("/dev/null", O_WRONLY);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_GE(reopened, 0);
  ASSERT_GE(devNull, 0);
  const struct {
    int first, second;
    bool same;
  } kCases[] = {
      {slave, slave, true},
      {slave, reopened, true},
      {slave, slave2, false},
      {slave, pipeFds[1], false},
      {pipeFds[1], slave, false},
      {devNull, devNull, false},
      {pipeFds[1], pipeFds[1], false},
  };
  DosHost& host = SystemDosHost();
  for (const auto& c : kCases) {
    EXPECT_EQ(host.SameTerminal(static_cast<DosHandle>(c.first), static_cast<DosHandle>(c.second)),
              c.same)
        << c.first << " and " << c.second;
  }
  for (int fd : {master, slave, master2, slave2, reopened, devNull, pipeFds[0], pipeFds[1]}) {
    close(fd);
  }
}

// Standard output on a file or pipe is written out only when its buffer is
// full and at the close; on a device at the end of every request.
TEST_F(ConsoleTest, StdOutIsBufferedUnlessADevice) {
  InitConsole();
  WriteStdOut("abc");
  WriteStdOut("def", true);
  EXPECT_TRUE(host_->ConsoleWrites(1).empty());
  WriteStdOut(std::string(130, 'x'));
  EXPECT_EQ(WriteSizes(1), (std::vector<size_t>{128}));
  RunExitChain();
  EXPECT_EQ(host_->StdOut(), "abcdef\r\n" + std::string(130, 'x'));
  EXPECT_EQ(host_->StdErr(), "");

  host_->consoleIsDevice = true;
  const size_t before = host_->ConsoleWrites(1).size();
  InitConsole();
  WriteStdOut("abc");
  WriteStdOut("def", true);
  ASSERT_EQ(host_->ConsoleWrites(1).size(), before + 2);
  EXPECT_EQ(host_->ConsoleWrites(1)[before], "abc");
  EXPECT_EQ(host_->ConsoleWrites(1)[before + 1], "def\r\n");
}

// One failed write latches the console error state: every later request is
// skipped, yet the exit procedures start from a cleared state and the
// FinalMessage still gets out.
TEST_F(ConsoleTest, FailedStatusWriteSilencesTheRunButNotTheFinalMessage) {
  const Fault kFaults[] = {
      {Call::kWrite, 0, kDosGeneralFailure, 0, 2, 1},  // refused
      {Call::kWrite, 0, 0, 3, 2, 1},                   // short count
  };
  for (const Fault& fault : kFaults) {
    ScopedFaultHost host;
    host->Arm(fault);
    EXPECT_EQ(KivotMain({"x", "missing"}), 21);
    // The title was the failed request; the QVF name line after it is skipped.
    const std::string shortPart = fault.error == 0 ? std::string("\r\nK") : std::string();
    EXPECT_EQ(host->StdErr(), shortPart + "\r\nMISSING.QVF    dose not exist(21)\a\r\n");
  }
}

TEST_F(ConsoleTest, CommandRunsToItsEndWhenHandleTwoRefusesEveryWrite) {
  testing::WriteFile(dir_ / "OLD.TXT", "the old text of the file\n");
  testing::WriteFile(dir_ / "NEW.TXT", "the new text of the file, a little longer\n");
  host_->Arm({Call::kWrite, 0, kDosGeneralFailure, 0, 2, -1});
  EXPECT_EQ(KivotMain({"c", "old.txt", "new.txt"}), 0);
  EXPECT_EQ(host_->StdErr(), "");
  // The latched state silences standard output as well.
  EXPECT_EQ(host_->StdOut(), "");
  EXPECT_TRUE(fs::exists(dir_ / "new.QVF"));
  EXPECT_FALSE(fs::exists(dir_ / "LZSS_WRK.)1("));
}

TEST_F(ConsoleTest, StatusStreamOperations) {
  TextStream stream;
  stream.mode = StreamMode::kOutput;
  AssignStatusStream(stream);
  EXPECT_EQ(stream.handle, 0xFFFF);
  EXPECT_EQ(stream.mode, StreamMode::kClosed);
  EXPECT_EQ(stream.bufferSize, 128);
  stream.mode = StreamMode::kInput;
  EXPECT_EQ(OpenStatusStream(stream), 5);
  EXPECT_EQ(stream.mode, StreamMode::kClosed);
  EXPECT_EQ(OpenStatusStream(stream), 0);
  EXPECT_EQ(stream.mode, StreamMode::kOutput);

  // The flush writes the fill count to handle 2, even when it is 0, and
  // empties the buffer whatever DOS says.
  stream.buffer[0] = 'a';
  stream.buffer[1] = 'b';
  stream.fill = 2;
  EXPECT_EQ(FlushStatusStream(stream), 0);
  EXPECT_EQ(stream.fill, 0);
  EXPECT_EQ(FlushStatusStream(stream), 0);
  EXPECT_EQ(host_->ConsoleWrites(2), (std::vector<std::string>{"ab", ""}));

  host_->Arm({Call::kWrite, 0, 0, 1, 2, 1});
  stream.fill = 2;
  EXPECT_EQ(FlushStatusStream(stream), kConsoleWriteError);
  EXPECT_EQ(stream.fill, 0);
  host_->Arm({Call::kWrite, 0, kDosGeneralFailure, 0, 2, 1});
  stream.fill = 1;
  EXPECT_EQ(FlushStatusStream(stream), kConsoleWriteError);
  EXPECT_EQ(stream.fill, 0);
}

}  // namespace
}  // namespace kivot
