// What the tables of short strings share: lines of eight 64-bit entries,
// each line in one cache line and chosen by a hash of the string, the rest
// of the hash a tag that tells the string within its line; a line with more
// strings than entries marked full. See doc/finder.md.
#pragma once

#include <cstdint>
#include <vector>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "format/qvf_format.h"

namespace kivot {

inline constexpr uint32_t kEntriesPerLine = 8;
// An entry's old-file positions take this many bits.
inline constexpr uint32_t kTablePositionBits = 18;
static_assert(kCopyPositionLimit <= 1u << kTablePositionBits);

// Odd, so that multiplying by it is a bijection on 32 bits.
inline constexpr uint32_t kFourHashFactor = 2654435761u;

// Four bytes as a number of `bits` bits.
inline uint32_t FourByteHash(uint32_t four, uint32_t bits) {
  return (four * kFourHashFactor) >> (32 - bits);
}

// Five bytes as a number of `bits` bits.
inline uint32_t FiveByteHash(uint32_t four, uint8_t fifth, uint32_t bits) {
  const uint64_t five = four | uint64_t{fifth} << 32;
  return static_cast<uint32_t>((five * 0x9E3779B97F4A7C15u) >> (64 - bits));
}

// Five bytes mixed by a bijection on 40 bits.
inline uint64_t FiveByteMix(uint32_t four, uint8_t fifth) {
  constexpr uint64_t kMask = (uint64_t{1} << 40) - 1;
  return ((four | uint64_t{fifth} << 32) * 0x9E3779B97F4A7C15u) & kMask;
}

// The entry of a line whose tag (at bit tagShift, in the upper half) is
// `tag`, or 0. Without a branch: which entry holds the string is as good as
// random. An empty entry adds nothing, and only one holds the tag.
inline uint64_t LineEntry(const uint64_t* entries, uint32_t tagShift, uint64_t tag) {
#if defined(__SSE2__) && defined(__x86_64__)
  static_assert(kEntriesPerLine == 8);
  // The upper halves of the entries, four to a register, compared at once.
  const auto* lanes = reinterpret_cast<const __m128i*>(entries);
  const __m128i e01 = _mm_load_si128(lanes), e23 = _mm_load_si128(lanes + 1);
  const __m128i e45 = _mm_load_si128(lanes + 2), e67 = _mm_load_si128(lanes + 3);
  const auto upper = [](__m128i a, __m128i b) {
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
  };
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(tagShift - 32));
  const __m128i want = _mm_set1_epi32(static_cast<int>(tag));
  const __m128i same0123 = _mm_cmpeq_epi32(_mm_srl_epi32(upper(e01, e23), shift), want);
  const __m128i same4567 = _mm_cmpeq_epi32(_mm_srl_epi32(upper(e45, e67), shift), want);
  // Each entry kept or cleared whole by its own comparison.
  const __m128i kept =
      _mm_or_si128(_mm_or_si128(_mm_and_si128(e01, _mm_unpacklo_epi32(same0123, same0123)),
                                _mm_and_si128(e23, _mm_unpackhi_epi32(same0123, same0123))),
                   _mm_or_si128(_mm_and_si128(e45, _mm_unpacklo_epi32(same4567, same4567)),
                                _mm_and_si128(e67, _mm_unpackhi_epi32(same4567, same4567))));
  const __m128i folded = _mm_or_si128(kept, _mm_unpackhi_epi64(kept, kept));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(folded));
#else
  uint64_t entry = 0;
  for (uint32_t e = 0; e < kEntriesPerLine; ++e) {
    entry |= entries[e] & (0 - static_cast<uint64_t>(entries[e] >> tagShift == tag));
  }
  return entry;
#endif
}

// Lines of kEntriesPerLine entries, 2^lineBits of them, zeroed, in `store`,
// each in one cache line: the first.
uint64_t* CacheLines(std::vector<uint64_t>& store, uint32_t lineBits);

// Puts `entry` in the first empty entry of line `line`, or marks the line
// full in `full` when it has none.
void PlaceInLine(uint64_t* table, std::vector<uint64_t>& full, uint32_t line, uint64_t entry);

inline bool LineMarked(const std::vector<uint64_t>& full, uint32_t line) {
  return (full[line / 64] >> (line % 64) & 1) != 0;
}

}  // namespace kivot
