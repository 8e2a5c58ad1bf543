/*
 * Checks how FindSharedFile reports two roles that lead to one file on disk, and how
 * BearsWorkFileName judges a name by its last component. The FindSharedFile tests first create
 * real files and links in the fixture's folder, then run a table of role and name pairs against
 * them. The BearsWorkFileName test creates no files.
 */
#include "files/file_roles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_layer_fixture.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

using FileRolesTest = testing::FileLayerTest;

// The result is the later name of the sharing pair, spelled as it was passed in: OLD.BIN then
// old.bin gives "old.bin". It is empty when nothing clashes, which includes old and new sharing
// one file, and equal names with no file behind them.
TEST_F(FileRolesTest, OneFileUnderTwoNamesIsFoundWhateverTheNames) {
  WriteFile(Here("OLD.BIN"), "old");
  WriteFile(Here("NEW.BIN"), "new");
  fs::create_hard_link(Here("OLD.BIN"), Here("HARD.QVF"));
  const struct {
    const char* what;
    std::vector<RoleName> names;
    std::string shared;
  } cases[] = {
      {"all apart",
       {{FileRole::kOld, "OLD.BIN"}, {FileRole::kNew, "NEW.BIN"}, {FileRole::kQvf, "D.QVF"}},
       ""},
      {"the same name", {{FileRole::kOld, "OLD.BIN"}, {FileRole::kQvf, "OLD.BIN"}}, "OLD.BIN"},
      {"other letters", {{FileRole::kOld, "OLD.BIN"}, {FileRole::kQvf, "old.bin"}}, "old.bin"},
      {"a hard link", {{FileRole::kOld, "OLD.BIN"}, {FileRole::kQvf, "HARD.QVF"}}, "HARD.QVF"},
      {"old as new is meant", {{FileRole::kOld, "OLD.BIN"}, {FileRole::kNew, "HARD.QVF"}}, ""},
      {"names of no file",
       {{FileRole::kWork, "LZSS_WRK.)1("}, {FileRole::kQvf, "LZSS_WRK.)1("}},
       ""},
      {"empty names", {{FileRole::kOld, ""}, {FileRole::kQvf, ""}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindSharedFile(c.names), c.shared) << c.what;
  }
}

// Symbolic links need a privilege on Windows, and its C++ library makes none.
#ifndef _WIN32
TEST_F(FileRolesTest, OneFileUnderASymbolicLinkIsFound) {
  WriteFile(Here("OLD.BIN"), "old");
  WriteFile(Here("NEW.BIN"), "new");
  fs::create_symlink("NEW.BIN", Here("SOFT.QVF"));
  fs::create_directory(Here("SUB"));
  // A relative target is resolved from the link's own folder, so this one climbs out of SUB to
  // reach OLD.BIN.
  fs::create_symlink("../OLD.BIN", Here("SUB/UP.BIN"));
  const struct {
    const char* what;
    std::vector<RoleName> names;
    std::string shared;
  } cases[] = {
      {"a symbolic link", {{FileRole::kNew, "NEW.BIN"}, {FileRole::kQvf, "SOFT.QVF"}}, "SOFT.QVF"},
      {"through a folder",
       {{FileRole::kQvf, "OLD.BIN"}, {FileRole::kOld, "SUB/UP.BIN"}},
       "SUB/UP.BIN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindSharedFile(c.names), c.shared) << c.what;
  }
}
#endif

// A colon ends the ignored prefix just as the separator passed in does, so "C:" does not hide the
// name.
TEST(BearsWorkFileName, OnlyTheLastComponentInAnyLetterCase) {
  const struct {
    const char* name;
    bool bears;
  } cases[] = {
      {"LZSS_WRK.)1(", true},   {"lzss_wrk.)1(", true},    {"SUB/LZSS_WRK.)1(", true},
      {"C:LZSS_WRK.)1(", true}, {"LZSS_WRK.)1(X", false},  {"LZSS_WRK.)1", false},
      {"XLZSS_WRK.)1(", false}, {"LZSS_WRK.)1(/A", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BearsWorkFileName(c.name, '/'), c.bears) << c.name;
}

}  // namespace
}  // namespace kivot
