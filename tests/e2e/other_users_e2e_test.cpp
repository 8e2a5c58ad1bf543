// Among other users, on the real binary: in a folder others can write to,
// nobody else reads or changes what a run writes, a file they put there is
// never taken for one of the run's own, and nothing a run sets reaches a
// file they swap in. The other user is "nobody"; these tests need root to
// act as them and are skipped without it. Also: names that differ only in
// letter case, and a run that waits for another's work file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/messages.h"
#include "e2e/fault_support.h"
#include "support/process.h"
#include "support/qvf_bytes.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::FinalScreenText;
using testing::IsLeftover;
using testing::Leftovers;
using testing::RandomBytes;
using testing::ReadFile;
using testing::RunIn;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDir;
using testing::Snapshot;
using testing::StdErrTarget;
using testing::WriteFile;

constexpr char kWorkFile[] = "LZSS_WRK.)1(";

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void SetMode(const fs::path& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0); }

RunOptions AnsweringYes() {
  RunOptions options;
  options.stderrTarget = StdErrTarget::kTerminal;
  options.keys = "y";
  return options;
}

// The user the tests play the other user with.
struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
  bool usable = false;
};

OtherUser Nobody() {
  OtherUser user;
  const passwd* entry = getpwnam("nobody");
  if (entry == nullptr || geteuid() != 0) return user;
  user.uid = entry->pw_uid;
  user.gid = entry->pw_gid;
  user.usable = true;
  return user;
}

#define REQUIRE_OTHER_USER(user)   \
  const OtherUser user = Nobody(); \
  if (!user.usable) GTEST_SKIP() << "acting as another user needs root and 'nobody'"

// A process of the other user's, running `body` until told to stop; Stop
// gives the body's result.
class AsOtherUser {
 public:
  // `body` gets a descriptor that becomes readable when it is to stop.
  AsOtherUser(const OtherUser& user, std::function<int(int stop)> body) {
    if (pipe(stop_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(stop_[1]);
      if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(100);
      _exit(body(stop_[0]));
    }
    close(stop_[0]);
  }
  ~AsOtherUser() {
    if (pid_ > 0) Stop();
  }
  int Stop() {
    close(stop_[1]);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  AsOtherUser(const AsOtherUser&) = delete;
  AsOtherUser& operator=(const AsOtherUser&) = delete;

 private:
  pid_t pid_ = -1;
  int stop_[2] = {-1, -1};
};

// Reads the events of an inotify descriptor until `stop` is readable; calls
// `onEvent` with each event's name and mask.
void WatchUntilStopped(int inotifyFd, int stop,
                       const std::function<void(const std::string&, uint32_t)>& onEvent) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t got = read(inotifyFd, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) onEvent(event->name, event->mask);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      continue;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) return;
  }
}

// --- A work file planted by another user ------------------------------------

// Another user's empty, writable work file in a folder open to all: C neither
// writes the stream into it (to be read or rewritten there) nor waits for a
// lock on it; it is refused, named, before anything is read or written.
TEST(OtherUsers, APlantedWorkFileIsRefusedBeforeAnythingIsWritten) {
  REQUIRE_OTHER_USER(nobody);
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "held under a lock" : "not locked");
    ScratchDir dir;
    SetMode(dir.path(), 01777);
    WriteFile(dir / "OLD.BIN", RandomBytes(30000, 1));
    WriteFile(dir / "NEW.BIN", RandomBytes(30000, 2));
    SetMode(dir / "OLD.BIN", 0600);
    SetMode(dir / "NEW.BIN", 0600);
    WriteFile(dir / kWorkFile, "");
    ASSERT_EQ(chown((dir / kWorkFile).c_str(), nobody.uid, nobody.gid), 0);
    SetMode(dir / kWorkFile, 0666);
    const int held = open((dir / kWorkFile).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    if (locked) {
      ASSERT_EQ(flock(held, LOCK_EX), 0);
    }
    RunOptions options;
    options.timeout = std::chrono::seconds(20);
    const RunResult run = RunIn(dir, {"c", "DIFF", "OLD.BIN", "NEW.BIN"}, options);
    close(held);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, kMsgErrorCreate);
    EXPECT_EQ(run.stdErr,
              testing::TitleScreenText("DIFF.QVF") + FinalScreenText(kMsgErrorCreate, kWorkFile));
    EXPECT_EQ(fs::file_size(dir / kWorkFile), 0u);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{kWorkFile, "NEW.BIN", "OLD.BIN"}));
  }
}

