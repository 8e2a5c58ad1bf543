#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/program.h"
#include "files/dos_file.h"
#include "support/file_layer_fixture.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::FileLayerTest;
using testing::ReadFile;
using testing::WriteFile;

using WorkFileTest = FileLayerTest;

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A work file made anew is the user's alone, whatever the umask.
TEST_F(WorkFileTest, AFreshWorkFileIsOnlyTheUsers) {
  const mode_t saved = umask(0);
  const WorkFileOpen opened = OpenWorkFile(WorkFile, kWorkFileName, true);
  umask(saved);
  ASSERT_EQ(opened, WorkFileOpen::kOpened);
  EXPECT_EQ(ModeOf(Here(kWorkFileName)), 0600u);
}

// The user's own leftover of a killed run, which nobody else could open, is
// taken over and cut to nothing.
TEST_F(WorkFileTest, TheUsersOwnLeftoverIsCutToNothing) {
  WriteFile(Here(kWorkFileName), "left over by an earlier run");
  fs::permissions(Here(kWorkFileName), fs::perms(0600), fs::perm_options::replace);
  ASSERT_EQ(OpenWorkFile(WorkFile, kWorkFileName, true), WorkFileOpen::kOpened);
  EXPECT_EQ(fs::file_size(Here(kWorkFileName)), 0u);
  EXPECT_TRUE(WorkFile.IsOpen);
}

// Whatever else stands under the name is not the user's work file: it is
// refused before it is read, cut or locked, and left as it was; what a link
// points to is neither cut nor created.
TEST_F(WorkFileTest, AnythingButTheUsersOwnFileIsRefusedUntouched) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    WorkFileOpen expected;
  };
  const std::vector<Case> cases = {
      {"a file others may read and write",
       [](const fs::path& at) {
         WriteFile(at, "planted");
         fs::permissions(at, fs::perms(0666), fs::perm_options::replace);
       },
       WorkFileOpen::kNotOurs},
      {"a file the group may read",
       [](const fs::path& at) {
         WriteFile(at, "planted");
         fs::permissions(at, fs::perms(0640), fs::perm_options::replace);
       },
       WorkFileOpen::kNotOurs},
      {"a symbolic link to a file", [](const fs::path& at) { fs::create_symlink("VICTIM", at); },
       WorkFileOpen::kNotOurs},
      {"a symbolic link to nothing yet",
       [](const fs::path& at) { fs::create_symlink("NOT_YET", at); }, WorkFileOpen::kNotOurs},
      {"a second name of another file",
       [](const fs::path& at) {
         fs::permissions(at.parent_path() / "VICTIM", fs::perms(0600), fs::perm_options::replace);
         fs::create_hard_link(at.parent_path() / "VICTIM", at);
       },
       WorkFileOpen::kNotOurs},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
       WorkFileOpen::kNotOurs},
      {"a read-only file of the user's (refused even for root)",
       [](const fs::path& at) {
         WriteFile(at, "planted");
         fs::permissions(at, fs::perms(0400), fs::perm_options::replace);
       },
       WorkFileOpen::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Here("VICTIM"), "precious");
    const fs::path at = Here(kWorkFileName);
    c.plant(at);
    const auto before = fs::symlink_status(at).type();
    const bool regular = before == fs::file_type::regular;
    const std::string content = regular ? ReadFile(at) : "";
    EXPECT_EQ(OpenWorkFile(WorkFile, kWorkFileName, true), c.expected);
    EXPECT_FALSE(WorkFile.IsOpen);
    EXPECT_EQ(ReadFile(Here("VICTIM")), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(Here("NOT_YET"))));
    EXPECT_EQ(fs::symlink_status(at).type(), before);
    if (regular) {
      EXPECT_EQ(ReadFile(at), content);
    }
    fs::remove(at);
    fs::remove(Here("VICTIM"));
  }
}

// True once process `pid` has `file` open, as the kernel lists its
// descriptors: a run waiting for the work file's lock holds it open, trying
// the lock again and again.
bool HasOpen(pid_t pid, const fs::path& file) {
  std::error_code ignored;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& fd : fs::directory_iterator(fds, ignored)) {
    if (fs::read_symlink(fd.path(), ignored) == file) return true;
  }
  return false;
}

// Kills a child that is still running when the test ends early.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  pid_t pid_;
};

struct ChildReport {
  uint64_t held;
  uint64_t opened;
  uint64_t inode;
  uint64_t size;
};

