// The packer: reads the new file once through a 32 KB window, takes its
// CRC-16, asks the match finder for every token, groups the tokens behind
// FlagBytes and writes them through a 4 KB buffer, telling a PackProgress of
// the token counts. It does no I/O of its own and keeps all its state in the
// PackerState it is given: two packings can run at once.
#pragma once

#include <cstdint>
#include <memory>

#include "format/qvf_format.h"
#include "pack/table_memory.h"

namespace kivot {

class ByteSink;
class ByteSource;
class MatchFinder;
class PackProgress;
class SuffixMatchFinder;

inline constexpr uint16_t kInputWindowSize = 32768;
inline constexpr uint16_t kOutBufferSize = 4096;

struct PackOptions {
  // The smallest stream (see pack/smallest_parse.h) in place of the longest
  // match at every token. The new file is then read whole first and packed
  // from memory, through the same window, emitter and progress.
  bool smallest = false;
  // Null: the state's own indexed finder. Else any finder (the scan, a
  // test's), asked through the MatchFinder interface alone.
  MatchFinder* finder = nullptr;
  // Where the state's own finder keeps its large tables during the call
  // (they go back to it before PackFile ends, however it ends); null: the
  // heap, where they stay for the state's next run.
  TableMemory* tables = nullptr;
  // Told of the tokens; may be null.
  PackProgress* progress = nullptr;
};

struct PackerState {
  PackerState();
  ~PackerState();
  PackerState(const PackerState&) = delete;
  PackerState& operator=(const PackerState&) = delete;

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
  // The tokens of the run so far, and those the progress has not heard of.
  uint32_t Literals = 0;
  uint32_t Copies = 0;
  uint32_t TokensUntold = 0;
  // Set by the caller before the pass (to 0), and fed every new-file byte
  // read.
  uint16_t RunningCrc = 0;
  // The finder used when the caller gives none, made for the first run.
  std::unique_ptr<SuffixMatchFinder> OwnFinder;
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

// Encodes newSize bytes from `in` against old[0, min(oldSize, 262144)) into
// `out`. Nothing more is written after a failure; after one, the progress
// has heard of every token taken.
PackResult PackFile(PackerState& packer, const uint8_t* old, uint32_t oldSize, ByteSource& in,
                    uint32_t newSize, ByteSink& out, const PackOptions& options = {});

}  // namespace kivot
