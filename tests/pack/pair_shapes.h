// Generated pairs for the tests of the longest-match engine and of the
// smallest parse: old files of few letters, tiled, of words or of runs, and
// new files edited from them; the scan's longest match at every position.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "format/qvf_format.h"
#include "pack/find_match.h"
#include "pack/longest_matches.h"

namespace kivot::testing {

using Bytes = std::vector<uint8_t>;
using Rng = std::mt19937_64;

inline Bytes Random(Rng& rng, size_t size, uint32_t alphabet) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>('A' + rng() % alphabet);
  return out;
}

// `from` with a few stretches replaced by fresh bytes of the same alphabet.
inline Bytes Edited(Rng& rng, const Bytes& from, int edits, uint32_t alphabet) {
  Bytes out = from;
  for (int i = 0; i < edits && !out.empty(); ++i) {
    const size_t at = rng() % out.size();
    const size_t length = 1 + rng() % 8;
    for (size_t j = at; j < std::min(out.size(), at + length); ++j) {
      out[j] = static_cast<uint8_t>('A' + rng() % alphabet);
    }
  }
  return out;
}

inline std::vector<LongestMatch> ScanMatches(const Bytes& old, uint32_t searchSize,
                                             const Bytes& fresh) {
  std::vector<LongestMatch> matches(fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    const auto maxMatch =
        static_cast<uint16_t>(std::min<size_t>({kMaxCopyLength, searchSize, fresh.size() - i}));
    const Match match = FindMatchScan(old.data(), searchSize, fresh.data() + i, maxMatch);
    matches[i] = LongestMatch(match.length, match.position);
  }
  return matches;
}

inline std::vector<uint16_t> LengthsOf(const std::vector<LongestMatch>& matches) {
  std::vector<uint16_t> lengths(matches.size());
  for (size_t i = 0; i < matches.size(); ++i) lengths[i] = matches[i].Length();
  return lengths;
}

inline std::vector<uint16_t> ScanLengths(const Bytes& old, uint32_t searchSize,
                                         const Bytes& fresh) {
  return LengthsOf(ScanMatches(old, searchSize, fresh));
}

struct Shape {
  const char* name;
  size_t oldSize, newSize;
  uint32_t alphabet;
  size_t period;             // the old file repeats its first `period` bytes; 0: no tiling
  int edits;                 // the new file is the old one edited; -1: unrelated bytes
  size_t words = 0;          // the old file is words of this many (of the alphabet); 0: letters
  size_t runs = 0;           // letters between runs of one of two values, up to this long; 0: none
  uint32_t newAlphabet = 0;  // the letters of the new file's edits; 0: the old file's
};

// Long matches carried through many positions, repeated strings in the old
// file (tiled, two letters), matches cut by the longest copy and by the end of
// the searched part.
inline const Shape kShapes[] = {
    {"unrelated, four letters", 4000, 3000, 4, 0, -1},
    {"edited, three letters", 5000, 5000, 3, 0, 40},
    {"tiled period 7, two letters", 3000, 3000, 2, 7, 30},
    {"tiled period 1", 2000, 2500, 2, 1, 5},
    {"longer than the longest copy", 20000, 34000, 200, 0, 6},
    {"tiled period 300, edited", 6000, 34000, 4, 300, 50},
    // Matches that many old-file positions share in part: groups of a few
    // positions each, their stretches starting at many places.
    {"words of a vocabulary, edited", 30000, 30000, 26, 0, 60, 300},
    {"words of a small vocabulary, edited", 8000, 9000, 26, 0, 30, 12},
    // Runs of one byte value of many lengths: a new run matches the old runs
    // shorter than it and, at their ends, the longer ones, and copies run
    // from letters into runs and out of them.
    {"runs between letters, edited", 30000, 30000, 26, 0, 80, 0, 300},
    {"short runs between letters, edited", 6000, 6000, 26, 0, 40, 0, 12},
    // Few letters in the old file, and letters it lacks among the new one's.
    {"edited with letters the old file lacks", 5000, 5000, 4, 0, 300, 0, 0, 6},
};

inline Bytes MakeOld(Rng& rng, const Shape& shape) {
  if (shape.words != 0) {
    std::vector<Bytes> vocabulary;
    for (size_t w = 0; w < shape.words; ++w) {
      vocabulary.push_back(Random(rng, 2 + rng() % 8, shape.alphabet));
      vocabulary.back().push_back(' ');
    }
    Bytes old;
    while (old.size() < shape.oldSize) {
      const Bytes& word = vocabulary[rng() % shape.words];
      old.insert(old.end(), word.begin(), word.end());
    }
    old.resize(shape.oldSize);
    return old;
  }
  if (shape.runs != 0) {
    Bytes old;
    while (old.size() < shape.oldSize) {
      const Bytes letters = Random(rng, 1 + rng() % 256, shape.alphabet);
      old.insert(old.end(), letters.begin(), letters.end());
      old.insert(old.end(), 1 + rng() % shape.runs, rng() % 2 == 0 ? '\0' : 'A');
    }
    old.resize(shape.oldSize);
    return old;
  }
  Bytes old = Random(rng, shape.oldSize, shape.alphabet);
  if (shape.period != 0) {
    for (size_t i = shape.period; i < old.size(); ++i) old[i] = old[i - shape.period];
  }
  return old;
}

inline Bytes MakeNew(Rng& rng, const Shape& shape, const Bytes& old) {
  if (shape.edits < 0) return Random(rng, shape.newSize, shape.alphabet);
  Bytes fresh =
      Edited(rng, old, shape.edits, shape.newAlphabet != 0 ? shape.newAlphabet : shape.alphabet);
  fresh.resize(shape.newSize, 'A');
  return fresh;
}

}  // namespace kivot::testing
