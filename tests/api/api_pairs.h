// Old and new files for the tests of the library API, and readers and writers
// that fail where a test tells them to.
#pragma once

#include <kivot/kivot.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace kivot::testing {

inline std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Numbered lines, `size` bytes.
inline std::string Lines(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += "line " + std::to_string(random() % 100000) + ": the quick brown fox\n";
  }
  text.resize(size);
  return text;
}

// The old file edited by seeded inserts, deletes and moves of whole runs.
inline std::string Edited(const std::string& old, uint32_t seed, int edits) {
  std::mt19937 random(seed);
  std::string text = old;
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const size_t at = random() % text.size();
    const size_t length = std::min<size_t>(1 + random() % 300, text.size() - at);
    switch (random() % 3) {
      case 0:
        text.insert(at, "inserted " + std::to_string(random()));
        break;
      case 1:
        text.erase(at, length);
        break;
      default: {
        const std::string run = text.substr(at, length);
        text.erase(at, length);
        text.insert(random() % (text.size() + 1), run);
        break;
      }
    }
  }
  return text;
}

struct FilePair {
  std::string label;
  std::string oldBytes;
  std::string newBytes;
};

// Empty, one-byte, identical, edited and unrelated files; an old file past
// the dictionary; a new file of many input windows.
inline std::vector<FilePair> Pairs() {
  const std::string text = Lines(100000, 1);
  const std::string large = Lines(300000, 2);
  std::string noise(5000, '\0');
  std::mt19937 random(3);
  for (char& byte : noise) byte = static_cast<char>(random());
  return {
      {"both empty", "", ""},
      {"new empty", text, ""},
      {"old empty", "", text.substr(0, 3000)},
      {"one byte", "x", "y"},
      {"identical", text, text},
      {"edited", text, Edited(text, 4, 40)},
      {"unrelated noise", text, noise},
      {"old past the dictionary", large, Edited(large, 5, 30)},
      {"new of many windows", text, text + Edited(text, 6, 20) + text.substr(0, 50000)},
  };
}

// Gives `bytes`, failing once `failAfter` bytes have been given.
class TestReader final : public QvfReader {
 public:
  explicit TestReader(std::string bytes, size_t failAfter = SIZE_MAX)
      : bytes_(std::move(bytes)), failAfter_(failAfter) {}
  bool Read(uint8_t* into, size_t count, size_t& done) override {
    done = std::min(count, bytes_.size() - pos_);
    if (pos_ + done > failAfter_) return false;
    std::memcpy(into, bytes_.data() + pos_, done);
    pos_ += done;
    return true;
  }
  size_t position() const { return pos_; }

 private:
  std::string bytes_;
  size_t failAfter_;
  size_t pos_ = 0;
};

// Keeps what is written, failing the write that would pass `failAfter` bytes,
// or every WriteAt.
class TestWriter final : public QvfRewritableWriter {
 public:
  explicit TestWriter(size_t failAfter = SIZE_MAX, bool failWriteAt = false)
      : failAfter_(failAfter), failWriteAt_(failWriteAt) {}
  bool Write(const uint8_t* from, size_t count) override {
    if (bytes.size() + count > failAfter_) return false;
    bytes.append(reinterpret_cast<const char*>(from), count);
    return true;
  }
  bool WriteAt(uint64_t offset, const uint8_t* from, size_t count) override {
    if (failWriteAt_ || offset + count > bytes.size()) return false;
    std::memcpy(bytes.data() + offset, from, count);
    return true;
  }
  std::string bytes;

 private:
  size_t failAfter_;
  bool failWriteAt_;
};

}  // namespace kivot::testing
