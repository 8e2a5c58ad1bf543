// Signals sent to the real binary while command C packs: every signal whose
// default would end the process is a break, ending the run with 255 through
// the exit chain, so that no work file, temporary file or QVF file is left;
// one that the parent left ignored lets the run finish.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/messages.h"
#include "e2e/fault_support.h"
#include "support/process.h"

namespace kivot {
namespace {

using testing::Leftovers;
using testing::RandomBytes;
using testing::ReadFile;
using testing::RunKivot;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDir;
using testing::WriteFile;

struct NamedSignal {
  std::string name;
  int number;
};

// The breaks, the host's own among them.
std::vector<NamedSignal> BreakSignals() {
  std::vector<NamedSignal> signals = {
      {"INT", SIGINT},   {"TERM", SIGTERM},     {"HUP", SIGHUP},   {"QUIT", SIGQUIT},
      {"USR1", SIGUSR1}, {"USR2", SIGUSR2},     {"ALRM", SIGALRM}, {"XCPU", SIGXCPU},
      {"PROF", SIGPROF}, {"VTALRM", SIGVTALRM},
  };
#ifdef SIGPOLL
  signals.push_back({"POLL", SIGPOLL});
#endif
#if defined(__linux__) && defined(SIGPWR)
  signals.push_back({"PWR", SIGPWR});
#endif
#ifdef SIGSTKFLT
  signals.push_back({"STKFLT", SIGSTKFLT});
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  signals.push_back({"RTMIN", SIGRTMIN});
  signals.push_back({"RTMIN+1", SIGRTMIN + 1});
  signals.push_back({"RTMAX", SIGRTMAX});
#endif
  return signals;
}

// The status stream up to the first progress line, and that line's size
// (CR, then (dddd)-(dddd)).
const std::string& BeforeProgress() {
  static const std::string text =
      GetMessage(kMsgTitle) + "\r\nNEW.QVF\r\n-------\r\n" + GetMessage(kMsgPacking) + "\r\n";
  return text;
}
constexpr size_t kProgressLine = 14;

const std::vector<std::string> kCreate = {"c", "OLD.BIN", "NEW.BIN"};
const std::vector<std::string> kInputs = {"NEW.BIN", "OLD.BIN"};

// A pair whose packing lasts well beyond its first progress line.
class SignalsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "OLD.BIN", RandomBytes(256 * 1024, 11));
    WriteFile(dir / "NEW.BIN", newBytes);
  }

  // Runs C with `signal` sent once the first progress line has appeared.
  RunResult CreateSignalled(int signal, RunOptions options = {}) {
    options.cwd = dir.path();
    options.signal = signal;
    options.signalAfterBytes = BeforeProgress().size() + kProgressLine;
    return RunKivot(kCreate, options);
  }

  ScratchDir dir;
  const std::string newBytes = RandomBytes(16 * 1024 * 1024, 12);
};

TEST_F(SignalsEndToEnd, EveryBreakSignalEndsThePackingWith255AndLeavesOnlyTheInputs) {
  for (const NamedSignal& signal : BreakSignals()) {
    SCOPED_TRACE("SIG" + signal.name);
    const RunResult run = CreateSignalled(signal.number);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.termSignal, 0) << "ended by the signal itself";
    EXPECT_EQ(run.exitCode, 255) << run.stdErr;
    ASSERT_TRUE(run.stdErr.starts_with(BeforeProgress())) << run.stdErr;
    EXPECT_EQ(run.stdErr.find(GetMessage(kMsgDone)), std::string::npos) << "packing finished";
    EXPECT_EQ(run.stdErr.find('\a'), std::string::npos) << "a message at the end";
    EXPECT_EQ(Leftovers(dir.path()), "");
    EXPECT_EQ(dir.List(), kInputs) << "no work file, no temporary file, no QVF file";
  }
}

