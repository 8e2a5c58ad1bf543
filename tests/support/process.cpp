/*
 * Starts a program in a child process under the conditions a test asks for and gathers what it
 * wrote and how it ended. RunKivot opens the pipes or the pseudo-terminal, forks, and lets the
 * child set up its descriptors, limits and signals before exec; the parent then loops, draining
 * output, typing keys, sending the signal and watching the timeout until the child is reaped.
 * RunIn wraps this for a scratch folder and fails the test on a timeout.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/messages.h"

namespace kivot::testing {

namespace fs = std::filesystem;

std::string KivotBinary() {
  // The environment variable, when set, takes precedence over the path compiled in.
  if (const char* path = std::getenv("KIVOT_BINARY")) return path;
  return KIVOT_BINARY_PATH;
}

namespace {

// Appends whatever can be read now. It needs a non-blocking descriptor, or it would hang until the
// writers are gone. End of file, nothing to read yet and other errors all just end it; the caller
// learns of the child's end from waitpid.
void Drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

RunResult RunKivot(const std::vector<std::string>& args, const RunOptions& options) {
  // A descriptor left at -1 means that this channel is not used; the tests for >= 0 below rely on
  // it.
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int master = -1, slave = -1;
  const bool outOnTerminal =
      options.stdOutOnTerminal && options.stderrTarget == StdErrTarget::kTerminal;
  if (options.captureStdOut && !outOnTerminal && pipe(outPipe) != 0) {
    throw std::runtime_error("pipe");
  }
  if (options.stderrTarget == StdErrTarget::kPipe ||
      options.stderrTarget == StdErrTarget::kClosedPipe) {
    if (pipe(errPipe) != 0) throw std::runtime_error("pipe");
  }
  // Closed before the fork, so that no process holds the reading end and the child's writes meet a
  // broken pipe.
  if (options.stderrTarget == StdErrTarget::kClosedPipe) {
    close(errPipe[0]);
    errPipe[0] = -1;
  }
  if (options.stderrTarget == StdErrTarget::kTerminal) {
    struct termios settings {};
    cfmakeraw(&settings);
    settings.c_lflag |= ICANON | ECHO | ISIG;  // a cooked terminal, as a shell leaves it
    settings.c_oflag |= OPOST;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty");
    }
  }

  // argv points into these strings, so argvStore must not change once the pointers are taken. Both
  // are built before the fork, which leaves the child little to do before exec.
  std::vector<std::string> argvStore = options.launcher;
  argvStore.push_back(options.program.empty() ? KivotBinary() : options.program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvStore) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    // An ignored signal stays ignored across fork and exec, so the default is restored in case the
    // test process ignores SIGPIPE.
    signal(SIGPIPE, SIG_DFL);
    // _exit skips the exit handlers and stdio buffers that the child has inherited from the test.
    // Status 126 marks a folder that could not be entered, 127 below a program that could not be
    // started.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 0);
    dup2(outPipe[1] >= 0 ? outPipe[1] : devNull, 1);
    switch (options.stderrTarget) {
      case StdErrTarget::kPipe:
      case StdErrTarget::kClosedPipe:
        dup2(errPipe[1], 2);
        break;
      case StdErrTarget::kDevFull: {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 2);
        break;
      }
      case StdErrTarget::kTerminal:
        // Only a session leader without a controlling terminal can take one, so setsid must come
        // before TIOCSCTTY.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 2);
        if (outOnTerminal) dup2(slave, 1);
        break;
    }
    // Drops the child's spare copies of the pipe and terminal ends, and whatever else the test had
    // open, now that 0 to 2 are in place.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (options.memoryLimit) {
      struct rlimit limit {
        *options.memoryLimit, *options.memoryLimit
      };
      setrlimit(RLIMIT_AS, &limit);
    }
    // With SIGXFSZ ignored, a write beyond the file size limit fails with an error instead of
    // ending the process.
    if (options.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
    if (options.fileSizeLimit) {
      struct rlimit limit {
        *options.fileSizeLimit, *options.fileSizeLimit
      };
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The signal a run is sent reaches the program as the test means it, not
    // ignored because the test itself was started so (nohup, a background
    // job of a script).
    if (options.signal != 0) signal(options.signal, SIG_DFL);
    // Comes after the reset to default above, so a signal named in both options ends up ignored.
    for (const int ignored : options.ignoredSignals) signal(ignored, SIG_IGN);
    if (options.cpuTimeLimit) {
      // Burns CPU time until the wanted amount is used. With 1500 ms spent first and a limit of 2
      // seconds, the program gets SIGXCPU after about half a second of its own.
      for (;;) {
        struct timespec used {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
        const auto spent =
            std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
        if (spent >= options.cpuTimeSpentFirst) break;
      }
      signal(SIGXCPU, SIG_DFL);
      // The soft limit raises SIGXCPU and the hard one kills, so the 60 seconds between them leave
      // the program time to respond.
      struct rlimit limit {
        *options.cpuTimeLimit, *options.cpuTimeLimit + 60
      };
      setrlimit(RLIMIT_CPU, &limit);
    }
    if (options.signalBlockedAtStart) {
      // Blocked first and raised second, or the default action could end the child here. Both the
      // mask and the pending signal survive exec.
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, options.signal);
      sigprocmask(SIG_BLOCK, &blocked, nullptr);
      kill(getpid(), options.signal);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }

  // The parent's copies of the writing ends must go, or the reading ends would never report end of
  // file.
  if (outPipe[1] >= 0) close(outPipe[1]);
  if (errPipe[1] >= 0) close(errPipe[1]);
  if (slave >= 0) close(slave);
  // Stays -1 for a full device or a closed pipe: stdErr is then empty, and nothing that waits for
  // its text or size comes about.
  const int errFd = master >= 0 ? master : errPipe[0];
  if (outPipe[0] >= 0) SetNonBlocking(outPipe[0]);
  if (errFd >= 0) SetNonBlocking(errFd);

  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  // Starts out true when there is no signal to send or when the child raises it itself.
  bool signalled = options.signal == 0 || options.signalBlockedAtStart;
  bool keysSent = options.keys.empty();
  int status = 0;
  bool exited = false;
  if (!signalled && options.signalAfterBytes == 0 && !options.signalAfterTime) {
    kill(child, options.signal);
    signalled = true;
  }
  while (!exited) {
    struct pollfd fds[2];
    int count = 0;
    if (outPipe[0] >= 0) fds[count++] = {outPipe[0], POLLIN, 0};
    if (errFd >= 0) fds[count++] = {errFd, POLLIN, 0};
    // Waits at most 5 ms, so that the clock and the child's state are checked even when there is
    // no output. Reading both channels in each round keeps the child from blocking on a full pipe.
    poll(fds, static_cast<nfds_t>(count), 5);
    if (outPipe[0] >= 0) Drain(outPipe[0], result.stdOut);
    if (errFd >= 0) Drain(errFd, result.stdErr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!keysSent && result.stdErr.find("[Y/N]") != std::string::npos) {
      // Let the program reach its key read before the key arrives.
      usleep(50000);
      if (write(master, options.keys.data(), options.keys.size()) < 0) {
        throw std::runtime_error("typing into the terminal");
      }
      keysSent = true;
    }
    if (!signalled &&
        ((options.signalAfterBytes > 0 && result.stdErr.size() >= options.signalAfterBytes) ||
         (options.signalAfterTime && elapsed >= *options.signalAfterTime))) {
      kill(child, options.signal);
      signalled = true;
    }
    // The loop goes on after the kill, since the child must still be reaped by waitpid.
    if (elapsed > options.timeout) {
      kill(child, SIGKILL);
      result.timedOut = true;
    }
    exited = waitpid(child, &status, WNOHANG) == child;
  }
  // What the child wrote between the last round's read and its exit is still in the buffer and is
  // fetched here.
  if (outPipe[0] >= 0) {
    Drain(outPipe[0], result.stdOut);
    close(outPipe[0]);
  }
  if (errFd >= 0) {
    Drain(errFd, result.stdErr);
    close(errFd);
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

// Takes options by value, so setting the folder does not alter the caller's copy. The result is
// returned even after a timeout, as EXPECT_FALSE records the failure without leaving the function.
RunResult RunIn(const ScratchDir& dir, const std::vector<std::string>& args, RunOptions options) {
  options.cwd = dir.path();
  RunResult result = RunKivot(args, options);
  EXPECT_FALSE(result.timedOut);
  return result;
}

}  // namespace kivot::testing
