// The program frame seen from outside: the real binary with its console on
// pipes, a full device, a closed pipe, a pseudo-terminal, closed descriptors,
// and breaks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/messages.h"
#include "support/help_lines.h"
#include "support/process.h"

namespace kivot {
namespace {

using testing::RandomBytes;
using testing::RunKivot;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDir;
using testing::StdErrTarget;

constexpr char kWorkFile[] = "LZSS_WRK.)1(";

RunResult RunAt(const ScratchDir& dir, const std::vector<std::string>& args,
                StdErrTarget target = StdErrTarget::kPipe, const std::string& keys = "") {
  RunOptions options;
  options.cwd = dir.path();
  options.stderrTarget = target;
  options.keys = keys;
  return RunKivot(args, options);
}

std::string HelpScreenPattern() {
  auto quoted = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  std::string pattern;
  for (int number : {0, 1, 2}) pattern += quoted(GetMessage(number)) + "\r\n";
  pattern += "\r\n\r\n   " + quoted(GetMessage(3)) + "\r\n\r\n   " + quoted(GetMessage(4)) +
             "\r\n\r\n\r\n" + quoted(GetMessage(5)) + "\r\n";
  pattern +=
      "PSP:[0-9A-F]{4}\\([0-9A-F]{4}\\) DATA:[0-9A-F]{4}\\([0-9A-F]{4}\\) "
      "STACK:[0-9A-F]{4}\\([0-9A-F]{4}\\) OVER:[0-9A-F]{4}\\([0-9A-F]{4}\\) "
      "HEAP:[0-9A-F]{4}\\([0-9A-F]{4}\\)\r\n";
  pattern += quoted(GetMessage(5)) + "\r\n" + quoted(GetMessage(6)) + "\r\n";
  for (const std::string& line : testing::HelpOptionLines()) pattern += quoted(line) + "\r\n";
  return pattern;
}

// A mistyped command letter shows its line, then the help screen, and ends
// with 19 (the number of "Bad command"), with no final message and no bell.
TEST(FrameEndToEnd, HelpScreenOnStandardOutput) {
  const struct {
    std::vector<std::string> args;
    std::string stdErr;
    int code;
  } kCases[] = {
      {{"h"}, "", 0},
      {{}, "", 0},
      {{"H", "a", "b", "c", "d"}, "", 0},
      {{"", "h", ""}, "", 0},  // empty parameters are dropped
      {{"a", "diff"}, "\r\nA : Bad command\r\n", 19},
      {{"q"}, "\r\nQ : Bad command\r\n", 19},
      {{"v", "x", "diff"}, "\r\nV : Bad command\r\n", 19},
      {{"--help"}, "", 0},
      {{"--help", "c", "a.b", "c"}, "", 0},
      {{"-h"}, "", 0},
      {{"-?", "x"}, "", 0},
  };
  const std::regex screen(HelpScreenPattern());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "no parameters" : c.args[0]);
    ScratchDir dir;
    const RunResult result = RunAt(dir, c.args);
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitCode, c.code);
    EXPECT_TRUE(std::regex_match(result.stdOut, screen)) << result.stdOut;
    EXPECT_EQ(result.stdErr, c.stdErr);
    EXPECT_TRUE(dir.List().empty());
  }
}

// --version answers with one line and touches no file; any other spelling
// is a QVF name, as it always was.
TEST(FrameEndToEnd, VersionOnStandardOutput) {
  ScratchDir dir;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--version", "x", "diff"}}) {
    const RunResult result = RunAt(dir, args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.stdOut, "kivot " KIVOT_VERSION "\n");
    EXPECT_EQ(result.stdErr, "");
  }
  const RunResult upper = RunAt(dir, {"--VERSION"});
  EXPECT_EQ(upper.exitCode, 21);
  EXPECT_TRUE(upper.stdErr.ends_with("\r\n--VERSIO.QVF    dose not exist(21)\a\r\n"))
      << upper.stdErr;
  EXPECT_TRUE(dir.List().empty());
}

