#include "pack/suffix_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "format/qvf_format.h"
#include "pack/suffix_array.h"

namespace kivot {
namespace {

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
// The suffixes of a four-byte string's range of the order are compared one
// by one when there are at most this many.
constexpr uint32_t kShortRange = 8;
// No lowest position known to SearchOrder.
constexpr uint32_t kNoLowest = UINT32_MAX;
// After this many searches of a four-byte string's range for a longer match
// (and at least one for every kOldBytesPerLongerSearch old-file bytes), the
// table that answers most of those of five bytes at once is built.
constexpr uint32_t kLongerSearchesBeforeTable = 8;
constexpr uint32_t kOldBytesPerLongerSearch = 16;

}  // namespace

SuffixMatchFinder::~SuffixMatchFinder() { FreeTables(); }

void SuffixMatchFinder::UseTableMemory(TableMemory& memory) {
  if (tableMemory_ == &memory) return;
  FreeTables();
  tableMemory_ = &memory;
}

void SuffixMatchFinder::FreeTables() {
  if (tables_ != nullptr) tableMemory_->Release(tables_, tablesBytes_, alignof(uint64_t));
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
  fourTable_.Clear();
  fourByteCopies_ = 0;
  fiveTable_.Clear();
  longerSearches_ = 0;
  for (EqualRuns& runs : runs_) runs.Clear();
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
    tables_ = tableMemory_->Allocate(bytesNeeded, alignof(uint64_t));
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

  lowest_.Build(order_.data(), size_);
}

void SuffixMatchFinder::BuildFourByteTables() { fourTable_.Build(old_, size_, order_.data()); }

void SuffixMatchFinder::BuildFiveByteTable() { fiveTable_.Build(old_, size_, order_.data()); }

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
    EqualRuns& runs = runs_[value];
    const uint32_t four = value * 0x01010101u;
    for (uint32_t i = from; i < to; ++i) {
      const uint32_t p = fourStarts_[i];
      uint32_t there;
      std::memcpy(&there, old_ + p, 4);
      if (there == four) runs.Add(p);
    }
    runs.Index(old_, size_);
    longRuns_[value] = runs.Longest() >= kLongRun;
  }
  return longRuns_[value];
}

Match SuffixMatchFinder::SearchRuns(const uint8_t* cursor, uint16_t maxMatch) const {
  const uint8_t value = cursor[0];
  // The cursor's own run, of `ahead` bytes.
  uint32_t ahead = kMinCopyLength;
  while (ahead < maxMatch && cursor[ahead] == value) ++ahead;
  return runs_[value].Search(cursor, ahead, maxMatch, old_, size_);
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
  if (fourTable_.Built()) {
    // The searches to come start now: the line of four-byte strings, the
    // five-byte filter word and the line of five-byte strings of each
    // candidate that follows a literal (a token more likely starts there
    // than inside a stretch of candidates, which a copy mostly covers) are
    // fetched while the packer reaches it.
    for (uint64_t left = candidates & ~(candidates << 1); left != 0; left &= left - 1) {
      const auto i = static_cast<uint32_t>(std::countr_zero(left));
      uint32_t four;
      std::memcpy(&four, cursor + i, 4);
      fourTable_.Prefetch(four, cursor[i + 4]);
      if (fiveTable_.Built()) fiveTable_.Prefetch(four, cursor[i + 4]);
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
  if (!fourTable_.Built()) return FindWithoutTables(cursor, maxMatch, four);
  uint32_t line = 0;
  const uint64_t entry = fourTable_.Find(four, line);
  if (entry == 0) {
    // A line that is not full holds every string of the old file that falls
    // in it.
    if (!fourTable_.LineFull(line)) return Match{1, 0};
    return SearchBucket(cursor, maxMatch);
  }
  const uint32_t lowest = FourByteTable::Lowest(entry);
  if (maxMatch == kMinCopyLength) return Match{kMinCopyLength, lowest};
  // No five bytes alike anywhere: every match is of four bytes.
  if (!fourTable_.MayHoldFive(four, cursor[4])) return Match{kMinCopyLength, lowest};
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
  const uint32_t lowest = FourByteTable::Lowest(entry);
  const uint32_t from = FourByteTable::From(entry);
  const uint32_t count = fourTable_.Count(entry);
  if (fiveTable_.Built()) {
    // Where the old file lacks the cursor's five bytes, or has them but not
    // its six, the table of five-byte strings answers at once.
    uint32_t four;
    std::memcpy(&four, cursor, 4);
    uint32_t line = 0;
    const uint64_t five = fiveTable_.Find(four, cursor[4], line);
    const bool six = maxMatch > kMinCopyLength + 1 && FiveByteTable::Follows(five, cursor[5]);
    if (five != 0 && !six) return Match{kMinCopyLength + 1, FiveByteTable::Lowest(five)};
    if (five == 0 && !fiveTable_.LineFull(line)) return Match{kMinCopyLength, lowest};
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
  if (count != fourTable_.CountLimit()) {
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
  if (longest == kMinCopyLength && !fourTable_.Built() &&
      ++fourByteCopies_ ==
          std::max(kFourByteCopiesBeforeTables, size_ / kOldBytesPerFourByteCopy)) {
    BuildFourByteTables();
  }
  return Match{static_cast<uint16_t>(longest), lowest_.Minimum(first, low)};
}

}  // namespace kivot
