#include "pack/suffix_trie.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "format/qvf_format.h"

namespace kivot {
namespace {

// A node of at most this many positions is compared position by position.
constexpr uint32_t kSmallNode = 16;
// The children of a node of more are found through a set of their keys.
constexpr uint32_t kFewChildren = 16;
constexpr uint8_t kNoDigit = 0xFF;
constexpr uint8_t kNoChild = 0xFF;

inline uint32_t RootSlot(uint32_t four, uint32_t bits) {
  return (four * 2654435761u) >> (32 - bits);
}

}  // namespace

void SuffixTrie::Reset(const uint8_t* old, uint32_t size, uint32_t* positions) {
  old_ = old;
  size_ = size;
  positions_ = positions;
  nodes_.assign(1, Node{});
  children_.assign(1, Child{0, 0});
  keys_.assign(1, 0);
  keySets_.assign(1, KeySet{});
  // A split makes a child for at most every position; reserving takes no
  // memory until it is used.
  children_.reserve(size_t{size} + 1);
  keys_.reserve(size_t{size} + 1);
  roots_.clear();
  rootCount_ = 0;
  alphabetKnown_ = false;
}

void SuffixTrie::Release() {
  std::vector<Node>().swap(nodes_);
  std::vector<Child>().swap(children_);
  std::vector<uint8_t>().swap(keys_);
  std::vector<KeySet>().swap(keySets_);
  positions_ = nullptr;
  std::vector<uint32_t>().swap(scratch_);
  std::vector<uint8_t>().swap(next_);
  std::vector<uint8_t>().swap(pairs_);
  std::vector<uint64_t>().swap(roots_);
  rootCount_ = 0;
}

void SuffixTrie::LearnAlphabet() {
  alphabetKnown_ = true;
  // Keys of more than one byte need at most 16 values; most files show more
  // within their first bytes.
  constexpr uint32_t kFewValues = 16;
  std::array<uint8_t, 256> present{};
  uint32_t values = 0;
  for (uint32_t from = 0; from < size_ && values <= kFewValues; from += 4096) {
    const uint32_t to = std::min(size_, from + 4096);
    for (uint32_t p = from; p < to; ++p) present[old_[p]] = 1;
    values = std::accumulate(present.begin(), present.end(), 0u);
  }
  keyBytes_ = 1;
  digits_ = 256;
  if (values > kFewValues) return;
  digits_ = 0;
  for (uint32_t v = 0; v < 256; ++v) {
    digit_[v] = present[v] != 0 ? static_cast<uint8_t>(digits_++) : kNoDigit;
  }
  // Few values, many bytes a key: data of four letters goes four bytes a
  // level.
  uint32_t keys = digits_;
  while (digits_ > 1 && keys * digits_ <= 256) {
    keys *= digits_;
    ++keyBytes_;
  }
  if (digits_ <= 1) keyBytes_ = 8;
  // Two bytes of the old file at a time: pairs_[b0 | b1 << 8] is their two
  // digits as one number.
  pairs_.resize(65536);
  for (uint32_t pair = 0; pair < 65536; ++pair) {
    pairs_[pair] = static_cast<uint8_t>(digit_[pair & 0xFF] * digits_ + digit_[pair >> 8]);
  }
}

uint32_t SuffixTrie::CursorKey(const uint8_t* bytes) const {
  if (keyBytes_ == 1) return bytes[0];
  uint32_t key = 0;
  for (uint32_t i = 0; i < keyBytes_; ++i) {
    const uint8_t d = digit_[bytes[i]];
    if (d == kNoDigit) return UINT32_MAX;
    key = key * digits_ + d;
  }
  return key;
}

void SuffixTrie::AddRoot(uint32_t four, uint32_t node) {
  if (2 * (rootCount_ + 1) > roots_.size()) {
    std::vector<uint64_t> grown(std::max<size_t>(1024, roots_.size() * 2), 0);
    const auto mask = static_cast<uint32_t>(grown.size() - 1);
    const auto bits = static_cast<uint32_t>(std::countr_zero(grown.size()));
    for (const uint64_t entry : roots_) {
      if (entry == 0) continue;
      uint32_t slot = RootSlot(static_cast<uint32_t>(entry >> 32), bits);
      while (grown[slot] != 0) slot = (slot + 1) & mask;
      grown[slot] = entry;
    }
    roots_.swap(grown);
  }
  const auto mask = static_cast<uint32_t>(roots_.size() - 1);
  const auto bits = static_cast<uint32_t>(std::countr_zero(roots_.size()));
  uint32_t slot = RootSlot(four, bits);
  while (roots_[slot] != 0) slot = (slot + 1) & mask;
  roots_[slot] = uint64_t{four} << 32 | node;
  ++rootCount_;
}

uint32_t SuffixTrie::Root(uint32_t groupFrom, uint32_t groupTo, uint32_t four, int64_t& work) {
  if (!roots_.empty()) {
    const auto mask = static_cast<uint32_t>(roots_.size() - 1);
    const auto bits = static_cast<uint32_t>(std::countr_zero(roots_.size()));
    for (uint32_t slot = RootSlot(four, bits);; slot = (slot + 1) & mask) {
      const uint64_t entry = roots_[slot];
      if (entry == 0) break;
      if (static_cast<uint32_t>(entry >> 32) == four) return static_cast<uint32_t>(entry);
    }
  }
  // No root yet: either the group lacks the four bytes (remembered, so that
  // the group is read once for them), or it is met for the first time, and
  // every four-byte string in it becomes a root, its positions together and
  // still in increasing order.
  const uint32_t count = groupTo - groupFrom;
  uint32_t* const members = positions_ + groupFrom;
  work -= count;
  if (scratch_.size() < count) {
    scratch_.resize(count);
    next_.resize(count);
  }
  uint32_t* const strings = scratch_.data();
  bool present = false;
  bool alike = true;
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(&strings[i], old_ + members[i], 4);
    present |= strings[i] == four;
    alike &= strings[i] == strings[0];
  }
  if (!present) {
    AddRoot(four, UINT32_MAX);
    return UINT32_MAX;
  }
  if (alike) {
    const auto node = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{groupFrom, groupTo, members[0], 0, kMinCopyLength, 0, 0});
    AddRoot(four, node);
    return node;
  }
  // Strings that share a group are few: each one's positions placed
  // together, in the order met, the strings in the order first met.
  constexpr uint32_t kFewStrings = 16;
  uint32_t distinct[kFewStrings];
  uint32_t counts[kFewStrings];
  uint32_t kinds = 0;
  uint8_t* const kind = next_.data();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t k = 0;
    while (k < kinds && distinct[k] != strings[i]) ++k;
    if (k == kinds) {
      if (kinds == kFewStrings) break;
      distinct[kinds] = strings[i];
      counts[kinds++] = 0;
    }
    kind[i] = static_cast<uint8_t>(k);
    ++counts[k];
  }
  if (std::accumulate(counts, counts + kinds, 0u) != count) {
    // Many: sorted with their positions.
    std::vector<std::pair<uint32_t, uint32_t>> sorted(count);
    for (uint32_t i = 0; i < count; ++i) sorted[i] = {strings[i], members[i]};
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < count; ++i) {
      members[i] = sorted[i].second;
      strings[i] = sorted[i].first;
    }
  } else {
    uint32_t start[kFewStrings];
    for (uint32_t k = 0, at = 0; k < kinds; ++k) {
      start[k] = at;
      at += counts[k];
    }
    // The strings' room is reused for the positions.
    for (uint32_t i = 0; i < count; ++i) strings[start[kind[i]]++] = members[i];
    for (uint32_t i = 0; i < count; ++i) {
      members[i] = strings[i];
      std::memcpy(&strings[i], old_ + members[i], 4);
    }
  }
  uint32_t found = UINT32_MAX;
  for (uint32_t i = 0; i < count;) {
    const uint32_t string = strings[i];
    const uint32_t from = i;
    while (i < count && strings[i] == string) ++i;
    const auto node = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{groupFrom + from, groupFrom + i, members[from], 0, kMinCopyLength, 0, 0});
    AddRoot(string, node);
    if (string == four) found = node;
  }
  return found;
}

