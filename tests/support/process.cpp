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
  if (const char* path = std::getenv("KIVOT_BINARY")) return path;
  return KIVOT_BINARY_PATH;
}

namespace {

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

  std::vector<std::string> argvStore = options.launcher;
  argvStore.push_back(options.program.empty() ? KivotBinary() : options.program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvStore) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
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
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 2);
        if (outOnTerminal) dup2(slave, 1);
        break;
    }
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (options.memoryLimit) {
      struct rlimit limit {
        *options.memoryLimit, *options.memoryLimit
      };
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
    if (options.fileSizeLimit) {
      struct rlimit limit {
        *options.fileSizeLimit, *options.fileSizeLimit
      };
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.signalBlockedAtStart) {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, options.signal);
      sigprocmask(SIG_BLOCK, &blocked, nullptr);
      kill(getpid(), options.signal);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }

  if (outPipe[1] >= 0) close(outPipe[1]);
  if (errPipe[1] >= 0) close(errPipe[1]);
  if (slave >= 0) close(slave);
  const int errFd = master >= 0 ? master : errPipe[0];
  if (outPipe[0] >= 0) SetNonBlocking(outPipe[0]);
  if (errFd >= 0) SetNonBlocking(errFd);

  RunResult result;
  const auto start = std::chrono::steady_clock::now();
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
    if (elapsed > options.timeout) {
      kill(child, SIGKILL);
      result.timedOut = true;
    }
    exited = waitpid(child, &status, WNOHANG) == child;
  }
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

RunResult RunIn(const ScratchDir& dir, const std::vector<std::string>& args, RunOptions options) {
  options.cwd = dir.path();
  RunResult result = RunKivot(args, options);
  EXPECT_FALSE(result.timedOut);
  return result;
}

std::string FinalScreenText(uint8_t number, const std::string& subject, bool lineEnd) {
  std::string text = "\r\n";
  if (!subject.empty()) text += subject + "    ";
  return text + GetMessage(number) + "(" + std::to_string(number) + ")\a" + (lineEnd ? "\r\n" : "");
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "kivot-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = fs::canonical(pattern);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::List() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void SetLocalTime(const fs::path& path, int year, int month, int day, int hour, int minute,
                  int second) {
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = mktime(&local);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

uint32_t DosTimeOf(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("stat " + path.string());
  struct tm local {};
  localtime_r(&info.st_mtime, &local);
  const uint32_t date = (static_cast<uint32_t>(local.tm_year - 80) << 9) |
                        (static_cast<uint32_t>(local.tm_mon + 1) << 5) |
                        static_cast<uint32_t>(local.tm_mday);
  const uint32_t time = (static_cast<uint32_t>(local.tm_hour) << 11) |
                        (static_cast<uint32_t>(local.tm_min) << 5) |
                        static_cast<uint32_t>(local.tm_sec / 2);
  return (date << 16) | time;
}

bool IsReadOnly(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("stat " + path.string());
  return (info.st_mode & S_IWUSR) == 0;
}

}  // namespace kivot::testing