// --- Temporary files ----------------------------------------------------------

// While C and X write under a temporary name, in a folder anyone may enter
// and even under umask 0, another user can open the temporary file neither
// to read nor to write; the file gets its final access only when complete:
// that of the file it replaces, or the umask's for a file that is new.
TEST(OtherUsers, ATemporaryFileIsTheUsersAloneUntilItIsComplete) {
  REQUIRE_OTHER_USER(nobody);
  const std::string oldBytes = RandomBytes(4000, 3);
  const std::string newBytes = RandomBytes(24 << 20, 4);
  ScratchDir made;
  WriteFile(made / "OLD.BIN", oldBytes);
  WriteFile(made / "NEW.BIN", newBytes);
  ASSERT_EQ(RunIn(made, {"c", "DIFF", "OLD.BIN", "NEW.BIN"}).exitCode, 0);
  const std::string qvf = ReadFile(made / "DIFF.QVF");

  struct Case {
    const char* what;
    bool existing;  // a 0600 file of the user's stands under the name
    mode_t expected;
  };
  for (const Case& c : {Case{"over the user's 0600 file", true, 0600},
                        Case{"a new file, under umask 0", false, 0666}}) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    SetMode(dir.path(), 0777);
    WriteFile(dir / "DIFF.QVF", qvf);
    WriteFile(dir / "OLD.BIN", oldBytes);
    if (c.existing) {
      WriteFile(dir / "NEW.BIN", "the user's secret, 0600");
      SetMode(dir / "NEW.BIN", 0600);
    }
    // 0: no temporary file was opened and at least one refused; 1: one was
    // opened; 2: none was seen in time to try.
    AsOtherUser prober(nobody, [&](int stop) {
      const int watch = inotify_init1(IN_CLOEXEC);
      if (watch < 0 || inotify_add_watch(watch, dir.path().c_str(), IN_CREATE) < 0) return 3;
      bool opened = false;
      bool refused = false;
      WatchUntilStopped(watch, stop, [&](const std::string& name, uint32_t) {
        if (!IsLeftover(name) || name == kWorkFile) return;
        const std::string path = (dir / name).string();
        for (const int how : {O_RDONLY, O_WRONLY}) {
          const int fd = open(path.c_str(), how | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            opened = true;
            close(fd);
          } else if (errno == EACCES) {
            refused = true;
          }
        }
      });
      return opened ? 1 : refused ? 0 : 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RunOptions options = AnsweringYes();
    // The run's own umask is 0: only the 0600 it makes its files with keeps
    // them from the other user.
    options.launcher = {"/bin/sh", "-c", "umask 0 && exec \"$0\" \"$@\""};
    const RunResult run = RunIn(dir, {"x", "DIFF", "OLD.BIN", "NEW.BIN"}, options);
    const int probed = prober.Stop();
    ASSERT_EQ(run.exitCode, 0) << run.stdErr;
    EXPECT_NE(probed, 1) << "the other user opened the temporary file";
    EXPECT_NE(probed, 3) << "the other user could not watch the folder";
    if (probed == 2) std::printf("note: the temporary file went before the other user tried\n");
    EXPECT_TRUE(ReadFile(dir / "NEW.BIN") == newBytes);
    EXPECT_EQ(ModeOf(dir / "NEW.BIN"), c.expected);
    EXPECT_EQ(Leftovers(dir.path()), "");
  }
}

// A replaced file keeps its access list (its mask not turned into group
// bits) and its extended attributes.
TEST(OtherUsers, AReplacedFileKeepsItsAccessListAndExtendedAttributes) {
  if (!KIVOT_HOST_COPIES_XATTRS) GTEST_SKIP() << "this build's host has no extended attributes";
  ScratchDir dir;
  WriteFile(dir / "OLD.BIN", RandomBytes(3000, 5));
  WriteFile(dir / "NEW.BIN", RandomBytes(3000, 6));
  WriteFile(dir / "DIFF.QVF", "an earlier QVF file");
  SetMode(dir / "DIFF.QVF", 0600);
  // user::rw- user:65534:r-- group::--- mask::r-- other::---, in the
  // system's form: a version word, then tag, permissions and id for each.
  std::string acl;
  const auto word16 = [&](uint16_t v) {
    acl += static_cast<char>(v & 0xFF), acl += static_cast<char>(v >> 8);
  };
  const auto word32 = [&](uint32_t v) {
    word16(static_cast<uint16_t>(v)), word16(static_cast<uint16_t>(v >> 16));
  };
  word32(2);
  for (const auto& [tag, perm, id] :
       std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>{{0x01, 6, 0xFFFFFFFF},
                                                             {0x02, 4, 65534},
                                                             {0x04, 0, 0xFFFFFFFF},
                                                             {0x10, 4, 0xFFFFFFFF},
                                                             {0x20, 0, 0xFFFFFFFF}}) {
    word16(tag), word16(perm), word32(id);
  }
  const std::string path = (dir / "DIFF.QVF").string();
  if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
      setxattr(path.c_str(), "user.origin", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access lists or extended attributes";
  }
  const mode_t before = ModeOf(dir / "DIFF.QVF");
  ASSERT_EQ(before, 0640u);  // the mask shows as the group bits
  const RunResult run = RunIn(dir, {"c", "DIFF", "OLD.BIN", "NEW.BIN"}, AnsweringYes());
  ASSERT_EQ(run.exitCode, 0) << run.stdErr;
  ASSERT_NE(ReadFile(dir / "DIFF.QVF"), "an earlier QVF file");
  EXPECT_EQ(ModeOf(dir / "DIFF.QVF"), before);
  char value[256];
  const ssize_t got = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(value, static_cast<size_t>(got)), acl);
  const ssize_t origin = getxattr(path.c_str(), "user.origin", value, sizeof value);
  ASSERT_EQ(origin, 4);
  EXPECT_EQ(std::string(value, 4), "kept");
}