uint32_t SuffixTrie::ChildOf(const Node& n, uint32_t key) const {
  if (key > 255) return 0;
  if (n.keySet != 0) {
    const uint8_t place = keySets_[n.keySet].place[key];
    return place == kNoChild ? 0 : n.firstChild + place;
  }
  if (Children(n) == 256) return n.firstChild + key;
  const uint8_t* const keys = keys_.data() + n.firstChild;
  const uint32_t children = Children(n);
  for (uint32_t k = 0; k < children; ++k) {
    if (keys[k] == key) return n.firstChild + k;
  }
  return 0;
}

bool SuffixTrie::Split(uint32_t n, int64_t& work) {
  if (!alphabetKnown_) LearnAlphabet();
  const Node node = nodes_[n];
  const uint32_t count = node.to - node.from;
  if (work < 2 * int64_t{count}) return false;
  work -= 2 * int64_t{count};
  if (scratch_.size() < count) {
    scratch_.resize(count);
    next_.resize(count);
  }
  uint32_t* const members = positions_ + node.from;
  uint8_t* const next = next_.data();
  const uint32_t size = size_;
  const uint8_t* const old = old_;
  const uint32_t keyBytes = keyBytes_;
  // In locals: the byte stores below could alias the members.
  const uint8_t* const digit = digit_.data();
  const uint32_t base = digits_;
  uint32_t depth = node.depth;
  // The key of each position's next bytes, counted by value; the positions
  // with fewer bytes left (at most keyBytes of them: the one whose suffix
  // ends at the node's depth among them) end within the key and are kept
  // apart, first.
  uint32_t counts[256];
  uint64_t seen[4];
  uint32_t endings = 0;
  const auto tally = [&] {
    endings = 0;
    // Positions above `last` end within the key.
    const int64_t last = int64_t{size} - depth - keyBytes;
    const uint8_t* const pairs = pairs_.data();
    // The key's bytes a pair at a time, as many as the key has; one byte is
    // its own key.
    const auto keys = [&]<uint32_t kKeyBytes>() {
      const uint32_t pairBase = base * base;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t p = members[i];
        if (p > last) [[unlikely]] {
          ++endings;
          next[i] = 0;
          continue;
        }
        const uint8_t* const bytes = old + p + depth;
        uint32_t key = 0;
        if constexpr (kKeyBytes == 1) {
          key = bytes[0];
        } else {
          for (uint32_t k = 0; k + 2 <= kKeyBytes; k += 2) {
            key = key * pairBase + pairs[bytes[k] | bytes[k + 1] << 8];
          }
          if constexpr (kKeyBytes % 2 != 0) key = key * base + digit[bytes[kKeyBytes - 1]];
        }
        next[i] = static_cast<uint8_t>(key);
      }
    };
    switch (keyBytes) {
      case 1:
        keys.template operator()<1>();
        break;
      case 2:
        keys.template operator()<2>();
        break;
      case 3:
        keys.template operator()<3>();
        break;
      case 4:
        keys.template operator()<4>();
        break;
      case 5:
        keys.template operator()<5>();
        break;
      default:
        keys.template operator()<8>();
        break;
    }
    std::memset(counts, 0, sizeof counts);
    seen[0] = seen[1] = seen[2] = seen[3] = 0;
    if (count < 512) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t v = next[i];
        ++counts[v];
        seen[v / 64] |= uint64_t{1} << (v % 64);
      }
    } else {
      // Many positions: the keys seen read from the counts afterwards.
      for (uint32_t i = 0; i < count; ++i) ++counts[next[i]];
      for (uint32_t v = 0; v < 256; ++v) {
        seen[v / 64] |= static_cast<uint64_t>(counts[v] != 0) << (v % 64);
      }
    }
    if (endings != 0) {
      // Their zeros are no keys.
      const int64_t lastPosition = last;
      for (uint32_t i = 0; i < count; ++i) {
        if (members[i] > lastPosition) --counts[0];
      }
      if (counts[0] == 0) seen[0] &= ~uint64_t{1};
    }
  };
  const auto distinctKeys = [&] {
    return std::popcount(seen[0]) + std::popcount(seen[1]) + std::popcount(seen[2]) +
           std::popcount(seen[3]);
  };
  tally();
  if (endings == 0 && distinctKeys() == 1) {
    // One key for all: take every byte they share.
    const uint32_t first = members[0];
    uint32_t shared = kMaxCopyLength - depth;
    for (uint32_t i = 1; i < count && shared > keyBytes; ++i) {
      const uint32_t p = members[i];
      const uint32_t limit = std::min(shared, size_ - std::max(p, first) - depth);
      const uint32_t equal = CommonPrefix(old + first + depth, old + p + depth, limit);
      work -= 1 + equal / 8;
      shared = std::min(shared, equal);
    }
    if (work < 0) return false;
    depth += shared;
    nodes_[n].depth = static_cast<uint16_t>(depth);
    // Bytes enough for any match: the node answers with its lowest position.
    if (depth >= kMaxCopyLength) return true;
    tally();
  }
  // A child for each key, in increasing order; the placement is stable, so
  // that each child's positions stay in increasing order, the first its
  // lowest.
  const auto firstChild = static_cast<uint32_t>(children_.size());
  uint32_t start[256];
  uint32_t at = endings;
  for (uint32_t w = 0; w < 4; ++w) {
    for (uint64_t bits = seen[w]; bits != 0; bits &= bits - 1) {
      const uint32_t v = w * 64 + static_cast<uint32_t>(std::countr_zero(bits));
      start[v] = at;
      children_.push_back(Child{node.from + at, 0});
      keys_.push_back(static_cast<uint8_t>(v));
      at += counts[v];
    }
  }
  const auto children = static_cast<uint32_t>(children_.size()) - firstChild;
  children_.push_back(Child{node.to, 0});
  keys_.push_back(0);
  uint32_t* const sorted = scratch_.data();
  const int64_t last = int64_t{size_} - depth - keyBytes;
  for (uint32_t i = 0, ended = 0; i < count; ++i) {
    const uint32_t p = members[i];
    if (p > last) [[unlikely]] {
      sorted[ended++] = p;
    } else {
      sorted[start[next[i]]++] = p;
    }
  }
  std::memcpy(members, sorted, size_t{count} * 4);
  nodes_[n].firstChild = firstChild;
  nodes_[n].split = static_cast<uint16_t>(children | endings << kChildBits);
  if (children > kFewChildren && children < 256) {
    KeySet set;
    std::memset(set.place, kNoChild, sizeof set.place);
    for (uint32_t k = 0; k < children; ++k)
      set.place[keys_[firstChild + k]] = static_cast<uint8_t>(k);
    nodes_[n].keySet = static_cast<uint32_t>(keySets_.size());
    keySets_.push_back(set);
  }
  return true;
}

