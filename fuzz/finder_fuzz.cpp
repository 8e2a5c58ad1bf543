// The indexed finder against the exhaustive scan at every cursor, and the
// smallest parse against the least cost over all parses, on old files tiled
// and squeezed to few byte values: long groups of equal four-byte strings,
// long runs and periodic data, where the trie and the suffix order decide.
//
// Input: a byte choosing how many values the bytes are squeezed to, a tile
// period, the old file's size, a shape byte for the new file and a cap on
// the longest match, then the bytes the two files are made from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "format/byte_stream.h"
#include "format/qvf_format.h"
#include "pack/find_match.h"
#include "pack/packer.h"
#include "pack/smallest_parse.h"
#include "pack/suffix_finder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Kept small: the scan makes each cursor cost a pass over the old file.
constexpr size_t kMaxOld = 512;
constexpr size_t kMaxNew = 512;
// New files up to this size are also checked against the least cost over all
// parses, every copy length at every position tried.
constexpr size_t kMaxExhaustive = 256;

struct MemorySink final : kivot::ByteSink {
  Bytes written;
  bool Write(const uint8_t* from, uint16_t count) override {
    written.insert(written.end(), from, from + count);
    return true;
  }
};

void Check(bool condition) {
  if (!condition) std::abort();
}

uint16_t MaxMatchAt(uint32_t searchSize, size_t newSize, size_t at) {
  return static_cast<uint16_t>(std::min<size_t>({kivot::kMaxCopyLength, searchSize, newSize - at}));
}

