#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "dos/host_text.h"
#include "files/dos_file.h"
#include "files/exit_chain.h"
#include "support/file_layer_fixture.h"
#include "support/name_table.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::FileLayerTest;
using testing::ReadFile;
using testing::WriteFile;

std::string Upper(std::string text) {
  for (char& c : text) {
    // In ASCII a capital lies 32 below its small letter ('a' 97, 'A' 65); bytes outside a to z
    // pass unchanged, whatever the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

// ---------------------------------------------------------------- letter case

// The file system here tells letter cases apart; DOS names do not.
using CaseInsensitiveNameTest = FileLayerTest;

TEST_F(CaseInsensitiveNameTest, OpensAnEntrySpelledInOtherLetters) {
  WriteFile(Here("old.txt"), "lower");
  DosFile file;
  ASSERT_TRUE(OpenDosFile(file, "I", "OLD.TXT"));
  char buffer[16];
  EXPECT_EQ(ReadDosFile(file, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "lower");
  CloseDosFile(file);
  EXPECT_EQ(file.Name, "OLD.TXT");  // the name as given
}

TEST_F(CaseInsensitiveNameTest, CreatingTruncatesTheMatchingEntry) {
  WriteFile(Here("new.txt"), "old content");
  DosFile file;
  ASSERT_TRUE(OpenDosFile(file, "O", "NEW.TXT"));
  // Five bytes over eleven: without truncation the file would read "freshontent".
  WriteDosFile(file, "fresh", 5);
  CloseDosFile(file);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(ReadFile(Here("new.txt")), "fresh");
}

TEST_F(CaseInsensitiveNameTest, NewFileGetsTheNameAsSpelled) {
  DosFile file;
  ASSERT_TRUE(OpenDosFile(file, "O", "FRESH.TXT"));
  CloseDosFile(file);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"FRESH.TXT"});
}

// Several matches: the entry spelled exactly as asked, when there is one;
// else no entry is guessed at, and the run ends with message 20 naming the
// file, before anything changes. The same for every folder of a path.
TEST_F(CaseInsensitiveNameTest, SeveralMatchesTakeOnlyTheExactSpelling) {
  WriteFile(Here("abc.txt"), "abc.txt");
  WriteFile(Here("aBC.TXT"), "aBC.TXT");
  WriteFile(Here("Abc.txt"), "Abc.txt");
  fs::create_directory(Here("Sub"));
  fs::create_directory(Here("sub"));
  WriteFile(Here("Sub/f"), "Sub/f");
  WriteFile(Here("sub/f"), "sub/f");
  WriteFile(Here("sub/one.txt"), "sub/one.txt");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aBC.TXT", "aBC.TXT"}, {"abc.txt", "abc.txt"}, {"Abc.txt", "Abc.txt"},
      {"ABC.TXT", ""},        {"aBc.TxT", ""},        {"Sub/f", "Sub/f"},
      {"sub/F", "sub/f"},     {"SUB/f", ""},          {"sub/ONE.TXT", "sub/one.txt"},
      {"SUB/ONE.TXT", ""},
  };
  for (const auto& [name, chosen] : cases) {
    SCOPED_TRACE(name);
    DosFile file;
    if (chosen.empty()) {
      FinalMessage.clear();
      EXPECT_THROW(OpenDosFile(file, "I", Upper(name), name), ProgramEnd);
      EXPECT_EQ(FinalMessage, "\r\n" + Upper(name) + "    " + GetMessage(kMsgBadFileName) + "(20)");
      EXPECT_FALSE(file.IsOpen);
      continue;
    }
    ASSERT_TRUE(OpenDosFile(file, "I", Upper(name), name));
    char buffer[16];
    const uint16_t got = ReadDosFile(file, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got), chosen);
    CloseDosFile(file);
  }
  // A file made under a name of two matches replaces the one spelled so.
  DosFile made;
  ASSERT_TRUE(OpenDosFile(made, "O", "ABC.TXT", "Abc.txt"));
  WriteDosFile(made, "made", 4);
  CloseDosFile(made);
  EXPECT_EQ(ReadFile(Here("Abc.txt")), "made");
  EXPECT_EQ(ReadFile(Here("abc.txt")), "abc.txt");
  EXPECT_EQ(ReadFile(Here("aBC.TXT")), "aBC.TXT");
  // Without an entry of its spelling a new file takes the spelling as typed.
  ASSERT_TRUE(OpenDosFile(made, "O", "FRESH.TXT", "Fresh.txt"));
  CloseDosFile(made);
  EXPECT_TRUE(fs::exists(Here("Fresh.txt")));
}