Match SuffixTrie::Partial(const Node& n, const uint8_t* cursor, uint32_t usable) const {
  const uint32_t depth = n.depth;
  // How many of the key's bytes can match: `usable`, less from the first the
  // old file lacks.
  uint32_t digits[8];
  uint32_t valid = 0;
  if (keyBytes_ == 1) {
    digits[0] = cursor[depth];
    valid = usable;
  }
  while (keyBytes_ > 1 && valid < usable && digit_[cursor[depth + valid]] != kNoDigit) {
    digits[valid] = digit_[cursor[depth + valid]];
    ++valid;
  }
  uint32_t best = 0;
  uint32_t at = n.lowest;
  // The children whose keys begin with the cursor's first j digits form one
  // run of keys; the longest j with a child there wins, at the lowest of
  // them.
  const uint8_t* const keys = keys_.data() + n.firstChild;
  const uint32_t children = Children(n);
  for (uint32_t j = valid; j > 0 && best == 0; --j) {
    uint32_t low = 0;
    for (uint32_t i = 0; i < j; ++i) low = low * digits_ + digits[i];
    uint32_t span = 1;
    for (uint32_t i = j; i < keyBytes_; ++i) span *= digits_;
    low *= span;
    const uint32_t high = low + span;
    const uint8_t* c = std::lower_bound(keys, keys + children, low);
    for (; c != keys + children && *c < high; ++c) {
      const uint32_t lowest = LowestOf(n.firstChild + static_cast<uint32_t>(c - keys));
      if (best == 0 || lowest < at) at = lowest;
      best = j;
    }
  }
  // The positions that end within the key match as far as they go.
  for (uint32_t i = n.from; i < n.from + Endings(n); ++i) {
    const uint32_t p = positions_[i];
    const uint32_t equal =
        CommonPrefix(cursor + depth, old_ + p + depth, std::min(usable, size_ - p - depth));
    if (equal > best || (equal == best && equal > 0 && p < at)) {
      best = equal;
      at = p;
    }
  }
  return Match{static_cast<uint16_t>(depth + best), at};
}

