#include "pack/equal_runs.h"

#include <algorithm>
#include <numeric>

namespace kivot {

void EqualRuns::Clear() {
  runs_.clear();
  byLength_.clear();
  records_.clear();
  byNext_.clear();
  longest_ = 0;
}

void EqualRuns::Add(uint32_t p) {
  if (!runs_.empty() && runs_.back().start + runs_.back().length - 3 == p) {
    ++runs_.back().length;
  } else {
    runs_.push_back(Run{p, 4, 0});
  }
  longest_ = std::max(longest_, runs_.back().length);
}

void EqualRuns::Index(const uint8_t* old, uint32_t size) {
  for (Run& run : runs_) {
    const uint32_t end = run.start + run.length;
    run.next = end < size ? old[end] : 0;
  }
  byLength_.resize(runs_.size());
  std::iota(byLength_.begin(), byLength_.end(), 0u);
  byNext_ = byLength_;
  // Ties by index, which is by start.
  std::stable_sort(byLength_.begin(), byLength_.end(),
                   [&](uint32_t a, uint32_t b) { return runs_[a].length < runs_[b].length; });
  std::stable_sort(byNext_.begin(), byNext_.end(),
                   [&](uint32_t a, uint32_t b) { return runs_[a].next < runs_[b].next; });
  records_.clear();
  for (uint32_t i = 0; i < runs_.size(); ++i) {
    if (records_.empty() || runs_[i].length > runs_[records_.back()].length) records_.push_back(i);
  }
}

// A position k bytes into a run of r bytes matches r - k bytes when that is
// fewer than `ahead`, `ahead` when it is more, and goes on behind both runs
// when they end together; so of each run only its start and the position
// `ahead` bytes before its end can be the first of the longest, and the scan
// meets them in increasing order. Of the runs shorter than `ahead`, the
// longest is the best, at its start; of the others, the first gives `ahead`
// at its start, and only one followed by the byte that ends the cursor's run
// gives more, at the position `ahead` bytes before its end.
Match EqualRuns::Search(const uint8_t* cursor, uint32_t ahead, uint16_t maxMatch,
                        const uint8_t* old, uint32_t size) const {
  uint32_t longest = 0;
  uint32_t at = 0;
  // Offered lowest first wherever two can be of one length.
  const auto offer = [&](uint32_t p, uint32_t length) {
    if (length > longest) {
      longest = length;
      at = p;
    }
  };
  // The longest run shorter than `ahead`, the first of its length.
  const auto shorter =
      std::lower_bound(byLength_.begin(), byLength_.end(), ahead,
                       [&](uint32_t i, uint32_t length) { return runs_[i].length < length; });
  if (shorter != byLength_.begin()) {
    const uint32_t length = runs_[*(shorter - 1)].length;
    const auto first =
        std::lower_bound(byLength_.begin(), shorter, length,
                         [&](uint32_t i, uint32_t l) { return runs_[i].length < l; });
    offer(runs_[*first].start, length);
  }
  // The first run of at least `ahead` bytes.
  const auto record =
      std::lower_bound(records_.begin(), records_.end(), ahead,
                       [&](uint32_t i, uint32_t length) { return runs_[i].length < length; });
  if (record == records_.end()) {
    return longest == 0 ? Match{1, 0} : Match{static_cast<uint16_t>(longest), at};
  }
  offer(runs_[*record].start, ahead);
  if (ahead >= maxMatch) return Match{static_cast<uint16_t>(longest), at};
  // Those followed by the cursor's next byte, long enough, that go on.
  const uint8_t next = cursor[ahead];
  const auto from =
      std::lower_bound(byNext_.begin(), byNext_.end(), next,
                       [&](uint32_t i, uint8_t value) { return runs_[i].next < value; });
  const auto to = std::upper_bound(
      from, byNext_.end(), next, [&](uint8_t value, uint32_t i) { return value < runs_[i].next; });
  for (auto i = from; i != to && longest < maxMatch; ++i) {
    const Run& run = runs_[*i];
    if (run.length < ahead) continue;
    const uint32_t p = run.start + run.length - ahead;
    const uint32_t limit = std::min<uint32_t>(maxMatch, size - p);
    if (limit == ahead) continue;
    offer(p, ahead + CommonPrefix(cursor + ahead, old + run.start + run.length, limit - ahead));
  }
  return Match{static_cast<uint16_t>(longest), at};
}

}  // namespace kivot
