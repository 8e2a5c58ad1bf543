// The runs of four or more equal bytes of one value in the old file, indexed
// so that the longest match of a cursor that starts with such a run is found
// without a walk through every run (the design: doc/finder.md, the runs).
#pragma once

#include <cstdint>
#include <vector>

#include "pack/find_match.h"

namespace kivot {

class EqualRuns {
 public:
  struct Run {
    uint32_t start;
    uint32_t length;
    uint8_t next;  // the byte behind the run (0 where the searched part ends)
  };

  void Clear();
  // Appends the position `p` of four equal bytes, after those of the runs so
  // far, in increasing order.
  void Add(uint32_t p);
  // Builds the indexes, once every run is added, over the old file's searched
  // `size` bytes at `old`.
  void Index(const uint8_t* old, uint32_t size);
  uint32_t Longest() const { return longest_; }
  bool Empty() const { return runs_.empty(); }

  // The longest match, lowest first, of a cursor whose first `ahead` bytes
  // (at most maxMatch) are the runs' value: the exhaustive scan's answer.
  Match Search(const uint8_t* cursor, uint32_t ahead, uint16_t maxMatch, const uint8_t* old,
               uint32_t size) const;

 private:
  std::vector<Run> runs_;  // in increasing order of start
  // Indexes into runs_: by length, then start; the runs longer than every
  // run before them; by the byte behind, then start.
  std::vector<uint32_t> byLength_;
  std::vector<uint32_t> records_;
  std::vector<uint32_t> byNext_;
  uint32_t longest_ = 0;
};

}  // namespace kivot
