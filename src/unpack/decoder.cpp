#include "unpack/decoder.h"

#include <algorithm>
#include <cstring>

#include "files/old_file_image.h"
#include "format/qvf_format.h"

namespace kivot {
namespace {

struct DecodeFailed {};
struct StreamEnded {};

// The buffers live for the program, as the packer's do.
struct DecoderState {
  DosHandle QvfHandle = 0;
  DosHandle NewHandle = 0;
  uint32_t PackedLeft = 0;
  uint32_t NewLeft = 0;  // bytes the header says are still to come
  uint8_t PackedBuffer[kDecodeBufferSize] = {};
  uint16_t PackedPos = 0;
  uint16_t PackedFill = 0;
  uint8_t NewBuffer[kDecodeBufferSize] = {};
  uint16_t NewCount = 0;
};

DecoderState Decoder;

void WriteNewBuffer() {
  uint16_t done = 0;
  if (Dos().Write(Decoder.NewHandle, Decoder.NewBuffer, Decoder.NewCount, done) != kDosOk ||
      done != Decoder.NewCount) {
    throw DecodeFailed{};
  }
  UpdateCrc16(Decoder.NewBuffer, Decoder.NewCount);
  Decoder.NewCount = 0;
}

uint8_t NextPackedByte() {
  if (Decoder.PackedPos == 0) {
    const auto count = static_cast<uint16_t>(std::min<uint32_t>(kDecodeBufferSize, Decoder.PackedLeft));
    uint16_t done = 0;
    if (Dos().Read(Decoder.QvfHandle, Decoder.PackedBuffer, count, done) != kDosOk ||
        done != count) {
      throw DecodeFailed{};
    }
    Decoder.PackedLeft -= count;
    Decoder.PackedFill = count;
  }
  if (Decoder.PackedPos >= Decoder.PackedFill) throw StreamEnded{};
  const uint8_t byte = Decoder.PackedBuffer[Decoder.PackedPos++];
  if (Decoder.PackedPos == kDecodeBufferSize) Decoder.PackedPos = 0;
  return byte;
}

// A stream that stands for more bytes than the header's NewSize fails before
// the first byte too many is taken.
void Expect(uint32_t bytes) {
  if (bytes > Decoder.NewLeft) throw DecodeFailed{};
  Decoder.NewLeft -= bytes;
}

void PutNewByte(uint8_t byte) {
  Expect(1);
  if (Decoder.NewCount == kDecodeBufferSize) WriteNewBuffer();
  Decoder.NewBuffer[Decoder.NewCount++] = byte;
}

// A copy's run, moved in pieces that fill the buffer; a full buffer is written
// when a further byte arrives, as with single bytes.
void PutNewRun(const uint8_t* from, uint32_t length) {
  Expect(length);
  while (length != 0) {
    if (Decoder.NewCount == kDecodeBufferSize) WriteNewBuffer();
    const uint32_t piece = std::min<uint32_t>(length, kDecodeBufferSize - Decoder.NewCount);
    std::memcpy(Decoder.NewBuffer + Decoder.NewCount, from, piece);
    Decoder.NewCount = static_cast<uint16_t>(Decoder.NewCount + piece);
    from += piece;
    length -= piece;
  }
}

// A whole group straight from the packed buffer, when all its bytes (at most
// kMaxGroupBytes) are there and no read is due: the same result as taking the
// bytes one by one, without the per-byte checks. False when the group has to
// go the slow way.
bool DecodeBufferedGroup() {
  uint16_t pos = Decoder.PackedPos;
  if (pos == 0 || Decoder.PackedFill - pos < static_cast<int>(kMaxGroupBytes)) return false;
  const uint8_t* const in = Decoder.PackedBuffer;
  const uint8_t flags = in[pos++];
  if (flags == 0xFF && Decoder.NewCount <= kDecodeBufferSize - 8) {
    // Eight literals that fit: one move.
    Expect(8);
    std::memcpy(Decoder.NewBuffer + Decoder.NewCount, in + pos, 8);
    Decoder.NewCount = static_cast<uint16_t>(Decoder.NewCount + 8);
    pos = static_cast<uint16_t>(pos + 8);
    Decoder.PackedPos = pos == kDecodeBufferSize ? 0 : pos;
    return true;
  }
  for (uint8_t mask = 1; mask != 0; mask = static_cast<uint8_t>(mask << 1)) {
    if ((flags & mask) != 0) {
      PutNewByte(in[pos++]);
      continue;
    }
    const CopyRef copy = DecodeCopyRef(in + pos);
    pos = static_cast<uint16_t>(pos + kCopyRefSize);
    if (copy.position + copy.length > OldImageFill) throw DecodeFailed{};
    PutNewRun(OldFileImage + copy.position, copy.length);
  }
  Decoder.PackedPos = pos == kDecodeBufferSize ? 0 : pos;
  return true;
}

}  // namespace

bool DecodeTokens(DosHandle qvfHandle, DosHandle newHandle, uint32_t packedSize,
                  uint32_t newSize) {
  Decoder.NewLeft = newSize;
  Decoder.QvfHandle = qvfHandle;
  Decoder.NewHandle = newHandle;
  Decoder.PackedLeft = packedSize;
  Decoder.PackedPos = 0;
  Decoder.PackedFill = 0;
  Decoder.NewCount = 0;
  try {
    try {
      for (;;) {
        if (DecodeBufferedGroup()) continue;
        const uint8_t flags = NextPackedByte();
        for (uint8_t mask = 1; mask != 0; mask = static_cast<uint8_t>(mask << 1)) {
          if ((flags & mask) != 0) {
            PutNewByte(NextPackedByte());
            continue;
          }
          uint8_t ref[kCopyRefSize];
          for (uint8_t& byte : ref) byte = NextPackedByte();
          const CopyRef copy = DecodeCopyRef(ref);
          // Only the bytes the old file filled can be copied.
          if (copy.position + copy.length > OldImageFill) throw DecodeFailed{};
          PutNewRun(OldFileImage + copy.position, copy.length);
        }
      }
    } catch (const StreamEnded&) {
      if (Decoder.NewLeft != 0) return false;
      if (Decoder.NewCount != 0) WriteNewBuffer();
      return true;
    }
  } catch (const DecodeFailed&) {
    return false;
  }
}

}  // namespace kivot
