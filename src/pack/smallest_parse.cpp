#include "pack/smallest_parse.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "format/qvf_format.h"
#include "pack/suffix_finder.h"

namespace kivot {
namespace {

constexpr uint32_t kLcpBlock = 64;
// A carried match of fewer bytes goes back to the finder, whose search costs
// about as much, until the suffix order is built.
constexpr uint32_t kCarriedMatch = 32;
// Longer matches through short groups may cost this much per old-file byte
// (entries looked at, and eight bytes of each comparison).
constexpr int32_t kAnchoredWorkPerByte = 1;
// A carried match whose anchor group is longer goes to the suffix order.
constexpr ptrdiff_t kAnchorGroup = 64;

// Extends a known match through the suffix order of old[0, size): the
// suffixes that begin with the known bytes form one range of the order, found
// from the rank of one of them and the common-prefix lengths of neighbours,
// and the longest match lies next to where the pattern would be inserted in
// that range. Comparisons start behind the known bytes, so that a token costs
// about (new bytes + 1) × log2(range) byte comparisons whatever its length.
class MatchExtender {
 public:
  // `finder` gives its suffix order when it has one.
  MatchExtender(MatchFinder& finder, const uint8_t* old, uint32_t size)
      : finder_(finder),
        indexed_(dynamic_cast<SuffixMatchFinder*>(&finder)),
        old_(old),
        size_(size) {}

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
    uint32_t low = RangeFirst(rank, known);
    uint32_t high = RangeLast(rank, known) + 1;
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
    // common_[r]: the bytes that the suffixes at ranks r - 1 and r share
    // (Kasai's walk in text order); 0 at rank 0.
    common_.assign(size_, 0);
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
      common_[r] = shared;
      if (shared > 0) --shared;
    }
    repeat_.resize(size_);
    for (uint32_t p = 0; p < size_; ++p) {
      const uint32_t r = rank_[p];
      const uint32_t next = r + 1 < size_ ? common_[r + 1] : 0;
      repeat_[p] = static_cast<uint16_t>(std::min<uint32_t>(std::max(common_[r], next), 65535));
    }
    const uint32_t blocks = size_ / kLcpBlock;
    const auto levels = static_cast<size_t>(blocks == 0 ? 0 : std::bit_width(blocks));
    blockMin_.resize(levels);
    if (levels == 0) return;
    blockMin_[0].resize(blocks);
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint32_t* from = common_.data() + b * kLcpBlock;
      blockMin_[0][b] = *std::min_element(from, from + kLcpBlock);
    }
    for (size_t level = 1; level < levels; ++level) {
      const uint32_t span = 1u << level;
      const std::vector<uint32_t>& below = blockMin_[level - 1];
      std::vector<uint32_t>& here = blockMin_[level];
      here.resize(blocks - span + 1);
      for (uint32_t b = 0; b + span <= blocks; ++b)
        here[b] = std::min(below[b], below[b + span / 2]);
    }
  }

  // The lowest rank a <= rank with common_[a + 1 .. rank] all at least
  // `length` (which is at least 1; common_[0] is 0).
  uint32_t RangeFirst(uint32_t rank, uint32_t length) const {
    uint32_t k = rank;
    while (k > 0 && (k + 1) % kLcpBlock != 0) {
      if (common_[k] < length) return k;
      --k;
    }
    if (k == 0) return 0;
    // Whole blocks below end: block k / kLcpBlock and the ones before it.
    uint32_t end = k / kLcpBlock + 1;
    for (size_t level = blockMin_.size(); level-- > 0;) {
      const uint32_t span = 1u << level;
      if (end >= span && blockMin_[level][end - span] >= length) end -= span;
    }
    // Block end - 1 holds a smaller entry: block 0 always does.
    k = end * kLcpBlock - 1;
    while (common_[k] >= length) --k;
    return k;
  }

  // The highest rank b >= rank with common_[rank + 1 .. b] all at least
  // `length`.
  uint32_t RangeLast(uint32_t rank, uint32_t length) const {
    uint32_t k = rank + 1;
    while (k < size_ && k % kLcpBlock != 0) {
      if (common_[k] < length) return k - 1;
      ++k;
    }
    uint32_t block = k / kLcpBlock;
    const auto blocks = static_cast<uint32_t>(blockMin_.empty() ? 0 : blockMin_[0].size());
    for (size_t level = blockMin_.size(); level-- > 0;) {
      const uint32_t span = 1u << level;
      if (block + span <= blocks && blockMin_[level][block] >= length) block += span;
    }
    k = std::max(k, block * kLcpBlock);
    while (k < size_ && common_[k] >= length) ++k;
    return k - 1;
  }

  MatchFinder& finder_;
  SuffixMatchFinder* indexed_;
  const uint8_t* old_;
  uint32_t size_;
  const std::vector<uint32_t>* order_ = nullptr;
  std::vector<uint32_t> ownOrder_;
  std::vector<uint32_t> rank_;
  std::vector<uint32_t> common_;
  // repeat_[p]: how many bytes from p on occur at some other position too
  // (at most 65535).
  std::vector<uint16_t> repeat_;
  // blockMin_[level][b]: the least of common_ over blocks b to
  // b + 2^level - 1 (blocks of kLcpBlock entries).
  std::vector<std::vector<uint32_t>> blockMin_;
};

// Whether a match longer than `length` exists, without the suffix order: a
// position that matches more than `length` bytes of the cursor holds the
// cursor's four bytes at `anchor` (a place inside those `length` bytes) at
// the same distance, so the group of those four bytes, chosen among a few
// places for being short, holds all of them. The anchor is kept while it
// lies inside the match, so that one group serves the positions of a long
// match one after another.
class AnchoredMatches {
 public:
  AnchoredMatches(MatchFinder& finder, const uint8_t* old, uint32_t size)
      : finder_(dynamic_cast<SuffixMatchFinder*>(&finder)),
        old_(old),
        size_(size),
        work_(int64_t{kAnchoredWorkPerByte} * size) {}