TEST(FrameEndToEnd, FatalErrorsOnTheStatusStream) {
  ScratchDir dir;
  const struct {
    std::vector<std::string> args;
    int code;
    std::string stdErr;
  } kCases[] = {
      {{"x", "missing"},
       21,
       GetMessage(kMsgTitle) + "\r\nMISSING.QVF\r\n-----------\r\n" +
           "\r\nMISSING.QVF    dose not exist(21)\a\r\n"},
      {{"x", "diff.txt"}, 18, "\r\nDIFF.TXT    Bad QvfFName(18)\a\r\n"},
      {{"c", "one"}, 32, "\r\nBad Command Line(32)\a\r\n"},
      {{"x", std::string(256, 'n')}, 32, "\r\nBad Command Line(32)\a\r\n"},
  };
  for (const auto& c : kCases) {
    const RunResult result = RunAt(dir, c.args);
    EXPECT_EQ(result.exitCode, c.code);
    EXPECT_EQ(result.stdErr, c.stdErr);
    EXPECT_EQ(result.stdOut, "");
  }
}

// Handle 2 refusing every write costs the text, not the run.
TEST(FrameEndToEnd, CommandsRunToTheirEndWhenStatusWritesFail) {
  for (StdErrTarget target : {StdErrTarget::kDevFull, StdErrTarget::kClosedPipe}) {
    ScratchDir dir;
    testing::WriteFile(dir / "OLD.TXT", "the first version of a small text\n");
    testing::WriteFile(dir / "NEW.TXT", "the second version of a small text\n");
    EXPECT_EQ(RunAt(dir, {"x", "missing"}, target).exitCode, 21);
    EXPECT_EQ(RunAt(dir, {"c", "OLD.TXT", "NEW.TXT"}, target).exitCode, 0);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"NEW.QVF", "NEW.TXT", "OLD.TXT"}));
    const RunResult help = RunAt(dir, {"h"}, target);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(std::regex_match(help.stdOut, std::regex(HelpScreenPattern())));
    // The file is kept: 1, the question unseen and unanswered.
    EXPECT_EQ(RunAt(dir, {"c", "OLD.TXT", "NEW.TXT"}, target).exitCode, 1);
  }
}

// A break during packing ends with 255, closes and deletes what was open,
// and prints nothing after the break. The new file is large enough for the
// packing to last well beyond the first progress line.
TEST(FrameEndToEnd, BreakDuringCreateEndsWith255) {
  ScratchDir dir;
  testing::WriteFile(dir / "OLD.BIN", RandomBytes(256 * 1024, 1));
  testing::WriteFile(dir / "NEW.BIN", RandomBytes(16 * 1024 * 1024, 2));
  const std::string before =
      GetMessage(kMsgTitle) + "\r\nNEW.QVF\r\n-------\r\n" + GetMessage(kMsgPacking) + "\r\n";
  constexpr size_t kLine = 14;  // CR, then (dddd)-(dddd)
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    RunOptions options;
    options.cwd = dir.path();
    options.signal = signal;
    options.signalAfterBytes = before.size() + kLine;
    const RunResult result = RunKivot({"c", "old.bin", "new.bin"}, options);
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.stdOut, "NEW.BIN");
    ASSERT_TRUE(result.stdErr.starts_with(before));
    // Only whole progress lines follow, the last one written before the
    // break was noticed: no message, no bell.
    const std::string lines = result.stdErr.substr(before.size());
    ASSERT_GE(lines.size(), kLine);
    EXPECT_EQ(lines.size() % kLine, 0u);
    for (size_t at = 0; at + kLine <= lines.size(); at += kLine) {
      EXPECT_EQ(lines.substr(at, 2), "\r(");
      EXPECT_EQ(lines.substr(at + 6, 3), ")-(");
      EXPECT_EQ(lines[at + 13], ')');
    }
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"NEW.BIN", "OLD.BIN"}))
        << "no work file, no QVF file";
  }
}

