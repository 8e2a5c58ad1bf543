#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "dos/host.h"
#include "support/process.h"

namespace kivot {
namespace {

// Temporary files get fresh 8.3 names that nobody can foresee: a hundred in
// one folder are a hundred files, each made new, and files left behind (as a
// killed run leaves them) are never reused or in the way.
TEST(CreateTemporary, FreshUnforeseeableNamesEachMadeNew) {
  testing::ScratchDir dir;
  const std::string prefix = dir.path().string() + "/";
  // Left by earlier runs: names of the same shape.
  for (const char* left : {"KV000000.$$$", "KVAAAAAA.$$$", "KVVVVVVV.$$$"}) {
    testing::WriteFile(dir / left, "left behind");
  }
  std::set<std::string> names;
  const std::regex shape(R"(KV[0-9A-V]{6}\.\$\$\$)");
  for (int i = 0; i < 100; ++i) {
    std::string name;
    DosHandle handle = 0;
    ASSERT_EQ(SystemDosHost().CreateTemporary(kNoDirHandle, prefix, name, handle), kDosOk);
    SystemDosHost().Close(handle);
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const std::string base = name.substr(prefix.size());
    EXPECT_TRUE(std::regex_match(base, shape)) << base;
    EXPECT_EQ(std::filesystem::file_size(name), 0u) << name;
    names.insert(base);
  }
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(dir.List().size(), 103u);
  EXPECT_EQ(testing::ReadFile(dir / "KV000000.$$$"), "left behind");
}

}  // namespace
}  // namespace kivot
