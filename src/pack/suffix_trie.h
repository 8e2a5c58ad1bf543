// A trie of the old file's suffixes, grown only where tokens go: from a long
// four-byte group down to nodes few enough to compare one by one.
//
// A node holds the positions whose suffixes share its first `depth` bytes, in
// increasing order until it is split. Splitting sorts them, stably, into one
// child a key of their next bytes: the next byte, or, where the old file has
// at most 16 byte values, the next two to eight bytes as digits (as many as
// give at most 256 keys), so that data of few values goes several bytes a
// level. The suffixes that end within a key stay behind, first; where every
// position has the same next bytes, the node takes them all into its depth at
// once. The longest match of a cursor lies in the deepest node its bytes lead
// to. When no child holds the cursor's next key, the children whose keys
// begin as it does and the suffixes that end within it give the longest, the
// lowest position among the longest winning as in the scan; a small node is
// compared position by position, lowest first. Nothing outside the node
// matches as many bytes, so the result is exactly the scan's.
//
// Building costs about one step per position and level, on demand. Data of
// many long repeats (periodic data, say) makes it deep and slow; a budget of
// work bounds it, and the caller turns to the suffix order when it runs out.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pack/find_match.h"

namespace kivot {

class SuffixTrie {
 public:
  // Forgets every node; the searches that follow index old[0, size), whose
  // positions `positions` holds in groups of their first four bytes (by a
  // hash), each in increasing order. The trie sorts the ranges of the groups
  // it grows from in place: such a group keeps its positions, not their
  // order.
  void Reset(const uint8_t* old, uint32_t size, uint32_t* positions);

  // The longest match for the cursor, whose first four bytes are `four`,
  // among the old file's positions of those four bytes; their group is
  // positions[groupFrom, groupTo). Growing the trie spends `work` (about one
  // unit a position sorted); false when the work left is not enough, `work`
  // then 0 and `found` unset.
  bool Find(uint32_t groupFrom, uint32_t groupTo, uint32_t four, const uint8_t* cursor,
            uint16_t maxMatch, int64_t& work, Match& found);

  // Frees every node and table.
  void Release();

 private:
  // A node made for a root or a child that is split; a child that is not
  // needs no node: its positions, in increasing order, and its depth follow
  // from its parent.
  struct Node {
    uint32_t from;  // positions_[from, to)
    uint32_t to;
    uint32_t lowest;      // the lowest of them
    uint32_t firstChild;  // in children_; 0 while unsplit
    uint16_t depth;       // bytes all of them share; at most kMaxCopyLength
    // Once split: the children, and in the high bits how many positions end
    // within the key's bytes, first in the range.
    uint16_t split;
    // In keySets_, for a node of many children; 0 for one of few.
    uint32_t keySet;
  };
  // For a node of many children: each key's child, as its place among them
  // (kNoChild for a key without one; a node with all 256 keys has none).
  struct KeySet {
    uint8_t place[256];
  };
  static constexpr uint32_t kChildBits = 9;
  static uint32_t Children(const Node& n) { return n.split & ((1u << kChildBits) - 1); }
  static uint32_t Endings(const Node& n) { return n.split >> kChildBits; }
  // The children of a node are children_[firstChild, firstChild + count),
  // and one more whose `from` ends the last of them.
  struct Child {
    uint32_t from;  // the child's positions start here
    uint32_t node;  // 0 until the child is split
  };

  // The old file's byte values, each a digit, and how many bytes a key of a
  // child holds: as many as give at most 256 keys.
  void LearnAlphabet();
  // The key of the cursor's next keyBytes_ bytes, or UINT32_MAX when one of
  // them is not in the old file.
  uint32_t CursorKey(const uint8_t* bytes) const;
  // The node of the four bytes, made from the group when first needed;
  // UINT32_MAX when the group holds none of them.
  uint32_t Root(uint32_t groupFrom, uint32_t groupTo, uint32_t four, int64_t& work);
  void AddRoot(uint32_t four, uint32_t node);
  // Sorts node n's positions by the key of their next bytes into children,
  // first taking into its depth the bytes they all share; false when out of
  // work.
  bool Split(uint32_t n, int64_t& work);
  // The child of node n for `key`, or 0.
  uint32_t ChildOf(const Node& n, uint32_t key) const;
  uint32_t LowestOf(uint32_t child) const {
    const Child& c = children_[child];
    return c.node != 0 ? nodes_[c.node].lowest : positions_[c.from];
  }
  // For a cursor whose next key bytes lead to no child of n (or that can
  // take fewer than a key's bytes, `usable`): the longest match, among n's
  // children and its ending positions.
  Match Partial(const Node& n, const uint8_t* cursor, uint32_t usable) const;
  // The longest match among positions_[from, to), which share `known` bytes
  // with the cursor, compared one by one, lowest first.
  Match Compare(uint32_t from, uint32_t to, uint32_t known, uint32_t lowest, const uint8_t* cursor,
                uint16_t maxMatch) const;

  const uint8_t* old_ = nullptr;
  uint32_t size_ = 0;
  std::vector<Node> nodes_;  // nodes_[0] unused: 0 means "no node"
  std::vector<Child> children_;
  std::vector<uint8_t> keys_;    // keys_[c]: the key that leads to child c
  std::vector<KeySet> keySets_;  // keySets_[0] unused
  bool alphabetKnown_ = false;
  uint32_t keyBytes_ = 1;
  uint32_t digits_ = 256;             // the base of a key of more than one byte
  std::array<uint8_t, 256> digit_{};  // kNoDigit for a value the file lacks
  std::vector<uint8_t> pairs_;
  uint32_t* positions_ = nullptr;
  std::vector<uint32_t> scratch_;
  std::vector<uint8_t> next_;
  // Open addressing: four bytes and their root node (0 empty; UINT32_MAX
  // for four bytes the old file lacks).
  std::vector<uint64_t> roots_;
  uint32_t rootCount_ = 0;
};

}  // namespace kivot