Match SuffixTrie::Compare(uint32_t from, uint32_t to, uint32_t known, uint32_t lowest,
                          const uint8_t* cursor, uint16_t maxMatch) const {
  // The first of the longest wins.
  uint32_t longest = known;
  uint32_t at = lowest;
  for (uint32_t i = from; i < to; ++i) {
    const uint32_t p = positions_[i];
    const uint32_t limit = std::min<uint32_t>(maxMatch, size_ - p);
    const uint32_t equal = known + CommonPrefix(cursor + known, old_ + p + known, limit - known);
    if (equal > longest) {
      longest = equal;
      at = p;
      if (equal == maxMatch) break;
    }
  }
  return Match{static_cast<uint16_t>(longest), at};
}

bool SuffixTrie::Find(uint32_t groupFrom, uint32_t groupTo, uint32_t four, const uint8_t* cursor,
                      uint16_t maxMatch, int64_t& work, Match& found) {
  uint32_t n = Root(groupFrom, groupTo, four, work);
  // The work bounds the roots too, those of strings the old file lacks among
  // them.
  if (work < 0) {
    work = 0;
    return false;
  }
  if (n == UINT32_MAX) {
    found = Match{1, 0};
    return true;
  }
  // The cursor's first `known` bytes equal those of every position of n.
  uint32_t known = kMinCopyLength;
  for (;;) {
    const Node node = nodes_[n];
    const uint32_t reach = std::min<uint32_t>(node.depth, maxMatch);
    if (reach > known) {
      // Bytes the node took in at once: all its positions hold them.
      const uint32_t equal =
          known + CommonPrefix(cursor + known, old_ + node.lowest + known, reach - known);
      if (equal < reach) {
        found = Match{static_cast<uint16_t>(equal), node.lowest};
        return true;
      }
    }
    if (node.depth >= maxMatch) {
      found = Match{maxMatch, node.lowest};
      return true;
    }
    known = node.depth;
    if (node.firstChild == 0) {
      if (node.to - node.from <= kSmallNode) {
        found = Compare(node.from, node.to, known, node.lowest, cursor, maxMatch);
        return true;
      }
      if (!Split(n, work)) {
        work = 0;
        return false;
      }
      continue;
    }
    const uint32_t usable = std::min<uint32_t>(keyBytes_, maxMatch - known);
    const uint32_t child = usable == keyBytes_ ? ChildOf(node, CursorKey(cursor + known)) : 0;
    if (child == 0) {
      found = Partial(node, cursor, usable);
      return true;
    }
    known += keyBytes_;
    if (children_[child].node == 0) {
      const uint32_t from = children_[child].from;
      const uint32_t to = children_[child + 1].from;
      if (to - from <= kSmallNode) {
        found = Compare(from, to, known, positions_[from], cursor, maxMatch);
        return true;
      }
      // A node for the child, to be split.
      children_[child].node = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{from, to, positions_[from], 0, static_cast<uint16_t>(known), 0, 0});
    }
    n = children_[child].node;
  }
}

}  // namespace kivot
