// Small file helpers for the fuzz targets, and the old file they share with
// the seed corpus.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace kivot::fuzz {

// 3,000 bytes of text-like lines, so that QVF files made against it hold
// copies as well as literals.
inline std::string FuzzOldFile() {
  std::string bytes;
  for (int line = 0; bytes.size() < 3000; ++line) {
    bytes += "line " + std::to_string(line * 7919 % 1000) + ": the quick brown fox\r\n";
  }
  bytes.resize(3000);
  return bytes;
}

inline void WriteWhole(const std::string& name, const std::string& bytes) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) std::abort();
    done += static_cast<size_t>(put);
  }
  close(fd);
}

inline bool ReadWhole(const std::string& name, std::string& bytes) {
  const int fd = open(name.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

inline std::vector<std::string> ListFolder(const char* path) {
  std::vector<std::string> names;
  DIR* folder = opendir(path);
  if (folder == nullptr) std::abort();
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(folder);
  return names;
}

}  // namespace kivot::fuzz
