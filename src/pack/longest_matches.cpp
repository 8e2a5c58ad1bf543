#include "pack/longest_matches.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstddef>
#include <cstring>

#include "format/qvf_format.h"
#include "pack/range_minimum.h"
#include "pack/suffix_array.h"
#include "pack/suffix_finder.h"
#include "pack/table_memory.h"

namespace kivot {
namespace {

// A carried match of fewer bytes goes back to the finder, whose search costs
// about as much, until the suffix order is built.
constexpr uint32_t kCarriedMatch = 32;
// A carried match of fewer bytes whose anchor group is longer than
// kShortCarriedGroup is left to the finder: the anchor would serve few
// positions at the cost of many entries.
constexpr uint32_t kAnchoredMatch = 16;
constexpr ptrdiff_t kShortCarriedGroup = 64;
// Longer matches through short groups may cost this much per old-file byte
// (entries looked at, and eight bytes of each comparison).
constexpr int32_t kAnchoredWorkPerByte = 1;
// The finder's trie, for the positions where no long match is carried, may
// grow for this much more work per old-file byte.
constexpr int32_t kFinderWorkPerByte = 16;
// The searches of the pass from the end are counted by the bytes of their
// matches beyond this many: a longer match costs the finder about its length
// (in the suffix order, that times the order's depth), a shorter one about
// what any search does.
constexpr uint32_t kShortSearch = 32;
// A run of one byte value of this many bytes is served at once.
constexpr uint32_t kLongRun = 32;
// A carried match whose anchor group is longer goes to the suffix order.
constexpr ptrdiff_t kAnchorGroup = 1024;
// The places of a carried match whose groups are compared for an anchor.
constexpr uint32_t kAnchorTries = 8;

// Extends a known match through the suffix order of old[0, size), in the
// range of the suffixes that begin with the known bytes (doc/finder.md): a
// token costs about (new bytes + 1) × log2(range) byte comparisons whatever
// its length.
class MatchExtender {
 public:
  // `indexed`, unless null, gives its suffix order.
  MatchExtender(SuffixMatchFinder* indexed, const uint8_t* old, uint32_t size)
      : indexed_(indexed), old_(old), size_(size) {}

  // Whether the order and its tables are built, or will be at no extra cost.
  bool Ready() const {
    if (!repeat_.empty()) return true;
    return indexed_ != nullptr && indexed_->HasSuffixOrder();
  }

