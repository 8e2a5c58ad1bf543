// Runs the real kivot binary in a scratch folder, as a user would: with its
// output captured, a file size limit, standard error on a pipe, a full device,
// a closed pipe or a pseudo-terminal that answers questions, and signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivot::testing {

// The kivot binary under test.
std::string KivotBinary();

enum class StdErrTarget {
  kPipe,        // captured
  kDevFull,     // every write fails with ENOSPC
  kClosedPipe,  // the reading end is closed before the program starts
  kTerminal,    // a pseudo-terminal, captured; keys can be typed into it
};

struct RunOptions {
  std::filesystem::path cwd;
  // The program run in place of KivotBinary(), and what starts it (an
  // emulator such as Wine, with its arguments): the child runs launcher,
  // program, args. The launcher's first element is a path.
  std::string program;
  std::vector<std::string> launcher;
  // SIGXFSZ ignored in the child, for a launcher that does not ignore it
  // itself, so that a file size limit reaches the program as a full disk.
  bool ignoreFileSizeSignal = false;
  StdErrTarget stderrTarget = StdErrTarget::kPipe;
  // Typed into the terminal once "[Y/N]" has appeared on it (kTerminal only).
  std::string keys;
  // RLIMIT_FSIZE for the child, in bytes.
  std::optional<uint64_t> fileSizeLimit;
  // RLIMIT_AS for the child, in bytes: the memory it may have in all.
  std::optional<uint64_t> memoryLimit;
  // A signal sent once standard error has carried at least signalAfterBytes
  // bytes (0: as soon as the child runs), or after signalAfterTime.
  int signal = 0;
  size_t signalAfterBytes = 0;
  std::optional<std::chrono::milliseconds> signalAfterTime;
  // The signal is blocked in the child and raised there before the program
  // starts (as a mask inherited from its parent would hold it), so that it is
  // pending before any handler of the program's could be installed.
  bool signalBlockedAtStart = false;
  // Signals set to be ignored in the child before the program starts, as
  // nohup does for SIGHUP (an ignored signal stays ignored across exec).
  std::vector<int> ignoredSignals;
  // RLIMIT_CPU for the child: a soft limit in seconds, with the hard limit
  // well above it, so that SIGXCPU comes once the child has used that much CPU
  // time. CPU time carries over exec: the child spends cpuTimeSpentFirst of it
  // before the limit is set and the program starts, which meets the limit
  // that much sooner.
  std::optional<unsigned> cpuTimeLimit;
  std::chrono::milliseconds cpuTimeSpentFirst{0};
  // Standard output is captured; when false it goes to /dev/null.
  bool captureStdOut = true;
  // With kTerminal: standard output on that terminal too, as in a shell
  // without redirection (its text then arrives in stdErr).
  bool stdOutOnTerminal = false;
  std::chrono::seconds timeout{60};
};

struct RunResult {
  int exitCode = -1;   // the exit status, or -1 when a signal ended the child
  int termSignal = 0;  // the signal that ended the child, if any
  std::string stdOut;
  std::string stdErr;  // what reached the pipe or the terminal
  bool timedOut = false;
};

RunResult RunKivot(const std::vector<std::string>& args, const RunOptions& options);
// RunKivot in `dir`, expecting the run to end within its timeout.
RunResult RunIn(const class ScratchDir& dir, const std::vector<std::string>& args,
                RunOptions options = {});

// What a run that FatalError ended shows last on standard error: the
// FinalMessage for `number` and `subject`, a bell, and CR LF unless lineEnd is
// false.
std::string FinalScreenText(uint8_t number, const std::string& subject, bool lineEnd = true);

// What a C or X run shows first on standard error: the title and the QVF
// name, underlined.
std::string TitleScreenText(const std::string& qvfName);

// A break as the system delivers it to a running program: SIGINT on a POSIX
// host; on Windows, where Ctrl-C reaches a console control handler on a
// thread of its own, the flag that handler sets.
void RaiseBreak();

// `size` bytes of a generator seeded with `seed`.
std::string RandomBytes(size_t size, uint32_t seed);

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes (read-only files and folders included).
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names of the entries, sorted.
  std::vector<std::string> List() const;

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);
// Sets a file's modification time from local calendar values.
void SetLocalTime(const std::filesystem::path& path, int year, int month, int day, int hour,
                  int minute, int second);
// The modification time as a DOS date and time (local time).
uint32_t DosTimeOf(const std::filesystem::path& path);
bool IsReadOnly(const std::filesystem::path& path);

}  // namespace kivot::testing