// A break signal that is pending, blocked, when the program starts is let
// through by the program's first install and ends the run at once.
TEST_F(SignalsEndToEnd, ABreakSignalPendingAtStartEndsTheRunWith255) {
  for (const NamedSignal& signal : BreakSignals()) {
    SCOPED_TRACE("SIG" + signal.name);
    RunOptions options;
    options.cwd = dir.path();
    options.signal = signal.number;
    options.signalBlockedAtStart = true;
    const RunResult run = RunKivot(kCreate, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.termSignal, 0);
    EXPECT_EQ(run.exitCode, 255) << run.stdErr;
    EXPECT_EQ(dir.List(), kInputs);
  }
}

// What the parent ignored stays ignored (nohup ignores SIGHUP; a shell
// without job control starts a background job with SIGINT and SIGQUIT
// ignored), while the other breaks still end the run.
TEST_F(SignalsEndToEnd, ASignalTheParentIgnoredLetsTheRunFinish) {
  const struct {
    const char* what;
    std::vector<int> ignored;
    int sent;
    int code;
  } kCases[] = {
      {"nohup, SIGHUP", {SIGHUP}, SIGHUP, 0},
      {"background job, SIGINT", {SIGINT, SIGQUIT}, SIGINT, 0},
      {"background job, SIGQUIT", {SIGINT, SIGQUIT}, SIGQUIT, 0},
      {"nohup, SIGTERM", {SIGHUP}, SIGTERM, 255},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.ignoredSignals = c.ignored;
    const RunResult run = CreateSignalled(c.sent, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.termSignal, 0);
    ASSERT_EQ(run.exitCode, c.code) << run.stdErr;
    EXPECT_EQ(Leftovers(dir.path()), "");
    if (c.code != 0) {
      EXPECT_EQ(dir.List(), kInputs);
      continue;
    }
    // The run went on after the signal: more progress lines, then the end.
    ASSERT_TRUE(run.stdErr.starts_with(BeforeProgress())) << run.stdErr;
    EXPECT_GT(run.stdErr.size(), BeforeProgress().size() + 2 * kProgressLine) << run.stdErr;
    EXPECT_NE(run.stdErr.find(GetMessage(kMsgDone)), std::string::npos) << run.stdErr;
    // The QVF file is complete: it gives back the new file.
    std::filesystem::rename(dir / "NEW.BIN", dir / "KEPT.BIN");
    RunOptions extractOptions;
    extractOptions.cwd = dir.path();
    const RunResult extract = RunKivot({"x", "NEW.QVF", "OLD.BIN"}, extractOptions);
    ASSERT_EQ(extract.exitCode, 0) << extract.stdErr;
    EXPECT_EQ(ReadFile(dir / "NEW.BIN"), newBytes);
    std::filesystem::remove(dir / "KEPT.BIN");
    std::filesystem::remove(dir / "NEW.QVF");
  }
}

// A CPU time limit reached mid-run (ulimit -t) sends SIGXCPU: a break like the
// others, where its default would kill the run and leave its files behind.
// The child spends most of the second before the program starts, and the
// program's --smallest packing of 24 MiB that the old file does not hold
// takes several tenths of a second more, however fast the machine.
TEST(CpuTimeLimit, SigxcpuFromTheLimitEndsTheRunWith255) {
  ScratchDir dir;
  WriteFile(dir / "OLD.BIN", RandomBytes(256 * 1024, 13));
  WriteFile(dir / "NEW.BIN", RandomBytes(24 * 1024 * 1024, 14));
  RunOptions options;
  options.cwd = dir.path();
  options.cpuTimeLimit = 1;
  options.cpuTimeSpentFirst = std::chrono::milliseconds(900);
  const RunResult run = RunKivot({"--smallest", "c", "OLD.BIN", "NEW.BIN"}, options);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.termSignal, 0) << "ended by SIGXCPU itself";
  EXPECT_EQ(run.exitCode, 255) << run.stdErr;
  EXPECT_EQ(run.stdErr.find(GetMessage(kMsgDone)), std::string::npos) << "packing finished";
  EXPECT_EQ(dir.List(), kInputs);
}

}  // namespace
}  // namespace kivot