// --- Attributes through a link --------------------------------------------------

// In a folder another user may write to, they swap a link to a file of
// root's elsewhere in under the new name the moment the rebuilt file takes
// it: the read-only attribute the QVF file records never reaches that file,
// as nothing is set by name once the file has its name.
TEST(OtherUsers, AttributesNeverReachAFileSwappedInUnderTheNewName) {
  REQUIRE_OTHER_USER(nobody);
  ScratchDir made;
  WriteFile(made / "OLD.TXT", "the old text, which the new one mostly copies");
  WriteFile(made / "NEW.TXT", "the new text, which mostly copies the old one");
  SetMode(made / "NEW.TXT", 0444);
  ASSERT_EQ(RunIn(made, {"c", "DIFF", "OLD.TXT", "NEW.TXT"}).exitCode, 0);
  ScratchDir elsewhere;
  const fs::path victim = elsewhere / "ROOTS.CFG";
  WriteFile(victim, "root's own");
  SetMode(victim, 0644);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    SetMode(dir.path(), 0777);
    fs::copy_file(made / "DIFF.QVF", dir / "DIFF.QVF");
    fs::copy_file(made / "OLD.TXT", dir / "OLD.TXT");
    AsOtherUser swapper(nobody, [&](int stop) {
      const int watch = inotify_init1(IN_CLOEXEC);
      if (watch < 0 || inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO) < 0) return 3;
      int swapped = 0;
      WatchUntilStopped(watch, stop, [&](const std::string& name, uint32_t) {
        if (name != "NEW.TXT" || swapped > 0) return;
        const fs::path link = dir / "LINK";
        if (symlink(victim.c_str(), link.c_str()) == 0 &&
            rename(link.c_str(), (dir / "NEW.TXT").c_str()) == 0) {
          ++swapped;
        }
      });
      return swapped > 0 ? 0 : 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const RunResult run = RunIn(dir, {"x", "DIFF"});
    swapper.Stop();
    EXPECT_EQ(run.exitCode, 0) << run.stdErr;
    EXPECT_EQ(ModeOf(victim), 0644u);
    EXPECT_EQ(ReadFile(victim), "root's own");
  }
}

