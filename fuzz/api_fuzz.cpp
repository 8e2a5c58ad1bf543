// The library API in process, on two kinds of input, told apart by the low
// bit of the first byte:
//   0: a round trip. An old file (none, the fixed one, or the input's first
//      bytes) and a new file (the rest) made into a QVF file and applied come
//      back unchanged; the streaming make gives the same QVF bytes.
//   1: the rest applied as a QVF file against the fixed old file (with its
//      HeaderSum mended first when bit 1 is set, to get past the header more
//      often). Nothing crashes; a success gives bytes of the header's size and
//      CRC-16, a failure gives no bytes and one of the numbers X ends with.
#include <kivot/kivot.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// CRC-16/ARC bit by bit, apart from the library's table.
uint16_t Crc16Arc(const Bytes& bytes) {
  uint16_t crc = 0;
  for (const uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

const Bytes& FixedOld() {
  static const Bytes old = [] {
    const std::string text = kivot::fuzz::FuzzOldFile();
    return Bytes(text.begin(), text.end());
  }();
  return old;
}

class Reader final : public kivot::QvfReader {
 public:
  explicit Reader(const Bytes& bytes) : bytes_(bytes) {}
  bool Read(uint8_t* into, size_t count, size_t& done) override {
    done = std::min(count, bytes_.size() - pos_);
    if (done != 0) std::memcpy(into, bytes_.data() + pos_, done);
    pos_ += done;
    return true;
  }

 private:
  const Bytes& bytes_;
  size_t pos_ = 0;
};

class Writer final : public kivot::QvfRewritableWriter {
 public:
  bool Write(const uint8_t* from, size_t count) override {
    bytes.insert(bytes.end(), from, from + count);
    return true;
  }
  bool WriteAt(uint64_t offset, const uint8_t* from, size_t count) override {
    if (offset + count > bytes.size()) std::abort();  // only over what was written
    std::memcpy(bytes.data() + offset, from, count);
    return true;
  }
  Bytes bytes;
};

void Check(bool holds) {
  if (!holds) std::abort();
}

void RoundTrip(const uint8_t* data, size_t size) {
  if (size < 4) return;
  Bytes old;
  const uint8_t* rest = data + 4;
  size_t restSize = size - 4;
  switch (data[1] % 3) {
    case 0:
      break;
    case 1:
      old = FixedOld();
      break;
    default: {
      const size_t split = std::min<size_t>(restSize, data[2] * 8u);
      old.assign(rest, rest + split);
      rest += split;
      restSize -= split;
      break;
    }
  }
  const Bytes newBytes(rest, rest + restSize);
  const kivot::QvfFileNames names{"new.bin", "old.bin",
                                  static_cast<uint32_t>(data[3]) * 0x01010101u, data[2]};
  const kivot::QvfMadeFile made = kivot::MakeQvf(old, newBytes, names);
  Check(made.status == kivot::QvfStatus::kOk);
  Check(made.info.newSize == newBytes.size() && made.info.newCrc == Crc16Arc(newBytes));
  Check(made.info.headerSize + made.info.packedSize + 1 == made.qvf.size());

  // Packing is the costly part of a run: the streaming form is checked
  // against the in-memory one on every fourth input.
  if ((data[1] & 0x0C) == 0) {
    Reader newFile(newBytes);
    Writer streamed;
    const kivot::QvfStreamResult stream =
        kivot::MakeQvfStream(kivot::WholeOldFile(old), newFile, newBytes.size(), names, streamed);
    Check(stream.status == kivot::QvfStatus::kOk && streamed.bytes == made.qvf);
  }

  const kivot::QvfAppliedFile applied = kivot::ApplyQvf(made.qvf, old);
  Check(applied.status == kivot::QvfStatus::kOk && applied.newBytes == newBytes);
  Check(applied.info.newName == "NEW.BIN" && applied.info.newTime == names.newTime &&
        applied.info.newAttributes == names.newAttributes);
}

void Apply(const uint8_t* data, size_t size) {
  Bytes qvf(data + 1, data + size);
  if ((data[0] & 2) != 0 && qvf.size() >= 2) {
    const size_t end = std::min<size_t>(qvf.size(), qvf[0] + 2u);
    uint8_t sum = 0;
    for (size_t i = 2; i < end; ++i) sum = static_cast<uint8_t>(sum + qvf[i]);
    qvf[1] = sum;
  }
  const kivot::QvfAppliedFile applied = kivot::ApplyQvf(qvf, FixedOld());
  const kivot::QvfHeaderRead header = kivot::ReadQvfInfo(qvf);
  switch (applied.status) {
    case kivot::QvfStatus::kOk:
      Check(header.status == kivot::QvfStatus::kOk);
      Check(applied.newBytes.size() == header.info.newSize);
      Check(Crc16Arc(applied.newBytes) == header.info.newCrc);
      Check(applied.info.newName.size() <= 12 &&
            applied.info.newName.find('/') == std::string::npos);
      break;
    case kivot::QvfStatus::kNotQvfFile:
    case kivot::QvfStatus::kOtherMethod:
      Check(header.status == applied.status && applied.newBytes.empty());
      break;
    case kivot::QvfStatus::kBadOldSize:
    case kivot::QvfStatus::kBadOldCrc:
    case kivot::QvfStatus::kUnpackFailed:
      Check(header.status == kivot::QvfStatus::kOk && applied.newBytes.empty());
      break;
    default:
      std::abort();
  }
  // Streaming comes to the same end, with the same bytes on a success.
  Reader reader(qvf);
  Writer rebuilt;
  const kivot::QvfStreamResult stream =
      kivot::ApplyQvfStream(reader, kivot::WholeOldFile(FixedOld()), rebuilt);
  Check(stream.status == applied.status);
  if (applied.status == kivot::QvfStatus::kOk) Check(rebuilt.bytes == applied.newBytes);
  Check(rebuilt.bytes.size() <= header.info.newSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    RoundTrip(data, size);
  } else {
    Apply(data, size);
  }
  return 0;
}
