// One file, one role: in a run the QVF file, the old file, the new file and
// the work file are different files, told apart by identity (device and
// inode) once every name has been resolved, links and letter case included.
// The one sharing the design means is the old file as the new file: C packing
// a file against itself, X updating a file in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivot {

enum class FileRole { kQvf, kOld, kNew, kWork };

struct RoleName {
  FileRole role;
  std::string name;           // as messages give it
  std::string spelling = {};  // as the host looks it up (empty: the name)
};

// The name, from `names`, of the first file that stands for the same file as
// one listed before it in a way the roles do not allow; empty when each file
// plays one role. Names that stand for no file (yet) are passed over.
std::string FindSharedFile(const std::vector<RoleName>& names);

// The name of a file that would play two roles in a run: first an old or new
// file that bears the work file's name (see BearsWorkFileName), then what
// FindSharedFile finds; empty when there is none.
std::string FindRoleClash(const std::vector<RoleName>& names, char delimiter);

// True when the last component of `name` (separated by ':', '\' or
// `delimiter`) is the work file's name, in any letter case: such a file would
// be taken over, and deleted, by command C.
bool BearsWorkFileName(std::string_view name, char delimiter);

}  // namespace kivot
