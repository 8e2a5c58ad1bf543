// Generated old/new file pairs of about 256 KB for the benchmarks: the kinds
// of input a difference packer meets, from near-copies to unrelated data; and
// one pair of 30 MB files, most of the new one beyond the dictionary.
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

// Scripted edits: replaced, inserted and deleted stretches of 1 to maxLength
// bytes at random places.
inline Bytes Edit(std::mt19937_64& rng, const Bytes& from, int edits, const Bytes& material,
                  size_t maxLength = 64) {
  Bytes out = from;
  for (int i = 0; i < edits; ++i) {
    const size_t at = rng() % (out.size() + 1);
    const size_t length = 1 + rng() % maxLength;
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

// Edits like Edit's at places spread over the whole file, made in one pass
// (Edit moves the rest of the file at every insertion and deletion, too slow
// on large files). An edit that falls inside the one before is dropped.
inline Bytes SpreadEdit(std::mt19937_64& rng, const Bytes& from, int edits, const Bytes& material) {
  std::vector<size_t> places(static_cast<size_t>(edits));
  for (auto& place : places) place = rng() % from.size();
  std::sort(places.begin(), places.end());
  Bytes out;
  out.reserve(from.size() + places.size() * 64);
  size_t at = 0;
  for (const size_t place : places) {
    if (place < at) continue;
    out.insert(out.end(), from.begin() + static_cast<long>(at),
               from.begin() + static_cast<long>(place));
    const size_t length = 1 + rng() % 64;
    const size_t source = rng() % (material.size() - length);
    const uint64_t kind = rng() % 3;  // 0 replace, 1 insert, 2 delete
    if (kind != 2)
      out.insert(out.end(), material.begin() + static_cast<long>(source),
                 material.begin() + static_cast<long>(source + length));
    at = kind == 1 ? place : std::min(from.size(), place + length);
  }
  out.insert(out.end(), from.begin() + static_cast<long>(at), from.end());
  return out;
}

// Machine-code-like bytes: instructions drawn, the common ones most often,
// from a set of opcode patterns with operand bytes that are mostly small
// (displacements, register numbers, short immediates) and sometimes wide
// (addresses), as in compiled code.
inline Bytes Code(std::mt19937_64& rng, size_t size) {
  // Opcode bytes of an instruction, then its operands: '#' a small
  // displacement or immediate, '@' one byte of an address or a wide one.
  static const char* const kPatterns[] = {
      "\x48\x8b\x45#", "\x48\x89\x45#", "\xe8@@@@",     "\x48\x83\xc4#",
      "\x48\x83\xec#", "\x55",          "\x5d",         "\xc3",
      "\x48\x89\xe5",  "\x8b\x45#",     "\x89\x45#",    "\x0f\x84@@@@",
      "\x75#",         "\x74#",         "\xeb#",        "\x48\x8d\x05@@@@",
      "\x31\xc0",      "\xb8@@@@",      "\x48\x85\xc0", "\x0f\xb6\x45#",
      "\x41\x54",      "\x41\x5c",      "\x90",         "\x66\x90",
      "\xff\x15@@@@"};
  Bytes out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const size_t count = std::size(kPatterns);
    const auto pick = static_cast<size_t>(count * std::pow(double(rng() % 10000) / 10000, 2));
    for (const char* c = kPatterns[pick]; *c != 0; ++c) {
      if (*c == '#') {
        const uint64_t r = rng() % 4;
        out.push_back(static_cast<uint8_t>(r == 0   ? 0
                                           : r == 1 ? 0x100 - 8 * (1 + rng() % 8)
                                                    : 8 * (rng() % 16)));
      } else if (*c == '@') {
        out.push_back(static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng()));
      } else {
        out.push_back(static_cast<uint8_t>(*c));
      }
    }
  }
  out.resize(size);
  return out;
}

// An executable-like file: code stretches (functions, sections) between long
// runs of zeros (alignment padding, zeroed tables).
inline Bytes ZeroRunBinary(std::mt19937_64& rng, size_t size) {
  Bytes out;
  while (out.size() < size) {
    const Bytes code = Code(rng, 512 + rng() % 8192);
    out.insert(out.end(), code.begin(), code.end());
    out.insert(out.end(), 256 + rng() % 8192, 0);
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
    Bytes fresh = Edit(rng, old, 100, Code(rng, 4096));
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
  {
    // A few small edits: the common case of a file and its next version.
    Bytes old = Text(rng, kPairSize, 4);
    Bytes fresh = Edit(rng, old, 6, Text(rng, 4096, 4), 8);
    pairs.push_back({"near-identical", std::move(old), std::move(fresh)});
  }
  return pairs;
}

inline constexpr size_t kLargeSize = 30'000'000;

// 30 MB of text, every megabyte of its own vocabulary, and the same after 300
// edits spread over it: the other tools copy nearly all of the new file out
// of the old one, while Kivot, with only the first 256 KB of the old file for
// a dictionary, writes most of it as literals (and a few short copies of
// strings the vocabularies share).
inline Pair MakeLiteralHeavyPair() {
  std::mt19937_64 rng(20261223);
  constexpr size_t kChunk = 1'000'000;
  Bytes old;
  old.reserve(kLargeSize);
  for (size_t at = 0; at < kLargeSize; at += kChunk) {
    const Bytes chunk = Text(rng, kChunk, static_cast<uint32_t>(100 + at / kChunk));
    old.insert(old.end(), chunk.begin(), chunk.end());
  }
  Bytes fresh = SpreadEdit(rng, old, 300, Text(rng, 65536, 99));
  return {"literal-heavy", std::move(old), std::move(fresh)};
}

}  // namespace kivot::bench
