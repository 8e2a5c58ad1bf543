#include "pack/four_byte_table.h"

#include <algorithm>
#include <cstring>

namespace kivot {
namespace {

// The five-byte filter has at most 2^kFiveFilterBits bits.
constexpr uint32_t kFiveFilterBits = 21;

}  // namespace

void FourByteTable::Clear() {
  std::vector<uint64_t>().swap(store_);
  table_ = nullptr;
  std::vector<uint64_t>().swap(lineFull_);
  std::vector<uint64_t>().swap(fiveFilter_);
}

void FourByteTable::Build(const uint8_t* old, uint32_t size, const uint32_t* order) {
  // A line of eight entries by the high bits of the string's hash, the low
  // bits its tag: the hash is a bijection on 32 bits, so line and tag tell
  // the string exactly. A line with more strings than entries is marked full.
  const uint32_t starts = size >= kMinCopyLength ? size - (kMinCopyLength - 1) : 0;
  lineBits_ = 8;
  while (lineBits_ < 14 && (kEntriesPerLine << lineBits_) < starts) ++lineBits_;
  table_ = CacheLines(store_, lineBits_);
  lineFull_.assign(((size_t{1} << lineBits_) + 63) / 64, 0);
  const uint8_t* const bytes = old;
  const uint64_t countLimit = CountLimit();
  // The suffixes that start with one string are adjacent in the order.
  for (uint32_t i = 0; i < size;) {
    const uint32_t from = i;
    uint32_t four;
    if (size - order[i] < kMinCopyLength) {
      ++i;
      continue;
    }
    std::memcpy(&four, bytes + order[i], 4);
    uint32_t lowest = order[i];
    for (++i; i < size && size - order[i] >= kMinCopyLength; ++i) {
      uint32_t there;
      std::memcpy(&there, bytes + order[i], 4);
      if (there != four) break;
      lowest = std::min(lowest, order[i]);
    }
    const uint32_t hash = four * kFourHashFactor;
    const uint32_t line = hash >> (32 - lineBits_);
    const uint64_t count = std::min<uint64_t>(i - from, countLimit);
    const uint64_t tag = hash & ((uint64_t{1} << (32 - lineBits_)) - 1);
    PlaceInLine(table_, lineFull_, line,
                lowest | uint64_t{from} << kTablePositionBits | count << (2 * kTablePositionBits) |
                    tag << (2 * kTablePositionBits + CountBits()));
  }
  // A bit for every five-byte string.
  fiveBits_ = 12;
  while (fiveBits_ < kFiveFilterBits && (1u << fiveBits_) < 8 * starts) ++fiveBits_;
  fiveFilter_.assign((size_t{1} << fiveBits_) / 64, 0);
  for (uint32_t p = 0; p + kMinCopyLength < size; ++p) {
    uint32_t four;
    std::memcpy(&four, bytes + p, 4);
    const uint32_t bit = FiveByteHash(four, bytes[p + 4], fiveBits_);
    fiveFilter_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

}  // namespace kivot
