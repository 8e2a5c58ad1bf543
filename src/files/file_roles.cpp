#include "files/file_roles.h"

#include <algorithm>

#include "base/split_path.h"
#include "base/text.h"
#include "dos/host.h"
#include "files/dos_file.h"

namespace kivot {
namespace {

bool MayShare(FileRole a, FileRole b) {
  return (a == FileRole::kOld && b == FileRole::kNew) ||
         (a == FileRole::kNew && b == FileRole::kOld);
}

}  // namespace

std::string FindSharedFile(const std::vector<RoleName>& names) {
  std::vector<std::pair<FileRole, FileIdentity>> seen;
  for (const RoleName& entry : names) {
    if (entry.name.empty()) continue;
    FileIdentity identity;
    if (!IdentifyFileName(entry.spelling.empty() ? entry.name : entry.spelling, identity)) continue;
    for (const auto& [role, earlier] : seen) {
      if (earlier.SameFile(identity) && !MayShare(role, entry.role)) return entry.name;
    }
    seen.emplace_back(entry.role, identity);
  }
  return std::string();
}

std::string FindRoleClash(const std::vector<RoleName>& names, char delimiter) {
  for (const RoleName& entry : names) {
    const bool userFile = entry.role == FileRole::kOld || entry.role == FileRole::kNew;
    if (userFile && BearsWorkFileName(entry.name, delimiter)) return entry.name;
  }
  return FindSharedFile(names);
}

bool BearsWorkFileName(std::string_view name, char delimiter) {
  // The cap matters: substr throws when its start lies past the end, while a start equal to the
  // size gives an empty view, which matches nothing.
  const std::string_view last =
      name.substr(std::min(name.size(), SplitPath(name, delimiter).directory.size()));
  return UpperCaseSjis(last) == kWorkFileName;
}

}  // namespace kivot
