/*
 * Finds a match by brute force, jumping between occurrences of the cursor's first byte and
 * comparing forward from each.
 */
#include "pack/find_match.h"

#include <cstring>

#include "format/qvf_format.h"

namespace kivot {

Match FindMatchScan(const uint8_t* old, uint32_t searchSize, const uint8_t* cursor,
                    uint16_t maxMatch) {
  // One below the shortest copy, so only a match of 4 or more replaces it.
  Match best{kMinCopyLength - 1, 0};
  if (maxMatch < kMinCopyLength) return Match{1, 0};
  const uint8_t first = cursor[0];
  const uint8_t* const end = old + searchSize;
  for (const uint8_t* at = old; at < end; ++at) {
    at = static_cast<const uint8_t*>(std::memchr(at, first, static_cast<size_t>(end - at)));
    if (at == nullptr) break;
    const uint32_t p = static_cast<uint32_t>(at - old);
    // With searchSize 100, a match at p = 97 can reach 3 bytes at most.
    const uint32_t limit = maxMatch < searchSize - p ? maxMatch : searchSize - p;
    const uint32_t length = CommonPrefix(cursor, at, limit);
    if (length == maxMatch) return Match{maxMatch, p};
    // Strictly longer, so the lowest position wins a tie.
    if (length > best.length) best = Match{static_cast<uint16_t>(length), p};
  }
  return best.length < kMinCopyLength ? Match{1, 0} : best;
}

}  // namespace kivot
