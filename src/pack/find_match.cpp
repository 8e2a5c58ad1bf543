#include "pack/find_match.h"

#include <bit>
#include <cstring>

#include "format/qvf_format.h"

namespace kivot {
namespace {

// The number of equal bytes at the start of a and b, at most limit.
uint32_t CommonPrefix(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      // The first unequal byte in memory order is the lowest on a
      // little-endian host and the highest on a big-endian one.
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(x ^ y)
                                                                 : std::countl_zero(x ^ y);
      return i + static_cast<uint32_t>(bit / 8);
    }
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

Match FindMatchScan(const uint8_t* old, uint32_t searchSize, const uint8_t* cursor,
                    uint16_t maxMatch) {
  Match best{kMinCopyLength - 1, 0};
  if (maxMatch < kMinCopyLength) return Match{1, 0};
  const uint8_t first = cursor[0];
  const uint8_t* const end = old + searchSize;
  for (const uint8_t* at = old; at < end; ++at) {
    at = static_cast<const uint8_t*>(std::memchr(at, first, static_cast<size_t>(end - at)));
    if (at == nullptr) break;
    const uint32_t p = static_cast<uint32_t>(at - old);
    const uint32_t limit = maxMatch < searchSize - p ? maxMatch : searchSize - p;
    const uint32_t length = CommonPrefix(cursor, at, limit);
    if (length == maxMatch) return Match{maxMatch, p};
    if (length > best.length) best = Match{static_cast<uint16_t>(length), p};
  }
  return best.length < kMinCopyLength ? Match{1, 0} : best;
}

}  // namespace kivot
