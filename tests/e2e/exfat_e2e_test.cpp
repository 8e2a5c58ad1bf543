// The real binary where a second name for a file cannot be had: on exFAT,
// which has no hard links, and under the kernel's protected hard links,
// where a user may not link a file they do not own and cannot write. X still
// keeps the new file it replaces under the stored old name (by a
// never-replacing rename, as the last step before the rebuilt file takes the
// new name), and C still replaces a QVF file whole, by one rename.
//
// The exFAT volume is an image file in a scratch folder, mounted through
// FUSE (exfat-fuse). exfat-fuse mounts only block devices on Linux (it asks
// the kernel for a fuseblk mount), so the image is attached to a loop
// device, which needs root. A machine without /dev/fuse, the tools, loop
// devices or the right to mount skips these tests and says why.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/fault_support.h"
#include "support/process.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::DosTimeOf;
using testing::KivotBinary;
using testing::Leftovers;
using testing::RandomBytes;
using testing::ReadFile;
using testing::RunIn;
using testing::RunKivot;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDir;
using testing::SetLocalTime;
using testing::StdErrTarget;
using testing::WriteFile;

// --- Outside commands --------------------------------------------------------

// The path of a program in PATH or in the system folders (mount helpers live
// in sbin, which a user's PATH may lack); empty when there is none.
std::string FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin";
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

struct CommandResult {
  int exitCode = -1;   // -1: it could not start, or a signal or the timeout ended it
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv (argv[0] a path) with no shell, so no name needs quoting. Output
// goes to an unnamed temporary file rather than a pipe: a daemon that the
// command leaves running (mount.exfat-fuse) could hold a pipe open forever.
CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  FILE* log = std::tmpfile();
  if (log == nullptr) {
    result.output = "no temporary file for the output";
    return result;
  }
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (std::string& arg : store) args.push_back(arg.data());
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(fileno(log), 1);
    dup2(fileno(log), 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execv(args[0], args.data());
    _exit(127);
  }
  if (child < 0) {
    std::fclose(log);
    result.output = "fork: " + std::string(std::strerror(errno));
    return result;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      result.output = "(timed out) ";
      break;
    }
    usleep(10000);
  }
  std::rewind(log);
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, log)) > 0;) {
    result.output.append(buffer, got);
  }
  std::fclose(log);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

std::string Described(const std::vector<std::string>& argv, const CommandResult& run) {
  std::string text;
  for (const std::string& arg : argv) text += arg + " ";
  return text + "ended with " + std::to_string(run.exitCode) + ": " + run.output;
}

// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// --- The files ---------------------------------------------------------------

// An old file and a new one made from it by edits, so that the QVF file holds
// copies and literals; dated on an even second, as a DOS time can hold it.
const std::string& OldBytes() {
  static const std::string bytes = RandomBytes(40000, 301);
  return bytes;
}

const std::string& NewBytes() {
  static const std::string bytes =
      OldBytes().substr(0, 15000) + RandomBytes(3000, 302) + OldBytes().substr(20000);
  return bytes;
}

const char kPrevious[] = "the NEW.TXT that was there before the run\r\n";
const char kTaken[] = "another file, under the stored old name\r\n";

void PutPair(const fs::path& dir) {
  WriteFile(dir / "OLD.TXT", OldBytes());
  WriteFile(dir / "NEW.TXT", NewBytes());
  SetLocalTime(dir / "OLD.TXT", 2021, 6, 15, 10, 20, 30);
  SetLocalTime(dir / "NEW.TXT", 2022, 7, 16, 11, 21, 32);
}

// The QVF file C makes of OLD.TXT and NEW.TXT on an ordinary file system;
// OLD.TXT is the old name it stores.
const std::string& ReferenceQvf() {
  static const std::string bytes = [] {
    ScratchDir dir;
    PutPair(dir.path());
    const RunResult run = RunIn(dir, {"c", "DIFF", "OLD.TXT", "NEW.TXT"});
    EXPECT_EQ(run.exitCode, 0) << run.stdErr;
    return ReadFile(dir / "DIFF.QVF");
  }();
  return bytes;
}

