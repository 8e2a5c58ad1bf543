// The token decoder against a fixed old-file image, checked byte for byte
// against a plain model of the stream: what it returns, what it writes and the
// CRC-16 of what it wrote. The stream is served from memory.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "files/old_file_image.h"
#include "format/qvf_format.h"
#include "fuzz/quiet_host.h"
#include "unpack/decoder.h"

namespace {

using kivot::fuzz::QuietHost;

// How much of the image the old file filled: empty, tiny, past the first
// 64 KB unit, the whole image.
constexpr uint32_t kFills[] = {0, 16, 70000, kivot::kImageSize};

QuietHost& Host() {
  static QuietHost* host = [] {
    auto* made = new QuietHost;
    kivot::SetDosHost(made);
    kivot::InitOldFileImage();
    uint32_t state = 12345;
    for (uint32_t i = 0; i < kivot::kImageSize; ++i) {
      state = state * 1103515245u + 12345u;
      kivot::OldFileImage[i] = static_cast<uint8_t>(state >> 24);
    }
    return made;
  }();
  return *host;
}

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
            model.output.insert(model.output.end(), kivot::OldFileImage + copy.position,
                                kivot::OldFileImage + copy.position + copy.length);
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
  QuietHost& host = Host();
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

  kivot::OldImageFill = fill;
  host.inBytes = data + 3;
  host.inSize = available;
  host.inPos = 0;
  host.written.clear();
  host.outLimit = outLimit;
  kivot::RunningCrc = 0;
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
  const bool ok =
      kivot::DecodeTokens(QuietHost::kMemoryIn, QuietHost::kMemoryOut, packedSize, newSize);

  if (ok != (model.ok && newSize == standsFor)) std::abort();
  // Never writes more than NewSize.
  if (host.written.size() > newSize) std::abort();
  // Never reads past PackedSize.
  if (host.inPos > packedSize) std::abort();
  if (host.written.size() > model.output.size() ||
      !std::equal(host.written.begin(), host.written.end(), model.output.begin())) {
    std::abort();
  }
  if (ok && (host.written.size() != model.output.size() ||
             kivot::RunningCrc != kivot::Crc16(0, model.output.data(), model.output.size()))) {
    std::abort();
  }
  return 0;
}
