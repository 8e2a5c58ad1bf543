// Generated old/new file pairs of about 256 KB for the benchmarks: the kinds
// of input a difference packer meets, from near-copies to unrelated data.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kivot::bench {

using Bytes = std::vector<uint8_t>;

struct Pair {
  std::string name;
  Bytes old;
  Bytes fresh;
};

inline constexpr size_t kPairSize = 256 * 1024;

inline Bytes RandomBytes(std::mt19937_64& rng, size_t size, uint32_t alphabet = 256,
                         uint8_t base = 0) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(base + rng() % alphabet);
  return out;
}

inline Bytes Text(std::mt19937_64& rng, size_t size, uint32_t vocabularySeed) {
  std::mt19937_64 words(vocabularySeed);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 2000; ++i) {
    std::string word;
    const size_t length = 2 + words() % 9;
    for (size_t j = 0; j < length; ++j) word += static_cast<char>('a' + words() % 26);
    vocabulary.push_back(word);
  }
  Bytes out;
  out.reserve(size + 16);
  size_t line = 0;
  while (out.size() < size) {
    // Zipf-like: short common words most of the time.
    const size_t pick =
        static_cast<size_t>(vocabulary.size() * std::pow(double(rng() % 10000) / 10000, 3));
    const std::string& word = vocabulary[pick];
    out.insert(out.end(), word.begin(), word.end());
    line += word.size() + 1;
    const uint64_t r = rng() % 20;
    out.push_back(r == 0 ? '.' : r == 1 ? ',' : ' ');
    if (line > 60) {
      out.push_back('\n');
      line = 0;
    }
  }
  out.resize(size);
  return out;
}

// Scripted edits: replaced, inserted and deleted stretches at random places.
inline Bytes Edit(std::mt19937_64& rng, const Bytes& from, int edits, const Bytes& material) {
  Bytes out = from;
  for (int i = 0; i < edits; ++i) {
    const size_t at = rng() % (out.size() + 1);
    const size_t length = 1 + rng() % 64;
    const size_t source = rng() % (material.size() - length);
    switch (rng() % 3) {
      case 0:  // replace
        for (size_t j = 0; j < length && at + j < out.size(); ++j)
          out[at + j] = material[source + j];
        break;
      case 1:  // insert
        out.insert(out.begin() + static_cast<long>(at),
                   material.begin() + static_cast<long>(source),
                   material.begin() + static_cast<long>(source + length));
        break;
      default:  // delete
        out.erase(out.begin() + static_cast<long>(at),
                  out.begin() + static_cast<long>(std::min(out.size(), at + length)));
        break;
    }
  }
  return out;
}

// An executable-like file: code-like stretches between long zero runs.
inline Bytes ZeroRunBinary(std::mt19937_64& rng, size_t size) {
  Bytes out;
  while (out.size() < size) {
    const Bytes code = RandomBytes(rng, 256 + rng() % 4096, 64, 0x40);
    out.insert(out.end(), code.begin(), code.end());
    out.insert(out.end(), 1024 + rng() % 8192, 0);
  }
  out.resize(size);
  return out;
}

inline std::vector<Pair> MakePairs() {
  std::vector<Pair> pairs;
  std::mt19937_64 rng(20261222);
  {
    Bytes old = Text(rng, kPairSize, 1);
    Bytes fresh = Edit(rng, old, 200, Text(rng, 65536, 1));
    pairs.push_back({"text-edits", std::move(old), std::move(fresh)});
  }
  {
    Bytes old = ZeroRunBinary(rng, kPairSize);
    Bytes fresh = Edit(rng, old, 100, RandomBytes(rng, 4096));
    pairs.push_back({"zero-runs", std::move(old), std::move(fresh)});
  }
  pairs.push_back({"random", RandomBytes(rng, kPairSize), RandomBytes(rng, kPairSize)});
  {
    Bytes old = RandomBytes(rng, kPairSize, 4);
    for (auto& b : old) b = static_cast<uint8_t>("ACGT"[b]);
    Bytes fresh = RandomBytes(rng, kPairSize, 4);
    for (auto& b : fresh) b = static_cast<uint8_t>("ACGT"[b]);
    pairs.push_back({"four-letter", std::move(old), std::move(fresh)});
  }
  pairs.push_back({"unrelated-text", Text(rng, kPairSize, 2), Text(rng, kPairSize, 3)});
  return pairs;
}

}  // namespace kivot::bench