RunOptions AnsweringYesIn(const fs::path& dir) {
  RunOptions options;
  options.cwd = dir;
  options.stderrTarget = StdErrTarget::kTerminal;
  options.keys = "y";
  return options;
}

// X into an existing NEW.TXT, with or without a file already under the
// stored old name OLD.TXT (in some letter case).
struct KeepCase {
  const char* what;
  const char* taken;  // the name holding kTaken before the run, or nullptr
};

const KeepCase kKeepCases[] = {
    {"the stored old name free: the previous NEW.TXT is kept under it", nullptr},
    {"the stored old name taken: NEW.TXT is replaced, the other file untouched", "OLD.TXT"},
    {"the stored old name taken in other letters", "old.txt"},
};

// The folder of an X run: the QVF file, the old file under another name
// (BASE.TXT, so that OLD.TXT is free unless the case takes it) and the
// NEW.TXT that the run replaces.
void PrepareExtract(const fs::path& dir, const KeepCase& c) {
  WriteFile(dir / "DIFF.QVF", ReferenceQvf());
  WriteFile(dir / "BASE.TXT", OldBytes());
  WriteFile(dir / "NEW.TXT", kPrevious);
  if (c.taken != nullptr) WriteFile(dir / c.taken, kTaken);
}

void CheckExtract(const fs::path& dir, const RunResult& run, const KeepCase& c) {
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.stdErr;
  EXPECT_NE(run.stdErr.find("[Y/N]"), std::string::npos) << run.stdErr;
  const std::string kept = c.taken != nullptr ? c.taken : "OLD.TXT";
  std::vector<std::string> expected = {"BASE.TXT", "DIFF.QVF", "NEW.TXT", kept};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(dir), expected) << run.stdErr;
  if (fs::exists(dir / "NEW.TXT")) {
    EXPECT_TRUE(ReadFile(dir / "NEW.TXT") == NewBytes());
  }
  if (fs::exists(dir / kept)) {
    EXPECT_EQ(ReadFile(dir / kept), c.taken != nullptr ? kTaken : kPrevious);
  }
  EXPECT_TRUE(ReadFile(dir / "BASE.TXT") == OldBytes());
  EXPECT_TRUE(ReadFile(dir / "DIFF.QVF") == ReferenceQvf());
}

// --- An exFAT volume ---------------------------------------------------------

