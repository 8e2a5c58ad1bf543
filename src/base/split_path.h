// Cuts a path into directory, base name and extension, each to a fixed size,
// aware of Shift-JIS double-byte characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivot {

// DOS allows 67 characters of directory and 79 of path; a cut host path would
// name another file, so on a host both limits are the ShortString capacity.
inline constexpr size_t kPathCapacity = 255;
inline constexpr size_t kDirectoryCapacity = 255;
inline constexpr size_t kBaseNameCapacity = 8;
inline constexpr size_t kExtensionCapacity = 4;  // the dot included

struct PathParts {
  std::string directory;  // up to and including the last separator
  std::string baseName;
  std::string extension;  // with its leading '.'
};

// Separators are ':', '\' and `delimiter` (the PathDelimiter).
PathParts SplitPath(std::string_view path, char delimiter);

}  // namespace kivot
