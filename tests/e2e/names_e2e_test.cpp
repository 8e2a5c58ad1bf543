// Names as their users have them, on the real binary: Japanese names typed
// in UTF-8 are stored in Shift-JIS, as the QVF files of old disks hold them;
// names with a letter that has no Shift-JIS form are stored in UTF-8; no
// stored name holds half a character; files on disk and names on the screen
// are UTF-8, and a QVF file from an old disk finds its old file under a
// UTF-8 name (or its raw bytes).
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/fault_support.h"
#include "support/name_table.h"
#include "support/process.h"
#include "support/qvf_bytes.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::NameCase;
using testing::RandomBytes;
using testing::ReadFile;
using testing::RunIn;
using testing::RunResult;
using testing::ScratchDir;
using testing::WriteFile;

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

// The stored new and old names of a QVF file's header: each a length byte
// and its bytes.
std::pair<std::string, std::string> StoredNames(const std::string& qvf) {
  const size_t newLength = static_cast<uint8_t>(qvf.at(21));
  const std::string newName = qvf.substr(22, newLength);
  const size_t oldAt = 22 + newLength + 8;
  const std::string oldName = qvf.substr(oldAt + 1, static_cast<uint8_t>(qvf.at(oldAt)));
  return {newName, oldName};
}

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// C then X under each name: what the header stores, what is made on disk,
// and what the screen shows, in UTF-8.
TEST(Names, TypedNamesGoThroughCreateAndExtract) {
  const std::string oldBytes = RandomBytes(6000, 21);
  const std::string newBytes = oldBytes.substr(0, 2500) + "an edit" + oldBytes.substr(3000);
  for (const NameCase& c : testing::NameCases()) {
    SCOPED_TRACE(c.what);
    ScratchDir made;
    WriteFile(made / "old.bin", oldBytes);
    WriteFile(made / c.typed, newBytes);
    const RunResult create = RunIn(made, {"c", "old.bin", c.typed});
    ASSERT_EQ(create.exitCode, 0) << create.stdErr;
    ASSERT_TRUE(fs::exists(made / c.qvf)) << testing::Snapshot(made.path()).size();
    const std::string qvf = ReadFile(made / c.qvf);
    EXPECT_EQ(StoredNames(qvf), std::make_pair(c.stored, std::string("OLD.BIN")));
    const std::string qvfShown = UpperAscii(c.qvf);
    EXPECT_NE(create.stdErr.find("\r\n" + qvfShown + "\r\n"), std::string::npos) << create.stdErr;
    EXPECT_EQ(create.stdOut, UpperAscii(c.typed) + "\r\n");

    ScratchDir apply;
    WriteFile(apply / c.qvf, qvf);
    WriteFile(apply / "old.bin", oldBytes);
    const std::string typedQvf = c.qvf.substr(0, c.qvf.size() - 4);
    const RunResult extract = RunIn(apply, {"x", typedQvf});
    ASSERT_EQ(extract.exitCode, 0) << extract.stdErr;
    std::vector<std::string> expected = {c.made, c.qvf, "old.bin"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(apply.path()), expected);
    EXPECT_TRUE(ReadFile(apply / c.made) == newBytes);
    EXPECT_EQ(extract.stdOut, c.made + "\r\n");
    EXPECT_NE(extract.stdErr.find("/" + c.made + "\r\n"), std::string::npos) << extract.stdErr;
  }
}

// A QVF file from an old disk, its names in Shift-JIS: X finds the old file
// named in UTF-8 (as file managers and unzip -O CP932 name the files) or in
// the raw bytes (as copied), and makes the new file under its UTF-8 name.
TEST(Names, AQvfFileWithShiftJisNamesExtracts) {
  const std::string old = "the old file, whose name is katakana";
  const std::vector<testing::Token> tokens = {testing::Copy(0, 13), testing::Lit('!'),
                                              testing::Copy(13, 20)};
  testing::QvfFields fields;
  fields.newName = "\x90\x56\x94\xC5.TXT";          // 新版.TXT
  fields.oldName = "\x83\x65\x83\x58\x83\x67.TXT";  // テスト.TXT
  const std::string qvf = testing::QvfFileBytes(fields, tokens, old);
  for (const std::string& oldOnDisk : {std::string("テスト.TXT"), fields.oldName}) {
    SCOPED_TRACE(oldOnDisk == fields.oldName ? "old file under raw bytes" : "old file in UTF-8");
    ScratchDir dir;
    WriteFile(dir / "DIFF.QVF", qvf);
    WriteFile(dir / oldOnDisk, old);
    const RunResult run = RunIn(dir, {"x", "diff"});
    ASSERT_EQ(run.exitCode, 0) << run.stdErr;
    EXPECT_EQ(ReadFile(dir / "新版.TXT"), testing::ExpandTokens(tokens, old));
    EXPECT_EQ(run.stdOut, "新版.TXT\r\n");
    EXPECT_NE(run.stdErr.find("/新版.TXT\r\n"), std::string::npos) << run.stdErr;
    std::vector<std::string> expected = {"DIFF.QVF", oldOnDisk, "新版.TXT"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(dir.path()), expected);
  }
}

// Sets an environment variable for the scope, as the runs inherit it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    const char* saved = getenv(name);
    had_ = saved != nullptr;
    if (had_) saved_ = saved;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (had_) {
      setenv(name_, saved_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// Where the locale's character set is Shift-JIS, the screen gets the bytes.
// A system without such a locale gets one made for the test (localedef, in
// a folder of its own), where it has the sources.
TEST(Names, AShiftJisScreenGetsShiftJis) {
  const std::string locale = "ja_JP.SJIS";
  ScratchDir locales;
  std::optional<ScopedEnvironment> path;
  if (setlocale(LC_CTYPE, locale.c_str()) == nullptr) {
    const std::string make = "localedef --no-warnings=ascii -i ja_JP -f SHIFT_JIS '" +
                             (locales / locale).string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no " << locale << " locale, none made";
    path.emplace("LOCPATH", locales.path().string());
  }
  setlocale(LC_CTYPE, "C");
  ScratchDir dir;
  WriteFile(dir / "old.bin", RandomBytes(500, 22));
  WriteFile(dir / "新版.txt", RandomBytes(500, 23));
  const ScopedEnvironment charset("LC_ALL", locale);
  const RunResult run = RunIn(dir, {"c", "old.bin", "新版.txt"});
  ASSERT_EQ(run.exitCode, 0) << run.stdErr;
  EXPECT_EQ(run.stdOut, "\x90\x56\x94\xC5.TXT\r\n");
  EXPECT_NE(run.stdErr.find("\r\n\x90\x56\x94\xC5.QVF\r\n"), std::string::npos) << run.stdErr;
}

}  // namespace
}  // namespace kivot
