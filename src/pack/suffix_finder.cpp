#include "pack/suffix_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "format/qvf_format.h"

namespace kivot {
namespace {

constexpr uint32_t kBlock = 64;
// Groups of at most this many four-byte strings are searched one by one; a
// longer one goes to the trie.
constexpr uint32_t kShortGroup = 32;
// How many bytes ahead a literal fetches the group of a later cursor.
constexpr uint32_t kPrefetchAhead = 8;
// The presence filter has at most 2^kFilterBits bits.
constexpr uint32_t kFilterBits = 22;
// The trie grows from long groups until the work spent on it (about a unit
// a position sorted) reaches this many units per byte of the old file, about
// what the suffix order costs to build, which is then built: data of long
// repeats (a short period, say) would make the trie deep and slow.
constexpr uint32_t kTrieWorkPerByte = 16;
// Short groups are searched one by one until the positions compared reach
// this many per byte of the old file: a new file far longer than the old one,
// with many short copies, is then answered faster through the suffix order
// and its tables of four-byte strings.
constexpr uint32_t kGroupWorkPerByte = 4;
// The runs of a byte value answer its cursors when one of them is at least
// this long: the trie answers short runs faster, and would take a long run
// in a step a byte.
constexpr uint32_t kLongRun = 32;
// A new file at least this many times the old one is searched through the
// suffix order from the start.
constexpr uint64_t kLongInputFactor = 32;
// After this many tokens through the suffix order that were copies of four
// bytes (and at least one for every kOldBytesPerFourByteCopy old-file
// bytes), the tables that answer most such tokens at once are built.
constexpr uint32_t kFourByteCopiesBeforeTables = 8;
constexpr uint32_t kOldBytesPerFourByteCopy = 64;
// An entry of the table of four-byte strings: the string's lowest position,
// where its suffixes start in the order, their count (0: an empty entry; the
// largest count: that many or more) and the string's tag; eight to a line.
constexpr uint32_t kFourPositionBits = 18;
constexpr uint32_t kFourEntriesPerLine = 8;
// The suffixes of a four-byte string's range of the order are compared one
// by one when there are at most this many.
constexpr uint32_t kShortRange = 8;
// No lowest position known to SearchOrder.
constexpr uint32_t kNoLowest = UINT32_MAX;
static_assert(kCopyPositionLimit <= 1u << kFourPositionBits);
// The five-byte filter has at most 2^kFiveFilterBits bits.
constexpr uint32_t kFiveFilterBits = 21;
// After this many searches of a four-byte string's range for a longer match
// (and at least one for every kOldBytesPerLongerSearch old-file bytes), the
// table that answers most of those of five bytes at once is built.
constexpr uint32_t kLongerSearchesBeforeTable = 8;
constexpr uint32_t kOldBytesPerLongerSearch = 16;
// An entry of the table of five-byte strings: the string's tag in the upper
// half; a bit that marks the entry taken; the bytes that follow the string
// somewhere in the old file, a bit for each value modulo 13; the string's
// lowest position.
constexpr uint64_t kFiveEntryTaken = uint64_t{1} << 31;
inline uint64_t FollowerBit(uint8_t next) { return uint64_t{1} << (kFourPositionBits + next % 13); }

inline uint32_t FiveByteHash(uint32_t four, uint8_t fifth, uint32_t bits) {
  const uint64_t five = four | uint64_t{fifth} << 32;
  return static_cast<uint32_t>((five * 0x9E3779B97F4A7C15u) >> (64 - bits));
}

// Five bytes mixed by a bijection on 40 bits: the high `lineBits` bits choose
// a line of the table of five-byte strings, the others are the tag, so that
// line and tag tell the string exactly.
inline uint64_t FiveByteMix(uint32_t four, uint8_t fifth) {
  constexpr uint64_t kMask = (uint64_t{1} << 40) - 1;
  return ((four | uint64_t{fifth} << 32) * 0x9E3779B97F4A7C15u) & kMask;
}
// The entry of a line of the four-byte table whose tag (at bit tagShift, in
// the upper half) is `tag`, or 0. Without a branch: which entry holds the
// string is as good as random. An empty entry adds nothing, and only one
// holds the tag.
inline uint64_t FourTableEntry(const uint64_t* entries, uint32_t tagShift, uint64_t tag) {
#if defined(__SSE2__) && defined(__x86_64__)
  static_assert(kFourEntriesPerLine == 8);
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
  for (uint32_t e = 0; e < kFourEntriesPerLine; ++e) {
    entry |= entries[e] & (0 - static_cast<uint64_t>(entries[e] >> tagShift == tag));
  }
  return entry;
#endif
}

// Lines of kFourEntriesPerLine entries, 2^lineBits of them, zeroed, in
// `store`, each in one cache line: the first.
uint64_t* CacheLines(std::vector<uint64_t>& store, uint32_t lineBits) {
  store.assign((size_t{kFourEntriesPerLine} << lineBits) + kFourEntriesPerLine - 1, 0);
  const auto address = reinterpret_cast<uintptr_t>(store.data());
  return store.data() + (-address / sizeof(uint64_t) % kFourEntriesPerLine);
}

// Puts `entry` in the first empty entry of line `line`, or marks the line
// full in `full` when it has none.
void PlaceInLine(uint64_t* table, std::vector<uint64_t>& full, uint32_t line, uint64_t entry) {
  uint64_t* const entries = table + size_t{line} * kFourEntriesPerLine;
  uint32_t e = 0;
  while (e < kFourEntriesPerLine && entries[e] != 0) ++e;
  if (e == kFourEntriesPerLine) {
    full[line / 64] |= uint64_t{1} << (line % 64);
  } else {
    entries[e] = entry;
  }
}

// Odd, so that multiplying by it is a bijection on 32 bits.
constexpr uint32_t kFourHashFactor = 2654435761u;

// Four bytes as a group number of 2^bits groups.
inline uint32_t FourByteHash(uint32_t four, uint32_t bits) {
  return (four * kFourHashFactor) >> (32 - bits);
}

// One bit per suffix: whether it is S type (smaller than the suffix after it).
class SuffixTypes {
 public:
  explicit SuffixTypes(int32_t n) : bits_((static_cast<size_t>(n) + 63) / 64, 0) {}
  void SetS(int32_t i) { bits_[Word(i)] |= uint64_t{1} << Bit(i); }
  bool IsS(int32_t i) const { return (bits_[Word(i)] >> Bit(i) & 1) != 0; }
  // An S suffix right after an L suffix.
  bool IsLms(int32_t i) const { return i > 0 && IsS(i) && !IsS(i - 1); }
  // Calls visit(i) for every LMS suffix i, in increasing order.
  template <typename Visit>
  void ForEachLms(Visit visit) const {
    // Suffix 0 has no L suffix before it: a carried S bit keeps it out.
    uint64_t carry = 1;
    for (size_t w = 0; w < bits_.size(); ++w) {
      const uint64_t word = bits_[w];
      uint64_t lms = word & ~(word << 1 | carry);
      carry = word >> 63;
      while (lms != 0) {
        visit(static_cast<int32_t>(w * 64 + static_cast<size_t>(std::countr_zero(lms))));
        lms &= lms - 1;
      }
    }
  }

