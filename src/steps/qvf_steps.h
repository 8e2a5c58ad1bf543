// The steps of making and applying a QVF file, the same for every face of
// Kivot: the program's commands C and X, the C interface and the C++ library
// over it, and the WebAssembly build. Each step works on what it is given
// and answers with a value, the number of the message the program shows
// where it fails; a face adds only what it has of its own: files, screens and
// questions, callbacks, a Worker.
//
// Making: StoredFileName for both names, RecordOldFile, CheckNewSize,
// PackNewStream into the stream, then LayOutHeader in front of it and the end
// byte behind it. Applying: ReadHeader, RecordOldFile and CheckOldFile, then
// RebuildNewStream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/byte_stream.h"
#include "format/qvf_format.h"
#include "pack/packer.h"
#include "unpack/decoder.h"

namespace kivot {

// Sizes are signed 32-bit in a QVF file.
inline constexpr uint64_t kMaxQvfFileSize = INT32_MAX;
// The longest name C takes: a header has room for no more.
inline constexpr size_t kMaxGivenNameSize = 255;

// ---- Making -------------------------------------------------------------

// The name a header stores for `name` as C takes it: 'a' to 'z' upper-cased
// (Shift-JIS double-byte characters left as they are), then the base name (8
// bytes) and extension (4, the dot included) as SplitPath cuts them with
// `delimiter`, without drive or folder.
std::string StoredFileName(std::string_view name, char delimiter);

// The old file as a QVF file records it.
struct OldFileRecord {
  int32_t size = 0;
  uint32_t fill = 0;  // bytes that copies may reach: min(size, the dictionary)
  uint16_t crc = 0;   // CRC-16 of those bytes
};

// The record of an old file of `size` bytes whose first `startSize` bytes
// are at `start`: 0, or 24 for a size the format cannot record, or 31 for a
// start shorter than the bytes copies may reach.
uint8_t RecordOldFile(const uint8_t* start, size_t startSize, uint64_t size, OldFileRecord& record);

// 0, or 24 for a new file of a size the format cannot record.
uint8_t CheckNewSize(uint64_t size);

// Lays out the header of the QVF file (its HeaderInfo as C fills it, with
// the names as given: StoredFileName cuts them) in `block` (kMaxHeaderBytes
// long) and returns its length. The names fix the length: a header laid out
// before the stream is known has the length of the final one.
size_t LayOutHeader(const HeaderInfo& header, std::string_view newName, std::string_view oldName,
                    char delimiter, uint16_t newCrc, uint8_t* block);

struct PackedStream {
  uint8_t message = 0;  // 0, 31 (the new file ended early or goes on), 34 (stopped), 37
  PackStatus status = PackStatus::kPacked;
  uint16_t newCrc = 0;
  uint32_t packedSize = 0;
};

// Packs exactly `newSize` bytes of `in` into `out` against the old file
// recorded as `record`, whose bytes are at `old`: the token stream without
// its end byte. A source that ends early, or that has a byte more once
// newSize are read, is 31; a source or sink that fails is 37.
PackedStream PackNewStream(PackerState& packer, const uint8_t* old, const OldFileRecord& record,
                           ByteSource& in, uint32_t newSize, ByteSink& out,
                           const PackOptions& options);

// ---- Applying -----------------------------------------------------------

// Reads a header from `qvf` as X reads it, its length byte and then the rest
// in one read, into `header` (the stored new name made plain with
// `delimiter`), leaving the source at the stream: 0, or 31 for a source that
// fails, 40 for no sound header, 36 for a header of another method.
uint8_t ReadHeader(ByteSource& qvf, char delimiter, HeaderInfo& header, size_t& headerSize);

// 0 when the old file recorded as `record` is the one the header names, else
// 41 (its size) or 42 (its CRC-16).
uint8_t CheckOldFile(const HeaderInfo& header, const OldFileRecord& record);

struct RebuiltStream {
  DecodeStatus status = DecodeStatus::kDecoded;
  uint16_t newCrc = 0;
  // Decoded whole, to the header's NewSize, with the header's CRC-16.
  bool Proven(const HeaderInfo& header) const {
    return status == DecodeStatus::kDecoded && newCrc == header.NewCrc;
  }
};

// Decodes the header's PackedSize bytes of stream from `qvf` into `out`
// against the old file, exactly NewSize bytes and never more.
RebuiltStream RebuildNewStream(DecoderState& decoder, const HeaderInfo& header, const uint8_t* old,
                               const OldFileRecord& record, ByteSource& qvf, ByteSink& out);

}  // namespace kivot
