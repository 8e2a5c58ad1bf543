// The suffix array of a text: the start positions of all its suffixes in
// increasing order of the suffixes, by induced sorting (SA-IS), in linear
// time and with no bad case on runs or periodic data. See doc/finder.md for
// how the indexed finder and the longest-match engine search it.
#pragma once

#include <cstdint>
#include <vector>

namespace kivot {

// order := the suffix array of text[0, size), a suffix that is a prefix of
// another coming first. Besides the order it needs a bit a byte; the reduced
// problem lives inside the order.
void BuildSuffixArray(const uint8_t* text, uint32_t size, std::vector<uint32_t>& order);

}  // namespace kivot