 private:
  static size_t Word(int32_t i) { return static_cast<uint32_t>(i) / 64; }
  static uint32_t Bit(int32_t i) { return static_cast<uint32_t>(i) % 64; }
  std::vector<uint64_t> bits_;
};

// Suffix sorting by induced sorting (SA-IS): sa receives the order of the
// suffixes of s[0, n), whose symbols lie in 0..upper. Suffixes are compared as
// if a symbol below all others followed the text. Besides sa it needs a bit a
// suffix and three counts a symbol: the reduced problem lives in sa itself
// (the names of the m <= n / 2 LMS substrings in its upper half, their order
// in its first m entries).
template <typename Symbol>
void InducedSort(const Symbol* s, int32_t n, int32_t upper, int32_t* sa) {
  if (n == 0) return;
  if (n == 1) {
    sa[0] = 0;
    return;
  }
  if (n == 2) {
    const bool ordered = s[0] < s[1];
    sa[0] = ordered ? 0 : 1;
    sa[1] = ordered ? 1 : 0;
    return;
  }
  // Bucket heads: sumL[c] is where the L suffixes starting with c begin,
  // sumS[c] where the S suffixes starting with c begin; counted first, as the
  // types are found. The last suffix is L.
  SuffixTypes types(n);
  std::vector<int32_t> sumL(static_cast<size_t>(upper) + 2, 0);
  std::vector<int32_t> sumS(static_cast<size_t>(upper) + 2, 0);
  ++sumS[s[n - 1]];
  bool isS = false;
  for (int32_t i = n - 2; i >= 0; --i) {
    isS = s[i] == s[i + 1] ? isS : s[i] < s[i + 1];
    if (isS) {
      types.SetS(i);
      ++sumL[s[i] + 1];
    } else {
      ++sumS[s[i]];
    }
  }
  for (int32_t c = 0; c <= upper; ++c) {
    sumS[c] += sumL[c];
    if (c < upper) sumL[c + 1] += sumS[c];
  }
  std::vector<int32_t> head(static_cast<size_t>(upper) + 2);
  // From the LMS suffixes in place, sorts the L suffixes and then the S
  // suffixes. The types come from the symbols: in the L pass only LMS and L
  // suffixes are met, and v - 1 is L exactly when s[v - 1] >= s[v]; in the S
  // pass a suffix at i is S exactly when i lies in the S part of its bucket.
  auto induce = [&] {
    std::copy(sumL.begin(), sumL.end(), head.begin());
    sa[head[s[n - 1]]++] = n - 1;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t v = sa[i];
      if (v >= 1 && s[v - 1] >= s[v]) sa[head[s[v - 1]]++] = v - 1;
    }
    std::copy(sumL.begin(), sumL.end(), head.begin());
    for (int32_t i = n - 1; i >= 0; --i) {
      const int32_t v = sa[i];
      if (v < 1) continue;
      const auto before = s[v - 1];
      const auto at = s[v];
      if (before < at || (before == at && i >= sumS[at])) sa[--head[before + 1]] = v - 1;
    }
  };

