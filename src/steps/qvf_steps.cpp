/*
 * Joins the packer, the decoder and the header code into steps that report failure as message
 * numbers or a status. One OldFileRecord serves both directions: its size goes to the packer, its
 * fill bounds the decoder's copies, and its size and CRC are held against a header. Sizes are
 * tested before they are narrowed to 32 bits.
 */
#include "steps/qvf_steps.h"

#include <algorithm>

#include "base/crc16.h"
#include "base/messages.h"
#include "base/split_path.h"
#include "base/text.h"
#include "unpack/header_parse.h"

namespace kivot {

std::string StoredFileName(std::string_view name, char delimiter) {
  const PathParts parts = SplitPath(UpperCaseSjis(name), delimiter);
  return parts.baseName + parts.extension;
}

uint8_t RecordOldFile(const uint8_t* start, size_t startSize, uint64_t size,
                      OldFileRecord& record) {
  if (size > kMaxQvfFileSize) return kMsgErrorOpen;
  record.size = static_cast<int32_t>(size);
  record.fill = static_cast<uint32_t>(std::min<uint64_t>(size, kCopyPositionLimit));
  // An old file of 10 bytes has fill 10: a start of 9 bytes fails here, and of a longer one only
  // the first 10 are read.
  if (startSize < record.fill) return kMsgErrorReading;
  record.crc = Crc16(0, start, record.fill);
  return 0;
}

uint8_t CheckNewSize(uint64_t size) { return size > kMaxQvfFileSize ? kMsgErrorOpen : 0; }

size_t LayOutHeader(const HeaderInfo& header, std::string_view newName, std::string_view oldName,
                    char delimiter, uint16_t newCrc, uint8_t* block) {
  return WriteQvfHeader(header, StoredFileName(newName, delimiter),
                        StoredFileName(oldName, delimiter), newCrc, block);
}

PackedStream PackNewStream(PackerState& packer, const uint8_t* old, const OldFileRecord& record,
                           ByteSource& in, uint32_t newSize, ByteSink& out,
                           const PackOptions& options) {
  PackedStream packed;
  packer.RunningCrc = 0;
  const PackResult result =
      PackFile(packer, old, static_cast<uint32_t>(record.size), in, newSize, out, options);
  packed.status = result.status;
  packed.newCrc = result.newCrc;
  packed.packedSize = result.packedSize;
  switch (result.status) {
    case PackStatus::kPacked:
      break;
    case PackStatus::kInputShort:
      packed.message = kMsgErrorReading;
      return packed;
    case PackStatus::kStopped:
      packed.message = kMsgAborted;
      return packed;
    default:
      packed.message = kMsgDiskFull;
      return packed;
  }
  // Exactly newSize bytes: a new file that goes on is not the one measured.
  uint8_t extra = 0;
  uint16_t got = 0;
  // Asks for one byte past the end, where only a read that succeeds with 0 bytes is right. The
  // stream is already in `out` and status stays kPacked, so a caller must look at message.
  if (!in.Read(&extra, 1, got) || got != 0) packed.message = kMsgErrorReading;
  return packed;
}

uint8_t ReadHeader(ByteSource& qvf, char delimiter, HeaderInfo& header, size_t& headerSize) {
  uint8_t block[kMaxHeaderBytes] = {};
  uint16_t got = 0;
  if (!qvf.Read(block, 1, got)) return kMsgErrorReading;
  // 255 would ask for (255 + 1) mod 256 = 0 bytes and compare a HeaderSum
  // that was never read: not a header.
  if (got != 1 || block[kOffHeaderLength] == 255) return kMsgNotQvfFile;
  // A length byte of 60 leaves 61 bytes to read, and headerSize becomes 62.
  const auto rest = static_cast<uint16_t>(block[kOffHeaderLength] + 1);
  uint16_t more = 0;
  if (!qvf.Read(block + 1, rest, more)) return kMsgErrorReading;
  // A short read has no message of its own: the count of bytes really read goes into this test.
  if (!IsSoundHeaderBlock(block, 1u + more)) return kMsgNotQvfFile;
  headerSize = block[kOffHeaderLength] + 2u;
  return ParseQvfHeader(block, delimiter, header);
}

uint8_t CheckOldFile(const HeaderInfo& header, const OldFileRecord& record) {
  if (record.size != header.OldSize) return kMsgBadOldSize;
  // The CRC covers only the first `fill` bytes; for those behind them the size is the only test.
  if (record.crc != header.OldCrc) return kMsgBadOldCrc;
  return 0;
}

RebuiltStream RebuildNewStream(DecoderState& decoder, const HeaderInfo& header, const uint8_t* old,
                               const OldFileRecord& record, ByteSource& qvf, ByteSink& out) {
  // DecodeTokens resets its positions and counts but not this: a CRC left from an earlier run
  // would go into newCrc.
  decoder.RunningCrc = 0;
  const DecodeResult result = DecodeTokens(decoder, old, record.fill, qvf, header.PackedSize, out,
                                           static_cast<uint32_t>(header.NewSize));
  return {result.status, result.newCrc};
}

}  // namespace kivot
