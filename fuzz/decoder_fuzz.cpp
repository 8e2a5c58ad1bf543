// The token decoder against a fixed old file, checked byte for byte against a
// plain model of the stream: what it returns, what it writes and the CRC-16 of
// what it wrote. The stream is read from memory and written to memory: the
// decoder needs no host.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/crc16.h"
#include "format/byte_stream.h"
#include "format/qvf_format.h"
#include "unpack/decoder.h"

namespace {

constexpr uint32_t kImageSize = kivot::kCopyPositionLimit;

// How much of the image the old file filled: empty, tiny, past the first
// 64 KB unit, the whole image.
constexpr uint32_t kFills[] = {0, 16, 70000, kImageSize};

const std::vector<uint8_t>& OldImage() {
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> bytes(kImageSize);
    uint32_t state = 12345;
    for (uint8_t& byte : bytes) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
  }();
  return image;
}

// The output in memory; a write beyond `limit` bytes in all comes up short.
struct MemorySink final : kivot::ByteSink {
  std::vector<uint8_t> written;
  size_t limit = static_cast<size_t>(-1);
  bool Write(const uint8_t* from, uint16_t count) override {
    const size_t room = limit - std::min(limit, written.size());
    written.insert(written.end(), from, from + std::min<size_t>(count, room));
    return count <= room;
  }
};

struct Model {
  bool ok = true;
  std::vector<uint8_t> output;
};

// The stream as the decoder must read it: PackedSize bytes in refills of at
// most 4,096, a refill that comes up short is a failure, the end of the
// stream (also inside a token) is the end of the run.
Model Expected(const uint8_t* stream, size_t available, uint32_t packedSize, uint32_t fill,
               size_t outLimit) {
  Model model;
  size_t next = 0;
  enum { kByte, kEnd, kFail };
  const auto take = [&](uint8_t& byte) {
    if (next % kivot::kDecodeBufferSize == 0) {
      const size_t want = std::min<size_t>(kivot::kDecodeBufferSize,
                                           packedSize - std::min<size_t>(packedSize, next));
      if (available < next + want) return kFail;
    }
    if (next >= packedSize) return kEnd;
    byte = stream[next++];
    return kByte;
  };
  for (;;) {
    uint8_t flags = 0;
    int got = take(flags);
    if (got == kFail) {
      model.ok = false;
      break;
    }
    if (got == kEnd) break;
    bool ended = false;
    for (int bit = 0; bit < 8 && !ended && model.ok; ++bit) {
      if ((flags >> bit) & 1) {
        uint8_t byte = 0;
        got = take(byte);
        if (got == kByte) model.output.push_back(byte);
      } else {
        uint8_t ref[4];
        for (uint8_t& byte : ref) {
          got = take(byte);
          if (got != kByte) break;
        }
        if (got == kByte) {
          const kivot::CopyRef copy = kivot::DecodeCopyRef(ref);
          if (copy.position + copy.length > fill) {
            model.ok = false;
          } else {
            model.output.insert(model.output.end(), OldImage().data() + copy.position,
                                OldImage().data() + copy.position + copy.length);
          }
        }
      }
      if (got == kFail) model.ok = false;
      if (got == kEnd) ended = true;
    }
    if (ended || !model.ok) break;
  }
  if (model.ok && model.output.size() > outLimit) model.ok = false;
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t fill = kFills[data[0] & 3];
  const size_t available = size - 3;
  // PackedSize as the header gives it: the stream's length, longer than the
  // bytes that follow, or shorter.
  uint32_t packedSize = static_cast<uint32_t>(available);
  switch ((data[1] >> 6) & 3) {
    case 1:
      packedSize += 1 + (data[1] & 0x3F);
      break;
    case 2:
      packedSize -= std::min<uint32_t>(packedSize, data[1] & 0x3F);
      break;
    case 3:
      packedSize = 4096u * (data[1] & 0x3F);
      break;
    default:
      break;
  }
  const size_t outLimit = data[2] == 0xFF ? static_cast<size_t>(-1) : data[2] * 1024u + 100;

  kivot::MemorySource in(data + 3, available);
  MemorySink out;
  out.limit = outLimit;
  const Model model = Expected(data + 3, available, packedSize, fill, outLimit);
  // NewSize as the header gives it: what the stream stands for, or not.
  const auto standsFor = static_cast<uint32_t>(model.output.size());
  uint32_t newSize = standsFor;
  switch ((data[0] >> 2) & 3) {
    case 1:
      newSize -= std::min<uint32_t>(newSize, 1);
      break;
    case 2:
      newSize += 1;
      break;
    case 3:
      newSize /= 2;
      break;
    default:
      break;
  }
  kivot::DecoderState decoder;
  const kivot::DecodeResult result =
      kivot::DecodeTokens(decoder, OldImage().data(), fill, in, packedSize, out, newSize);
  const bool ok = result.status == kivot::DecodeStatus::kDecoded;
  const std::vector<uint8_t>& written = out.written;

  if (ok != (model.ok && newSize == standsFor)) std::abort();
  // Never writes more than NewSize.
  if (written.size() > newSize) std::abort();
  // Never reads past PackedSize.
  if (in.Position() > packedSize) std::abort();
  if (written.size() > model.output.size() ||
      !std::equal(written.begin(), written.end(), model.output.begin())) {
    std::abort();
  }
  if (ok && (written.size() != model.output.size() ||
             result.newCrc != kivot::Crc16(0, model.output.data(), model.output.size()))) {
    std::abort();
  }
  return 0;
}
