#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

TEST_F(WorkFileTest, AnExistingWorkFileIsCutToNothing) {
  WriteFile(Here(kWorkFileName), "left over by an earlier run");
  ASSERT_TRUE(OpenWorkFile(WorkFile, kWorkFileName));
  EXPECT_EQ(fs::file_size(Here(kWorkFileName)), 0u);
  EXPECT_TRUE(WorkFile.IsOpen);
}

// A link planted under the work file's name is not followed: what it points
// to is neither cut nor created.
TEST_F(WorkFileTest, PlantedSymbolicLinkIsNotFollowed) {
  WriteFile(Here("VICTIM"), "precious");
  fs::create_symlink("VICTIM", Here(kWorkFileName));
  EXPECT_FALSE(OpenWorkFile(WorkFile, kWorkFileName));
  EXPECT_FALSE(WorkFile.IsOpen);
  EXPECT_EQ(ReadFile(Here("VICTIM")), "precious");
  EXPECT_TRUE(fs::is_symlink(Here(kWorkFileName)));

  fs::remove(Here(kWorkFileName));
  fs::create_symlink("NOT_YET", Here(kWorkFileName));
  EXPECT_FALSE(OpenWorkFile(WorkFile, kWorkFileName));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Here("NOT_YET"))));
}

// A hard link is a planted link too: the file it shares its contents with is
// not cut.
TEST_F(WorkFileTest, PlantedHardLinkIsNotTakenOver) {
  WriteFile(Here("VICTIM"), "precious");
  fs::create_hard_link(Here("VICTIM"), Here(kWorkFileName));
  EXPECT_FALSE(OpenWorkFile(WorkFile, kWorkFileName));
  EXPECT_FALSE(WorkFile.IsOpen);
  EXPECT_EQ(ReadFile(Here("VICTIM")), "precious");
}

TEST_F(WorkFileTest, ReadOnlyWorkFileIsNotCreatedOver) {
  WriteFile(Here(kWorkFileName), "kept");
  fs::permissions(Here(kWorkFileName), fs::perms(0444), fs::perm_options::replace);
  EXPECT_FALSE(OpenWorkFile(WorkFile, kWorkFileName));
  EXPECT_EQ(ReadFile(Here(kWorkFileName)), "kept");
}

// True once the kernel lists process `pid` as waiting for a flock.
bool WaitsForALock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") == std::string::npos || line.find("FLOCK") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      if (field == std::to_string(pid)) return true;
    }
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
  uint64_t opened;
  uint64_t inode;
  uint64_t size;
};

// Two create commands in one folder: the second waits for the lock until the
// first has deleted the name, and then works in a file of its own.
TEST_F(WorkFileTest, SecondProcessWaitsAndGetsAFileOfItsOwn) {
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the wait";
  ASSERT_TRUE(OpenWorkFile(WorkFile, kWorkFileName));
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
      result.opened = OpenWorkFile(second, kWorkFileName) ? 1 : 0;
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
    waiting = WaitsForALock(pid);
    if (!waiting) usleep(5000);
  }
  ASSERT_TRUE(waiting) << "the second process never waited for the lock";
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