TEST_F(CaseInsensitiveNameTest, DirectoryComponentsMatchToo) {
  fs::create_directories(Here("sub/deeper"));
  WriteFile(Here("sub/x"), "x");
  WriteFile(Here("sub/deeper/y"), "y");
  DosFile file;
  // The last name is the whole absolute path in capitals, so the folders above the scratch
  // directory have to match regardless of case as well.
  for (const std::string& name :
       {std::string("SUB/X"), std::string("SUB/DEEPER/Y"), Upper(Here("sub/x").string())}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(OpenDosFile(file, "I", name));
    CloseDosFile(file);
  }
  // A new file in a directory spelled otherwise lands in that directory.
  ASSERT_TRUE(OpenDosFile(file, "O", "SUB/MADE"));
  CloseDosFile(file);
  EXPECT_TRUE(fs::exists(Here("sub/MADE")));
  // This file system tells cases apart, so a second directory named SUB would show up here.
  EXPECT_FALSE(fs::exists(Here("SUB")));
}

TEST_F(CaseInsensitiveNameTest, DeleteAndAttributesByNameMatchToo) {
  WriteFile(Here("mixed.Txt"), "m");
  fs::permissions(Here("mixed.Txt"), fs::perms(0444), fs::perm_options::replace);
  DosFile file;
  ASSERT_TRUE(OpenDosFile(file, "I", "MIXED.TXT"));
  CloseDosFile(file);
  uint16_t attributes = 0;
  GetDosFileAttr(file, attributes);
  EXPECT_EQ(attributes, kAttrArchive | kAttrReadOnly);
  DeleteDosFile(file);
  EXPECT_TRUE(dir_.List().empty());
}

// ---------------------------------------------------------------- encodings

// Typed names in UTF-8 become the program's Shift-JIS where every character
// converts there and back, and the file system gets them in UTF-8 again.
TEST(HostNameText, TypedNamesAndTheFileSystemsSpelling) {
  for (const testing::NameCase& c : testing::NameCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProgramName(c.typed), c.taken);
    EXPECT_EQ(SystemName(c.taken), c.typed);
    EXPECT_EQ(SystemName(c.typed), c.typed);
  }
  // A character whose Shift-JIS form reads back as another (U+301C, the wave
  // dash, comes back as U+FF5E), and bytes that are neither encoding, stay as
  // they are.
  EXPECT_EQ(ProgramName("\xE3\x80\x9C.txt"), "\xE3\x80\x9C.txt");
  EXPECT_EQ(SystemName("caf\xE9"), "caf\xE9");
  EXPECT_EQ(SystemName("\x81"), "\x81");
}

// A name stored in Shift-JIS finds a file named in UTF-8, as file managers
// and unzip name the files of an old disk, and failing that one named in the
// raw bytes; a file made under it is named in UTF-8.
TEST_F(CaseInsensitiveNameTest, ShiftJisNamesFindUtf8AndRawFiles) {
  const std::string sjis = "\x83\x65\x83\x58\x83\x67.TXT";  // テスト.TXT
  WriteFile(Here("テスト.txt"), "utf-8");
  DosFile file;
  ASSERT_TRUE(OpenDosFile(file, "I", sjis));
  char buffer[16];
  EXPECT_EQ(std::string(buffer, ReadDosFile(file, buffer, sizeof buffer)), "utf-8");
  CloseDosFile(file);
  fs::remove(Here("テスト.txt"));
  WriteFile(Here(sjis), "raw");
  ASSERT_TRUE(OpenDosFile(file, "I", sjis));
  EXPECT_EQ(std::string(buffer, ReadDosFile(file, buffer, sizeof buffer)), "raw");
  CloseDosFile(file);
  fs::remove(Here(sjis));
  ASSERT_TRUE(OpenDosFile(file, "O", "\x90\x56\x94\xC5.TXT"));  // 新版.TXT
  CloseDosFile(file);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"新版.TXT"});
}