  // The LMS suffixes in text order, each at the start of the S part of its
  // bucket; induced from there, they come out sorted by their LMS substrings.
  std::fill(sa, sa + n, -1);
  std::copy(sumS.begin(), sumS.end(), head.begin());
  int32_t m = 0;
  types.ForEachLms([&](int32_t i) {
    sa[head[s[i]]++] = i;
    ++m;
  });
  induce();
  if (m == 0) return;

  // The LMS suffixes in that order to sa[0, m); then the name of each LMS
  // substring, equal substrings one name, at sa[m + position / 2] (LMS
  // positions are at least two apart).
  int32_t sorted = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (sa[i] > 0 && types.IsLms(sa[i])) sa[sorted++] = sa[i];
  }
  // The length of each LMS substring first, in the same place, from one walk
  // through the text; each is read just before its name replaces it.
  std::fill(sa + m, sa + n, -1);
  int32_t last = -1;
  types.ForEachLms([&](int32_t i) {
    if (last >= 0) sa[m + last / 2] = i - last;
    last = i;
  });
  sa[m + last / 2] = n - last;
  int32_t names = 0;
  int32_t previousLength = sa[m + sa[0] / 2];
  sa[m + sa[0] / 2] = 0;
  for (int32_t i = 1; i < m; ++i) {
    int32_t l = sa[i - 1];
    int32_t r = sa[i];
    const int32_t length = sa[m + r / 2];
    bool same = length == previousLength;
    if (same) {
      // Equal lengths: the substrings, and the LMS symbol behind each.
      const int32_t endL = l + length;
      while (l < endL && s[l] == s[r]) {
        ++l;
        ++r;
      }
      if (l == n || s[l] != s[r]) same = false;
    }
    previousLength = length;
    if (!same) ++names;
    sa[m + sa[i] / 2] = names;
  }
  // The names in text order: the reduced text, at sa[n - m, n).
  for (int32_t j = n - 1, k = n; j >= m; --j) {
    if (sa[j] >= 0) sa[--k] = sa[j];
  }
  int32_t* const reduced = sa + n - m;
  if (names + 1 == m) {
    // All names differ: they are the order.
    for (int32_t i = 0; i < m; ++i) sa[reduced[i]] = i;
  } else {
    InducedSort(static_cast<const int32_t*>(reduced), m, names, sa);
  }
  // The reduced order as LMS positions, their text order at sa[n - m, n).
  int32_t k = n - m;
  types.ForEachLms([&](int32_t i) { sa[k++] = i; });
  for (int32_t i = 0; i < m; ++i) sa[i] = reduced[sa[i]];
  // Each sorted LMS suffix to the start of its bucket's S part, in order:
  // from the last, whose place lies at or above its index, down.
  std::copy(sumS.begin(), sumS.end(), head.begin());
  for (int32_t i = 0; i < m; ++i) ++head[s[sa[i]]];
  std::fill(sa + m, sa + n, -1);
  for (int32_t i = m - 1; i >= 0; --i) {
    const int32_t d = sa[i];
    sa[i] = -1;
    sa[--head[s[d]]] = d;
  }
  induce();
}

}  // namespace

void BuildSuffixArray(const uint8_t* text, uint32_t size, std::vector<uint32_t>& order) {
  order.resize(size);
  // int32_t and uint32_t may alias; the sort works in signed entries.
  InducedSort(text, static_cast<int32_t>(size), 255, reinterpret_cast<int32_t*>(order.data()));
}

SuffixMatchFinder::~SuffixMatchFinder() { FreeTables(); }

void SuffixMatchFinder::UseTableMemory(std::pmr::memory_resource* memory) {
  FreeTables();
  tableMemory_ = memory;
}

void SuffixMatchFinder::FreeTables() {
  if (tables_ != nullptr) tableMemory_->deallocate(tables_, tablesBytes_, alignof(uint64_t));
  tables_ = nullptr;
  tablesBytes_ = 0;
  fourGroup_ = nullptr;
  fourStarts_ = nullptr;
  if (ownFilter_.empty()) filter_ = nullptr;
}

