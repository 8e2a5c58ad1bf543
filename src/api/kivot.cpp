// The library API over the codec. Each call owns its PackerState or
// DecoderState and binds the codec's sources and sinks to the caller's
// readers and writers; the steps and their order are those of commands C and
// X, so that a failure here is the one the program would report, and a QVF
// file made here is the one the program writes.
#include "kivot/kivot.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/crc16.h"
#include "base/messages.h"
#include "base/split_path.h"
#include "base/text.h"
#include "format/byte_stream.h"
#include "format/qvf_format.h"
#include "pack/packer.h"
#include "unpack/decoder.h"
#include "unpack/header_parse.h"

namespace kivot {

// A status is the number of the message the program shows.
static_assert(MessageNumber(QvfStatus::kUnpackFailed) == kMsgErrorUnpacking);
static_assert(MessageNumber(QvfStatus::kTooLarge) == kMsgErrorOpen);
static_assert(MessageNumber(QvfStatus::kReadFailed) == kMsgErrorReading);
static_assert(MessageNumber(QvfStatus::kBadName) == kMsgBadCommandLine);
static_assert(MessageNumber(QvfStatus::kOtherMethod) == kMsgNewType);
static_assert(MessageNumber(QvfStatus::kWriteFailed) == kMsgDiskFull);
static_assert(MessageNumber(QvfStatus::kNotQvfFile) == kMsgNotQvfFile);
static_assert(MessageNumber(QvfStatus::kBadOldSize) == kMsgBadOldSize);
static_assert(MessageNumber(QvfStatus::kBadOldCrc) == kMsgBadOldCrc);
static_assert(kQvfDictionarySize == kCopyPositionLimit);

namespace {

// Names are cut as on a POSIX host, whose switch character is '-'.
constexpr char kApiPathDelimiter = '/';
// Sizes are signed 32-bit in a QVF file.
constexpr uint64_t kMaxFileSize = INT32_MAX;
// The longest name the command line takes.
constexpr size_t kMaxNameSize = 255;

// The codec's source over the caller's reader.
class ReaderSource final : public ByteSource {
 public:
  explicit ReaderSource(QvfReader& reader) : reader_(reader) {}
  bool Read(uint8_t* into, uint16_t count, uint16_t& done) override {
    size_t got = 0;
    const bool ok = reader_.Read(into, count, got) && got <= count;
    done = ok ? static_cast<uint16_t>(got) : 0;
    return ok;
  }

 private:
  QvfReader& reader_;
};

// The codec's sink over the caller's writer.
class WriterSink final : public ByteSink {
 public:
  explicit WriterSink(QvfWriter& writer) : writer_(writer) {}
  bool Write(const uint8_t* from, uint16_t count) override { return writer_.Write(from, count); }