// ---------------------------------------------------------------- error codes

struct ErrorCase {
  const char* what;
  // Deferred so that the call runs inside the checking loop, not while the table is built.
  std::function<uint16_t()> call;
  uint16_t expected;
};

using DosErrorCodeTest = FileLayerTest;

// What the host reports, as DOS codes: 2 a missing file, 3 a missing or
// unusable directory, 5 a refusal (permissions, a directory, a read-only
// file system).
TEST_F(DosErrorCodeTest, HostErrorsGiveDosCodes) {
  WriteFile(Here("PLAIN"), "p");
  fs::create_directory(Here("DIR"));
  DosHost& dos = Dos();
  DosHandle handle = 0;
  uint16_t attributes = 0;
  const std::vector<ErrorCase> cases = {
      {"open a missing file", [&] { return dos.Open(kNoDirHandle, "MISSING", handle); }, 2},
      {"delete a missing file", [&] { return dos.Delete(kNoDirHandle, "MISSING"); }, 2},
      {"attributes of a missing file",
       [&] { return dos.GetAttributes(kNoDirHandle, "MISSING", attributes); }, 2},
      {"open below a plain file", [&] { return dos.Open(kNoDirHandle, "PLAIN/X", handle); }, 3},
      {"create below a plain file", [&] { return dos.Create(kNoDirHandle, "PLAIN/X", handle); }, 3},
      {"open in a missing directory", [&] { return dos.Open(kNoDirHandle, "NODIR/X", handle); }, 3},
      {"create in a missing directory", [&] { return dos.Create(kNoDirHandle, "NODIR/X", handle); },
       3},
      {"delete in a missing directory", [&] { return dos.Delete(kNoDirHandle, "NODIR/X"); }, 3},
      {"attributes in a missing directory",
       [&] { return dos.GetAttributes(kNoDirHandle, "NODIR/X", attributes); }, 3},
      {"open a directory", [&] { return dos.Open(kNoDirHandle, "DIR", handle); }, 5},
      {"create over a directory", [&] { return dos.Create(kNoDirHandle, "DIR", handle); }, 5},
      {"delete a directory", [&] { return dos.Delete(kNoDirHandle, "DIR"); }, 5},
      {"delete a file the kernel keeps", [&] { return dos.Delete(kNoDirHandle, "/proc/version"); },
       5},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.what;
  }
  EXPECT_TRUE(fs::is_directory(Here("DIR")));
}

// sysfs refuses new files even to root.
TEST_F(DosErrorCodeTest, PermissionRefusedGivesAccessDenied) {
  if (!fs::is_directory("/sys/kernel")) GTEST_SKIP() << "no /sys here";
  DosHandle handle = 0;
  EXPECT_EQ(Dos().Create(kNoDirHandle, "/sys/kernel/KIVOT.TST", handle), kDosAccessDenied);
}

// A read-only file system, mounted in a mount namespace of a child process of
// its own, so that nothing outside the child sees it.
TEST_F(DosErrorCodeTest, ReadOnlyFileSystemGivesAccessDenied) {
  fs::create_directory(Here("RO"));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A new mount namespace needs privileges the test may lack. Making every mount private,
    // recursively, comes before the tmpfs mount, which could otherwise spread back to the parent's
    // namespace.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("kivot", Here("RO").c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
      // 100 marks a failed setup, to be told apart from the DOS code the child returns otherwise.
      _exit(100);
    }
    SetDosHost(nullptr);
    DosHandle handle = 0;
    // The DOS code travels as the exit status. _exit skips destructors and exit handlers, so the
    // child does not run the fixture's cleanup on the directory it shares with the parent.
    _exit(Dos().Create(kNoDirHandle, "RO/NEW.TXT", handle));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Looked at before the comparison, so that a machine without the privilege skips the test
  // instead of failing it.
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no mount namespace to be had here";
  EXPECT_EQ(WEXITSTATUS(status), kDosAccessDenied);
}

}  // namespace
}  // namespace kivot