  // The longest match of cursor[0, maxMatch) in the old file, given that its
  // first `known` bytes (at least 1) equal old[at, at + known); `at` receives
  // a position of it.
  uint32_t Longest(const uint8_t* cursor, uint32_t known, uint32_t maxMatch, uint32_t& at) {
    if (repeat_.empty()) Build();
    // Bytes found nowhere else in the old file: the match is this one. The
    // table is read in text order, as the matches are carried.
    if (known > repeat_[at]) return known;
    const uint32_t rank = rank_[at];
    // The range's first suffix is the last whose common prefix with the one
    // before is shorter than the known bytes (commonLength_[0] is 0), and the
    // range ends before the next such one.
    uint32_t low = common_.LastBelow(rank, known);
    uint32_t high = common_.NextBelow(rank, known);
    uint32_t longest = known;
    while (low < high) {
      const uint32_t mid = low + (high - low) / 2;
      const uint32_t p = (*order_)[mid];
      // Every suffix of the range holds the known bytes.
      const uint32_t limit = std::min(maxMatch, size_ - p);
      const uint32_t equal = known + CommonPrefix(cursor + known, old_ + p + known, limit - known);
      if (equal > longest) {
        longest = equal;
        at = p;
        if (equal == maxMatch) break;
      }
      const bool below = equal == limit ? limit < maxMatch : old_[p + equal] < cursor[equal];
      if (below) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return longest;
  }

 private:
  void Build() {
    if (indexed_ != nullptr) {
      order_ = &indexed_->SuffixOrder();
    } else {
      BuildSuffixArray(old_, size_, ownOrder_);
      order_ = &ownOrder_;
    }
    const std::vector<uint32_t>& order = *order_;
    rank_.resize(size_);
    for (uint32_t i = 0; i < size_; ++i) rank_[order[i]] = i;
    // commonLength_[r]: the bytes that the suffixes at ranks r - 1 and r share
    // (Kasai's walk in text order); 0 at rank 0.
    commonLength_.assign(size_, 0);
    uint32_t shared = 0;
    for (uint32_t p = 0; p < size_; ++p) {
      const uint32_t r = rank_[p];
      if (r == 0) {
        shared = 0;
        continue;
      }
      const uint32_t q = order[r - 1];
      while (p + shared < size_ && q + shared < size_ && old_[p + shared] == old_[q + shared]) {
        ++shared;
      }
      commonLength_[r] = shared;
      if (shared > 0) --shared;
    }
    repeat_.resize(size_);
    for (uint32_t p = 0; p < size_; ++p) {
      const uint32_t r = rank_[p];
      const uint32_t next = r + 1 < size_ ? commonLength_[r + 1] : 0;
      repeat_[p] =
          static_cast<uint16_t>(std::min<uint32_t>(std::max(commonLength_[r], next), 65535));
    }
    common_.Build(commonLength_.data(), size_);
  }

  SuffixMatchFinder* indexed_;
  const uint8_t* old_;
  uint32_t size_;
  const std::vector<uint32_t>* order_ = nullptr;
  std::vector<uint32_t> ownOrder_;
  std::vector<uint32_t> rank_;
  std::vector<uint32_t> commonLength_;
  // The ends of a range of suffixes that share a prefix, by commonLength_.
  RangeMinimum common_;
  // repeat_[p]: how many bytes from p on occur at some other position too
  // (at most 65535).
  std::vector<uint16_t> repeat_;
};

// The bytes that a[-k] and b[-k] share for k = 1, 2, ..., at most `limit`.
inline uint32_t CommonSuffix(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a - i - 8, 8);
    std::memcpy(&y, b - i - 8, 8);
    if (x != y) {
      // The last unequal byte in memory order is the highest on a
      // little-endian host and the lowest on a big-endian one.
      const int bit = std::endian::native == std::endian::little ? std::countl_zero(x ^ y)
                                                                 : std::countr_zero(x ^ y);
      return i + static_cast<uint32_t>(bit / 8);
    }
  }
  while (i < limit && a[-1 - static_cast<ptrdiff_t>(i)] == b[-1 - static_cast<ptrdiff_t>(i)]) ++i;
  return i;
}

// The longest match past a carried one, without the suffix order, through an
// anchor among the carried bytes and the stretches of its group
// (doc/finder.md): the positions that one anchor serves cost a step each,
// whatever the group and the length of the matches; and the runs of one
// byte value, served whole.
class AnchoredMatches {
 public:
  // Without the indexed finder (null), nothing is served.
  AnchoredMatches(SuffixMatchFinder* indexed, const uint8_t* old, uint32_t size,
                  const uint8_t* fresh, uint32_t freshSize, uint32_t longestCopy)
      : finder_(indexed),
        old_(old),
        size_(size),
        fresh_(fresh),
        freshSize_(freshSize),
        longestCopy_(longestCopy),
        work_(int64_t{kAnchoredWorkPerByte} * size) {}

  // Whether fresh[i, i + 4) holds one byte value four times.
  bool FourEqual(uint32_t i) const {
    uint32_t four;
    std::memcpy(&four, fresh_ + i, 4);
    return four == fresh_[i] * 0x01010101u;
  }

  // Whether the run of one byte value that fresh[i, i + 4) ends is best
  // served at once: where the finder answers such cursors from the old
  // file's runs (looking at every one of them each time), or where the new
  // run has at least kLongRun bytes (each position's match runs through it).
  // Otherwise the finder's search costs less than the old runs at once.
  bool RunServed(uint32_t i) const {
    if (!FourEqual(i)) return false;
    const uint8_t value = fresh_[i];
    if (finder_ != nullptr && finder_->SearchesRuns(value)) return true;
    if (i + 4 < kLongRun) return false;
    const uint8_t* const from = fresh_ + i + 4 - kLongRun;
    return std::all_of(from, from + kLongRun, [&](uint8_t b) { return b == value; });
  }

  // With FourEqual(i): the longest matches of the positions of the new
  // file's run that holds i, from its first position to i at least; `from`
  // receives that first position and `at` a position of its match. False
  // once the work allowed is spent.
  bool ServeWholeRun(uint32_t i, std::vector<LongestMatch>& matches, uint32_t& from, uint32_t& at) {
    from = i;
    while (from > 0 && fresh_[from - 1] == fresh_[i]) --from;
    uint32_t stop = 0;
    uint32_t last = 0;
    return ServeRun(from, matches, stop, at, last);
  }

