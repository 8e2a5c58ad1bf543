// Shared by the fault tests: data made from a seed, a snapshot of a folder
// tree to compare before and after a run, and the leftovers no run may leave.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "support/process.h"

namespace kivot::testing {

// Every entry under a root, by relative path: a file's bytes and mode, or
// what kind of entry it is.
using Tree = std::map<std::string, std::string>;

inline Tree Snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    struct stat info {};
    lstat(entry.path().c_str(), &info);
    const std::string mode = " mode " + std::to_string(info.st_mode & 0777);
    if (S_ISREG(info.st_mode)) {
      tree[name] = ReadFile(entry.path()) + mode;
    } else if (S_ISDIR(info.st_mode)) {
      tree[name] = "<folder>" + mode;
    } else if (S_ISLNK(info.st_mode)) {
      tree[name] = "<link to " + fs::read_symlink(entry.path()).string() + ">";
    } else {
      tree[name] = "<other>";
    }
  }
  return tree;
}

// The work file of command C and the temporary names of commands C and X.
inline bool IsLeftover(const std::string& name) {
  const bool temporary =
      name.size() == 12 && name.rfind("KV", 0) == 0 && name.compare(8, 4, ".$$$") == 0;
  return name == "LZSS_WRK.)1(" || temporary;
}

inline std::string Leftovers(const std::filesystem::path& root) {
  std::string found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (IsLeftover(entry.path().filename().string())) found += entry.path().string() + " ";
  }
  return found;
}

// A short description of how two trees differ, for failure messages.
inline std::string TreeDiff(const Tree& before, const Tree& after) {
  std::string out;
  for (const auto& [name, value] : before) {
    const auto it = after.find(name);
    if (it == after.end()) {
      out += "gone: " + name + "\n";
    } else if (it->second != value) {
      out += "changed: " + name + "\n";
    }
  }
  for (const auto& [name, value] : after) {
    if (before.find(name) == before.end()) out += "new: " + name + "\n";
  }
  return out;
}

}  // namespace kivot::testing
