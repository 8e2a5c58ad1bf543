#include "pack/smallest_parse.h"

#include <vector>

namespace kivot {

uint64_t ChooseSmallest(const std::vector<LongestMatch>& matches, CopyChoices& copyAt) {
  const auto size = static_cast<uint32_t>(matches.size());
  copyAt.Reset(size);
  // best[i mod kRing]: the least cost of the bytes from i on; a token reaches
  // at most kMaxCopyLength ahead. Without a branch on the choice, which is
  // as good as random; a literal's copy is read from a slot that was not
  // just written, so that the loop does not wait for the store.
  constexpr uint32_t kRing = 32768;
  static_assert(kRing > kMaxCopyLength);
  std::vector<uint64_t> best(kRing, 0);
  uint64_t after = 0;  // best[i + 1]
  uint64_t word = 0;   // the choices of i to the next multiple of 64
  for (uint32_t i = size; i-- > 0;) {
    const uint64_t literal = kLiteralBits + after;
    const uint32_t length = matches[i].Length();
    const bool match = length >= kMinCopyLength;
    const uint64_t copy = kCopyBits + best[(i + (match ? length : kRing / 2)) % kRing];
    const bool take = match && copy <= literal;
    after = take ? copy : literal;
    best[i % kRing] = after;
    word |= uint64_t{take} << (i % 64);
    if (i % 64 == 0) {
      copyAt.SetWord(i / 64, word);
      word = 0;
    }
  }
  return after;
}

}  // namespace kivot