std::string Wipe(size_t n) {
  return std::string(n, '\b') + std::string(n, ' ') + std::string(n, '\b');
}

// The terminal turns each LF into CR LF.
std::string FromTerminal(std::string text) {
  for (size_t at; (at = text.find("\r\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

TEST(FrameEndToEnd, OverwriteQuestionOnATerminal) {
  const std::string question = "NEW.QVF Over write ? [Y/N]";
  const struct {
    std::string keys;
    int code;
  } kCases[] = {
      {"y", 0}, {"Y", 0}, {"n", 1}, {"N", 1}, {"\x1B", 1}, {"q 7\r\tY", 0}, {"x\x03", 34},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("keys " + c.keys);
    ScratchDir dir;
    testing::WriteFile(dir / "OLD.TXT", "what the file said at first\n");
    testing::WriteFile(dir / "NEW.TXT", "what the file says now\n");
    testing::WriteFile(dir / "NEW.QVF", "");
    const RunResult result =
        RunAt(dir, {"c", "old.txt", "new.txt"}, StdErrTarget::kTerminal, c.keys);
    EXPECT_EQ(result.exitCode, c.code);
    const std::string err = FromTerminal(result.stdErr);
    const std::string asked = "NEW.QVF\r\n-------\r\n" + question + Wipe(question.size());
    const size_t at = err.find(asked);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string after = err.substr(at + asked.size());
    if (c.code == 0) {
      EXPECT_TRUE(after.starts_with(GetMessage(kMsgPacking))) << after;
      EXPECT_GT(testing::ReadFile(dir / "NEW.QVF").size(), 0u);
      EXPECT_EQ(result.stdOut, "NEW.TXT\r\n");
    } else {
      // Standard output is no terminal: the wiped question's line is ended.
      EXPECT_EQ(after, c.code == 34 ? "\r\nAborted(34)\a\r\n" : "\r\n");
      EXPECT_EQ(testing::ReadFile(dir / "NEW.QVF"), "");
      EXPECT_EQ(result.stdOut, "") << "standard output gets nothing of the question";
    }
    EXPECT_FALSE(std::filesystem::exists(dir / kWorkFile));
  }
}

// C leaves its ratio line open with a single CR, counting on the line end it
// writes to standard output just before. Where standard error is a log, or a
// terminal that standard output is not, the exit chain ends that line; on one
// terminal for both, the screen is as it always was.
TEST(FrameEndToEnd, RatioLineIsEndedUnlessBothHandlesAreOneTerminal) {
  const struct {
    const char* name;
    StdErrTarget target;
    bool stdOutOnTerminal;
    std::string end;  // what the output ends with
  } kCases[] = {
      {"standard error on a pipe", StdErrTarget::kPipe, false, "( 75%)\r\r\n"},
      // The terminal turns the LF into CR LF.
      {"standard output redirected", StdErrTarget::kTerminal, false, "( 75%)\r\r\r\n"},
      {"one terminal", StdErrTarget::kTerminal, true, "( 75%)\r\r\n\r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    testing::WriteFile(dir / "OLD.TXT", "HELLO, OLD WORLD");
    testing::WriteFile(dir / "NEW.TXT", "HELLO, NEW WORLD");
    RunOptions options;
    options.stderrTarget = c.target;
    options.stdOutOnTerminal = c.stdOutOnTerminal;
    const RunResult result = testing::RunIn(dir, {"c", "old.txt", "new.txt"}, options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.stdErr.ends_with(c.end)) << result.stdErr;
  }
}

TEST(FrameEndToEnd, NoTerminalMeansNo) {
  ScratchDir dir;
  testing::WriteFile(dir / "OLD.TXT", "old\n");
  testing::WriteFile(dir / "NEW.TXT", "new\n");
  testing::WriteFile(dir / "NEW.QVF", "");
  const RunResult result = RunAt(dir, {"c", "old.txt", "new.txt"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(result.stdErr.ends_with("NEW.QVF Over write ? [Y/N]" + Wipe(26) + "\r\n"));
  EXPECT_EQ(result.stdOut, "");
  EXPECT_EQ(testing::ReadFile(dir / "NEW.QVF"), "");
}

struct TerminalRun {
  int code = -1;
  std::string output;
  bool restored = false;  // the terminal back in its cooked settings afterwards
};

// Runs the binary with descriptor 2 on a pseudo-terminal opened write-only,
// as some shells leave it; once "[Y/N]" appears, types the keys, or sends the
// signal when one is given.
TerminalRun RunOnWriteOnlyTerminal(const ScratchDir& dir, const std::vector<std::string>& args,
                                   const std::string& keys, int signal = 0) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  struct termios cooked {};
  tcgetattr(slave, &cooked);
  const std::string slaveName = ttyname(slave);
  std::vector<std::string> store{testing::KivotBinary()};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : store) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 0);
    dup2(devNull, 1);
    const int terminal = open(slaveName.c_str(), O_WRONLY);
    dup2(terminal, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  TerminalRun run;
  bool typed = false;
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  auto drain = [&] {
    for (;;) {
      struct pollfd ready {
        master, POLLIN, 0
      };
      if (poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0) return;
      char buffer[4096];
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) return;
      run.output.append(buffer, static_cast<size_t>(got));
    }
  };
  for (;;) {
    struct pollfd ready {
      master, POLLIN, 0
    };
    poll(&ready, 1, 5);
    drain();
    if (!typed && run.output.find("[Y/N]") != std::string::npos) {
      usleep(50000);
      typed = signal != 0
                  ? kill(child, signal) == 0
                  : write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    if (waitpid(child, &status, WNOHANG) == child) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
  }
  drain();
  struct termios after {};
  tcgetattr(slave, &after);
  run.restored = after.c_lflag == cooked.c_lflag && after.c_iflag == cooked.c_iflag &&
                 after.c_cc[VMIN] == cooked.c_cc[VMIN] && after.c_cc[VTIME] == cooked.c_cc[VTIME];
  close(slave);
  close(master);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The key is read from the terminal by its name, in raw mode for that one
// read, and the terminal is put back however the question ends.
TEST(FrameEndToEnd, KeysAreReadFromAWriteOnlyTerminal) {
  const struct {
    std::string keys;
    int signal;
    int code;
  } kCases[] = {{"y", 0, 0}, {"n", 0, 1}, {"\x03", 0, 34}, {"", SIGINT, 255}, {"", SIGHUP, 255}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("keys " + c.keys + " signal " + std::to_string(c.signal));
    ScratchDir dir;
    testing::WriteFile(dir / "OLD.TXT", "what the file said at first\n");
    testing::WriteFile(dir / "NEW.TXT", "what the file says now\n");
    testing::WriteFile(dir / "NEW.QVF", "");
    const TerminalRun run =
        RunOnWriteOnlyTerminal(dir, {"c", "old.txt", "new.txt"}, c.keys, c.signal);
    EXPECT_EQ(run.code, c.code);
    EXPECT_TRUE(run.restored);
    EXPECT_NE(FromTerminal(run.output).find("NEW.QVF Over write ? [Y/N]"), std::string::npos)
        << run.output;
    EXPECT_EQ(FromTerminal(run.output).find(Wipe(26)) != std::string::npos, c.signal == 0);
    EXPECT_EQ(std::filesystem::file_size(dir / "NEW.QVF") > 0, c.code == 0);
  }
}

// Runs the binary with some of descriptors 0, 1 and 2 closed, the others on
// /dev/null; the exit code.
int RunWithClosed(const ScratchDir& dir, std::vector<int> closed,
                  const std::vector<std::string>& args, const char* stdOutDevice = "/dev/null") {
  std::vector<std::string> store{testing::KivotBinary()};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : store) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    const int devNull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(devNull, fd);
    const int stdOut = open(stdOutDevice, O_WRONLY);
    dup2(stdOut, 1);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    for (int fd : closed) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A closed console descriptor is opened on /dev/null at start-up, so no file
// the program opens can stand in its place.
TEST(FrameEndToEnd, ClosedConsoleDescriptorsAreStoodInFor) {
  ScratchDir reference;
  testing::WriteFile(reference / "OLD.TXT", "a text to start from, for the reference\n");
  testing::WriteFile(reference / "NEW.TXT", "a text to end with, for the reference run\n");
  ASSERT_EQ(RunAt(reference, {"c", "old.txt", "new.txt"}).exitCode, 0);
  const std::string qvf = testing::ReadFile(reference / "new.QVF");

  const std::vector<std::vector<int>> kClosed = {{0}, {1}, {2}, {0, 1}, {1, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : kClosed) {
    std::string shown;
    for (int fd : closed) shown += " " + std::to_string(fd);
    SCOPED_TRACE("closed:" + shown);
    ScratchDir dir;
    EXPECT_EQ(RunWithClosed(dir, closed, {"h"}), 0);
    EXPECT_EQ(RunWithClosed(dir, closed, {"x", "missing"}), 21);
    testing::WriteFile(dir / "OLD.TXT", testing::ReadFile(reference / "OLD.TXT"));
    testing::WriteFile(dir / "NEW.TXT", testing::ReadFile(reference / "NEW.TXT"));
    std::filesystem::last_write_time(dir / "NEW.TXT",
                                     std::filesystem::last_write_time(reference / "NEW.TXT"));
    EXPECT_EQ(RunWithClosed(dir, closed, {"c", "old.txt", "new.txt"}), 0);
    EXPECT_EQ(testing::ReadFile(dir / "new.QVF"), qvf);
    EXPECT_EQ(testing::ReadFile(dir / "OLD.TXT"), testing::ReadFile(reference / "OLD.TXT"));
    EXPECT_EQ(testing::ReadFile(dir / "NEW.TXT"), testing::ReadFile(reference / "NEW.TXT"));
  }
}

// Standard output refusing writes silences the console but not the run.
TEST(FrameEndToEnd, FullStandardOutputCostsOnlyTheText) {
  ScratchDir dir;
  testing::WriteFile(dir / "OLD.TXT", "an old line of text\n");
  testing::WriteFile(dir / "NEW.TXT", "a new line of text\n");
  EXPECT_EQ(RunWithClosed(dir, {}, {"h"}, "/dev/full"), 0);
  EXPECT_EQ(RunWithClosed(dir, {}, {"c", "old.txt", "new.txt"}, "/dev/full"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "new.QVF"));
  EXPECT_EQ(RunWithClosed(dir, {}, {"x", "missing"}, "/dev/full"), 21);
}

// A break while the question waits for a key ends at once with 255: the
// question stays, nothing follows it, nothing was written.
TEST(FrameEndToEnd, BreakAtTheQuestionEndsWith255) {
  for (int signal : {SIGINT, SIGTERM}) {
    ScratchDir dir;
    testing::WriteFile(dir / "OLD.TXT", "old\n");
    testing::WriteFile(dir / "NEW.TXT", "new\n");
    testing::WriteFile(dir / "NEW.QVF", "");
    const std::string shown =
        GetMessage(kMsgTitle) + "\r\nNEW.QVF\r\n-------\r\nNEW.QVF Over write ? [Y/N]";
    RunOptions options;
    options.cwd = dir.path();
    options.stderrTarget = StdErrTarget::kTerminal;
    options.signal = signal;
    // The terminal shows each line end as CR CR LF.
    options.signalAfterBytes = shown.size() + std::count(shown.begin(), shown.end(), '\n');
    const RunResult result = RunKivot({"c", "old.txt", "new.txt"}, options);
    EXPECT_EQ(result.exitCode, 255) << "signal " << signal;
    EXPECT_EQ(FromTerminal(result.stdErr), shown);
    EXPECT_EQ(testing::ReadFile(dir / "NEW.QVF"), "");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"NEW.QVF", "NEW.TXT", "OLD.TXT"}));
  }
}

}  // namespace
}  // namespace kivot
