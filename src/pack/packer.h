// The packer: reads the new file once through a 32 KB window, takes its
// CRC-16, asks the match finder for every token, groups the tokens behind
// FlagBytes and writes them through a 4 KB buffer, keeping a progress line
// that follows the token counts. It does no I/O of its own and keeps all its
// state in the PackerState it is given: two packings can run at once.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <vector>

#include "format/byte_stream.h"
#include "format/qvf_format.h"
#include "pack/find_match.h"
#include "pack/smallest_parse.h"
#include "pack/suffix_finder.h"

namespace kivot {

inline constexpr uint16_t kInputWindowSize = 32768;
inline constexpr uint16_t kOutBufferSize = 4096;
inline constexpr size_t kProgressLineSize = 14;

// Told of every token; the caller shows the line, and can stop the run.
class PackProgress {
 public:
  virtual ~PackProgress() = default;
  // The progress line as it stands after the token (kProgressLineSize bytes:
  // CR, the literal count, the copy count), and whether the token was the
  // run's last. False stops the run.
  virtual bool Token(const uint8_t* line, bool last) = 0;
  // Whether tokens may come several to a call of Tokens; else every token
  // comes through Token.
  virtual bool TakesRuns() const { return false; }
  // `count` tokens, none of them the run's first or last, after which the
  // line stands as given. False stops the run.
  virtual bool Tokens(const uint8_t* line, uint32_t count) {
    (void)count;
    return Token(line, false);
  }
  // A flag (or null) read after every token and every run of literals: set,
  // the tokens not yet told come at once, so that the progress can stop the
  // run there.
  virtual const volatile std::sig_atomic_t* Alert() const { return nullptr; }
};

struct PackerState {
  ByteSource* In = nullptr;
  ByteSink* Out = nullptr;
  PackProgress* Progress = nullptr;
  const uint8_t* Old = nullptr;
  uint32_t OldSize = 0;
  uint32_t InRemaining = 0;  // new-file bytes not yet read
  uint32_t SearchSize = 0;   // old-file bytes searched: OldSize, at most the dictionary
  uint16_t MaxMatch = 0;     // min(16387, SearchSize, WindowAvail)
  // Eight bytes more than the window, so that a run of literals can be read
  // eight bytes at a time up to its end.
  uint8_t InputWindow[kInputWindowSize + 8] = {};
  uint16_t Cursor = 0;  // index of the next byte to encode
  uint16_t WindowAvail = 0;
  bool InputEnded = false;
  // The open group is built in place: its FlagByte at OutBuffer[GroupAt],
  // its tokens behind it up to OutCount. A buffer filled past its size by a
  // group writes its first kOutBufferSize bytes when that group closes, as
  // if the group had been added byte by byte; so the buffer holds a group's
  // bytes more than its size, and sixteen more for literals written whole.
  uint8_t OutBuffer[kOutBufferSize + kMaxGroupBytes + 16] = {};
  uint16_t OutCount = 0;
  uint16_t GroupAt = 0;
  uint8_t GroupTokens = 0;  // in the open group, 0 to 7
  uint32_t OutTotal = 0;
  uint16_t LiteralCount = 0;  // packed decimal, four digits
  uint16_t CopyCount = 0;
  // Tokens counted since the counts and the line were last brought up to
  // date, and since the progress last heard of tokens.
  uint32_t LiteralsUncounted = 0;
  uint32_t CopiesUncounted = 0;
  uint32_t TokensUntold = 0;
  const volatile std::sig_atomic_t* Alert = nullptr;  // the progress's
  uint8_t ProgressLine[kProgressLineSize] = {};
  // Set by the caller before the pass (to 0), and fed every new-file byte
  // read.
  uint16_t RunningCrc = 0;
  MatchFinder* Finder = nullptr;
  // The finder used when the caller gives none.
  SuffixMatchFinder OwnFinder;
  // Set by the caller before the pass: the smallest stream (see
  // pack/smallest_parse.h) in place of the longest match at every token. The
  // new file is then read whole first and packed from memory, through the
  // same window, emitter and progress line.
  bool Smallest = false;
  // Of the smallest stream: the longest match at each position of the new
  // file, and whether the token there is that match; empty otherwise.
  std::vector<LongestMatch> Longest;
  CopyChoices CopyAt;
};

enum class PackStatus : uint8_t {
  kPacked,
  kReadFailed,   // the source failed
  kInputShort,   // the source ended before newSize bytes: the file shrank
  kWriteFailed,  // the sink failed or came up short
  kStopped,      // the progress asked to stop
};

struct PackResult {
  PackStatus status = PackStatus::kPacked;
  uint16_t newCrc = 0;      // RunningCrc at the end
  uint32_t packedSize = 0;  // stream bytes written
};

// Packed-decimal increment: 9999 + 1 gives 0000.
constexpr uint16_t IncrementPackedDecimal(uint16_t value) {
  for (int shift = 0; shift < 16; shift += 4) {
    if (((value >> shift) & 0x0F) < 9) return static_cast<uint16_t>(value + (1 << shift));
    value = static_cast<uint16_t>(value & ~(0x0F << shift));
  }
  return value;
}

// Packed-decimal sum of four digits, as `count` increments would give it: the
// count in packed decimal, added digit by digit with the carries found from
// the bits (a six added to every digit carries exactly where a decimal digit
// would), the carry out of the thousands dropped.
constexpr uint16_t AddPackedDecimal(uint16_t value, uint32_t count) {
  count %= 10000;
  const uint32_t addend =
      count / 1000 << 12 | count / 100 % 10 << 8 | count / 10 % 10 << 4 | count % 10;
  const uint32_t biased = value + 0x6666u;
  const uint32_t sum = biased + addend;
  const uint32_t carries = ~(sum ^ biased ^ addend) & 0x11110u;
  return static_cast<uint16_t>(sum - ((carries >> 2) | (carries >> 3)));
}

// How a pass packs: the stream, the finder, the progress.
struct PackOptions {
  bool smallest = false;          // the smallest stream (see pack/smallest_parse.h)
  MatchFinder* finder = nullptr;  // null: the state's own indexed finder
  PackProgress* progress = nullptr;
};

// Encodes newSize bytes from `in` against old[0, min(oldSize, 262144)) into
// `out`. Nothing more is written after a failure. `finder` defaults to the
// state's own indexed finder; `progress` may be null.
PackResult PackFile(PackerState& packer, const uint8_t* old, uint32_t oldSize, ByteSource& in,
                    uint32_t newSize, ByteSink& out, PackProgress* progress,
                    MatchFinder* finder = nullptr);

inline PackResult PackFile(PackerState& packer, const uint8_t* old, uint32_t oldSize,
                           ByteSource& in, uint32_t newSize, ByteSink& out,
                           const PackOptions& options) {
  packer.Smallest = options.smallest;
  return PackFile(packer, old, oldSize, in, newSize, out, options.progress, options.finder);
}

}  // namespace kivot
