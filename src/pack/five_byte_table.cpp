/*
 * Condenses the old file's five-byte strings into a table of packed 64-bit entries. Build walks
 * the sorted suffixes group by group and makes one entry per distinct string, from its lowest
 * position and the bytes seen behind it.
 */
#include "pack/five_byte_table.h"

#include <algorithm>
#include <cstring>

namespace kivot {

void FiveByteTable::Clear() {
  std::vector<uint64_t>().swap(store_);
  table_ = nullptr;
  std::vector<uint64_t>().swap(lineFull_);
}

void FiveByteTable::Build(const uint8_t* old, uint32_t size, const uint32_t* order) {
  // As the table of four-byte strings, from the order, which keeps the
  // suffixes that start with one five-byte string adjacent.
  constexpr uint32_t kFive = kMinCopyLength + 1;
  const uint32_t starts = size >= kFive ? size - (kFive - 1) : 0;
  const uint8_t* const bytes = old;
  const auto startsFive = [&](uint32_t i) { return size - order[i] >= kFive; };
  const auto sameFive = [&](uint32_t a, uint32_t b) {
    return std::memcmp(bytes + order[a], bytes + order[b], kFive) == 0;
  };
  // At least 8 bits choose the line, so the tag, the other 40 - lineBits_ bits, fits the entry's
  // upper 32.
  lineBits_ = 8;
  while (lineBits_ < 14 && (kEntriesPerLine << lineBits_) < starts) ++lineBits_;
  table_ = CacheLines(store_, lineBits_);
  lineFull_.assign(((size_t{1} << lineBits_) + 63) / 64, 0);
  for (uint32_t i = 0; i < size;) {
    if (!startsFive(i)) {
      ++i;
      continue;
    }
    const uint32_t from = i;
    uint32_t lowest = order[i];
    uint64_t followers = 0;
    do {
      // The order sorts by content, not position, so the lowest may come anywhere in the group.
      lowest = std::min(lowest, order[i]);
      // A string that ends the file has no byte behind it and adds no bit.
      if (order[i] + kFive < size) followers |= FollowerBit(bytes[order[i] + kFive]);
      ++i;
    } while (i < size && startsFive(i) && sameFive(from, i));
    uint32_t four;
    std::memcpy(&four, bytes + lowest, 4);
    const uint64_t mixed = FiveByteMix(four, bytes[lowest + 4]);
    const auto line = static_cast<uint32_t>(mixed >> (40 - lineBits_));
    const uint64_t tag = mixed & ((uint64_t{1} << (40 - lineBits_)) - 1);
    PlaceInLine(table_, lineFull_, line, tag << 32 | kEntryTaken | followers | lowest);
  }
}

}  // namespace kivot