// --- Stored names ------------------------------------------------------------

// A QVF file whose header names the work file as the old file would have X
// keep the user's previous file under that name, which the next C in the
// folder empties and deletes: refused with 20, in any letter case, before
// anything changes.
TEST(StoredNames, TheWorkFilesNameIsNoNameToKeepAFileUnder) {
  const std::string old = "the old contents of the file";
  const std::vector<testing::Token> tokens = {testing::Copy(0, 20), testing::Lit('!')};
  for (const std::string stored : {"LZSS_WRK.)1(", "lzss_wrk.)1("}) {
    SCOPED_TRACE(stored);
    testing::QvfFields fields;
    fields.oldName = stored;
    ScratchDir dir;
    WriteFile(dir / "DIFF.QVF", testing::QvfFileBytes(fields, tokens, old));
    WriteFile(dir / "BASE.TXT", old);
    WriteFile(dir / "NEW.TXT", "the user's previous version");
    const auto before = Snapshot(dir.path());
    const RunResult run = RunIn(dir, {"x", "DIFF", "BASE.TXT", "NEW.TXT"}, AnsweringYes());
    EXPECT_EQ(run.exitCode, kMsgBadFileName) << run.stdErr;
    EXPECT_NE(run.stdErr.find(FinalScreenText(kMsgBadFileName, stored, false)), std::string::npos)
        << run.stdErr;
    EXPECT_EQ(run.stdErr.find("[Y/N]"), std::string::npos);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// --- Letter case ---------------------------------------------------------------

// Of entries that differ only in letter case, the one spelled as typed is
// the one: never another spelling that happens to be upper-case.
TEST(LetterCase, TheEntrySpelledAsTypedIsTheOne) {
  const std::string old = RandomBytes(5000, 7);
  const std::string current = old.substr(0, 3000) + "current" + old.substr(3000);
  const std::string stale = old.substr(0, 1000) + "stale";
  ScratchDir dir;
  WriteFile(dir / "old.bin", old);
  WriteFile(dir / "letter.txt", current);
  WriteFile(dir / "LETTER.TXT", stale);
  // C packs the file typed, and names the QVF file after it as typed.
  ASSERT_EQ(RunIn(dir, {"c", "old.bin", "letter.txt"}).exitCode, 0);
  ASSERT_TRUE(fs::exists(dir / "letter.QVF"));
  ScratchDir apply;
  fs::copy_file(dir / "letter.QVF", apply / "letter.QVF");
  WriteFile(apply / "old.bin", old);
  ASSERT_EQ(RunIn(apply, {"x", "letter", "old.bin", "out.bin"}).exitCode, 0);
  EXPECT_TRUE(ReadFile(apply / "out.bin") == current);

  // X replaces the file typed, and leaves its twin in other letters alone.
  WriteFile(apply / "Out.bin", "the twin");
  WriteFile(apply / "out.bin", "to be replaced");
  const RunResult run = RunIn(apply, {"x", "letter", "old.bin", "out.bin"}, AnsweringYes());
  ASSERT_EQ(run.exitCode, 0) << run.stdErr;
  EXPECT_TRUE(ReadFile(apply / "out.bin") == current);
  EXPECT_EQ(ReadFile(apply / "Out.bin"), "the twin");

  // A folder typed "sub" is sub/, not its twin Sub/.
  fs::create_directory(dir / "Sub");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(RunIn(dir, {"c", "sub/diff", "old.bin", "letter.txt"}).exitCode, 0);
  EXPECT_TRUE(fs::exists(dir / "sub" / "diff.QVF"));
  EXPECT_TRUE(fs::is_empty(dir / "Sub"));
}

// Typed in letters that match several entries, none of them spelled so,
// a name (or a folder of it) is refused with 20 before anything changes.
TEST(LetterCase, ANameOfSeveralEntriesNoneSpelledSoIsRefused) {
  ScratchDir dir;
  WriteFile(dir / "old.bin", RandomBytes(2000, 8));
  WriteFile(dir / "letter.txt", "lower");
  WriteFile(dir / "LETTER.TXT", "upper");
  fs::create_directory(dir / "Sub");
  fs::create_directory(dir / "sub");
  const struct {
    std::vector<std::string> args;
    std::string title;
    std::string subject;
  } cases[] = {
      {{"c", "old.bin", "Letter.txt"}, "LETTER.QVF", "LETTER.TXT"},
      {{"c", "SUB/diff", "old.bin", "letter.txt"}, "SUB/DIFF.QVF", "SUB/DIFF.QVF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const auto before = Snapshot(dir.path());
    const RunResult run = RunIn(dir, c.args);
    EXPECT_EQ(run.exitCode, kMsgBadFileName);
    EXPECT_EQ(run.stdErr,
              testing::TitleScreenText(c.title) + FinalScreenText(kMsgBadFileName, c.subject));
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// --- Waiting for another run ------------------------------------------------------

// True once another process than this one has `file` open, as the kernel
// lists every process's descriptors.
bool AnotherProcessHasOpen(const fs::path& file) {
  std::error_code ignored;
  const std::string self = std::to_string(getpid());
  for (const auto& process : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = process.path().filename();
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
      if (fs::read_symlink(fd.path(), ignored) == file) return true;
    }
  }
  return false;
}

// While another run in the folder holds the work file, C says that it waits,
// wipes the words once it has the file, and answers a break meanwhile.
TEST(WorkFileLock, ARunThatWaitsSaysSoAndStillAnswersABreak) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to see the wait";
  const std::string waiting = "Waiting for the other run in this folder...";
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken while waiting" : "waits its turn");
    ScratchDir dir;
    WriteFile(dir / "OLD.BIN", RandomBytes(3000, 9));
    WriteFile(dir / "NEW.BIN", RandomBytes(3000, 10));
    const int held = open((dir / kWorkFile).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // The other run ends as a run does, its name first, then its file: once
    // this run has the file open to wait for it (and a moment more, for the
    // look that finds it held), or, broken, once this run has ended.
    const auto release = [&] {
      unlink((dir / kWorkFile).c_str());
      close(held);
    };
    std::thread other([&] {
      if (broken) return;
      for (int i = 0; i < 4000 && !AnotherProcessHasOpen(dir / kWorkFile); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      release();
    });
    RunOptions options;
    const std::string title = testing::TitleScreenText("DIFF.QVF");
    if (broken) {
      options.signal = SIGINT;
      options.signalAfterBytes = title.size() + waiting.size();
    }
    const RunResult run = RunIn(dir, {"c", "DIFF", "OLD.BIN", "NEW.BIN"}, options);
    other.join();
    if (broken) release();
    const size_t n = waiting.size();
    const std::string wipe = std::string(n, '\b') + std::string(n, ' ') + std::string(n, '\b');
    if (broken) {
      EXPECT_EQ(run.exitCode, 255);
      EXPECT_EQ(run.stdErr, title + waiting);
      EXPECT_FALSE(fs::exists(dir / "DIFF.QVF"));
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.stdErr;
      EXPECT_EQ(run.stdErr.rfind(title + waiting + wipe + GetMessage(kMsgPacking), 0), 0u)
          << run.stdErr;
      EXPECT_TRUE(fs::exists(dir / "DIFF.QVF"));
    }
    EXPECT_EQ(Leftovers(dir.path()), "");
  }
}

}  // namespace
}  // namespace kivot