  // fresh[i, i + known) equals old[at, at + known) (known may be 0): the
  // longest matches of the positions from i up to `stop` into `matches`, and
  // a position of the last one into `at`. False when the finder has no
  // groups, no anchor serves i, or the work allowed for direct searches has
  // run out.
  bool Serve(uint32_t i, uint32_t known, std::vector<LongestMatch>& matches, uint32_t& stop,
             uint32_t& at) {
    if (finder_ == nullptr || work_ < 0 || finder_->HasSuffixOrder()) return false;
    uint32_t first = 0;
    if (FourEqual(i)) return ServeRun(i, matches, stop, first, at);
    // An anchor at or behind i serves i: every match that is longer than the
    // ones found there covers it, and one of its stretches has begun.
    if (!found_ || anchor_ < i) {
      if (known < kMinCopyLength || !ChooseAnchor(i, i + known)) return false;
    }
    // No short group in reach (inside a run, say): the suffix order.
    if (tooLong_) return false;
    uint32_t j = i;
    do {
      // The stretches that have begun by j, the one reaching furthest first.
      while (next_ < stretchCount_ && stretches_[next_].begin <= j) {
        const Stretch& stretch = stretches_[next_++];
        if (stretch.end > reach_) {
          reach_ = stretch.end;
          reachEntry_ = stretch.entry;
        }
      }
      const uint32_t until =
          next_ < stretchCount_ ? std::min(stretches_[next_].begin, anchor_ + 1) : anchor_ + 1;
      for (; j < until; ++j) {
        matches[j] = LongestMatch(std::min(reach_ - j, longestCopy_), reachEntry_ - (anchor_ - j));
      }
    } while (j <= anchor_);
    stop = j;
    at = reachEntry_ - (anchor_ - (j - 1));
    return true;
  }

 private:
  // No byte follows: the end of a file.
  static constexpr uint32_t kNoByte = 256;
  struct Run {
    uint32_t start;
    uint32_t length;
    uint32_t next;  // the byte that follows the run, or kNoByte
  };
  struct Stretch {
    uint32_t begin;  // the first new-file position of the equal bytes
    uint32_t end;    // one past the last
    uint32_t entry;  // the old-file position of the anchor's bytes
  };

  // The work allowed is a fraction of what the suffix order costs; once it
  // is spent, the order answers.
  bool Spend(int64_t work) {
    work_ -= work;
    return work_ >= 0;
  }

  // The positions of a run of one byte value in the new file, from i to the
  // last with four of its bytes ahead. A position with `ahead` bytes of the
  // run before it ends matches an old run of fewer bytes for that run's
  // length, and one of `ahead` bytes or more, at `ahead` bytes before its
  // end, for `ahead` bytes and as many more as follow both runs alike: none
  // unless the old run is followed by the byte that ends the new one, and
  // otherwise a count that does not depend on the position. So only the old
  // runs followed by that byte are compared, once for the whole run, and
  // each position looks up the lengths. `first` receives a position of the
  // match at i, `at` one of the last.
  bool ServeRun(uint32_t i, std::vector<LongestMatch>& matches, uint32_t& stop, uint32_t& first,
                uint32_t& at) {
    const uint8_t value = fresh_[i];
    if (runValue_ != value || runEnd_ < i + 4 || i < runStart_) {
      if (!StartRun(i, value)) return false;
    }
    const std::vector<Run>& runs = oldRuns_[value];
    const Run* const followed = oldRunsByNext_[value].data();
    for (uint32_t j = i; j + 4 <= runEnd_; ++j) {
      const uint32_t ahead = runEnd_ - j;
      const auto shorter = [ahead](const Run& run) { return run.length < ahead; };
      // The longest old run shorter than `ahead`; any one not shorter, for
      // `ahead` bytes; and the one followed alike the furthest.
      const auto k = static_cast<size_t>(std::partition_point(runs.begin(), runs.end(), shorter) -
                                         runs.begin());
      uint32_t longest = 1;
      at = 0;
      if (k > 0) {
        longest = runs[k - 1].length;
        at = runs[k - 1].start;
      }
      if (k < runs.size() && ahead > longest) {
        longest = ahead;
        at = runs[k].start + runs[k].length - ahead;
      }
      const auto f = static_cast<uint32_t>(
          std::partition_point(followed + followFrom_, followed + followTo_, shorter) - followed);
      if (f < followTo_) {
        const uint32_t best = runBest_[f - followFrom_];
        const uint32_t length = ahead + runFollow_[best - followFrom_];
        if (length > longest) {
          longest = length;
          at = followed[best].start + followed[best].length - ahead;
        }
      }
      matches[j] = LongestMatch(std::min(longest, longestCopy_), at);
      if (j == i) first = at;
    }
    stop = runEnd_ - 3;
    // Counted, but the run is served.
    Spend((runEnd_ - i) / 8);
    return true;
  }

