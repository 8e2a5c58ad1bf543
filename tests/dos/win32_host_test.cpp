// The Windows host's own ways of going wrong: names between the program's
// bytes and UTF-16, Win32 errors as DOS codes, attributes, dates and times,
// renames that must never replace, a replace while the file is open, the work
// file's lock, saved directories, the console and the break handler.
#include "dos/win32_host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "dos/host.h"
#include "dos/host_text.h"
#include "support/name_table.h"
#include "support/process.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

DosHost& Host() { return Win32DosHost(); }

// The program's bytes for a path of the scratch folder (ASCII there).
std::string Bytes(const fs::path& path) { return NarrowName(path.wstring()); }

// On failure the call returns INVALID_FILE_ATTRIBUTES, which has every bit set, so testing a bit
// of a missing path would find it set. The tests pass only files they have made.
DWORD Attributes(const fs::path& path) { return GetFileAttributesW(path.c_str()); }

// Fields are joined without a range check, which the tests use on purpose: month 13, hour 24 and
// minute 60 still fit their 4, 5 and 6 bits. Month 16 would spill into the year.
constexpr uint32_t Packed(int year, int month, int day, int hour, int minute, int second) {
  return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(month) << 21) |
         (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
         (static_cast<uint32_t>(minute) << 5) | static_cast<uint32_t>(second / 2);
}

// ---------------------------------------------------------------- names

// "テスト" (test) in Shift-JIS and in UTF-8, and U+00FC in UTF-8.
const std::string kTestSjis = "\x83\x65\x83\x58\x83\x67";
const std::string kTestUtf8 = "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88";
const std::wstring kTestWide = L"\u30C6\u30B9\u30C8";

TEST(Win32Names, TheTextRuleBothWays) {
  // In the 95h 5Ch row the second byte is also the backslash, so the pair must be decoded before
  // separators are looked for. The C3h BCh literal is split in two because the B and E after it
  // would otherwise be read as more hex digits of the escape.
  const struct {
    const char* what;
    std::string bytes;
    bool utf8;
    // Empty where only the UTF-8 verdict is checked and no decoding is laid down.
    std::wstring wide;
  } cases[] = {
      {"ASCII", "OLD.TXT", true, L"OLD.TXT"},
      {"two-byte UTF-8",
       "\xC3\xBC"
       "BER.TXT",
       true,
       L"\u00FC"
       L"BER.TXT"},
      {"three-byte UTF-8", kTestUtf8 + ".TXT", true, kTestWide + L".TXT"},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80", true, L"\U0001F600"},
      {"Shift-JIS", kTestSjis + ".TXT", false, kTestWide + L".TXT"},
      {"Shift-JIS with 5Ch as a trail byte", "\x95\x5C.TXT", false, L"\u8868.TXT"},
      {"half-width katakana", "\xB1\xB2", false, L"\uFF71\uFF72"},
      {"an overlong slash is no UTF-8", "\xC0\xAF", false, L""},
      {"a surrogate is no UTF-8", "\xED\xA0\x80", false, L""},
      {"past U+10FFFF is no UTF-8", "\xF4\x90\x80\x80", false, L""},
      {"a cut sequence is no UTF-8", "\xE3\x83", false, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsValidUtf8(c.bytes), c.utf8);
    if (!c.wide.empty()) {
      EXPECT_EQ(WideName(c.bytes), c.wide);
    }
    // Only names that were UTF-8 to begin with can come back byte for byte.
    if (c.utf8) {
      EXPECT_EQ(NarrowName(WideName(c.bytes)), c.bytes);
    }
  }
  // What the system gives back comes as UTF-8, also for a Shift-JIS name.
  EXPECT_EQ(NarrowName(WideName(kTestSjis)), kTestUtf8);
}

// A parameter typed in UTF-8 (the command line's UTF-16, turned into UTF-8)
// is taken in Shift-JIS where every character converts there and back, and
// the file system gets the typed spelling again from what was taken.
TEST(Win32Names, TypedNamesAndTheFileSystemsSpelling) {
  for (const testing::NameCase& c : testing::NameCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProgramName(c.typed), c.taken);
    EXPECT_EQ(SystemName(c.taken), c.typed);
    EXPECT_EQ(SystemName(c.typed), c.typed);
  }
}