void SuffixMatchFinder::Prepare(const uint8_t* old, uint32_t searchSize) {
  old_ = old;
  size_ = searchSize;
  indexed_ = false;
  std::vector<uint32_t>().swap(order_);
  std::vector<uint64_t>().swap(fourStore_);
  fourTable_ = nullptr;
  std::vector<uint64_t>().swap(fourLineFull_);
  std::vector<uint64_t>().swap(fiveFilter_);
  fourByteCopies_ = 0;
  std::vector<uint64_t>().swap(fiveStore_);
  fiveTable_ = nullptr;
  std::vector<uint64_t>().swap(fiveLineFull_);
  longerSearches_ = 0;
  for (std::vector<Run>& runs : runs_) runs.clear();
  runsFound_.fill(false);
  trieWork_ = static_cast<int64_t>(kTrieWorkPerByte) * searchSize;
  groupWork_ = static_cast<int64_t>(kGroupWorkPerByte) * searchSize;

  // Every position with four bytes behind it, grouped by a hash of those
  // bytes: group g is fourStarts_[fourGroup_[g], fourGroup_[g + 1]), in
  // increasing order. A counting sort: the counts are summed into the groups'
  // ends, and the positions placed from the last one down.
  const uint32_t starts = size_ >= kMinCopyLength ? size_ - (kMinCopyLength - 1) : 0;
  fourBits_ = 12;
  while (fourBits_ < 17 && (2u << fourBits_) < starts) ++fourBits_;
  filterBits_ = 12;
  while (filterBits_ < kFilterBits && (1u << filterBits_) < 16 * starts) ++filterBits_;
  // One block for the filter, the heads and the positions.
  const size_t filterWords = (size_t{1} << filterBits_) / 64;
  const size_t groups = (size_t{1} << fourBits_) + 1;
  const size_t bytesNeeded = filterWords * 8 + (groups + starts) * 4;
  if (tables_ == nullptr || tablesBytes_ < bytesNeeded) {
    FreeTables();
    tables_ = tableMemory_->allocate(bytesNeeded, alignof(uint64_t));
    tablesBytes_ = bytesNeeded;
  }
  std::vector<uint64_t>().swap(ownFilter_);
  filter_ = static_cast<uint64_t*>(tables_);
  fourGroup_ = reinterpret_cast<uint32_t*>(filter_ + filterWords);
  fourStarts_ = fourGroup_ + groups;
  std::memset(filter_, 0, filterWords * 8);
  std::memset(fourGroup_, 0, groups * 4);
  const uint8_t* const bytes = old_;
  uint32_t* const heads = fourGroup_;
  uint64_t* const filter = filter_;
  const uint32_t fourBits = fourBits_;
  const uint32_t filterBits = filterBits_;
  for (uint32_t p = 0; p < starts; ++p) {
    uint32_t four;
    std::memcpy(&four, bytes + p, 4);
    ++heads[FourByteHash(four, fourBits)];
    const uint32_t bit = FourByteHash(four, filterBits);
    filter[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  for (size_t g = 1; g < groups; ++g) heads[g] += heads[g - 1];
  // Every entry is written below: no zeroing first.
  uint32_t* const entries = fourStarts_;
  for (uint32_t p = starts; p-- > 0;) {
    uint32_t four;
    std::memcpy(&four, bytes + p, 4);
    entries[--heads[FourByteHash(four, fourBits)]] = p;
  }
  trie_.Reset(old_, size_, entries);
}

void SuffixMatchFinder::ExpectInput(uint64_t newSize) {
  if (indexed_ || size_ < kMinCopyLength || newSize / kLongInputFactor < size_) return;
  BuildIndex();
  BuildFourByteTables();
  BuildFiveByteTable();
}

void SuffixMatchFinder::BuildIndex() {
  indexed_ = true;
  // The order answers every token that passes the filter: the groups go
  // first, so that they never take memory beside the construction; the
  // filter stays, moved out of their block.
  ownFilter_.assign(filter_, filter_ + (size_t{1} << filterBits_) / 64);
  filter_ = ownFilter_.data();
  FreeTables();
  trie_.Release();
  BuildSuffixArray(old_, size_, order_);

  // The suffixes that begin with byte a come in the order as the one-byte
  // suffix (when the old file ends with a), then those of two or more bytes
  // by their second byte: the buckets follow from the counts of byte pairs.
  bucketStart_.assign(65537, 0);
  for (uint32_t p = 0; p + 1 < size_; ++p) {
    ++bucketStart_[(static_cast<uint32_t>(old_[p]) << 8 | old_[p + 1]) + 1];
  }
  // bucketStart_[k] counts the one-byte suffix for every k from its key on:
  // bucket k ends at bucketStart_[k + 1], one entry earlier when the
  // one-byte suffix lies between (see Find).
  lastByteKey_ = size_ == 0 ? 65536 : static_cast<uint32_t>(old_[size_ - 1]) << 8;
  if (size_ != 0) ++bucketStart_[lastByteKey_];
  for (uint32_t k = 1; k <= 65536; ++k) bucketStart_[k] += bucketStart_[k - 1];

  const uint32_t blocks = size_ / kBlock;
  const auto levels = static_cast<size_t>(blocks == 0 ? 0 : std::bit_width(blocks));
  blockMin_.resize(levels);
  if (levels == 0) return;
  blockMin_[0].resize(blocks);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t* at = order_.data() + b * kBlock;
    blockMin_[0][b] = *std::min_element(at, at + kBlock);
  }
  for (size_t level = 1; level < levels; ++level) {
    const uint32_t span = 1u << level;
    const uint32_t half = span / 2;
    const std::vector<uint32_t>& below = blockMin_[level - 1];
    std::vector<uint32_t>& here = blockMin_[level];
    here.resize(blocks - span + 1);
    for (uint32_t b = 0; b + span <= blocks; ++b) here[b] = std::min(below[b], below[b + half]);
  }
}

void SuffixMatchFinder::BuildFourByteTables() {
  // A line of eight entries by the high bits of the string's hash, the low
  // bits its tag: the hash is a bijection on 32 bits, so line and tag tell
  // the string exactly. A line with more strings than entries is marked full.
  const uint32_t starts = size_ >= kMinCopyLength ? size_ - (kMinCopyLength - 1) : 0;
  fourLineBits_ = 8;
  while (fourLineBits_ < 14 && (kFourEntriesPerLine << fourLineBits_) < starts) ++fourLineBits_;
  fourTable_ = CacheLines(fourStore_, fourLineBits_);
  fourLineFull_.assign(((size_t{1} << fourLineBits_) + 63) / 64, 0);
  const uint8_t* const bytes = old_;
  const uint32_t* const order = order_.data();
  const uint64_t countLimit = (uint64_t{1} << FourCountBits()) - 1;
  // The suffixes that start with one string are adjacent in the order.
  for (uint32_t i = 0; i < size_;) {
    const uint32_t from = i;
    uint32_t four;
    if (size_ - order[i] < kMinCopyLength) {
      ++i;
      continue;
    }
    std::memcpy(&four, bytes + order[i], 4);
    uint32_t lowest = order[i];
    for (++i; i < size_ && size_ - order[i] >= kMinCopyLength; ++i) {
      uint32_t there;
      std::memcpy(&there, bytes + order[i], 4);
      if (there != four) break;
      lowest = std::min(lowest, order[i]);
    }
    const uint32_t hash = four * kFourHashFactor;
    const uint32_t line = hash >> (32 - fourLineBits_);
    const uint64_t count = std::min<uint64_t>(i - from, countLimit);
    const uint64_t tag = hash & ((uint64_t{1} << (32 - fourLineBits_)) - 1);
    PlaceInLine(fourTable_, fourLineFull_, line,
                lowest | uint64_t{from} << kFourPositionBits | count << (2 * kFourPositionBits) |
                    tag << (2 * kFourPositionBits + FourCountBits()));
  }
  // A bit for every five-byte string.
  fiveBits_ = 12;
  while (fiveBits_ < kFiveFilterBits && (1u << fiveBits_) < 8 * starts) ++fiveBits_;
  fiveFilter_.assign((size_t{1} << fiveBits_) / 64, 0);
  for (uint32_t p = 0; p + kMinCopyLength < size_; ++p) {
    uint32_t four;
    std::memcpy(&four, bytes + p, 4);
    const uint32_t bit = FiveByteHash(four, bytes[p + 4], fiveBits_);
    fiveFilter_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

void SuffixMatchFinder::BuildFiveByteTable() {
  // As the table of four-byte strings, from the order, which keeps the
  // suffixes that start with one five-byte string adjacent.
  constexpr uint32_t kFive = kMinCopyLength + 1;
  const uint32_t starts = size_ >= kFive ? size_ - (kFive - 1) : 0;
  const uint8_t* const bytes = old_;
  const uint32_t* const order = order_.data();
  const auto startsFive = [&](uint32_t i) { return size_ - order[i] >= kFive; };
  const auto sameFive = [&](uint32_t a, uint32_t b) {
    return std::memcmp(bytes + order[a], bytes + order[b], kFive) == 0;
  };
  fiveLineBits_ = 8;
  while (fiveLineBits_ < 14 && (kFourEntriesPerLine << fiveLineBits_) < starts) ++fiveLineBits_;
  fiveTable_ = CacheLines(fiveStore_, fiveLineBits_);
  fiveLineFull_.assign(((size_t{1} << fiveLineBits_) + 63) / 64, 0);
  for (uint32_t i = 0; i < size_;) {
    if (!startsFive(i)) {
      ++i;
      continue;
    }
    const uint32_t from = i;
    uint32_t lowest = order[i];
    uint64_t followers = 0;
    do {
      lowest = std::min(lowest, order[i]);
      if (order[i] + kFive < size_) followers |= FollowerBit(bytes[order[i] + kFive]);
      ++i;
    } while (i < size_ && startsFive(i) && sameFive(from, i));
    uint32_t four;
    std::memcpy(&four, bytes + lowest, 4);
    const uint64_t mixed = FiveByteMix(four, bytes[lowest + 4]);
    const auto line = static_cast<uint32_t>(mixed >> (40 - fiveLineBits_));
    const uint64_t tag = mixed & ((uint64_t{1} << (40 - fiveLineBits_)) - 1);
    PlaceInLine(fiveTable_, fiveLineFull_, line, tag << 32 | kFiveEntryTaken | followers | lowest);
  }
}

SuffixMatchFinder::Group SuffixMatchFinder::GroupOf(const uint8_t* four) const {
  if (fourStarts_ == nullptr) return Group{nullptr, nullptr};
  uint32_t bytes;
  std::memcpy(&bytes, four, 4);
  const uint32_t hash = FourByteHash(bytes, fourBits_);
  const uint32_t* const entries = fourStarts_;
  return Group{entries + fourGroup_[hash], entries + fourGroup_[hash + 1]};
}

const std::vector<uint32_t>& SuffixMatchFinder::SuffixOrder() {
  if (!indexed_) BuildIndex();
  return order_;
}

uint32_t SuffixMatchFinder::LowestPosition(uint32_t from, uint32_t to) const {
  const uint32_t* entries = order_.data();
  uint32_t lowest = UINT32_MAX;
  if (to - from <= 2 * kBlock) {
    for (uint32_t i = from; i < to; ++i) lowest = std::min(lowest, entries[i]);
    return lowest;
  }
  const uint32_t firstBlock = (from + kBlock - 1) / kBlock;
  const uint32_t endBlock = to / kBlock;
  for (uint32_t i = from; i < firstBlock * kBlock; ++i) lowest = std::min(lowest, entries[i]);
  for (uint32_t i = endBlock * kBlock; i < to; ++i) lowest = std::min(lowest, entries[i]);
  const uint32_t count = endBlock - firstBlock;  // at least 1
  const auto level = static_cast<uint32_t>(std::bit_width(count) - 1);
  const std::vector<uint32_t>& mins = blockMin_[level];
  lowest = std::min(lowest, mins[firstBlock]);
  return std::min(lowest, mins[endBlock - (1u << level)]);
}

Match SuffixMatchFinder::SearchGroup(uint32_t from, uint32_t to, const uint8_t* cursor,
                                     uint32_t four, uint16_t maxMatch) const {
  // Every position whose four bytes equal the cursor's is in the group, in
  // increasing order: the first of the longest wins, as in the scan.
  uint32_t longest = 0;
  uint32_t at = 0;
  for (uint32_t i = from; i < to; ++i) {
    const uint32_t p = fourStarts_[i];
    uint32_t there;
    std::memcpy(&there, old_ + p, 4);
    if (there != four) continue;
    const uint32_t limit = std::min<uint32_t>(maxMatch, size_ - p);
    const uint32_t equal = 4 + CommonPrefix(cursor + 4, old_ + p + 4, limit - 4);
    if (equal > longest) {
      longest = equal;
      at = p;
      if (equal == maxMatch) break;
    }
  }
  return longest == 0 ? Match{1, 0} : Match{static_cast<uint16_t>(longest), at};
}

bool SuffixMatchFinder::LongRuns(uint8_t value, uint32_t from, uint32_t to) {
  if (!runsFound_[value]) {
    // The group's positions of four such bytes, consecutive within a run.
    runsFound_[value] = true;
    std::vector<Run>& runs = runs_[value];
    const uint32_t four = value * 0x01010101u;
    uint32_t longest = 0;
    for (uint32_t i = from; i < to; ++i) {
      const uint32_t p = fourStarts_[i];
      uint32_t there;
      std::memcpy(&there, old_ + p, 4);
      if (there != four) continue;
      if (!runs.empty() && runs.back().start + runs.back().length - 3 == p) {
        ++runs.back().length;
      } else {
        runs.push_back(Run{p, 4});
      }
      longest = std::max(longest, runs.back().length);
    }
    longRuns_[value] = longest >= kLongRun;
  }
  return longRuns_[value];
}

Match SuffixMatchFinder::SearchRuns(const uint8_t* cursor, uint16_t maxMatch) const {
  const uint8_t value = cursor[0];
  const std::vector<Run>& runs = runs_[value];
  // The cursor's own run, of `ahead` bytes. A position k bytes into an old
  // run of r bytes matches r - k bytes when that is fewer, `ahead` bytes when
  // it is more, and goes on behind both runs when they end together; so of
  // each run only its start and the position `ahead` bytes before its end
  // can be the first of the longest.
  uint32_t ahead = kMinCopyLength;
  while (ahead < maxMatch && cursor[ahead] == value) ++ahead;
  uint32_t longest = 0;
  uint32_t at = 0;
  const auto offer = [&](uint32_t p, uint32_t length) {
    if (length > longest) {
      longest = length;
      at = p;
    }
  };
  for (const Run& run : runs) {
    if (run.length < ahead) {
      offer(run.start, run.length);
      continue;
    }
    if (run.length > ahead) offer(run.start, ahead);
    const uint32_t p = run.start + run.length - ahead;
    const uint32_t limit = std::min<uint32_t>(maxMatch, size_ - p);
    offer(p, ahead + CommonPrefix(cursor + ahead, old_ + run.start + run.length, limit - ahead));
    if (longest == maxMatch) break;
  }
  return longest == 0 ? Match{1, 0} : Match{static_cast<uint16_t>(longest), at};
}

uint64_t SuffixMatchFinder::Candidates(const uint8_t* cursor, uint32_t count) {
  // The cursors are independent: their filter words load side by side.
  const uint64_t* const filter = filter_;
  const uint32_t filterBits = filterBits_;
  uint64_t candidates = 0;
  // From the last cursor down, each bit shifted in below the ones after it.
#pragma GCC unroll 4
  for (uint32_t i = count; i-- > 0;) {
    uint32_t four;
    std::memcpy(&four, cursor + i, 4);
    const uint32_t bit = FourByteHash(four, filterBits);
    candidates = candidates * 2 + (filter[bit / 64] >> (bit % 64) & 1);
  }
  if (fourTable_ != nullptr) {
    // The searches to come start now: the line of four-byte strings, the
    // five-byte filter word and the line of five-byte strings of each
    // candidate that follows a literal (a token more likely starts there
    // than inside a stretch of candidates, which a copy mostly covers) are
    // fetched while the packer reaches it.
    for (uint64_t left = candidates & ~(candidates << 1); left != 0; left &= left - 1) {
      const auto i = static_cast<uint32_t>(std::countr_zero(left));
      uint32_t four;
      std::memcpy(&four, cursor + i, 4);
      const uint32_t line = four * kFourHashFactor >> (32 - fourLineBits_);
      __builtin_prefetch(fourTable_ + size_t{line} * kFourEntriesPerLine);
      __builtin_prefetch(&fiveFilter_[FiveByteHash(four, cursor[i + 4], fiveBits_) / 64]);
      if (fiveTable_ != nullptr) {
        const uint64_t mixed = FiveByteMix(four, cursor[i + 4]);
        __builtin_prefetch(fiveTable_ + (mixed >> (40 - fiveLineBits_)) * kFourEntriesPerLine);
      }
    }
  }
  return candidates;
}

// The common tokens (a literal, a copy the table of four-byte strings
// answers at once) are found here; the others in calls made last, so that
// this part needs no frame.
Match SuffixMatchFinder::Find(const uint8_t* cursor, uint16_t maxMatch) {
  if (maxMatch < kMinCopyLength) return Match{1, 0};
  uint32_t four;
  std::memcpy(&four, cursor, 4);
  const uint32_t bit = FourByteHash(four, filterBits_);
  if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) {
    // A literal: the next token starts one byte on. The filter word of a
    // later cursor is fetched ahead while the packer emits these.
    if (maxMatch >= kPrefetchAhead + 4) {
      std::memcpy(&four, cursor + kPrefetchAhead, 4);
      __builtin_prefetch(&filter_[FourByteHash(four, filterBits_) / 64]);
    }
    return Match{1, 0};
  }
  if (fourTable_ == nullptr) return FindWithoutTables(cursor, maxMatch, four);
  const uint32_t hash = four * kFourHashFactor;
  const uint32_t line = hash >> (32 - fourLineBits_);
  const uint32_t tagShift = 2 * kFourPositionBits + FourCountBits();
  const uint64_t tag = hash & ((uint64_t{1} << (32 - fourLineBits_)) - 1);
  const uint64_t entry =
      FourTableEntry(fourTable_ + size_t{line} * kFourEntriesPerLine, tagShift, tag);
  if (entry == 0) {
    // A line that is not full holds every string of the old file that falls
    // in it.
    if ((fourLineFull_[line / 64] >> (line % 64) & 1) == 0) return Match{1, 0};
    return SearchBucket(cursor, maxMatch);
  }
  const auto lowest = static_cast<uint32_t>(entry) & ((1u << kFourPositionBits) - 1);
  if (maxMatch == kMinCopyLength) return Match{kMinCopyLength, lowest};
  const uint32_t fiveBit = FiveByteHash(four, cursor[4], fiveBits_);
  // No five bytes alike anywhere: every match is of four bytes.
  if ((fiveFilter_[fiveBit / 64] >> (fiveBit % 64) & 1) == 0) {
    return Match{kMinCopyLength, lowest};
  }
  return SearchFourByteRange(entry, cursor, maxMatch);
}

[[gnu::noinline]] Match SuffixMatchFinder::FindWithoutTables(const uint8_t* cursor,
                                                             uint16_t maxMatch, uint32_t four) {
  if (!indexed_) {
    const uint32_t hash = FourByteHash(four, fourBits_);
    const uint32_t groupFrom = fourGroup_[hash];
    const uint32_t groupTo = fourGroup_[hash + 1];
    if (groupFrom == groupTo) return Match{1, 0};
    if (groupTo - groupFrom <= kShortGroup) {
      groupWork_ -= groupTo - groupFrom;
      if (groupWork_ >= 0) return SearchGroup(groupFrom, groupTo, cursor, four, maxMatch);
      BuildIndex();
    } else if (four == cursor[0] * 0x01010101u && LongRuns(cursor[0], groupFrom, groupTo)) {
      return SearchRuns(cursor, maxMatch);
    } else {
      Match found;
      if (trie_.Find(groupFrom, groupTo, four, cursor, maxMatch, trieWork_, found)) {
        return found;
      }
      BuildIndex();
    }
  }
  return SearchBucket(cursor, maxMatch);
}

[[gnu::noinline]] Match SuffixMatchFinder::SearchFourByteRange(uint64_t entry,
                                                               const uint8_t* cursor,
                                                               uint16_t maxMatch) {
  const uint32_t positionMask = (1u << kFourPositionBits) - 1;
  const auto lowest = static_cast<uint32_t>(entry) & positionMask;
  const auto from = static_cast<uint32_t>(entry >> kFourPositionBits) & positionMask;
  const auto count =
      static_cast<uint32_t>(entry >> 2 * kFourPositionBits) & ((1u << FourCountBits()) - 1);
  if (fiveTable_ != nullptr) {
    // Where the old file lacks the cursor's five bytes, or has them but not
    // its six, the table of five-byte strings answers at once.
    uint32_t four;
    std::memcpy(&four, cursor, 4);
    const uint64_t mixed = FiveByteMix(four, cursor[4]);
    const auto line = static_cast<uint32_t>(mixed >> (40 - fiveLineBits_));
    const uint64_t tag = mixed & ((uint64_t{1} << (40 - fiveLineBits_)) - 1);
    const uint64_t five = FourTableEntry(fiveTable_ + size_t{line} * kFourEntriesPerLine, 32, tag);
    const bool six = maxMatch > kMinCopyLength + 1 && (five & FollowerBit(cursor[5])) != 0;
    if (five != 0 && !six) {
      return Match{kMinCopyLength + 1, static_cast<uint32_t>(five) & positionMask};
    }
    if (five == 0 && (fiveLineFull_[line / 64] >> (line % 64) & 1) == 0) {
      return Match{kMinCopyLength, lowest};
    }
  } else if (++longerSearches_ ==
             std::max(kLongerSearchesBeforeTable, size_ / kOldBytesPerLongerSearch)) {
    BuildFiveByteTable();
  }
  if (count <= kShortRange) {
    // Few suffixes: each is compared, without a branch on the outcome, which
    // is as good as random.
    const uint32_t* const order = order_.data();
    uint32_t longest = kMinCopyLength;
    uint32_t at = lowest;
    for (uint32_t i = from; i < from + count; ++i) {
      const uint32_t p = order[i];
      const uint32_t limit = std::min<uint32_t>(maxMatch, size_ - p);
      const uint32_t equal =
          kMinCopyLength +
          CommonPrefix(cursor + kMinCopyLength, old_ + p + kMinCopyLength, limit - kMinCopyLength);
      const bool better = (equal > longest) | ((equal == longest) & (p < at));
      longest = better ? equal : longest;
      at = better ? p : at;
    }
    return Match{static_cast<uint16_t>(longest), at};
  }
  // A count of the largest value stands for that many or more.
  if (count != (1u << FourCountBits()) - 1) {
    return SearchOrder<kMinCopyLength>(from, from + count, lowest, cursor, maxMatch);
  }
  return SearchBucket(cursor, maxMatch);
}

[[gnu::noinline]] Match SuffixMatchFinder::SearchBucket(const uint8_t* cursor, uint16_t maxMatch) {
  const uint32_t key = static_cast<uint32_t>(cursor[0]) << 8 | cursor[1];
  const uint32_t bucketFrom = bucketStart_[key];
  const uint32_t bucketTo = bucketStart_[key + 1] - (key + 1 == lastByteKey_ ? 1 : 0);
  if (bucketFrom == bucketTo) return Match{1, 0};
  return SearchOrder<2>(bucketFrom, bucketTo, kNoLowest, cursor, maxMatch);
}

template <uint32_t kKnown>
Match SuffixMatchFinder::SearchOrder(uint32_t bucketFrom, uint32_t bucketTo, uint32_t lowestOfKnown,
                                     const uint8_t* cursor, uint16_t maxMatch) {
  constexpr uint32_t known = kKnown;
  // Where the whole pattern would go among the bucket's suffixes; the
  // longest match is with one of the two neighbours there, and both are
  // compared on the way.
  const uint8_t* const old = old_;
  const uint32_t* const order = order_.data();
  const uint32_t size = size_;
  uint32_t longest = known;
  uint32_t low = bucketFrom;
  uint32_t high = bucketTo;
  // The entries compared, with the bytes they share with the pattern.
  uint32_t seenAt[40];
  uint32_t seenEqual[40];
  uint32_t seen = 0;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    const uint32_t p = order[mid];
    const uint32_t limit = std::min<uint32_t>(maxMatch, size - p);
    const uint32_t equal = known + CommonPrefix(cursor + known, old + p + known, limit - known);
    longest = std::max(longest, equal);
    seenAt[seen] = mid;
    seenEqual[seen++] = equal;
    const bool below = equal == limit ? limit < maxMatch : old[p + equal] < cursor[equal];
    if (below) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (longest < kMinCopyLength) return Match{1, 0};
  if (longest == known && lowestOfKnown != kNoLowest) {
    return Match{static_cast<uint16_t>(longest), lowestOfKnown};
  }
  const uint32_t insert = low;

  // The suffixes that share `longest` bytes with the pattern: a range around
  // the insertion point. The entries compared so far already bound its ends.
  uint32_t firstFrom = bucketFrom, firstTo = insert;
  uint32_t endFrom = insert, endTo = bucketTo;
  for (uint32_t i = 0; i < seen; ++i) {
    const uint32_t at = seenAt[i];
    const bool inRange = seenEqual[i] >= longest;
    if (at < insert) {
      if (inRange) {
        firstTo = std::min(firstTo, at);
      } else {
        firstFrom = std::max(firstFrom, at + 1);
      }
    } else if (inRange) {
      endFrom = std::max(endFrom, at + 1);
    } else {
      endTo = std::min(endTo, at);
    }
  }
  low = firstFrom;
  high = firstTo;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    const uint32_t p = order[mid];
    const uint32_t limit = std::min(longest, size - p);
    const uint32_t equal = known + CommonPrefix(cursor + known, old + p + known, limit - known);
    const bool below = equal == limit ? limit < longest : old[p + equal] < cursor[equal];
    if (below) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  const uint32_t first = low;
  low = endFrom;
  high = endTo;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    const uint32_t p = order[mid];
    const uint32_t limit = std::min(longest, size - p);
    const uint32_t equal = known + CommonPrefix(cursor + known, old + p + known, limit - known);
    const bool above = equal < limit && old[p + equal] > cursor[equal];
    if (above) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  if (longest == kMinCopyLength && fourTable_ == nullptr &&
      ++fourByteCopies_ ==
          std::max(kFourByteCopiesBeforeTables, size_ / kOldBytesPerFourByteCopy)) {
    BuildFourByteTables();
  }
  return Match{static_cast<uint16_t>(longest), LowestPosition(first, low)};
}

}  // namespace kivot