  // The new file's run of `value` that holds i, and what follows alike each
  // old run of that value that the same byte follows.
  bool StartRun(uint32_t i, uint8_t value) {
    int64_t work = 0;
    OldRuns(value, work);
    const std::vector<Run>& followed = oldRunsByNext_[value];
    runValue_ = value;
    runStart_ = i;
    runEnd_ = i + 4;
    while (runEnd_ < freshSize_ && fresh_[runEnd_] == value) ++runEnd_;
    // The runs followed by the new run's next byte (none at the file's end),
    // shortest first.
    const uint32_t next = runEnd_ < freshSize_ ? fresh_[runEnd_] : kNoByte;
    const auto range = std::equal_range(followed.begin(), followed.end(), Run{0, 0, next},
                                        [](const Run& a, const Run& b) { return a.next < b.next; });
    followFrom_ = static_cast<uint32_t>(range.first - followed.begin());
    followTo_ = static_cast<uint32_t>(range.second - followed.begin());
    const uint32_t count = followTo_ - followFrom_;
    runFollow_.resize(count);
    runBest_.resize(count);
    for (uint32_t k = count; k-- > 0;) {
      const Run& run = followed[followFrom_ + k];
      const uint32_t behind = run.start + run.length;
      runFollow_[k] = CommonPrefix(fresh_ + runEnd_, old_ + behind,
                                   std::min(freshSize_ - runEnd_, size_ - behind));
      work += 1 + runFollow_[k] / 8;
      const bool better =
          k + 1 == count || runFollow_[k] > runFollow_[runBest_[k + 1] - followFrom_];
      runBest_[k] = better ? followFrom_ + k : runBest_[k + 1];
    }
    return Spend(work);
  }

  // The old file's runs of `value` of four bytes or more, shortest first,
  // and by the byte that follows them; the work of finding them, the first
  // time, into `work`.
  void OldRuns(uint8_t value, int64_t& work) {
    if (oldRunsFound_[value]) return;
    oldRunsFound_[value] = true;
    std::vector<Run>& runs = oldRuns_[value];
    for (uint32_t p = 0; p < size_;) {
      if (old_[p] != value) {
        ++p;
        continue;
      }
      uint32_t q = p + 1;
      while (q < size_ && old_[q] == value) ++q;
      if (q - p >= kMinCopyLength) runs.push_back(Run{p, q - p, q < size_ ? old_[q] : kNoByte});
      p = q;
    }
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return a.length < b.length; });
    oldRunsByNext_[value] = runs;
    std::stable_sort(oldRunsByNext_[value].begin(), oldRunsByNext_[value].end(),
                     [](const Run& a, const Run& b) { return a.next < b.next; });
    work += size_ / 8 + runs.size();
  }

  // Of a few places of fresh[from, last], the one of the shortest group, the
  // last among equals, into anchor_ and `group`; false when the groups are
  // gone.
  bool ShortestGroup(uint32_t from, uint32_t last, SuffixMatchFinder::Group& group) {
    const uint32_t step = std::max<uint32_t>(1, (last - from) / kAnchorTries);
    found_ = false;
    for (uint32_t k = 0, place = last; k < kAnchorTries; ++k, place -= step) {
      const SuffixMatchFinder::Group here = finder_->GroupOf(fresh_ + place);
      if (here.begin == nullptr) return false;
      if (!found_ || here.end - here.begin < group.end - group.begin) {
        group = here;
        anchor_ = place;
        found_ = true;
      }
      if (place < from + step) break;
    }
    return true;
  }

  // An anchor among the places of fresh[from, end) with four bytes behind
  // them; then its stretches, from `from` on.
  bool ChooseAnchor(uint32_t from, uint32_t end) {
    const uint32_t last = end - 4;
    SuffixMatchFinder::Group group{nullptr, nullptr};
    if (!ShortestGroup(from, last, group)) return false;
    if (end - from < kAnchoredMatch && group.end - group.begin > kShortCarriedGroup) {
      found_ = false;
      return false;
    }
    int64_t work = kAnchorTries;
    if (group.end - group.begin > kAnchorGroup) {
      // A match that runs into a run of one byte value may have all its
      // places there, in a group of most of the old file: the places before
      // the run's first four bytes, which ServeRun answers, are tried instead.
      uint32_t run = from + 1;
      while (run <= last && !FourEqual(run)) ++run;
      work += (run - from) / 8;
      if (run <= last && !ShortestGroup(from, run - 1, group)) return false;
    }
    tooLong_ = group.end - group.begin > kAnchorGroup;
    if (!tooLong_) stretches_.resize(static_cast<size_t>(group.end - group.begin));
    stretchCount_ = 0;
    next_ = 0;
    reach_ = 0;
    reachEntry_ = 0;
    if (!tooLong_) {
      const uint32_t back = anchor_ - from;
      for (const uint32_t* entry = group.begin; entry != group.end; ++entry) {
        const uint32_t g = *entry;
        const uint32_t ahead =
            CommonPrefix(fresh_ + anchor_, old_ + g, std::min(freshSize_ - anchor_, size_ - g));
        // Another string of the same group.
        if (ahead < 4) {
          ++work;
          continue;
        }
        const uint32_t behind = CommonSuffix(fresh_ + anchor_, old_ + g, std::min(back, g));
        work += 1 + (ahead + behind) / 8;
        stretches_[stretchCount_++] = Stretch{anchor_ - behind, anchor_ + ahead, g};
      }
      std::sort(stretches_.begin(), stretches_.begin() + stretchCount_,
                [](const Stretch& a, const Stretch& b) { return a.begin < b.begin; });
    }
    return Spend(work);
  }

  SuffixMatchFinder* finder_;
  const uint8_t* old_;
  uint32_t size_;
  const uint8_t* fresh_;
  uint32_t freshSize_;
  uint32_t longestCopy_;
  int64_t work_;
  bool found_ = false;
  bool tooLong_ = false;
  uint32_t anchor_ = 0;
  // The anchor's stretches by their first position; those before next_ have
  // begun, and the furthest of them reaches reach_, at reachEntry_.
  std::vector<Stretch> stretches_;
  // The runs of four or more equal bytes of the old file by value, shortest
  // first, found for a value when first needed.
  std::array<std::vector<Run>, 256> oldRuns_;
  // The same by the byte that follows them, each byte's shortest first.
  std::array<std::vector<Run>, 256> oldRunsByNext_;
  std::array<bool, 256> oldRunsFound_{};
  // The new file's run being served: its value, start and end; the old runs
  // of that value followed by the byte after it, oldRunsByNext_[value]
  // [followFrom_, followTo_); what follows each of them alike, and (as its
  // place in oldRunsByNext_) the one of the most from each on.
  int32_t runValue_ = -1;
  uint32_t runStart_ = 0;
  uint32_t runEnd_ = 0;
  uint32_t followFrom_ = 0;
  uint32_t followTo_ = 0;
  std::vector<uint32_t> runFollow_;
  std::vector<uint32_t> runBest_;
  uint32_t stretchCount_ = 0;
  uint32_t next_ = 0;
  uint32_t reach_ = 0;
  uint32_t reachEntry_ = 0;
};