// Mounted in SetUp, unmounted when the test ends whatever its outcome: the
// volume is unmounted before the scratch folder that holds the image and the
// mount point is removed (members go in reverse order).
class Exfat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "exfat-fuse mounts only block devices (fuseblk), and attaching the image "
                      "to a loop device needs root";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "no usable /dev/fuse: " << std::strerror(errno);
    }
    const std::string mkfs = FindTool("mkfs.exfat");
    const std::string mount = FindTool("mount.exfat-fuse");
    const std::string losetup = FindTool("losetup");
    for (const auto& [tool, name] :
         {std::pair{mkfs, "mkfs.exfat"}, std::pair{mount, "mount.exfat-fuse"},
          std::pair{losetup, "losetup"}}) {
      if (tool.empty()) {
        GTEST_SKIP() << "no " << name << " (Debian packages exfatprogs, exfat-fuse, fuse3, mount)";
      }
    }

    const fs::path image = scratch_ / "exfat.img";
    WriteFile(image, "");
    fs::resize_file(image, 64 << 20);
    const std::vector<std::string> format = {mkfs, image.string()};
    const CommandResult formatted = RunCommand(format);
    ASSERT_EQ(formatted.exitCode, 0) << Described(format, formatted);

    const std::vector<std::string> attach = {losetup, "--find", "--show", image.string()};
    const CommandResult attached = RunCommand(attach);
    std::string device = attached.output;
    while (!device.empty() && (device.back() == '\n' || device.back() == '\r')) device.pop_back();
    if (attached.exitCode != 0 || device.rfind("/dev/", 0) != 0) {
      GTEST_SKIP() << "no loop device for the image: " << Described(attach, attached);
    }
    const fs::path mountPoint = scratch_ / "volume";
    fs::create_directory(mountPoint);
    const std::vector<std::string> mounting = {mount, device, mountPoint.string()};
    const CommandResult mounted = RunCommand(mounting);
    // Detached now, the loop device goes by itself once the volume is
    // unmounted and exfat-fuse has closed it, also after a crash here; while
    // the volume is mounted it stays. Its number is never used again here,
    // so a device another process has since attached under it is safe.
    RunCommand({losetup, "--detach", device});
    if (mounted.exitCode != 0) {
      GTEST_SKIP() << "this machine cannot mount exFAT through FUSE: "
                   << Described(mounting, mounted);
    }
    volume_.mountPoint = mountPoint;
    struct stat inside {
    }, outside{};
    ASSERT_EQ(stat(mountPoint.c_str(), &inside), 0);
    ASSERT_EQ(stat(scratch_.path().c_str(), &outside), 0);
    ASSERT_NE(inside.st_dev, outside.st_dev) << "nothing mounted on " << mountPoint;
  }

  // A new folder on the volume.
  fs::path Folder(const std::string& name) {
    const fs::path dir = volume_.mountPoint / name;
    fs::create_directory(dir);
    return dir;
  }

 private:
  struct Volume {
    fs::path mountPoint;
    ~Volume() {
      if (mountPoint.empty()) return;
      // Root unmounts with umount; fusermount is FUSE's own way; a lazy
      // unmount when something still holds the volume.
      const std::vector<std::vector<std::string>> ways = {
          {"umount", mountPoint.string()},
          {"fusermount3", "-u", mountPoint.string()},
          {"fusermount", "-u", mountPoint.string()},
          {"umount", "-l", mountPoint.string()},
      };
      for (std::vector<std::string> way : ways) {
        way[0] = FindTool(way[0]);
        if (!way[0].empty() && RunCommand(way).exitCode == 0) return;
      }
      ADD_FAILURE() << "could not unmount " << mountPoint;
    }
  };
  ScratchDir scratch_;
  Volume volume_;
};

// C in an exFAT folder makes the QVF file it makes elsewhere; over an earlier,
// longer QVF file (answered y) the new one takes the name whole, and neither
// its temporary file nor the work file is left.
TEST_F(Exfat, CreateMakesTheQvfFileItMakesElsewhereAndReplacesAnEarlierOneWhole) {
  const struct {
    const char* what;
    bool earlier;
  } cases[] = {{"no QVF file there", false}, {"an earlier QVF file there", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = Folder(c.earlier ? "EARLIER" : "FRESH");
    PutPair(dir);
    if (c.earlier) WriteFile(dir / "DIFF.QVF", RandomBytes(200000, 303));
    const RunResult run = RunKivot({"c", "DIFF", "OLD.TXT", "NEW.TXT"}, AnsweringYesIn(dir));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.stdErr;
    EXPECT_EQ(run.stdErr.find("[Y/N]") != std::string::npos, c.earlier) << run.stdErr;
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"DIFF.QVF", "NEW.TXT", "OLD.TXT"}));
    EXPECT_EQ(Leftovers(dir), "");
    EXPECT_TRUE(ReadFile(dir / "DIFF.QVF") == ReferenceQvf())
        << fs::file_size(dir / "DIFF.QVF") << " bytes, not " << ReferenceQvf().size();
  }
}

// X into an existing NEW.TXT (answered y) on a volume that has no hard links:
// the previous NEW.TXT ends under the stored old name when that is free, and
// nothing is replaced but NEW.TXT when it is not.
TEST_F(Exfat, ExtractKeepsThePreviousNewFileUnderTheStoredOldName) {
  {
    // What these runs are about: no second name can be made here.
    const fs::path probe = Folder("PROBE");
    WriteFile(probe / "A", "a");
    ASSERT_NE(link((probe / "A").c_str(), (probe / "B").c_str()), 0) << "exFAT made a hard link";
  }
  int number = 0;
  for (const KeepCase& c : kKeepCases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = Folder("X" + std::to_string(++number));
    PrepareExtract(dir, c);
    const RunResult run = RunKivot({"x", "DIFF", "BASE.TXT", "NEW.TXT"}, AnsweringYesIn(dir));
    CheckExtract(dir, run, c);
    // The rebuilt file carries the date of the new file the QVF was made of.
    ScratchDir reference;
    PutPair(reference.path());
    EXPECT_EQ(DosTimeOf(dir / "NEW.TXT"), DosTimeOf(reference / "NEW.TXT"));
  }
}

