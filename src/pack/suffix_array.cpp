#include "pack/suffix_array.h"

#include <algorithm>
#include <bit>

namespace kivot {
namespace {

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

}  // namespace kivot