// Where the old file has few byte values (2 to 8), its positions by the next
// keyBytes_ bytes as digits, the first the lowest, as many bytes as give at
// most 65536 keys (eight of four letters): the positions whose match with a
// cursor is at least that long are one bucket, in increasing order, found
// without a search. The keys are rolled from the last position asked on, a
// digit a byte, some way ahead of the cursors, and the tables that the
// cursors ahead will read are fetched while the nearer ones are served.
class KeyedPositions {
 public:
  // The tables are one block from `memory`.
  KeyedPositions(const uint8_t* old, uint32_t size, const uint8_t* fresh, TableMemory& memory)
      : old_(old), size_(size), fresh_(fresh), memory_(memory) {
    // The byte values, up to the first that is one too many.
    std::array<bool, 256> present{};
    uint32_t digits = 0;
    for (uint32_t p = 0; p < size && digits <= kMostValues; ++p) {
      digits += present[old[p]] ? 0 : 1;
      present[old[p]] = true;
    }
    if (digits < 2 || digits > kMostValues) return;
    digits = 0;
    for (uint32_t v = 0; v < 256; ++v) {
      if (present[v]) digit_[v] = static_cast<uint8_t>(digits++);
      lacking_[v] = !present[v];
    }
    uint32_t keys = 1;
    while (keys * digits <= kMostKeys) {
      keys *= digits;
      ++keyBytes_;
    }
    if (size < keyBytes_) return;
    digits_ = digits;
    // A counting sort of the positions by key: start_, the positions, and
    // each position's key.
    const uint32_t count = size - keyBytes_ + 1;
    blockBytes_ = (size_t{keys} + 1 + count) * 4 + size_t{count} * 2;
    block_ = memory_.Allocate(blockBytes_, alignof(uint32_t));
    start_ = static_cast<uint32_t*>(block_);
    positions_ = start_ + keys + 1;
    auto* const keyOf = reinterpret_cast<uint16_t*>(positions_ + count);
    std::fill(start_, start_ + keys + 1, 0);
    // Keys computed rolling from the last position.
    top_ = keys / digits;
    uint32_t key = FirstKey(old + count - 1);
    for (uint32_t p = count; p-- > 0;) {
      keyOf[p] = static_cast<uint16_t>(key);
      ++start_[key];
      if (p > 0) key = RolledKey(key, old + p - 1);
    }
    // start_[k]: the end of key k's bucket; placing the positions from the
    // last, each at its key's end less one, leaves the bucket in increasing
    // order and start_[k] at its start.
    for (uint32_t k = 1; k < keys; ++k) start_[k] += start_[k - 1];
    start_[keys] = count;
    for (uint32_t p = count; p-- > 0;) positions_[--start_[keyOf[p]]] = p;
  }
  ~KeyedPositions() {
    if (block_ != nullptr) memory_.Release(block_, blockBytes_, alignof(uint32_t));
  }
  KeyedPositions(const KeyedPositions&) = delete;
  KeyedPositions& operator=(const KeyedPositions&) = delete;

