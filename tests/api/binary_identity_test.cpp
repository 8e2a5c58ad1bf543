// The library against the real binary: the QVF file MakeQvf gives is the one
// `kivot c` writes for the same files, names, date and attributes, and each
// side applies what the other made.
#include <gtest/gtest.h>
#include <kivot/kivot.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/api_pairs.h"
#include "support/process.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::DosTimeOf;
using testing::ReadFile;
using testing::RunIn;
using testing::ScratchDir;
using testing::SetLocalTime;
using testing::Text;
using testing::WriteFile;

struct BinaryCase {
  std::string label;
  std::string oldName;  // as given on the command line, relative to the scratch folder
  std::string newName;
  std::string oldBytes;
  std::string newBytes;
  int year;
  bool readOnly;
};

std::vector<BinaryCase> Cases() {
  const std::string text = testing::Lines(120000, 21);
  const std::string large = testing::Lines(280000, 22);
  return {
      {"edited text", "old.txt", "new.txt", text, testing::Edited(text, 23, 30), 2021, false},
      {"both empty", "Empty.Old", "empty.new", "", "", 1990, false},
      {"folders and long names", "sub/original.version", "sub/dir/replacement.data", large,
       testing::Edited(large, 24, 20) + text.substr(0, 40000), 2010, false},
      {"read-only new file", "a.b", "c", "x", "xyz", 2044, true},
  };
}

TEST(KivotApiAgainstBinary, MakesTheBytesKivotCWrites) {
  for (const BinaryCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    fs::create_directories(dir / "sub/dir");
    WriteFile(dir / c.oldName, c.oldBytes);
    WriteFile(dir / c.newName, c.newBytes);
    SetLocalTime(dir / c.newName, c.year, 7, 14, 13, 37, 42);
    if (c.readOnly)
      fs::permissions(dir / c.newName, fs::perms::owner_write, fs::perm_options::remove);
    const auto run = RunIn(dir, {"c", "OUT.QVF", c.oldName, c.newName});
    ASSERT_EQ(run.exitCode, 0) << run.stdErr;
    const std::string fromBinary = ReadFile(dir / "OUT.QVF");

    const QvfFileNames names{c.newName, c.oldName, DosTimeOf(dir / c.newName),
                             static_cast<uint16_t>(c.readOnly ? 0x21 : 0x20)};
    const QvfMadeFile made = MakeQvf(Bytes(c.oldBytes), Bytes(c.newBytes), names);
    ASSERT_EQ(made.status, QvfStatus::kOk);
    EXPECT_TRUE(Text(made.qvf) == fromBinary)
        << "API " << made.qvf.size() << " bytes, kivot c " << fromBinary.size();

    // The smallest stream the same way: the option of make is the flag.
    const auto smallestRun =
        RunIn(dir, {"--smallest", "--yes", "c", "OUT.QVF", c.oldName, c.newName});
    ASSERT_EQ(smallestRun.exitCode, 0) << smallestRun.stdErr;
    const QvfMadeFile smallest =
        MakeQvf(Bytes(c.oldBytes), Bytes(c.newBytes), names, QvfMakeOptions{.smallest = true});
    ASSERT_EQ(smallest.status, QvfStatus::kOk);
    EXPECT_TRUE(Text(smallest.qvf) == ReadFile(dir / "OUT.QVF")) << "--smallest";

    // The binary's file applied through the library.
    const QvfAppliedFile applied = ApplyQvf(Bytes(fromBinary), Bytes(c.oldBytes));
    ASSERT_EQ(applied.status, QvfStatus::kOk);
    EXPECT_TRUE(Text(applied.newBytes) == c.newBytes);
    EXPECT_EQ(applied.info.newTime, names.newTime);
    EXPECT_EQ(applied.info.newAttributes, names.newAttributes);

    // The library's file applied by the binary.
    WriteFile(dir / "API.QVF", Text(made.qvf));
    const auto extract = RunIn(dir, {"x", "API.QVF", c.oldName, "REBUILT"});
    ASSERT_EQ(extract.exitCode, 0) << extract.stdErr;
    EXPECT_TRUE(ReadFile(dir / "REBUILT") == c.newBytes);
    EXPECT_EQ(DosTimeOf(dir / "REBUILT"), names.newTime);
  }
}

}  // namespace
}  // namespace kivot