// The least cost of fresh from each position on, every copy length of 4 to
// the longest match tried: the definition, without the reasoning that lets
// the parse try only the longest.
uint64_t LeastCostOverAllParses(const std::vector<uint16_t>& longest) {
  const size_t size = longest.size();
  std::vector<uint64_t> best(size + 1, 0);
  for (size_t i = size; i-- > 0;) {
    best[i] = kivot::kLiteralBits + best[i + 1];
    if (longest[i] < kivot::kMinCopyLength) continue;
    for (size_t length = kivot::kMinCopyLength; length <= longest[i]; ++length) {
      best[i] = std::min(best[i], kivot::kCopyBits + best[i + length]);
    }
  }
  return best[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static constexpr uint32_t kValues[] = {1, 2, 3, 4, 256};
  const uint32_t values = kValues[data[0] % 5];
  const size_t period = 1 + data[1];
  const size_t oldSize = std::min<size_t>(kMaxOld, (static_cast<size_t>(data[2]) << 1) + 1);
  const uint8_t shape = data[3];
  const uint8_t cap = data[4];
  data += 5;
  size -= 5;
  auto squeeze = [&](uint8_t byte) {
    return static_cast<uint8_t>(values == 256 ? byte : 'a' + byte % values);
  };

  // The old file: the first `period` input bytes, squeezed and tiled; a few
  // of them changed when the shape asks, so that the tiles differ.
  const size_t seedSize = std::min(period, size);
  Bytes old(oldSize);
  for (size_t i = 0; i < oldSize; ++i) old[i] = squeeze(data[i % seedSize]);
  if ((shape & 1) != 0) {
    for (size_t i = 0; i + 1 < seedSize; i += 2) old[(data[i] * 37u + i * 101u) % oldSize] ^= 1;
  }
  // The new file: the remaining input squeezed, behind a stretch of the old
  // file when the shape asks.
  Bytes fresh;
  if ((shape & 2) != 0) {
    const size_t from = (shape >> 2) % oldSize;
    fresh.assign(old.begin() + static_cast<long>(from), old.end());
  }
  for (size_t i = seedSize; i < size && fresh.size() < kMaxNew; ++i) {
    fresh.push_back(squeeze(data[i]));
  }
  if (fresh.size() > kMaxNew) fresh.resize(kMaxNew);
  const auto searchSize = static_cast<uint32_t>(oldSize);

  // Every cursor, with the packer's longest match or a shorter cap (the end
  // of the input window).
  // `indexed` searches its groups directly until their work runs out and
  // then sorts; `ordered` has the suffix order from the start.
  kivot::SuffixMatchFinder indexed;
  indexed.Prepare(old.data(), searchSize);
  kivot::SuffixMatchFinder ordered;
  ordered.Prepare(old.data(), searchSize);
  (void)ordered.SuffixOrder();
  // `tabled` is told of a long new file: the order and the four-byte tables
  // from the first cursor.
  kivot::SuffixMatchFinder tabled;
  tabled.Prepare(old.data(), searchSize);
  tabled.ExpectInput(UINT64_MAX);
  std::vector<uint16_t> longest(fresh.size());
  for (size_t at = 0; at < fresh.size(); ++at) {
    const uint16_t maxMatch = MaxMatchAt(searchSize, fresh.size(), at);
    const uint16_t capped = cap == 0 ? maxMatch : std::min<uint16_t>(maxMatch, cap);
    const kivot::Match expected =
        kivot::FindMatchScan(old.data(), searchSize, fresh.data() + at, capped);
    longest[at] =
        capped == maxMatch
            ? expected.length
            : kivot::FindMatchScan(old.data(), searchSize, fresh.data() + at, maxMatch).length;
    for (kivot::SuffixMatchFinder* finder : {&indexed, &ordered, &tabled}) {
      const kivot::Match found = finder->Find(fresh.data() + at, capped);
      Check(found.length == expected.length);
      Check(found.length == 1 || found.position == expected.position);
    }
    // A cursor the finder tells is no candidate is a literal at every cap.
    const size_t room = fresh.size() - at;
    if (room > kivot::kMinCopyLength) {
      const auto count = static_cast<uint32_t>(std::min<size_t>(64, room - kivot::kMinCopyLength));
      for (kivot::SuffixMatchFinder* finder : {&indexed, &ordered, &tabled}) {
        const uint64_t candidates = finder->Candidates(fresh.data() + at, count);
        Check(count == 64 || candidates >> count == 0);
        Check((candidates & 1) != 0 || longest[at] == 1);
      }
    }
  }

  // The matches the smallest parse is built on, and its cost: from the end
  // with the work allowed, and with none or little of it, so that the pass
  // from the first position does all or part.
  std::vector<kivot::LongestMatch> matches;
  for (const int32_t work : {0, 1, kivot::kBackwardWorkPerByte}) {
    kivot::SuffixMatchFinder again;
    again.Prepare(old.data(), searchSize);
    kivot::LongestMatches(again, old.data(), searchSize, fresh.data(),
                          static_cast<uint32_t>(fresh.size()), matches, work);
    for (size_t at = 0; at < fresh.size(); ++at) {
      const size_t length = matches[at].Length();
      const size_t position = matches[at].Position();
      Check(length == longest[at]);
      Check(length == 1 || (position + length <= searchSize &&
                            std::equal(fresh.begin() + static_cast<long>(at),
                                       fresh.begin() + static_cast<long>(at + length),
                                       old.begin() + static_cast<long>(position))));
    }
  }
  kivot::CopyChoices copyAt;
  const uint64_t cost = kivot::ChooseSmallest(matches, copyAt);
  if (fresh.size() <= kMaxExhaustive) Check(cost == LeastCostOverAllParses(longest));

  // The packer's smallest stream rebuilds the new file at that cost.
  auto state = std::make_unique<kivot::PackerState>();
  kivot::MemorySource in(fresh.data(), fresh.size());
  MemorySink out;
  const kivot::PackResult result =
      kivot::PackFile(*state, old.data(), searchSize, in, static_cast<uint32_t>(fresh.size()), out,
                      {.smallest = true});
  Check(result.status == kivot::PackStatus::kPacked);
  Bytes rebuilt;
  uint64_t bits = 0;
  for (size_t at = 0; at < out.written.size();) {
    const uint8_t flags = out.written[at++];
    for (int bit = 0; bit < 8 && at < out.written.size(); ++bit) {
      if ((flags >> bit & 1) != 0) {
        rebuilt.push_back(out.written[at++]);
        bits += kivot::kLiteralBits;
      } else {
        Check(at + kivot::kCopyRefSize <= out.written.size());
        const kivot::CopyRef copy = kivot::DecodeCopyRef(out.written.data() + at);
        at += kivot::kCopyRefSize;
        Check(copy.position + copy.length <= searchSize);
        rebuilt.insert(rebuilt.end(), old.begin() + copy.position,
                       old.begin() + copy.position + copy.length);
        bits += kivot::kCopyBits;
      }
    }
  }
  Check(rebuilt == fresh);
  Check(bits == cost);
  return 0;
}