  bool Built() const { return digits_ != 0; }

  // The longest match of fresh[i, i + maxMatch), into `length` and `at`,
  // when it holds at least keyBytes_ bytes and few positions share them;
  // among the longest, one that the old file precedes by `before` (a byte
  // value, else -1) if there is one. False otherwise. Each i asked is below
  // the one before.
  bool Find(uint32_t i, uint32_t maxMatch, int before, uint32_t& length, uint32_t& at) {
    if (digits_ == 0 || maxMatch < keyBytes_) return false;
    const uint32_t key = KeyAt(i);
    if (key == kNoKey) return false;
    const uint8_t* const cursor = fresh_ + i;
    const uint32_t from = start_[key];
    const uint32_t to = start_[key + 1];
    if (from == to || to - from > kFewPositions) return false;
    length = 0;
    bool preferred = false;
    for (uint32_t k = from; k < to; ++k) {
      const uint32_t p = positions_[k];
      const uint32_t limit = std::min(maxMatch, size_ - p);
      const uint32_t equal =
          keyBytes_ + CommonPrefix(cursor + keyBytes_, old_ + p + keyBytes_, limit - keyBytes_);
      const bool preceded = p > 0 && old_[p - 1] == before;
      if (equal > length || (equal == length && preceded && !preferred)) {
        length = equal;
        at = p;
        preferred = preceded;
      }
    }
    return true;
  }

 private:
  static constexpr uint32_t kMostValues = 8;
  static constexpr uint32_t kMostKeys = 65536;
  // A bucket of more positions (repeated data) is left to the finder.
  static constexpr uint32_t kFewPositions = 16;

  // The key of bytes[0, keyBytes_), a byte the old file lacks as digit 0.
  uint32_t FirstKey(const uint8_t* bytes) const {
    uint32_t key = 0;
    for (uint32_t k = keyBytes_; k-- > 0;) key = key * digits_ + digit_[bytes[k]];
    return key;
  }
  // The key of bytes[0, keyBytes_) from the key of bytes[1, keyBytes_ + 1).
  uint32_t RolledKey(uint32_t key, const uint8_t* bytes) const {
    return (key - digit_[bytes[keyBytes_]] * top_) * digits_ + digit_[bytes[0]];
  }

  // The key of fresh[i, i + keyBytes_), or kNoKey where those bytes hold
  // one that the old file lacks. The keys down to kLookAhead positions
  // below i are rolled into ring_, and the tables fetched ahead: the bucket
  // start of the furthest, the positions of a nearer bucket.
  uint32_t KeyAt(uint32_t i) {
    if (i > asked_ || i < lead_) {
      // The first cursor, or one past those rolled to.
      lead_ = i;
      leadKey_ = FirstKey(fresh_ + i);
      lackingAt_ = kNone;
      for (uint32_t k = keyBytes_; k-- > 0;) {
        if (lacking_[fresh_[i + k]]) lackingAt_ = i + k;
      }
      StoreLead();
    }
    const uint32_t last = i > kLookAhead ? i - kLookAhead : 0;
    while (lead_ > last) {
      --lead_;
      leadKey_ = RolledKey(leadKey_, fresh_ + lead_);
      if (lacking_[fresh_[lead_]]) lackingAt_ = lead_;
      StoreLead();
      __builtin_prefetch(start_ + leadKey_);
    }
    if (i >= kFetchPositions) {
      const uint32_t key = ring_[(i - kFetchPositions) % kRing];
      if (key != kNoKey) __builtin_prefetch(positions_ + start_[key]);
    }
    asked_ = i;
    return ring_[i % kRing];
  }
  void StoreLead() { ring_[lead_ % kRing] = lackingAt_ < lead_ + keyBytes_ ? kNoKey : leadKey_; }