 private:
  QvfWriter& writer_;
};

class SpanReader final : public QvfReader {
 public:
  explicit SpanReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Read(uint8_t* into, size_t count, size_t& done) override {
    done = std::min(count, bytes_.size() - pos_);
    if (done != 0) std::memcpy(into, bytes_.data() + pos_, done);
    pos_ += done;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

class VectorWriter final : public QvfRewritableWriter {
 public:
  explicit VectorWriter(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool Write(const uint8_t* from, size_t count) override {
    bytes_.insert(bytes_.end(), from, from + count);
    return true;
  }
  bool WriteAt(uint64_t offset, const uint8_t* from, size_t count) override {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    std::copy_n(from, count, bytes_.begin() + static_cast<ptrdiff_t>(offset));
    return true;
  }

 private:
  std::vector<uint8_t>& bytes_;
};

// As the command line takes a name, and as the header builder stores it.
std::string StoredName(std::string_view name) {
  const PathParts parts = SplitPath(UpperCaseSjis(name), kApiPathDelimiter);
  return parts.baseName + parts.extension;
}

QvfInfo InfoOf(const HeaderInfo& header, size_t headerSize) {
  QvfInfo info;
  info.newName = header.StoredNewName;
  info.newTime = header.NewTime;
  info.newAttributes = header.NewAttr;
  info.newSize = static_cast<uint32_t>(header.NewSize);
  info.newCrc = header.NewCrc;
  info.oldName = PlainStoredName(header.StoredOldName, kApiPathDelimiter);
  info.oldSize = static_cast<uint32_t>(header.OldSize);
  info.oldCrc = header.OldCrc;
  info.packedSize = header.PackedSize;
  info.headerSize = static_cast<uint32_t>(headerSize);
  return info;
}

// The header block in `block` (kMaxHeaderBytes long, `available` of them
// read) into `header`.
QvfStatus ParseBlock(const uint8_t* block, size_t available, HeaderInfo& header) {
  if (!IsSoundHeaderBlock(block, available)) return QvfStatus::kNotQvfFile;
  return static_cast<QvfStatus>(ParseQvfHeader(block, kApiPathDelimiter, header));
}

// The header read from `qvf` as ReadHeaderBlock reads it: its length byte,
// then the rest in one read.
QvfStatus ReadHeader(QvfReader& qvf, HeaderInfo& header, size_t& headerSize) {
  uint8_t block[kMaxHeaderBytes] = {};
  size_t got = 0;
  if (!qvf.Read(block, 1, got) || got > 1) return QvfStatus::kReadFailed;
  if (got == 0 || block[kOffHeaderLength] == 255) return QvfStatus::kNotQvfFile;
  const size_t rest = block[kOffHeaderLength] + 1u;
  size_t more = 0;
  if (!qvf.Read(block + 1, rest, more) || more > rest) return QvfStatus::kReadFailed;
  headerSize = block[kOffHeaderLength] + 2u;
  return ParseBlock(block, 1 + more, header);
}

// The old file's bytes that copies reach and the CRC-16 records, as
// LoadOldFile loads them.
QvfStatus CheckOldFile(const QvfOldFile& oldFile, uint32_t& fill) {
  if (oldFile.size > kMaxFileSize) return QvfStatus::kTooLarge;
  fill = static_cast<uint32_t>(std::min<uint64_t>(oldFile.size, kQvfDictionarySize));
  if (oldFile.start.size() < fill) return QvfStatus::kReadFailed;
  return QvfStatus::kOk;
}

}  // namespace

uint16_t QvfCrc16(std::span<const uint8_t> bytes, uint16_t crc) {
  return Crc16(crc, bytes.data(), bytes.size());
}

QvfStreamResult MakeQvfStream(const QvfOldFile& oldFile, QvfReader& newFile, uint64_t newSize,
                              const QvfFileNames& names, QvfRewritableWriter& qvf) {
  QvfStreamResult result;
  if (names.newName.size() > kMaxNameSize || names.oldName.size() > kMaxNameSize) {
    result.status = QvfStatus::kBadName;
    return result;
  }
  uint32_t oldFill = 0;
  result.status = CheckOldFile(oldFile, oldFill);
  if (result.status != QvfStatus::kOk) return result;
  if (newSize > kMaxFileSize) {
    result.status = QvfStatus::kTooLarge;
    return result;
  }

  HeaderInfo header;
  header.OldSize = static_cast<int32_t>(oldFile.size);
  header.OldCrc = Crc16(0, oldFile.start.data(), oldFill);
  header.NewSize = static_cast<int32_t>(newSize);
  header.NewTime = names.newTime;
  header.NewAttr = names.newAttributes;
  const std::string storedNew = StoredName(names.newName);
  const std::string storedOld = StoredName(names.oldName);
  // The names fix the header's length: it is written now, and again over
  // itself once PackedSize and the new file's CRC-16 are known.
  uint8_t block[kMaxHeaderBytes] = {};
  const size_t headerSize = WriteQvfHeader(header, storedNew, storedOld, 0, block);
  if (!qvf.Write(block, headerSize)) {
    result.status = QvfStatus::kWriteFailed;
    return result;
  }

  auto packer = std::make_unique<PackerState>();
  packer->RunningCrc = 0;
  ReaderSource in(newFile);
  WriterSink out(qvf);
  const PackResult packed =
      PackFile(*packer, oldFile.start.data(), static_cast<uint32_t>(header.OldSize), in,
               static_cast<uint32_t>(newSize), out);
  switch (packed.status) {
    case PackStatus::kPacked:
      break;
    case PackStatus::kInputShort:
      result.status = QvfStatus::kReadFailed;
      return result;
    default:
      result.status = QvfStatus::kWriteFailed;
      return result;
  }
  // Exactly newSize bytes: a new file that goes on is not the one measured.
  uint8_t extra = 0;
  size_t got = 0;
  if (!newFile.Read(&extra, 1, got) || got != 0) {
    result.status = QvfStatus::kReadFailed;
    return result;
  }
  if (!qvf.Write(&kEndByte, 1)) {
    result.status = QvfStatus::kWriteFailed;
    return result;
  }
  header.PackedSize = packed.packedSize;
  WriteQvfHeader(header, storedNew, storedOld, packed.newCrc, block);
  if (!qvf.WriteAt(0, block, headerSize)) {
    result.status = QvfStatus::kWriteFailed;
    return result;
  }
  HeaderInfo written;
  ParseBlock(block, headerSize, written);
  result.info = InfoOf(written, headerSize);
  return result;
}

QvfMadeFile MakeQvf(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes,
                    const QvfFileNames& names) {
  QvfMadeFile made;
  SpanReader newFile(newBytes);
  VectorWriter qvf(made.qvf);
  const QvfStreamResult result =
      MakeQvfStream(WholeOldFile(oldBytes), newFile, newBytes.size(), names, qvf);
  made.status = result.status;
  made.info = result.info;
  if (made.status != QvfStatus::kOk) made.qvf.clear();
  return made;
}

QvfStreamResult ReadQvfInfoStream(QvfReader& qvf) {
  QvfStreamResult result;
  HeaderInfo header;
  size_t headerSize = 0;
  result.status = ReadHeader(qvf, header, headerSize);
  if (result.status == QvfStatus::kOk) result.info = InfoOf(header, headerSize);
  return result;
}

QvfHeaderRead ReadQvfInfo(std::span<const uint8_t> qvf) {
  SpanReader reader(qvf);
  const QvfStreamResult result = ReadQvfInfoStream(reader);
  return {result.status, result.info};
}

QvfStreamResult ApplyQvfStream(QvfReader& qvf, const QvfOldFile& oldFile, QvfWriter& newFile) {
  QvfStreamResult result;
  HeaderInfo header;
  size_t headerSize = 0;
  result.status = ReadHeader(qvf, header, headerSize);
  if (result.status != QvfStatus::kOk) return result;
  result.info = InfoOf(header, headerSize);

  uint32_t oldFill = 0;
  result.status = CheckOldFile(oldFile, oldFill);
  if (result.status != QvfStatus::kOk) return result;
  if (static_cast<int32_t>(oldFile.size) != header.OldSize) {
    result.status = QvfStatus::kBadOldSize;
    return result;
  }
  if (Crc16(0, oldFile.start.data(), oldFill) != header.OldCrc) {
    result.status = QvfStatus::kBadOldCrc;
    return result;
  }

  auto decoder = std::make_unique<DecoderState>();
  decoder->RunningCrc = 0;
  ReaderSource in(qvf);
  WriterSink out(newFile);
  const DecodeResult decoded =
      DecodeTokens(*decoder, oldFile.start.data(), oldFill, in, header.PackedSize, out,
                   static_cast<uint32_t>(header.NewSize));
  if (decoded.status != DecodeStatus::kDecoded || decoded.newCrc != header.NewCrc) {
    result.status = QvfStatus::kUnpackFailed;
  }
  return result;
}

QvfAppliedFile ApplyQvf(std::span<const uint8_t> qvf, std::span<const uint8_t> oldBytes) {
  QvfAppliedFile applied;
  SpanReader reader(qvf);
  VectorWriter newFile(applied.newBytes);
  const QvfStreamResult result = ApplyQvfStream(reader, WholeOldFile(oldBytes), newFile);
  applied.status = result.status;
  applied.info = result.info;
  if (applied.status != QvfStatus::kOk) applied.newBytes.clear();
  return applied;
}

}  // namespace kivot