  // fresh[i, i + length) equals old[at, at + length), and at most maxMatch
  // bytes are valid from fresh + i: the longest match of fresh + i into
  // `length`, and one of its positions into `at`. False when the finder has
  // no groups, or the work allowed for direct searches has run out.
  bool Longest(const uint8_t* fresh, uint32_t i, uint32_t maxMatch, uint32_t& length,
               uint32_t& at) {
    if (finder_ == nullptr || work_ < 0 || finder_->HasSuffixOrder()) return false;
    if (anchor_ < i || anchor_ + 4 > i + length) {
      if (!ChooseAnchor(fresh, i, i + length)) return false;
    }
    // No short group in reach (inside a run, say): the suffix order.
    if (group_.end - group_.begin > kAnchorGroup) return false;
    const uint32_t shift = anchor_ - i;
    int64_t work = 0;
    for (const uint32_t* entry = group_.begin; entry != group_.end; ++entry) {
      ++work;
      if (*entry < shift) continue;
      const uint32_t q = *entry - shift;
      if (q == at) continue;
      const uint32_t limit = std::min(maxMatch, size_ - q);
      if (limit <= length) continue;
      const uint32_t equal = CommonPrefix(fresh + i, old_ + q, limit);
      work += equal / 8;
      if (equal > length) {
        length = equal;
        at = q;
        if (equal == maxMatch) break;
      }
    }
    return Spend(work);
  }

 private:
  // The work allowed is a fraction of what the suffix order costs; once it
  // is spent, the order answers.
  bool Spend(int64_t work) {
    work_ -= work;
    return work_ >= 0;
  }

  // Of a few places of fresh[from, end) with four bytes behind them, the one
  // of the shortest group, the last among equals.
  bool ChooseAnchor(const uint8_t* fresh, uint32_t from, uint32_t end) {
    constexpr uint32_t kTries = 8;
    const uint32_t last = end - 4;
    const uint32_t step = std::max<uint32_t>(1, (last - from) / kTries);
    bool found = false;
    for (uint32_t k = 0, place = last; k < kTries; ++k, place -= step) {
      const SuffixMatchFinder::Group group = finder_->GroupOf(fresh + place);
      if (group.begin == nullptr) return false;
      if (!found || group.end - group.begin < group_.end - group_.begin) {
        group_ = group;
        anchor_ = place;
        found = true;
      }
      if (place < from + step) break;
    }
    return Spend(kTries);
  }

  SuffixMatchFinder* finder_;
  const uint8_t* old_;
  uint32_t size_;
  int64_t work_;
  uint32_t anchor_ = 0;
  SuffixMatchFinder::Group group_{nullptr, nullptr};
};

}  // namespace

void LongestMatchLengths(MatchFinder& finder, const uint8_t* old, uint32_t searchSize,
                         const uint8_t* fresh, uint32_t size, std::vector<uint16_t>& lengths) {
  lengths.assign(size, 1);
  const uint32_t longestCopy = std::min<uint32_t>(kMaxCopyLength, searchSize);
  if (longestCopy < kMinCopyLength) return;
  MatchExtender extender(finder, old, searchSize);
  AnchoredMatches anchored(finder, old, searchSize);
  // fresh[i, end) equals old[at, at + end - i) at the top of the loop.
  uint32_t end = 0;
  uint32_t at = 0;
  for (uint32_t i = 0; i < size; ++i, ++at) {
    const uint32_t maxMatch = std::min(longestCopy, size - i);
    if (maxMatch < kMinCopyLength) break;
    const uint32_t known = end > i ? end - i : 0;
    if (known >= kMinCopyLength && !extender.Ready()) {
      // The carried match as far as it goes, then any longer one through a
      // short group, while the finder has its groups.
      const uint32_t limit = std::min(maxMatch, searchSize - at);
      uint32_t length = known + CommonPrefix(fresh + i + known, old + at + known, limit - known);
      if (length == maxMatch || anchored.Longest(fresh, i, maxMatch, length, at)) {
        lengths[i] = static_cast<uint16_t>(length);
        end = i + length;
        continue;
      }
    }
    if (known < kMinCopyLength || (known < kCarriedMatch && !extender.Ready())) {
      // No long match carried: the finder decides, at once for most
      // literals.
      const Match match = finder.Find(fresh + i, static_cast<uint16_t>(maxMatch));
      lengths[i] = match.length;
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
    lengths[i] = static_cast<uint16_t>(length);
    end = i + length;
  }
}

uint64_t ChooseSmallest(const std::vector<uint16_t>& lengths, std::vector<bool>& copyAt) {
  const auto size = static_cast<uint32_t>(lengths.size());
  copyAt.assign(size, false);
  // best[i mod kRing]: the least cost of the bytes from i on; a token reaches
  // at most kMaxCopyLength ahead.
  constexpr uint32_t kRing = 32768;
  static_assert(kRing > kMaxCopyLength);
  std::vector<uint64_t> best(kRing, 0);
  for (uint32_t i = size; i-- > 0;) {
    uint64_t cost = kLiteralBits + best[(i + 1) % kRing];
    const uint16_t length = lengths[i];
    if (length >= kMinCopyLength) {
      const uint64_t copy = kCopyBits + best[(i + length) % kRing];
      if (copy <= cost) {
        cost = copy;
        copyAt[i] = true;
      }
    }
    best[i % kRing] = cost;
  }
  return best[0];
}

}  // namespace kivot