  static constexpr uint32_t kNoKey = ~uint32_t{0};
  static constexpr uint32_t kNone = ~uint32_t{0};
  // How far ahead of the cursor (below it) each table is fetched.
  static constexpr uint32_t kLookAhead = 24;
  static constexpr uint32_t kFetchPositions = 12;
  static constexpr uint32_t kRing = 32;
  static_assert(kRing > kLookAhead && std::has_single_bit(kRing));

  const uint8_t* old_;
  uint32_t size_;
  const uint8_t* fresh_;
  TableMemory& memory_;
  std::array<uint8_t, 256> digit_{};
  std::bitset<256> lacking_;
  uint32_t digits_ = 0;  // 0: not built
  uint32_t keyBytes_ = 0;
  uint32_t top_ = 0;  // the last digit's weight
  // ring_[q % kRing]: the key of position q, for q from lead_ to asked_ (the
  // cursor last asked); leadKey_ that of lead_, lackingAt_ the first byte
  // from lead_ on that the old file lacks, as far as the keys have rolled
  // (kNone: none). lead_ above asked_: nothing rolled yet.
  std::array<uint32_t, kRing> ring_{};
  uint32_t asked_ = 0;
  uint32_t lead_ = 1;
  uint32_t leadKey_ = 0;
  uint32_t lackingAt_ = kNone;
  void* block_ = nullptr;
  size_t blockBytes_ = 0;
  // positions_[start_[key], start_[key + 1]): the positions of that key.
  uint32_t* start_ = nullptr;
  uint32_t* positions_ = nullptr;
};

// The matches of positions [0, count) from the first on: a long match found
// at one position is carried to the next, one byte shorter, and extended
// from there. `indexed` is the finder when it is the indexed one, else null.
template <typename Finder>
void CarriedMatches(Finder& finder, SuffixMatchFinder* indexed, const uint8_t* old,
                    uint32_t searchSize, const uint8_t* fresh, uint32_t size, uint32_t count,
                    uint32_t longestCopy, AnchoredMatches& anchored,
                    std::vector<LongestMatch>& matches) {
  MatchExtender extender(indexed, old, searchSize);
  // fresh[i, end) equals old[at, at + end - i) at the top of the loop.
  uint32_t end = 0;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i, ++at) {
    const uint32_t maxMatch = std::min(longestCopy, size - i);
    if (maxMatch < kMinCopyLength) break;
    const uint32_t known = end > i ? end - i : 0;
    uint32_t stop = 0;
    if (!extender.Ready() && anchored.Serve(i, known, matches, stop, at)) {
      // On from the last position served, whose match is carried.
      i = stop - 1;
      end = i + matches[i].Length();
      continue;
    }
    if (known < kMinCopyLength || (known < kCarriedMatch && !extender.Ready())) {
      // No long match carried: the finder decides, at once for most
      // literals.
      const Match match = finder.Find(fresh + i, static_cast<uint16_t>(maxMatch));
      matches[i] = LongestMatch(match.length, match.position);
      if (match.length >= kMinCopyLength) {
        at = match.position;
        end = i + match.length;
      }
      continue;
    }
    // The match of position i - 1 less its first byte: the same bytes may run
    // on, and another position may run further.
    const uint32_t limit = std::min(maxMatch, searchSize - at);
    uint32_t length = known + CommonPrefix(fresh + i + known, old + at + known, limit - known);
    if (length < maxMatch) length = extender.Longest(fresh + i, length, maxMatch, at);
    matches[i] = LongestMatch(length, at);
    end = i + length;
  }
}