// A name with a part that has no Shift-JIS form, one whose Shift-JIS form
// reads back as another character, or a part that is no character at all
// is taken as typed, whole: never half converted.
TEST(Win32Names, NamesThatDoNotConvertStayAsTyped) {
  const struct {
    const char* what;
    std::string typed;
  } cases[] = {
      {"U+00E9, no Shift-JIS form", "caf\xC3\xA9.txt"},
      {"the yen sign, which only a best fit takes to 5Ch",
       "\xC2\xA5"
       "100.txt"},
      {"the overline, which only a best fit takes to 7Eh",
       "a\xE2\x80\xBE"
       "b.txt"},
      {"the wave dash, whose form reads back as U+FF5E", "\xE3\x80\x9C.txt"},
      {"the replacement character", kTestUtf8 + "\xEF\xBF\xBD.txt"},
      {"a character beyond the BMP, a surrogate pair in UTF-16",
       kTestUtf8 + "\xF0\x9F\x98\x80.txt"},
      {"katakana beside a character of no form", kTestUtf8 + "\xC3\xA9.txt"},
      {"an unpaired surrogate written as UTF-8", kTestUtf8 + "\xED\xA0\x80.txt"},
      {"a UTF-8 sequence cut short", kTestUtf8 + "\xE3\x83.txt"},
      {"a Shift-JIS lead byte with no trail byte", "\x83"},
      {"Shift-JIS bytes already", kTestSjis + ".TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProgramName(c.typed), c.typed);
  }
}

// A Shift-JIS name (as a QVF header stores it) and its UTF-8 spelling (as a
// command line gives it) are one file, named as the file system spells it.
TEST(Win32Names, ShiftJisAndUtf8NamesReachOneFile) {
  ScratchDir dir;
  const std::string folder = Bytes(dir.path()) + "\\";
  DosHandle handle = 0;
  ASSERT_EQ(Host().Create(kNoDirHandle, folder + kTestSjis + ".TXT", handle), kDosOk);
  uint16_t done = 0;
  ASSERT_EQ(Host().Write(handle, "sjis", 4, done), kDosOk);
  ASSERT_EQ(Host().Close(handle), kDosOk);
  EXPECT_TRUE(fs::exists(dir.path() / (kTestWide + L".TXT")));

  // The extension is in small letters here as well, so the match has to bridge both the encoding
  // and the letter case.
  ASSERT_EQ(Host().Open(kNoDirHandle, folder + kTestUtf8 + ".txt", handle), kDosOk);
  char bytes[8] = {};
  ASSERT_EQ(Host().Read(handle, bytes, sizeof bytes, done), kDosOk);
  EXPECT_EQ(std::string(bytes, done), "sjis");
  // Both identities are taken while the file is open, one through the handle and one through the
  // Shift-JIS name, so the two routes are compared on the same living file.
  FileIdentity byHandle;
  FileIdentity byName;
  ASSERT_EQ(Host().IdentifyHandle(handle, byHandle), kDosOk);
  ASSERT_EQ(Host().IdentifyName(kNoDirHandle, folder + kTestSjis + ".TXT", byName), kDosOk);
  EXPECT_TRUE(byHandle.SameFile(byName));
  EXPECT_TRUE(byHandle.regular);
  Host().Close(handle);
}

// Both separators, and a path longer than MAX_PATH.
TEST(Win32Names, SlashesAndLongPathsAreTaken) {
  ScratchDir dir;
  fs::path deep = dir.path();
  std::string name = Bytes(dir.path());
  // Six parts of 48 letters, each with a separator, add 294 characters, which passes MAX_PATH
  // (260) however short the scratch path is. The separators alternate, so slash and backslash
  // occur in one name.
  for (int i = 0; i < 6; ++i) {
    const std::string part(48, static_cast<char>('A' + i));
    deep /= part;
    name += (i % 2 == 0 ? "/" : "\\") + part;
  }
  // With an error_code the library reports failure instead of throwing, and a system that refuses
  // such depth skips the test.
  std::error_code error;
  fs::create_directories(deep, error);
  if (error) GTEST_SKIP() << "no folder of " << deep.wstring().size() << " characters here";
  name += "/FILE.TXT";
  ASSERT_GT(name.size(), static_cast<size_t>(MAX_PATH));
  DosHandle handle = 0;
  ASSERT_EQ(Host().Create(kNoDirHandle, name, handle), kDosOk);
  uint16_t done = 0;
  ASSERT_EQ(Host().Write(handle, "deep", 4, done), kDosOk);
  ASSERT_EQ(Host().Close(handle), kDosOk);
  EXPECT_EQ(ReadFile(deep / "FILE.TXT"), "deep");
  uint16_t attr = 0;
  EXPECT_EQ(Host().GetAttributes(kNoDirHandle, name, attr), kDosOk);
  EXPECT_EQ(Host().Delete(kNoDirHandle, name), kDosOk);
  // The C++ library cannot reach so deep: the folders go by the long form.
  for (fs::path folder = deep; folder != dir.path(); folder = folder.parent_path()) {
    EXPECT_NE(RemoveDirectoryW((L"\\\\?\\" + folder.wstring()).c_str()), 0) << folder;
  }
}

// ---------------------------------------------------------------- errors

TEST(Win32Errors, Win32CodesAsDosCodes) {
  // Several Win32 codes fold into one DOS code: sharing and lock violations and write protection
  // join access denied as 5, both codes for an existing name give 80, and a full disk, a drive not
  // ready and a general failure give 31.
  const struct {
    DWORD win32;
    uint16_t dos;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, 2},  {ERROR_PATH_NOT_FOUND, 3},    {ERROR_INVALID_NAME, 3},
      {ERROR_INVALID_DRIVE, 3},   {ERROR_BAD_NETPATH, 3},       {ERROR_TOO_MANY_OPEN_FILES, 4},
      {ERROR_ACCESS_DENIED, 5},   {ERROR_SHARING_VIOLATION, 5}, {ERROR_LOCK_VIOLATION, 5},
      {ERROR_WRITE_PROTECT, 5},   {ERROR_INVALID_HANDLE, 6},    {ERROR_FILE_EXISTS, 80},
      {ERROR_ALREADY_EXISTS, 80}, {ERROR_DISK_FULL, 31},        {ERROR_NOT_READY, 31},
      {ERROR_GEN_FAILURE, 31},
  };
  for (const auto& c : cases) EXPECT_EQ(DosErrorOf(c.win32), c.dos) << c.win32;
}

