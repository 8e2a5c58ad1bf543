#include "base/split_path.h"

#include "base/text.h"

namespace kivot {

PathParts SplitPath(std::string_view fullPath, char delimiter) {
  const std::string_view path = fullPath.substr(0, kPathCapacity);
  const size_t n = path.size();
  const bool sjis = SkipsSjisTrailBytes(path);
  // Positions count from 0 here: s is where the last component starts and d
  // the last '.' (n when there is none).
  size_t s = 0;
  size_t d = n;
  for (size_t i = 0; i < n;) {
    const char c = path[i];
    if (c == ':' || c == '\\' || c == delimiter) s = i + 1;
    if (c == '.') d = i;
    i += sjis ? SjisCharLength(path, i) : 1;
  }
  PathParts parts;
  parts.directory = Cut(path.substr(0, s), kDirectoryCapacity);
  const std::string_view last = path.substr(s);
  if (last == "." || last == "..") {
    parts.baseName = Cut(last, kBaseNameCapacity);
    return parts;
  }
  if (d < s) d = n;  // the last '.' lies in the directory part
  parts.baseName = Cut(path.substr(s, d - s), kBaseNameCapacity);
  parts.extension = Cut(path.substr(d), kExtensionCapacity);
  return parts;
}

}  // namespace kivot