// LongestMatches with `finder`; `indexed` is the finder when it is the
// indexed one, else null.
template <typename Finder>
void MatchesFromTheEnd(Finder& finder, SuffixMatchFinder* indexed, const uint8_t* old,
                       uint32_t searchSize, const uint8_t* fresh, uint32_t size,
                       std::vector<LongestMatch>& matches, int32_t backwardWork) {
  matches.assign(size, LongestMatch());
  const uint32_t longestCopy = std::min<uint32_t>(kMaxCopyLength, searchSize);
  if (longestCopy < kMinCopyLength || size < kMinCopyLength) return;
  if (indexed != nullptr) indexed->AllowTrieWork(int64_t{kFinderWorkPerByte} * searchSize);
  // From the last position on. A match of position i + 1 at old[at] is one
  // byte longer at i when old[at - 1] is byte i: no match at i can be longer
  // than that (its bytes from i + 1 on would match more at i + 1), and when
  // the longest copy cuts the match at i + 1, the one at i is cut too.
  AnchoredMatches anchored(indexed, old, searchSize, fresh, size, longestCopy);
  KeyedPositions keyed(old, searchSize, fresh,
                       indexed != nullptr ? indexed->Tables() : HeapTableMemory());
  int64_t work = int64_t{backwardWork} * size;
  bool matched = false;
  uint32_t at = 0;
  // Bit i - hitsFrom: whether the finder may make a copy at i, for i in
  // [hitsFrom, hitsTo).
  uint64_t hits = 0;
  uint32_t hitsFrom = 0;
  uint32_t hitsTo = 0;
  for (uint32_t i = size - kMinCopyLength + 1; i-- > 0;) {
    const uint32_t maxMatch = std::min(longestCopy, size - i);
    if (matched && at > 0 && old[at - 1] == fresh[i]) {
      // And on back, a byte longer a position, as far as the bytes before
      // agree (the match reaches the new file's end before the longest copy
      // cuts it, so only that cut applies).
      uint32_t back = 1;
      if (at > 1 && i > 0 && old[at - 2] == fresh[i - 1]) {
        back = 2 + CommonSuffix(fresh + i - 1, old + at - 2, std::min(at - 2, i - 1));
      }
      const uint32_t first = i + 1 - back;
      uint32_t length = matches[i + 1].Length();
      for (uint32_t j = i + 1; j-- > first;) {
        length = std::min(length + 1, longestCopy);
        matches[j] = LongestMatch(length, at - (i + 1 - j));
      }
      at -= back;
      i = first;
      continue;
    }
    // A cursor that the finder tells is a literal, 64 cursors at a time (a
    // cursor's byte after its four is read); not where the old file has few
    // byte values, whose four-byte strings it mostly holds all.
    if (!keyed.Built() && i + kMinCopyLength < size) {
      if (i < hitsFrom || i >= hitsTo) {
        hitsTo = i + 1;
        hitsFrom = i >= 63 ? i - 63 : 0;
        hits = finder.Candidates(fresh + hitsFrom, hitsTo - hitsFrom);
      }
      if ((hits >> (i - hitsFrom) & 1) == 0) {
        // And the literals below it, down to the next candidate.
        const uint64_t below = hits & ((uint64_t{2} << (i - hitsFrom)) - 1);
        i = below == 0 ? hitsFrom : hitsFrom + static_cast<uint32_t>(64 - std::countl_zero(below));
        matched = false;
        continue;
      }
    }
    // A run of one byte value, served from its first position at once.
    uint32_t from = 0;
    if (anchored.RunServed(i) && anchored.ServeWholeRun(i, matches, from, at)) {
      i = from;
      matched = matches[i].Length() >= kMinCopyLength;
      continue;
    }
    // Where the keys find it, of the longest matches one that may run on to
    // position i - 1.
    uint32_t length = 0;
    if (!keyed.Find(i, maxMatch, i > 0 ? fresh[i - 1] : -1, length, at)) {
      const Match match = finder.Find(fresh + i, static_cast<uint16_t>(maxMatch));
      length = match.length;
      at = match.position;
    }
    matches[i] = LongestMatch(length, at);
    matched = length >= kMinCopyLength;
    if (length > kShortSearch) work -= length;
    if (work <= 0) {
      CarriedMatches(finder, indexed, old, searchSize, fresh, size, i, longestCopy, anchored,
                     matches);
      return;
    }
  }
}

}  // namespace

void LongestMatches(SuffixMatchFinder& finder, const uint8_t* old, uint32_t searchSize,
                    const uint8_t* fresh, uint32_t size, std::vector<LongestMatch>& matches,
                    int32_t backwardWork) {
  // Its tokens through the interface as any finder's: the engine's loops are
  // the same code for both.
  MatchesFromTheEnd<MatchFinder>(finder, &finder, old, searchSize, fresh, size, matches,
                                 backwardWork);
}

void LongestMatches(MatchFinder& finder, const uint8_t* old, uint32_t searchSize,
                    const uint8_t* fresh, uint32_t size, std::vector<LongestMatch>& matches,
                    int32_t backwardWork) {
  MatchesFromTheEnd(finder, nullptr, old, searchSize, fresh, size, matches, backwardWork);
}

}  // namespace kivot
