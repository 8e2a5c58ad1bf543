#include "base/split_path.h"

#include "base/text.h"

namespace kivot {

// Every part is cut before a character that does not fit whole, in the
// encoding the path is scanned in: a name cut in the middle of a character
// would be a name of no file, in no encoding.
PathParts SplitPath(std::string_view fullPath, char delimiter) {
  const bool sjis = SkipsSjisTrailBytes(fullPath);
  const std::string pathBytes = CutWhole(fullPath, kPathCapacity, sjis);
  const std::string_view path = pathBytes;
  const size_t n = path.size();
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
  parts.directory = CutWhole(path.substr(0, s), kDirectoryCapacity, sjis);
  const std::string_view last = path.substr(s);
  if (last == "." || last == "..") {
    parts.baseName = Cut(last, kBaseNameCapacity);
    return parts;
  }
  if (d < s) d = n;  // the last '.' lies in the directory part
  parts.baseName = CutWhole(path.substr(s, d - s), kBaseNameCapacity, sjis);
  parts.extension = CutWhole(path.substr(d), kExtensionCapacity, sjis);
  return parts;
}

}  // namespace kivot
