/*
 * Aligns a zeroed table inside a plain vector and fills each line front to back, zero meaning
 * empty.
 */
#include "pack/table_lines.h"

namespace kivot {

uint64_t* CacheLines(std::vector<uint64_t>& store, uint32_t lineBits) {
  store.assign((size_t{kEntriesPerLine} << lineBits) + kEntriesPerLine - 1, 0);
  const auto address = reinterpret_cast<uintptr_t>(store.data());
  // With the data at address 16, -16 / 8 % 8 is 6: six entries on is address 64.
  return store.data() + (-address / sizeof(uint64_t) % kEntriesPerLine);
}

void PlaceInLine(uint64_t* table, std::vector<uint64_t>& full, uint32_t line, uint64_t entry) {
  uint64_t* const entries = table + size_t{line} * kEntriesPerLine;
  uint32_t e = 0;
  while (e < kEntriesPerLine && entries[e] != 0) ++e;
  if (e == kEntriesPerLine) {
    full[line / 64] |= uint64_t{1} << (line % 64);
  } else {
    entries[e] = entry;
  }
}

}  // namespace kivot