// --- Protected hard links ----------------------------------------------------

// Whether `user` may give `from` a second name `to`: 0, or the errno of the
// refused link. Run in a child with the user's ids.
int LinkAs(const passwd& user, const fs::path& from, const fs::path& to) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0) {
      _exit(255);
    }
    _exit(link(from.c_str(), to.c_str()) == 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// X run by "nobody" in a folder of nobody's, where NEW.TXT is root's and
// nobody cannot write it: the kernel's protected hard links refuse nobody a
// second name for it, yet nobody may rename it, so the previous NEW.TXT is
// kept under the stored old name by that rename: the very file, still root's.
TEST(ProtectedHardLinks, ExtractKeepsThePreviousNewFileByRenameWhereItMayNotLinkIt) {
  std::ifstream setting("/proc/sys/fs/protected_hardlinks");
  int protectedLinks = 0;
  if (!(setting >> protectedLinks) || protectedLinks != 1) {
    GTEST_SKIP() << "protected hard links are off (/proc/sys/fs/protected_hardlinks)";
  }
  if (geteuid() != 0) GTEST_SKIP() << "runs X as another user, which needs root";
  const passwd* found = getpwnam("nobody");
  if (found == nullptr) GTEST_SKIP() << "no user nobody";
  const passwd nobody = *found;
  // setpriv starts the program with nobody's ids and keeps the terminal
  // RunKivot gives it, which answers the question.
  std::vector<std::string> launcher;
  if (const std::string setpriv = FindTool("setpriv"); !setpriv.empty()) {
    launcher = {setpriv, "--reuid=" + std::to_string(nobody.pw_uid),
                "--regid=" + std::to_string(nobody.pw_gid), "--clear-groups"};
  } else if (const std::string runuser = FindTool("runuser"); !runuser.empty()) {
    launcher = {runuser, "-u", "nobody", "--"};
  } else {
    GTEST_SKIP() << "neither setpriv nor runuser to run X as nobody";
  }

  int number = 0;
  for (const KeepCase& c : kKeepCases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    // nobody reaches the folder and runs a copy of the binary (the build's
    // own folder may be closed to others).
    fs::permissions(scratch.path(), fs::perms(0755));
    const fs::path program = scratch / "kivot";
    fs::copy_file(KivotBinary(), program);
    fs::permissions(program, fs::perms(0755));
    const fs::path dir = scratch / ("X" + std::to_string(++number));
    fs::create_directory(dir);
    PrepareExtract(dir, c);
    for (const std::string& name : Names(dir)) fs::permissions(dir / name, fs::perms(0644));
    ASSERT_EQ(chown(dir.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    fs::permissions(dir, fs::perms(0755));
    struct stat previous {};
    ASSERT_EQ(stat((dir / "NEW.TXT").c_str(), &previous), 0);
    ASSERT_EQ(previous.st_uid, 0u);

    // What this run is about: nobody may not link root's NEW.TXT.
    const int refused = LinkAs(nobody, dir / "NEW.TXT", dir / "PROBE");
    if (refused == 0) {
      fs::remove(dir / "PROBE");
      GTEST_SKIP() << "nobody could link root's file: protected hard links do not hold on " << dir;
    }
    ASSERT_EQ(refused, EPERM) << std::strerror(refused);

    RunOptions options = AnsweringYesIn(dir);
    options.program = program.string();
    options.launcher = launcher;
    const RunResult run = RunKivot({"x", "DIFF", "BASE.TXT", "NEW.TXT"}, options);
    CheckExtract(dir, run, c);
    struct stat kept {};
    if (c.taken == nullptr && stat((dir / "OLD.TXT").c_str(), &kept) == 0) {
      EXPECT_EQ(kept.st_ino, previous.st_ino) << "OLD.TXT is not the previous NEW.TXT itself";
      EXPECT_EQ(kept.st_uid, 0u);
    }
  }
}

}  // namespace
}  // namespace kivot
