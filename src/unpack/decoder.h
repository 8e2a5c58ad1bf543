// Expands a token stream against the old file's bytes into the new file. It
// does no I/O of its own and keeps all its state in the DecoderState it is
// given.
#pragma once

#include <cstdint>

#include "format/byte_stream.h"
#include "format/qvf_format.h"

namespace kivot {

inline constexpr uint16_t kDecodeBufferSize = 4096;
// A group of short tokens is moved in pieces of this size, each of which may
// reach past the token's own bytes; the buffers have room for that behind
// their 4,096 bytes.
inline constexpr uint16_t kShortRun = 16;
inline constexpr uint16_t kPackedSlack = kShortRun;
inline constexpr uint16_t kNewSlack = kTokensPerGroup * kShortRun;

struct DecoderState {
  ByteSource* Qvf = nullptr;
  ByteSink* New = nullptr;
  const uint8_t* Old = nullptr;
  uint32_t OldFill = 0;  // old-file bytes that copies may reach
  uint32_t PackedLeft = 0;
  uint32_t NewLeft = 0;  // bytes the header says are still to come
  uint8_t PackedBuffer[kDecodeBufferSize + kPackedSlack] = {};
  uint16_t PackedPos = 0;
  uint16_t PackedFill = 0;
  uint8_t NewBuffer[kDecodeBufferSize + kNewSlack] = {};
  uint16_t NewCount = 0;
  // Set by the caller before the pass (to 0), and fed every block written.
  uint16_t RunningCrc = 0;
};

enum class DecodeStatus : uint8_t {
  kDecoded,
  kReadFailed,   // the source failed, or ended before packedSize bytes
  kWriteFailed,  // the sink failed or came up short
  kBadCopy,      // a copy reaches past the old file's bytes
  kWrongSize,    // the stream stands for more or fewer bytes than newSize
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kDecoded;
  uint16_t newCrc = 0;  // RunningCrc at the end
};

// Reads exactly packedSize bytes of stream from `qvf` and writes the bytes
// they stand for to `out`, one read per 4 KB of stream and one write per 4 KB
// of output, with RunningCrc taken over every block written. Copies reach
// old[0, oldFill) only, and nothing past newSize bytes is ever written. A
// stream that ends inside a token ends like any other.
DecodeResult DecodeTokens(DecoderState& decoder, const uint8_t* old, uint32_t oldFill,
                          ByteSource& qvf, uint32_t packedSize, ByteSink& out, uint32_t newSize);

}  // namespace kivot