TEST(Win32Errors, RealFailuresGiveTheDosCodes) {
  ScratchDir dir;
  const std::string folder = Bytes(dir.path()) + "\\";
  WriteFile(dir / "RO.TXT", "kept");
  // Set after the content is written, because a read-only file can no longer be opened for
  // writing.
  SetFileAttributesW((dir / "RO.TXT").c_str(), FILE_ATTRIBUTE_READONLY);
  fs::create_directory(dir / "SUB");
  DosHandle handle = 0;
  EXPECT_EQ(Host().Open(kNoDirHandle, folder + "MISSING.TXT", handle), kDosFileNotFound);
  EXPECT_EQ(Host().Open(kNoDirHandle, folder + "NOWHERE\\FILE.TXT", handle), kDosPathNotFound);
  EXPECT_EQ(Host().Open(kNoDirHandle, "", handle), kDosFileNotFound);
  EXPECT_EQ(Host().Open(kNoDirHandle, folder + "SUB", handle), kDosAccessDenied);
  EXPECT_EQ(Host().Create(kNoDirHandle, folder + "RO.TXT", handle), kDosAccessDenied);
  EXPECT_EQ(Host().Create(kNoDirHandle, folder + "SUB", handle), kDosAccessDenied);
  EXPECT_EQ(Host().Delete(kNoDirHandle, folder + "RO.TXT"), kDosAccessDenied);
  EXPECT_EQ(Host().Delete(kNoDirHandle, folder + "MISSING.TXT"), kDosFileNotFound);
  // The refused create must not have emptied the file, nor the refused delete removed it.
  EXPECT_EQ(ReadFile(dir / "RO.TXT"), "kept");
  uint16_t done = 0;
  // A number this test never opened, so the host has to look handles up rather than pass them on.
  EXPECT_EQ(Host().Close(4321), kDosInvalidHandle);
  EXPECT_EQ(Host().Write(4321, "x", 1, done), kDosInvalidHandle);
  // Windows does not delete read-only files, so the bit is cleared before the scratch folder is
  // cleaned up.
  SetFileAttributesW((dir / "RO.TXT").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A handle once closed finds nothing, and a saved directory is no file.
TEST(Win32Errors, ClosedHandlesAndDirectoryHandlesAreNoFiles) {
  ScratchDir dir;
  WriteFile(dir / "A.TXT", "a");
  DosHandle handle = 0;
  ASSERT_EQ(Host().Open(kNoDirHandle, Bytes(dir / "A.TXT"), handle), kDosOk);
  // DOS keeps handles 0 to 4 for the standard devices, so an opened file starts at 5 at the
  // lowest.
  EXPECT_GE(handle, 5);
  ASSERT_EQ(Host().Close(handle), kDosOk);
  uint16_t done = 0;
  char byte = 0;
  EXPECT_EQ(Host().Read(handle, &byte, 1, done), kDosInvalidHandle);
  const DirHandle saved = Host().OpenCurrentDirectory();
  ASSERT_NE(saved, kNoDirHandle);
  // The directory's number is passed off as a file handle: reading and closing must both refuse
  // it. As that Close has no effect, CloseDirectory below still has an open directory to release.
  EXPECT_EQ(Host().Read(static_cast<DosHandle>(saved), &byte, 1, done), kDosInvalidHandle);
  EXPECT_EQ(Host().Close(static_cast<DosHandle>(saved)), kDosInvalidHandle);
  Host().CloseDirectory(saved);
}

// ---------------------------------------------------------------- attributes

// Set on the open file as it is made, they reach the file under its name;
// read-only comes as the file takes the name, through the same handle.
TEST(Win32Attributes, TheRealOnesRoundTrip) {
  ScratchDir dir;
  const std::string folder = Bytes(dir.path()) + "\\";
  const std::string name = Bytes(dir / "FILE");
  for (const uint16_t attr : {0x00, 0x01, 0x02, 0x04, 0x20, 0x21, 0x23, 0x27, 0x06}) {
    SCOPED_TRACE(attr);
    std::string temporary;
    DosHandle handle = 0;
    ASSERT_EQ(Host().CreateTemporary(kNoDirHandle, folder, temporary, handle), kDosOk);
    ASSERT_EQ(Host().SetAttributes(handle, attr), kDosOk);
    EXPECT_EQ(Attributes(dir / temporary.substr(folder.size())) & FILE_ATTRIBUTE_READONLY, 0u);
    ASSERT_EQ(Host().Replace(kNoDirHandle, handle, temporary, name, false), kDosOk);
    ASSERT_EQ(Host().Close(handle), kDosOk);
    uint16_t got = 0xFFFF;
    ASSERT_EQ(Host().GetAttributes(kNoDirHandle, name, got), kDosOk);
    // Wine shows every file with the archive bit, whatever was set.
    EXPECT_EQ(got & ~kAttrArchive, attr & ~kAttrArchive);
    EXPECT_EQ(got & attr & kAttrArchive, attr & kAttrArchive);
    EXPECT_EQ((Attributes(dir / "FILE") & FILE_ATTRIBUTE_READONLY) != 0, (attr & 1) != 0);
    SetFileAttributesW((dir / "FILE").c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  fs::create_directory(dir / "SUB");
  uint16_t got = 0;
  ASSERT_EQ(Host().GetAttributes(kNoDirHandle, Bytes(dir / "SUB"), got), kDosOk);
  EXPECT_EQ(got & kAttrDirectory, kAttrDirectory);
  EXPECT_EQ(Host().GetAttributes(kNoDirHandle, Bytes(dir / "NONE"), got), kDosFileNotFound);
}

// ---------------------------------------------------------------- date and time

TEST(Win32DateTime, SetThenGetGivesTheSameValue) {
  ScratchDir dir;
  DosHandle handle = 0;
  ASSERT_EQ(Host().Create(kNoDirHandle, Bytes(dir / "T.BIN"), handle), kDosOk);
  // Both ends of the DOS range and a leap day; all seconds are even, as the packed form cannot
  // hold odd ones.
  const uint32_t cases[] = {
      Packed(1980, 1, 1, 0, 0, 0),      Packed(1994, 1, 15, 12, 30, 58),
      Packed(2020, 7, 6, 7, 8, 10),     Packed(2024, 2, 29, 23, 59, 58),
      Packed(2107, 12, 31, 23, 59, 58),
  };
  for (const uint32_t packed : cases) {
    SCOPED_TRACE(packed);
    ASSERT_EQ(Host().SetFileTime(handle, packed), kDosOk);
    uint32_t got = 0;
    ASSERT_EQ(Host().GetFileTime(handle, got), kDosOk);
    EXPECT_EQ(got, packed);
  }
  Host().Close(handle);
  // The loop's last value, read again by name after the close, shows that closing did not stamp a
  // new time on the file.
  EXPECT_EQ(testing::DosTimeOf(dir / "T.BIN"), cases[4]);
}

// Month and day 0 count as 1; fields past their range run on, as mktime
// takes them on a POSIX host.
TEST(Win32DateTime, FieldsOutOfRangeAreTakenAsOnPosix) {
  ScratchDir dir;
  DosHandle handle = 0;
  ASSERT_EQ(Host().Create(kNoDirHandle, Bytes(dir / "T.BIN"), handle), kDosOk);
  // 2001 is no leap year, so February 30 is two days past the 28th: March 2. Month 13 is January
  // of the next year, and 24:60 on May 5 is 01:00 on May 6.
  const struct {
    uint32_t set;
    uint32_t got;
  } cases[] = {
      {Packed(2001, 0, 0, 1, 2, 4), Packed(2001, 1, 1, 1, 2, 4)},
      {Packed(2001, 2, 30, 0, 0, 0), Packed(2001, 3, 2, 0, 0, 0)},
      {Packed(2001, 13, 1, 0, 0, 0), Packed(2002, 1, 1, 0, 0, 0)},
      {Packed(2001, 5, 5, 24, 60, 0), Packed(2001, 5, 6, 1, 0, 0)},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Host().SetFileTime(handle, c.set), kDosOk);
    uint32_t got = 0;
    ASSERT_EQ(Host().GetFileTime(handle, got), kDosOk);
    EXPECT_EQ(got, c.got) << c.set;
  }
  Host().Close(handle);
}

TEST(Win32DateTime, TimesOutsideTheDosRangeAreClamped) {
  ScratchDir dir;
  DosHandle handle = 0;
  ASSERT_EQ(Host().Create(kNoDirHandle, Bytes(dir / "T.BIN"), handle), kDosOk);
  const struct {
    WORD year;
    uint32_t packed;
  } cases[] = {{1970, Packed(1980, 1, 1, 0, 0, 0)}, {2200, Packed(2107, 12, 31, 23, 59, 58)}};
  for (const auto& c : cases) {
    // SystemTimeToFileTime rejects month 0 and day 0, so both are filled in after the zeroing.
    // Mid-June keeps the year the same in any time zone.
    SYSTEMTIME when{};
    when.wYear = c.year;
    when.wMonth = 6;
    when.wDay = 15;
    FILETIME time{};
    ASSERT_NE(SystemTimeToFileTime(&when, &time), 0);
    // Set through a handle of its own: the host's handle number is not Win32's.
    const HANDLE file = CreateFileW((dir.path() / "T.BIN").c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The leading :: picks the Win32 function over the host's method of that name. The null leaves
    // the creation time alone; last access and last write both get the new time.
    ASSERT_NE(::SetFileTime(file, nullptr, &time, &time), 0);
    CloseHandle(file);
    uint32_t got = 0;
    // Read through the host's own handle, which was open all along, so the change made through the
    // other one has to be visible there.
    ASSERT_EQ(Host().GetFileTime(handle, got), kDosOk);
    EXPECT_EQ(got, c.packed) << c.year;
  }
  Host().Close(handle);
}

// ---------------------------------------------------------------- renames

TEST(Win32Rename, NeverReplaces) {
  ScratchDir dir;
  fs::current_path(dir.path());
  WriteFile(dir / "A.TXT", "a");
  WriteFile(dir / "B.TXT", "b");
  EXPECT_EQ(Host().Rename("A.TXT", "B.TXT"), kDosAccessDenied);
  EXPECT_EQ(Host().Rename("A.TXT", "b.txt"), kDosAccessDenied);
  EXPECT_EQ(Host().Rename("A.TXT", "a.txt"), kDosAccessDenied);
  EXPECT_EQ(ReadFile(dir / "A.TXT"), "a");
  EXPECT_EQ(ReadFile(dir / "B.TXT"), "b");
  EXPECT_EQ(Host().Rename("A.TXT", "C.TXT"), kDosOk);
  EXPECT_EQ(ReadFile(dir / "C.TXT"), "a");
  EXPECT_FALSE(fs::exists(dir / "A.TXT"));
  EXPECT_EQ(Host().Rename("MISSING", "D.TXT"), kDosFileNotFound);

  EXPECT_EQ(Host().Link("C.TXT", "B.TXT"), kDosFileExists);
  EXPECT_EQ(Host().Link("C.TXT", "LINK.TXT"), kDosOk);
  FileIdentity first;
  FileIdentity second;
  ASSERT_EQ(Host().IdentifyName(kNoDirHandle, "C.TXT", first), kDosOk);
  ASSERT_EQ(Host().IdentifyName(kNoDirHandle, "link.txt", second), kDosOk);
  EXPECT_TRUE(first.SameFile(second));
  ASSERT_EQ(Host().IdentifyName(kNoDirHandle, "B.TXT", second), kDosOk);
  EXPECT_FALSE(first.SameFile(second));
  fs::current_path(dir.path().parent_path());
}

// The temporary file takes the user's name while it is still open, and is
// written to and dated afterwards through the same handle.
TEST(Win32Replace, TakesTheNameWhileOpen) {
  ScratchDir dir;
  const std::string folder = Bytes(dir.path()) + "\\";
  WriteFile(dir / "USER.QVF", "earlier");
  std::string name;
  DosHandle handle = 0;
  ASSERT_EQ(Host().CreateTemporary(kNoDirHandle, folder, name, handle), kDosOk);
  uint16_t done = 0;
  ASSERT_EQ(Host().Write(handle, "newer", 5, done), kDosOk);
  EXPECT_EQ(Host().TakeAccess(handle, kNoDirHandle, folder + "USER.QVF"), kDosOk);
  ASSERT_EQ(Host().Replace(kNoDirHandle, handle, name, folder + "user.qvf", false), kDosOk);
  EXPECT_EQ(Host().SetFileTime(handle, Packed(2001, 2, 3, 4, 5, 6)), kDosOk);
  ASSERT_EQ(Host().Close(handle), kDosOk);
  EXPECT_EQ(ReadFile(dir / "USER.QVF"), "newer");
  EXPECT_EQ(testing::DosTimeOf(dir / "USER.QVF"), Packed(2001, 2, 3, 4, 5, 6));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"USER.QVF"});
}

// A read-only file or a directory under the name is not replaced unless the
// caller has kept the read-only file under another name; that name keeps
// the file with its attribute.
TEST(Win32Replace, ReadOnlyTargetsOnlyWhenAsked) {
  ScratchDir dir;
  const std::string folder = Bytes(dir.path()) + "\\";
  WriteFile(dir / "NEW.TXT", "the user's");
  ASSERT_NE(SetFileAttributesW((dir / "NEW.TXT").c_str(), FILE_ATTRIBUTE_READONLY), 0);
  fs::create_directory(dir / "SUB");
  WriteFile(dir / "TMP1", "rebuilt");
  DosHandle rebuilt = 0;
  ASSERT_EQ(Host().Open(kNoDirHandle, folder + "TMP1", rebuilt), kDosOk);
  EXPECT_EQ(Host().Replace(kNoDirHandle, rebuilt, folder + "TMP1", folder + "NEW.TXT", false),
            kDosAccessDenied);
  EXPECT_EQ(Host().Replace(kNoDirHandle, rebuilt, folder + "TMP1", folder + "SUB", true),
            kDosAccessDenied);
  EXPECT_EQ(ReadFile(dir / "NEW.TXT"), "the user's");

  fs::current_path(dir.path());
  ASSERT_EQ(Host().Link("NEW.TXT", "NEW.OLD"), kDosOk);
  EXPECT_EQ(Host().Replace(kNoDirHandle, rebuilt, folder + "TMP1", folder + "NEW.TXT", true),
            kDosOk);
  Host().Close(rebuilt);
  fs::current_path(dir.path().parent_path());
  EXPECT_EQ(ReadFile(dir / "NEW.TXT"), "rebuilt");
  EXPECT_EQ(ReadFile(dir / "NEW.OLD"), "the user's");
  EXPECT_NE(Attributes(dir / "NEW.OLD") & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"NEW.OLD", "NEW.TXT", "SUB"}));
  SetFileAttributesW((dir / "NEW.OLD").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// ---------------------------------------------------------------- work file

// The work file is held without sharing: a second holder waits until the
// first has deleted the name and closed the file, then gets a file of its
// own; meanwhile nobody else reads or writes it.
TEST(Win32WorkFile, ASecondHolderWaitsForTheFirst) {
  ScratchDir dir;
  const std::string name = Bytes(dir / "LZSS_WRK.)1(");
  DosHandle first = 0;
  ASSERT_EQ(Host().CreateLocked(kNoDirHandle, name, true, first), kDosOk);
  uint16_t done = 0;
  ASSERT_EQ(Host().Write(first, "first", 5, done), kDosOk);
  const HANDLE other = CreateFileW((dir.path() / "LZSS_WRK.)1(").c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Not waiting, a second holder hears that the file is held.
  DosHandle refused = 0;
  EXPECT_EQ(Host().CreateLocked(kNoDirHandle, name, false, refused), kDosLockViolation);

  std::atomic<bool> got{false};
  auto second = std::async(std::launch::async, [&] {
    DosHandle handle = 0;
    const uint16_t error = Host().CreateLocked(kNoDirHandle, name, true, handle);
    got = true;
    return std::make_pair(error, handle);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(got) << "the second holder got the work file while the first held it";
  ASSERT_EQ(Host().Delete(kNoDirHandle, name), kDosOk);
  ASSERT_EQ(Host().Close(first), kDosOk);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto [error, handle] = second.get();
  ASSERT_EQ(error, kDosOk);
  int64_t size = -1;
  ASSERT_EQ(Host().Seek(handle, 0, SeekFrom::kEnd, size), kDosOk);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(Host().Delete(kNoDirHandle, name), kDosOk);
  EXPECT_EQ(Host().Close(handle), kDosOk);
  EXPECT_FALSE(fs::exists(dir / "LZSS_WRK.)1("));
}

TEST(Win32WorkFile, PlantedHardLinkAndReadOnlyFileAreNotTakenOver) {
  ScratchDir dir;
  const std::string name = Bytes(dir / "LZSS_WRK.)1(");
  WriteFile(dir / "VICTIM", "precious");
  fs::create_hard_link(dir / "VICTIM", dir / "LZSS_WRK.)1(");
  DosHandle handle = 0;
  EXPECT_EQ(Host().CreateLocked(kNoDirHandle, name, true, handle), kDosSharingViolation);
  EXPECT_EQ(ReadFile(dir / "VICTIM"), "precious");
  fs::remove(dir / "LZSS_WRK.)1(");
  WriteFile(dir / "LZSS_WRK.)1(", "read-only");
  SetFileAttributesW((dir / "LZSS_WRK.)1(").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Host().CreateLocked(kNoDirHandle, name, true, handle), kDosAccessDenied);
  EXPECT_EQ(ReadFile(dir / "LZSS_WRK.)1("), "read-only");
  SetFileAttributesW((dir / "LZSS_WRK.)1(").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// ---------------------------------------------------------------- saved directories

// Operations by name in a saved directory run there whatever the current
// directory is now; a name from the root runs on the saved directory's drive.
TEST(Win32SavedDirectory, NamesRunInTheDirectoryTakenThen) {
  ScratchDir dir;
  ScratchDir elsewhere;
  WriteFile(dir / "HERE.TXT", "here");
  fs::current_path(dir.path());
  const DirHandle saved = Host().OpenCurrentDirectory();
  ASSERT_NE(saved, kNoDirHandle);
  EXPECT_EQ(Host().CurrentDirectory(), Bytes(dir.path()));
  fs::current_path(elsewhere.path());
  uint16_t attr = 0;
  EXPECT_EQ(Host().GetAttributes(saved, "here.txt", attr), kDosOk);
  EXPECT_EQ(Host().GetAttributes(kNoDirHandle, "HERE.TXT", attr), kDosFileNotFound);
  const std::wstring root = dir.path().root_path().wstring();
  const std::string fromRoot = NarrowName(dir.path().wstring().substr(2)) + "\\HERE.TXT";
  EXPECT_EQ(Host().GetAttributes(saved, fromRoot, attr), kDosOk) << fromRoot;
  DosHandle handle = 0;
  ASSERT_EQ(Host().Create(saved, "MADE.TXT", handle), kDosOk);
  Host().Close(handle);
  EXPECT_TRUE(fs::exists(dir / "MADE.TXT"));
  EXPECT_EQ(Host().Delete(saved, "HERE.TXT"), kDosOk);
  EXPECT_FALSE(fs::exists(dir / "HERE.TXT"));
  Host().CloseDirectory(saved);
  fs::current_path(dir.path().parent_path());
}

// ---------------------------------------------------------------- console

TEST(Win32Console, DevicesAndNoConsole) {
  ScratchDir dir;
  WriteFile(dir / "FILE", "x");
  DosHandle file = 0;
  DosHandle null = 0;
  ASSERT_EQ(Host().Open(kNoDirHandle, Bytes(dir / "FILE"), file), kDosOk);
  // NUL is the Windows null device: it opens like a file, but it is a device and no regular file,
  // and no terminal either.
  ASSERT_EQ(Host().Open(kNoDirHandle, "NUL", null), kDosOk);
  EXPECT_FALSE(Host().IsDevice(file));
  EXPECT_TRUE(Host().IsDevice(null));
  FileIdentity identity;
  ASSERT_EQ(Host().IdentifyHandle(null, identity), kDosOk);
  EXPECT_FALSE(identity.regular);
  EXPECT_FALSE(Host().SameTerminal(file, null));
  Host().Close(file);
  Host().Close(null);
  EXPECT_EQ(Host().SwitchChar(), '/');
  EXPECT_EQ(Host().DosMajorVersion(), 5);
  // Tried only without a console window, since with one the call could wait for somebody to press
  // a key.
  if (GetConsoleWindow() == nullptr) {
    uint8_t key = 0;
    EXPECT_FALSE(Host().ReadRawKey(key));
  }
}

// The memory map comes from the running program, each start plus its size
// the next start.
TEST(Win32Memory, MapOfTheRunningProgram) {
  const MemoryLayout layout = Host().Memory();
  EXPECT_GT(Host().MemoryBytes(), 262144u);
  EXPECT_NE(layout.data, layout.psp);
  EXPECT_NE(layout.stack, layout.data);
  // The sum is cut to 16 bits as the layout's fields are: a stack at F800h gives 0800h, not
  // 10800h.
  EXPECT_EQ(layout.over, static_cast<uint16_t>(layout.stack + 0x1000));
  EXPECT_EQ(layout.heap, layout.over);
  EXPECT_NE(layout.end, layout.heap);
}

// A console of the test's own, in place of the one the process may have.
class OwnConsole {
 public:
  OwnConsole() {
    // A process can have only one console, and AllocConsole fails while one is attached.
    FreeConsole();
    // Leaving here keeps both handles invalid, which made() reports to the test.
    if (AllocConsole() == 0) return;
    // CONOUT$ and CONIN$ reach the console itself even where the standard handles are redirected
    // to files or pipes.
    output_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    input_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // Fetched before it is replaced, so the destructor can put it back.
    savedError_ = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, output_);
  }
  ~OwnConsole() {
    // Restored before output_ is closed, so standard error does not go on naming a closed handle.
    SetStdHandle(STD_ERROR_HANDLE, savedError_);
    if (input_ != INVALID_HANDLE_VALUE) CloseHandle(input_);
    if (output_ != INVALID_HANDLE_VALUE) CloseHandle(output_);
    FreeConsole();
  }
  // A copy would close the same handles a second time and free the console early.
  OwnConsole(const OwnConsole&) = delete;
  OwnConsole& operator=(const OwnConsole&) = delete;
  bool made() const { return input_ != INVALID_HANDLE_VALUE && output_ != INVALID_HANDLE_VALUE; }
  // Key events can be written into the console's input (a real console;
  // Wine's console without a terminal has no input modes).
  bool takesKeys() const {
    DWORD mode = 0;
    // GetConsoleMode fails on a handle without console input modes, which makes it the test for
    // key support.
    return made() && GetConsoleMode(input_, &mode) != 0;
  }
  // Lent only: the object closes the handle itself.
  HANDLE input() const { return input_; }

 private:
  HANDLE input_ = INVALID_HANDLE_VALUE;
  HANDLE output_ = INVALID_HANDLE_VALUE;
  HANDLE savedError_ = INVALID_HANDLE_VALUE;
};

// A key written into the console's input is read as one raw key (Ctrl-C as
// 03h, not as a break), and the input mode is left as it was.
TEST(Win32Console, RawKeyFromTheConsole) {
  OwnConsole console;
  // Evaluated after the console is set up; on a skip its destructor still undoes the change.
  if (!console.takesKeys()) GTEST_SKIP() << "no console that takes keys here";
  EXPECT_TRUE(Host().IsDevice(2));
  EXPECT_TRUE(Host().SameTerminal(2, 2));
  DWORD modeBefore = 0;
  GetConsoleMode(console.input(), &modeBefore);
  const auto press = [&](wchar_t character) {
    // One key stroke takes two events, down and then up; the fields not set here stay zero.
    INPUT_RECORD records[2] = {};
    for (int i = 0; i < 2; ++i) {
      records[i].EventType = KEY_EVENT;
      records[i].Event.KeyEvent.bKeyDown = i == 0;
      records[i].Event.KeyEvent.wRepeatCount = 1;
      records[i].Event.KeyEvent.uChar.UnicodeChar = character;
    }
    DWORD written = 0;
    WriteConsoleInputW(console.input(), records, 2, &written);
  };
  // Clears any earlier break, so the check after the loop speaks only of the keys pressed here.
  ResetBreakState();
  for (const wchar_t character : {L'y', L'N', L'\x03'}) {
    press(character);
    uint8_t key = 0;
    // The event is already queued, so the read has a key to take and need not wait for a person.
    ASSERT_TRUE(Host().ReadRawKey(key));
    EXPECT_EQ(key, static_cast<uint8_t>(character));
  }
  EXPECT_EQ(BreakPending, 0);
  DWORD modeAfter = 0;
  GetConsoleMode(console.input(), &modeAfter);
  EXPECT_EQ(modeAfter, modeBefore);
}

// Ctrl-C sent to the console reaches the control handler, which sets the
// break flag, and the next DOS call ends the run with 255.
TEST(Win32Break, CtrlCOnTheConsoleEndsTheRunWith255) {
  OwnConsole console;
  if (!console.made()) GTEST_SKIP() << "no console of the test's own can be had here";
  ResetBreakState();
  // Must come before the event: with no handler of the program's in place, the default one would
  // end the test process.
  StartHost();
  // Group 0 means every process on this console, and as the console is the test's own, the event
  // does not reach the one the tests were started from.
  ASSERT_NE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0), 0);
  // Windows runs control handlers on a separate thread, so the flag appears some time later. The
  // wait is at most 500 times 10 ms, five seconds.
  for (int i = 0; i < 500 && BreakPending == 0; ++i) Sleep(10);
  ASSERT_EQ(BreakPending, 1);
  // Starts at 0, so a call that returns without throwing fails the comparison with 255.
  int code = 0;
  try {
    // Its result does not matter; it stands for any DOS call that notices the pending break and
    // throws ProgramEnd.
    Host().CurrentDirectory();
  } catch (const ProgramEnd& end) {
    code = end.code;
  }
  EXPECT_EQ(code, kBreakExitCode);
  // A flag left set would end the next test in this process at its first DOS call.
  ResetBreakState();
}

}  // namespace
}  // namespace kivot