// Two create commands in one folder: the second waits for the lock until the
// first has deleted the name, and then works in a file of its own.
TEST_F(WorkFileTest, SecondProcessWaitsAndGetsAFileOfItsOwn) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to see the wait";
  ASSERT_EQ(OpenWorkFile(WorkFile, kWorkFileName, true), WorkFileOpen::kOpened);
  WriteDosFile(WorkFile, "FIRST", 5);
  struct stat first {};
  ASSERT_EQ(fstat(WorkFile.Handle, &first), 0);
  // A second description of the first file keeps it (and its inode number)
  // alive after its name is gone, without taking part in the lock.
  const int keep = open(("/proc/self/fd/" + std::to_string(WorkFile.Handle)).c_str(), O_RDONLY);
  ASSERT_GE(keep, 0);

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another process, not a sharer of this one's descriptors.
    close(report[0]);
    close(keep);
    close(WorkFile.Handle);
    SetDosHost(nullptr);
    DosFile second;
    ChildReport result{};
    try {
      // Not waiting, the second process hears that the lock is held.
      result.held = OpenWorkFile(second, kWorkFileName, false) == WorkFileOpen::kHeld ? 1 : 0;
      result.opened = OpenWorkFile(second, kWorkFileName, true) == WorkFileOpen::kOpened ? 1 : 0;
    } catch (...) {
    }
    struct stat info {};
    if (result.opened != 0 && fstat(second.Handle, &info) == 0) {
      result.inode = info.st_ino;
      result.size = static_cast<uint64_t>(info.st_size);
    }
    const ssize_t written = write(report[1], &result, sizeof result);
    _exit(written == sizeof result ? 0 : 1);
  }
  close(report[1]);
  ChildGuard child(pid);

  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    waiting = HasOpen(pid, fs::canonical(Here(kWorkFileName)));
    if (!waiting) usleep(5000);
  }
  ASSERT_TRUE(waiting) << "the second process never waited for the lock";
  usleep(200000);
  struct pollfd ready {
    report[0], POLLIN, 0
  };
  EXPECT_EQ(poll(&ready, 1, 0), 0) << "the second process got a work file while the first held it";
  EXPECT_EQ(ReadFile(Here(kWorkFileName)), "FIRST");

  DeleteDosFile(WorkFile);
  CloseDosFile(WorkFile);

  ChildReport result{};
  ASSERT_EQ(read(report[0], &result, sizeof result), static_cast<ssize_t>(sizeof result));
  close(report[0]);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(result.held, 1u);
  EXPECT_EQ(result.opened, 1u);
  EXPECT_NE(result.inode, static_cast<uint64_t>(first.st_ino));
  EXPECT_EQ(result.size, 0u);
  // The first file was never cut by the second process.
  char buffer[8];
  EXPECT_EQ(pread(keep, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "FIRST");
  close(keep);
  struct stat named {};
  ASSERT_EQ(stat(Here(kWorkFileName).c_str(), &named), 0);
  EXPECT_EQ(static_cast<uint64_t>(named.st_ino), result.inode);
}

// A whole create run: the work file is deleted by name before its handle is
// closed, and is gone afterwards.
TEST(WorkFileInACreateRun, DeletedByNameBeforeItIsClosed) {
  testing::ScratchDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  WriteFile(dir / "OLD.BIN", std::string(5000, 'a') + "tail");
  WriteFile(dir / "NEW.BIN", std::string(3000, 'a') + "other" + std::string(2000, 'b'));
  testing::ScopedFaultHost host;
  const int code = KivotMain({"c", "OUT.QVF", "OLD.BIN", "NEW.BIN"});
  fs::current_path(previous);
  ASSERT_EQ(code, 0) << host->StdErr();

  const auto& log = host->Log();
  int workHandle = -1;
  size_t deleted = 0, closed = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].call == Call::kCreateLocked) workHandle = log[i].handle;
    if (log[i].call == Call::kDelete && log[i].name == kWorkFileName) deleted = i;
    if (log[i].call == Call::kClose && workHandle >= 0 && log[i].handle == workHandle &&
        closed == 0) {
      closed = i;
    }
  }
  ASSERT_GE(workHandle, 0);
  ASSERT_GT(deleted, 0u);
  ASSERT_GT(closed, 0u);
  EXPECT_LT(deleted, closed);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"NEW.BIN", "OLD.BIN", "OUT.QVF"}));
}

}  // namespace
}  // namespace kivot
