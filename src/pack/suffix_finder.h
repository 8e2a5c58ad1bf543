// An indexed match finder with the scan's exact results.
//
// Prepare groups the positions of the searched old file by a hash of their
// first four bytes, and sets a bit for each four-byte string in a filter: a
// clear bit, or a group without the cursor's four bytes, makes a literal at
// once, and a short group is compared position by position, lowest first,
// which is the scan restricted to the positions that can match. A long group
// goes to a trie of the suffixes that grows from it, only where tokens go
// (suffix_trie.h). A cursor that starts with four equal bytes, where the old
// file has long runs of that byte, is matched against those runs instead,
// which only a run's start and the place where its end meets the cursor's
// run can match first and longest. Data of long repeats would make the trie
// slow: past a budget of work the suffix order replaces groups and trie
// (SA-IS, linear time, no bad case on runs or periodic data), indexed by the
// first two bytes: the longest match lies next to where the pattern would be
// inserted, all suffixes that share that many bytes with it form one range
// of the order, and a range minimum over the positions in that range gives
// the lowest of them. Every comparison stops at the first difference, so a
// token costs about (length + 1) × log2(old size) byte comparisons through
// the order. Once many tokens there are copies of four bytes, a table of the
// four-byte strings (each string's lowest position and its range of the
// order) and a filter of five-byte strings answer most of them at once, and
// send the rest to the string's range alone; once many go on to that range,
// a table of the five-byte strings (with the bytes that follow each) answers
// those of five bytes the same way.
//
// Memory: 4 bytes per old-file byte for the groups, up to 512 KB for the
// group heads and 512 KB for the filter (one block), and for the trie, which
// sorts the groups in place, up to 9 bytes per position it splits; once
// sorted, 4 bytes per old-file byte for the order, 256 KB for the two-byte
// index and a few percent more for the range minimum, groups and trie freed
// before the construction, which needs a bit a byte and its reduced problem
// inside the order; 1 MB and 256 KB for the tables of four-byte copies, 1 MB
// for that of five-byte ones. Find allocates nothing but these, the
// order and the runs of a byte value, each once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <vector>

#include "pack/find_match.h"
#include "pack/suffix_trie.h"

namespace kivot {

// The suffix array of text[0, size): the start positions of all suffixes in
// increasing order of the suffixes, a suffix that is a prefix of another
// coming first.
void BuildSuffixArray(const uint8_t* text, uint32_t size, std::vector<uint32_t>& order);

class SuffixMatchFinder final : public MatchFinder {
 public:
  SuffixMatchFinder() = default;
  SuffixMatchFinder(const SuffixMatchFinder&) = delete;
  SuffixMatchFinder& operator=(const SuffixMatchFinder&) = delete;
  ~SuffixMatchFinder() override;
  // Where the tables of the groups come from (about 8 bytes per old-file
  // byte, in one block): a host can give them in huge pages, which cost a
  // page fault each instead of one per 4 KB. The default is new and delete.
  void UseTableMemory(std::pmr::memory_resource* memory);
  std::pmr::memory_resource* TableMemory() const { return tableMemory_; }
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
  // The suffix order and the tables that only it needs, built for the first
  // token that needs them.
  void BuildIndex();
  // fourTable_ and fiveFilter_, for the copies of four bytes.
  void BuildFourByteTables();
  // fiveTable_, for the copies of five bytes.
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
  // The lowest position among order_[from, to).
  uint32_t LowestPosition(uint32_t from, uint32_t to) const;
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
  // order_[bucketStart_[k], bucketStart_[k + 1]) holds the suffixes of two or
  // more bytes that start with the bytes k >> 8, k & 0xFF, and the one-byte
  // suffix at its end when k + 1 is lastByteKey_, the last byte's bucket of
  // an empty second byte.
  std::vector<uint32_t> bucketStart_;
  uint32_t lastByteKey_ = 65536;
  // Once many tokens through the order have been copies of four bytes: the
  // four-byte strings of the old file, eight to a line of 64 bytes chosen by
  // their hash (a line with more marked full in fourLineFull_), each with its
  // lowest position, the start and length of its range of the order and a
  // tag; and a bit for every five-byte string (hashed), so that a cursor
  // whose five bytes the old file lacks is answered at once.
  uint32_t fourByteCopies_ = 0;
  std::vector<uint64_t> fourStore_;
  uint64_t* fourTable_ = nullptr;  // in fourStore_, at a multiple of 64 bytes
  std::vector<uint64_t> fourLineFull_;
  uint32_t fourLineBits_ = 8;
  // The count field of an entry of fourTable_ takes the bits the tag leaves.
  uint32_t FourCountBits() const { return fourLineBits_ - 4; }
  std::vector<uint64_t> fiveFilter_;
  uint32_t fiveBits_ = 12;
  // Once many cursors have passed both, the next step alike: the five-byte
  // strings of the old file, eight to a line chosen by their hash (a line
  // with more marked full in fiveLineFull_), each with its lowest position,
  // a tag and the bytes that follow it (hashed). A cursor whose five bytes
  // the old file lacks is a copy of four bytes; one whose sixth byte never
  // follows its five there, a copy of five from the string's lowest
  // position.
  uint32_t longerSearches_ = 0;
  std::vector<uint64_t> fiveStore_;
  uint64_t* fiveTable_ = nullptr;  // in fiveStore_, at a multiple of 64 bytes
  std::vector<uint64_t> fiveLineFull_;
  uint32_t fiveLineBits_ = 8;
  // The work that the trie may still spend before the order is built (see
  // kTrieWorkPerByte).
  int64_t trieWork_ = 0;
  // The positions that searches of short groups may still compare before the
  // order is built (see kGroupWorkPerByte).
  int64_t groupWork_ = 0;
  // The positions of the old file's four-byte strings grouped by a hash of
  // the four bytes, each group in increasing order: an empty group makes the
  // token a literal at once, and a group is searched directly (or through the
  // trie) until the suffix order is built, which replaces them. Group g is
  // fourStarts_[fourGroup_[g], fourGroup_[g + 1]).
  uint32_t* fourGroup_ = nullptr;
  uint32_t* fourStarts_ = nullptr;
  // A bit for every four-byte string of the old file (hashed; a set bit may
  // be shared): a clear bit makes the token a literal without a look at the
  // groups.
  uint64_t* filter_ = nullptr;
  uint32_t filterBits_ = 12;
  // The block that holds filter, heads and positions, from tableMemory_; the
  // filter moves to ownFilter_ when the block goes.
  void FreeTables();
  std::pmr::memory_resource* tableMemory_ = std::pmr::new_delete_resource();
  void* tables_ = nullptr;
  size_t tablesBytes_ = 0;
  std::vector<uint64_t> ownFilter_;
  SuffixTrie trie_;
  // The runs of four or more equal bytes of each value, in increasing order;
  // found for a value when a cursor first needs them.
  struct Run {
    uint32_t start;
    uint32_t length;
  };
  std::array<std::vector<Run>, 256> runs_;
  std::array<bool, 256> runsFound_{};
  std::array<bool, 256> longRuns_{};
  uint32_t fourBits_ = 12;
  // blockMin_[level][b]: the lowest position in order_ blocks b to
  // b + 2^level - 1 (blocks of kBlock entries).
  std::vector<std::vector<uint32_t>> blockMin_;
};

}  // namespace kivot
