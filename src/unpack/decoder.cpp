#include "unpack/decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/crc16.h"
#include "format/qvf_format.h"

namespace kivot {
namespace {

// What the next byte of the stream is: a byte, the end of the stream, or a
// failed read.
constexpr int kStreamEnd = -1;
constexpr int kStreamFailed = -2;

bool WriteNewBuffer(DecoderState& d) {
  if (!d.New->Write(d.NewBuffer, d.NewCount)) return false;
  d.RunningCrc = Crc16(d.RunningCrc, d.NewBuffer, d.NewCount);
  d.NewCount = 0;
  return true;
}

int NextPackedByte(DecoderState& d) {
  if (d.PackedPos == 0) {
    const auto count = static_cast<uint16_t>(std::min<uint32_t>(kDecodeBufferSize, d.PackedLeft));
    uint16_t done = 0;
    if (!d.Qvf->Read(d.PackedBuffer, count, done) || done != count) return kStreamFailed;
    d.PackedLeft -= count;
    d.PackedFill = count;
  }
  if (d.PackedPos >= d.PackedFill) return kStreamEnd;
  const uint8_t byte = d.PackedBuffer[d.PackedPos++];
  if (d.PackedPos == kDecodeBufferSize) d.PackedPos = 0;
  return byte;
}

// A stream that stands for more bytes than the header's NewSize fails before
// the first byte too many is taken.
bool Expect(DecoderState& d, uint32_t bytes) {
  if (bytes > d.NewLeft) return false;
  d.NewLeft -= bytes;
  return true;
}

DecodeStatus PutNewByte(DecoderState& d, uint8_t byte) {
  if (!Expect(d, 1)) return DecodeStatus::kWrongSize;
  if (d.NewCount == kDecodeBufferSize && !WriteNewBuffer(d)) return DecodeStatus::kWriteFailed;
  d.NewBuffer[d.NewCount++] = byte;
  return DecodeStatus::kDecoded;
}

// A copy's run, moved in pieces that fill the buffer; a full buffer is written
// when a further byte arrives, as with single bytes. Only the bytes the old
// file filled can be copied.
bool PutRun(DecoderState& d, const uint8_t* from, uint32_t length) {
  while (length != 0) {
    if (d.NewCount == kDecodeBufferSize && !WriteNewBuffer(d)) return false;
    const uint32_t piece = std::min<uint32_t>(length, kDecodeBufferSize - d.NewCount);
    std::memcpy(d.NewBuffer + d.NewCount, from, piece);
    d.NewCount = static_cast<uint16_t>(d.NewCount + piece);
    from += piece;
    length -= piece;
  }
  return true;
}

DecodeStatus PutCopy(DecoderState& d, const CopyRef& copy) {
  if (copy.position + copy.length > d.OldFill) return DecodeStatus::kBadCopy;
  if (!Expect(d, copy.length)) return DecodeStatus::kWrongSize;
  return PutRun(d, d.Old + copy.position, copy.length) ? DecodeStatus::kDecoded
                                                       : DecodeStatus::kWriteFailed;
}

// Whether the next group lies whole in the packed buffer (it takes at most
// kMaxGroupBytes) with no read due: DecodeBufferedGroup then takes it at once,
// with the same result as taking the bytes one by one, without the per-byte
// checks.
bool GroupIsBuffered(const DecoderState& d) {
  return d.PackedPos != 0 && d.PackedFill - d.PackedPos >= static_cast<int>(kMaxGroupBytes);
}

DecodeStatus DecodeBufferedGroup(DecoderState& d) {
  uint16_t pos = d.PackedPos;
  const uint8_t* const in = d.PackedBuffer;
  const uint8_t flags = in[pos++];
  if (flags == 0xFF && d.NewCount <= kDecodeBufferSize - 8) {
    // Eight literals that fit: one move.
    if (!Expect(d, 8)) return DecodeStatus::kWrongSize;
    std::memcpy(d.NewBuffer + d.NewCount, in + pos, 8);
    d.NewCount = static_cast<uint16_t>(d.NewCount + 8);
    pos = static_cast<uint16_t>(pos + 8);
    d.PackedPos = pos == kDecodeBufferSize ? 0 : pos;
    return DecodeStatus::kDecoded;
  }
  // What the group stands for, checked once against the old file's bytes and
  // NewSize; then it goes straight into the buffer when it fits, or piece by
  // piece with the buffer written as it fills. The counts are kept in locals:
  // byte stores into the buffer could otherwise be taken to change them.
  uint32_t total = 0;
  for (uint32_t at = pos, mask = 1; mask != 0x100; mask <<= 1) {
    if ((flags & mask) != 0) {
      ++total;
      ++at;
      continue;
    }
    const CopyRef copy = DecodeCopyRef(in + at);
    if (copy.position + copy.length > d.OldFill) return DecodeStatus::kBadCopy;
    total += copy.length;
    at += kCopyRefSize;
  }
  if (!Expect(d, total)) return DecodeStatus::kWrongSize;
  if (d.NewCount + total <= kDecodeBufferSize) {
    uint8_t* const out = d.NewBuffer;
    const uint8_t* const old = d.Old;
    uint32_t count = d.NewCount;
    for (uint32_t mask = 1; mask != 0x100; mask <<= 1) {
      if ((flags & mask) != 0) {
        out[count++] = in[pos++];
        continue;
      }
      const CopyRef copy = DecodeCopyRef(in + pos);
      pos = static_cast<uint16_t>(pos + kCopyRefSize);
      std::memcpy(out + count, old + copy.position, copy.length);
      count += copy.length;
    }
    d.NewCount = static_cast<uint16_t>(count);
  } else {
    for (uint32_t mask = 1; mask != 0x100; mask <<= 1) {
      if ((flags & mask) != 0) {
        if (d.NewCount == kDecodeBufferSize && !WriteNewBuffer(d)) {
          return DecodeStatus::kWriteFailed;
        }
        d.NewBuffer[d.NewCount++] = in[pos++];
        continue;
      }
      const CopyRef copy = DecodeCopyRef(in + pos);
      pos = static_cast<uint16_t>(pos + kCopyRefSize);
      if (!PutRun(d, d.Old + copy.position, copy.length)) return DecodeStatus::kWriteFailed;
    }
  }
  d.PackedPos = pos == kDecodeBufferSize ? 0 : pos;
  return DecodeStatus::kDecoded;
}

// A buffer filled past its 4,096 bytes: the full block goes out, as a further
// byte has arrived for it, and the bytes behind it move to the front.
bool WriteFullBlock(DecoderState& d, uint32_t count) {
  const uint32_t rest = count - kDecodeBufferSize;
  d.NewCount = kDecodeBufferSize;
  if (!WriteNewBuffer(d)) return false;
  std::memcpy(d.NewBuffer, d.NewBuffer + kDecodeBufferSize, rest);
  d.NewCount = static_cast<uint16_t>(rest);
  return true;
}

// Groups that lie whole in the packed buffer, taken one after another as runs
// of literals between copies rather than token by token: the trailing one
// bits of the flags count the literals of a run, which move as one piece of
// 8 bytes, and a copy of at most kShortRun bytes moves as one piece of
// kShortRun bytes; the piece that follows covers what ran past the end. A
// group is taken here only when each of its copies lies in the old file's
// filled part (kShortRun bytes of it at least, for a short one) and leaves
// the buffer room for the rest of the group; at the first other group, or
// one that is not whole in the buffer, the pass stops and leaves it as it is.
DecodeStatus DecodeRunGroups(DecoderState& d) {
  const uint8_t* const packed = d.PackedBuffer;
  uint8_t* const out = d.NewBuffer;
  const uint8_t* const old = d.Old;
  const uint32_t oldFill = d.OldFill;
  const uint32_t fill = d.PackedFill;
  uint32_t pos = d.PackedPos;
  uint32_t newLeft = d.NewLeft;
  uint32_t count = d.NewCount;
  DecodeStatus status = DecodeStatus::kDecoded;
  while (pos != 0 && fill - pos >= kMaxGroupBytes) {
    const uint8_t* const in = packed + pos;
    uint32_t bits = in[0];
    uint32_t left = kTokensPerGroup;
    uint32_t at = 1;
    uint32_t end = count;
    bool taken = true;
    // Eight literals: where the next group starts is known without the
    // flags, so that a run of such groups (literal data) is not held up by
    // one load after another; the groups of eight literals that follow are
    // taken at once, as many as lie whole in the packed buffer, leave the
    // buffer room and stay within NewSize (the first one is taken anyway,
    // for the check below).
    if (bits == 0xFF) {
      constexpr uint32_t kLiteralGroup = 1 + kTokensPerGroup;
      const uint32_t most =
          std::min({(fill - pos - kMaxGroupBytes) / kLiteralGroup + 1,
                    (kDecodeBufferSize - count) / kTokensPerGroup + 1, newLeft / kTokensPerGroup});
      uint32_t groups = 1;
      std::memcpy(out + end, in + 1, kTokensPerGroup);
      while (groups < most && in[groups * kLiteralGroup] == 0xFF) {
        std::memcpy(out + end + groups * kTokensPerGroup, in + groups * kLiteralGroup + 1,
                    kTokensPerGroup);
        ++groups;
      }
      end += groups * kTokensPerGroup;
      at = groups * kLiteralGroup;
      left = 0;
    }
    while (left != 0) {
      // Bits past the group's eighth are 0 in `bits`, so a run ends there.
      const auto run = static_cast<uint32_t>(std::countr_one(bits));
      std::memcpy(out + end, in + at, kTokensPerGroup);
      end += run;
      at += run;
      bits >>= run;
      left -= run;
      if (left == 0) break;
      const CopyRef copy = DecodeCopyRef(in + at);
      if (copy.length <= kShortRun && copy.position + kShortRun <= oldFill) {
        std::memcpy(out + end, old + copy.position, kShortRun);
      } else if (copy.position + copy.length <= oldFill && end + copy.length <= kDecodeBufferSize) {
        std::memcpy(out + end, old + copy.position, copy.length);
      } else {
        taken = false;
        break;
      }
      end += copy.length;
      at += kCopyRefSize;
      bits >>= 1;
      if (--left == 0) break;
    }
    if (!taken) break;
    if (end - count > newLeft) {
      status = DecodeStatus::kWrongSize;
      break;
    }
    newLeft -= end - count;
    pos += at;
    if (pos == kDecodeBufferSize) pos = 0;
    count = end;
    if (count > kDecodeBufferSize) {
      if (!WriteFullBlock(d, count)) return DecodeStatus::kWriteFailed;
      count = d.NewCount;
    }
  }
  d.PackedPos = static_cast<uint16_t>(pos);
  d.NewLeft = newLeft;
  d.NewCount = static_cast<uint16_t>(count);
  return status;
}

// One group the slow way, byte by byte; `ended` when the stream ends in it.
DecodeStatus DecodeGroup(DecoderState& d, bool& ended) {
  const int flags = NextPackedByte(d);
  if (flags == kStreamFailed) return DecodeStatus::kReadFailed;
  ended = flags == kStreamEnd;
  for (uint8_t mask = 1; mask != 0 && !ended; mask = static_cast<uint8_t>(mask << 1)) {
    uint8_t bytes[kCopyRefSize];
    const size_t need = (flags & mask) != 0 ? 1 : kCopyRefSize;
    for (size_t i = 0; i < need && !ended; ++i) {
      const int byte = NextPackedByte(d);
      if (byte == kStreamFailed) return DecodeStatus::kReadFailed;
      ended = byte == kStreamEnd;
      bytes[i] = static_cast<uint8_t>(byte);
    }
    if (ended) break;
    const DecodeStatus status =
        need == 1 ? PutNewByte(d, bytes[0]) : PutCopy(d, DecodeCopyRef(bytes));
    if (status != DecodeStatus::kDecoded) return status;
  }
  return DecodeStatus::kDecoded;
}

DecodeStatus RunDecoding(DecoderState& d) {
  for (bool ended = false; !ended;) {
    DecodeStatus status = DecodeRunGroups(d);
    if (status == DecodeStatus::kDecoded) {
      status = GroupIsBuffered(d) ? DecodeBufferedGroup(d) : DecodeGroup(d, ended);
    }
    if (status != DecodeStatus::kDecoded) return status;
  }
  if (d.NewLeft != 0) return DecodeStatus::kWrongSize;
  if (d.NewCount != 0 && !WriteNewBuffer(d)) return DecodeStatus::kWriteFailed;
  return DecodeStatus::kDecoded;
}

}  // namespace

DecodeResult DecodeTokens(DecoderState& decoder, const uint8_t* old, uint32_t oldFill,
                          ByteSource& qvf, uint32_t packedSize, ByteSink& out, uint32_t newSize) {
  decoder.Qvf = &qvf;
  decoder.New = &out;
  decoder.Old = old;
  decoder.OldFill = oldFill;
  decoder.PackedLeft = packedSize;
  decoder.NewLeft = newSize;
  decoder.PackedPos = 0;
  decoder.PackedFill = 0;
  decoder.NewCount = 0;
  DecodeResult result;
  result.status = RunDecoding(decoder);
  result.newCrc = decoder.RunningCrc;
  return result;
}

}  // namespace kivot
