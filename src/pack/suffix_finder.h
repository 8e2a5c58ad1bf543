// The indexed match finder, with the scan's exact results: a filter and
// groups of the old file's four-byte strings, a trie grown from long groups
// (suffix_trie.h), the runs of a byte value, and past a budget of work the
// suffix order (suffix_array.h) with its range minimum (range_minimum.h) and
// the tables of four- and five-byte copies (four_byte_table.h,
// five_byte_table.h). doc/finder.md tells how they answer a token together,
// why the answer is the scan's, and what each costs in time and memory.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pack/equal_runs.h"
#include "pack/find_match.h"
#include "pack/five_byte_table.h"
#include "pack/four_byte_table.h"
#include "pack/range_minimum.h"
#include "pack/suffix_trie.h"
#include "pack/table_memory.h"

namespace kivot {

class SuffixMatchFinder final : public MatchFinder {
 public:
  SuffixMatchFinder() = default;
  SuffixMatchFinder(const SuffixMatchFinder&) = delete;
  SuffixMatchFinder& operator=(const SuffixMatchFinder&) = delete;
  ~SuffixMatchFinder() override;
  // Where the block of the groups and the filter comes from; the default is
  // the heap.
  void UseTableMemory(TableMemory& memory);
  TableMemory& Tables() const { return *tableMemory_; }
  void Prepare(const uint8_t* old, uint32_t searchSize) override;
  // A new file many times the old one builds the suffix order and the
  // tables of four-byte copies at once: the groups and the trie would only
  // be searched until their work runs out.
  void ExpectInput(uint64_t newSize) override;
  Match Find(const uint8_t* cursor, uint16_t maxMatch) override;
  uint64_t Candidates(const uint8_t* cursor, uint32_t count) override;
  // The suffix array of the prepared old file, built now if no token has
  // needed it yet; valid until the next Prepare.
  const std::vector<uint32_t>& SuffixOrder();
  // More work for the trie before the suffix order is built: for a caller
  // that asks at far more positions than a parse has tokens.
  void AllowTrieWork(int64_t units) { trieWork_ += units; }
  // Whether the suffix array is built already.
  bool HasSuffixOrder() const { return indexed_; }
  // Until the order is built: the group of the four bytes at `four`, which
  // holds every position of the old file whose first four bytes equal them
  // (and some others), in increasing order unless the trie has grown from
  // it; empty when the groups are gone.
  struct Group {
    const uint32_t* begin;
    const uint32_t* end;
  };
  Group GroupOf(const uint8_t* four) const;
  // Whether a search has found the old file's runs of `value` long enough
  // that a cursor of four such bytes is answered from the runs: each run is
  // then looked at for every such cursor.
  bool SearchesRuns(uint8_t value) const { return runsFound_[value] && longRuns_[value]; }

 private:
  // The suffix order and what only it needs, built for the first token
  // that needs them.
  void BuildIndex();
  void BuildFourByteTables();
  void BuildFiveByteTable();
  // Find's steps past the filter: before the tables of four-byte copies
  // (the groups, the trie, the runs, or the order by the first two bytes);
  // through the range of the order that a table entry gives; through the
  // order by the first two bytes.
  Match FindWithoutTables(const uint8_t* cursor, uint16_t maxMatch, uint32_t four);
  Match SearchFourByteRange(uint64_t entry, const uint8_t* cursor, uint16_t maxMatch);
  Match SearchBucket(const uint8_t* cursor, uint16_t maxMatch);
  // The longest match among the suffixes order_[from, to), which all share
  // kKnown bytes with the cursor; lowestOfKnown, unless kNoLowest, is the
  // lowest of them, the answer when none shares more.
  template <uint32_t kKnown>
  Match SearchOrder(uint32_t from, uint32_t to, uint32_t lowestOfKnown, const uint8_t* cursor,
                    uint16_t maxMatch);
  // The longest match among the group fourStarts_[from, to).
  Match SearchGroup(uint32_t from, uint32_t to, const uint8_t* cursor, uint32_t four,
                    uint16_t maxMatch) const;
  // Whether the runs of `value`, found now from their group
  // fourStarts_[from, to) if not yet, are long enough for SearchRuns.
  bool LongRuns(uint8_t value, uint32_t from, uint32_t to);
  // The longest match for a cursor that starts with four equal bytes, from
  // the runs of that byte in the old file.
  Match SearchRuns(const uint8_t* cursor, uint16_t maxMatch) const;

  const uint8_t* old_ = nullptr;
  uint32_t size_ = 0;
  bool indexed_ = false;
  std::vector<uint32_t> order_;
  // The lowest position of a range of order_.
  RangeMinimum lowest_;
  // order_[bucketStart_[k], bucketStart_[k + 1]) holds the suffixes of two or
  // more bytes that start with the bytes k >> 8, k & 0xFF, and the one-byte
  // suffix at its end when k + 1 is lastByteKey_, the last byte's bucket of
  // an empty second byte.
  std::vector<uint32_t> bucketStart_;
  uint32_t lastByteKey_ = 65536;
  // Built once many tokens through the order have been copies of four
  // bytes (counted in fourByteCopies_), and once many of those have gone on
  // to a range of the order (longerSearches_).
  uint32_t fourByteCopies_ = 0;
  FourByteTable fourTable_;
  uint32_t longerSearches_ = 0;
  FiveByteTable fiveTable_;
  // The work that the trie may still spend before the order is built (see
  // kTrieWorkPerByte).
  int64_t trieWork_ = 0;
  // The positions that searches of short groups may still compare before the
  // order is built (see kGroupWorkPerByte).
  int64_t groupWork_ = 0;
  // The positions of the old file's four-byte strings grouped by a hash of
  // the four bytes, each group in increasing order, until the order
  // replaces them. Group g is fourStarts_[fourGroup_[g], fourGroup_[g + 1]).
  uint32_t* fourGroup_ = nullptr;
  uint32_t* fourStarts_ = nullptr;
  uint32_t fourBits_ = 12;
  // A bit for every four-byte string of the old file (hashed; a set bit may
  // be shared): a clear bit makes the token a literal without a look at the
  // groups.
  uint64_t* filter_ = nullptr;
  uint32_t filterBits_ = 12;
  // The block that holds filter, heads and positions, from tableMemory_; the
  // filter moves to ownFilter_ when the block goes.
  void FreeTables();
  TableMemory* tableMemory_ = &HeapTableMemory();
  void* tables_ = nullptr;
  size_t tablesBytes_ = 0;
  std::vector<uint64_t> ownFilter_;
  SuffixTrie trie_;
  // The runs of four or more equal bytes of each value; found for a value
  // when a cursor first needs them.
  std::array<EqualRuns, 256> runs_;
  std::array<bool, 256> runsFound_{};
  std::array<bool, 256> longRuns_{};
};

}  // namespace kivot
