#include "files/old_file_image.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "frame/command_line.h"
#include "frame/exit_chain.h"
#include "frame/messages.h"

namespace kivot {

uint8_t* OldFileImage = nullptr;
uint32_t OldImageFill = 0;
uint16_t RunningCrc = 0;

namespace {

// Slicing by sixteen: Slices[k][b] is the table step for byte b followed by k
// zero bytes, so that sixteen bytes take sixteen independent look-ups. The
// results are those of the byte-by-byte step with Crc16Table.
constexpr size_t kSlices = 16;
using SliceTables = std::array<std::array<uint16_t, 256>, kSlices>;

constexpr SliceTables MakeSliceTables() {
  SliceTables slices{};
  slices[0] = Crc16Table;
  for (size_t k = 1; k < kSlices; ++k) {
    for (size_t b = 0; b < 256; ++b) {
      const uint16_t previous = slices[k - 1][b];
      slices[k][b] = static_cast<uint16_t>(Crc16Table[previous & 0xFF] ^ (previous >> 8));
    }
  }
  return slices;
}
constexpr SliceTables Slices = MakeSliceTables();

}  // namespace

uint16_t Crc16(uint16_t crc, const void* buffer, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  size_t i = 0;
  for (; i + kSlices <= count; i += kSlices) {
    const uint8_t* b = bytes + i;
    uint32_t next = Slices[15][(crc ^ b[0]) & 0xFF] ^ Slices[14][((crc >> 8) ^ b[1]) & 0xFF];
    for (size_t k = 2; k < kSlices; ++k) next ^= Slices[kSlices - 1 - k][b[k]];
    crc = static_cast<uint16_t>(next);
  }
  for (; i < count; ++i) crc = Crc16Table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

void UpdateCrc16(const void* buffer, size_t count) { RunningCrc = Crc16(RunningCrc, buffer, count); }

uint16_t ReadDosFileCrc(DosFile& file, void* buffer, uint16_t count) {
  const uint16_t done = ReadDosFile(file, buffer, count);
  UpdateCrc16(buffer, done);
  return done;
}

// There is no critical-error vector to put back on a host; the image is one
// zero-filled region.
void InitOldFileImage() {
  OldImageFill = 0;
  OldFileImage = Dos().AllocateImage(kImageSize);
  if (OldFileImage == nullptr) OutOfMemory(kImageBlockSize);
}

void LoadOldFile(int32_t& size) {
  if (!OpenDosFile(OldFile, "I", OldFName)) FatalError(kMsgErrorOpen, OldFName);
  // Only a regular file holds what its size says: a pipe or a device would
  // read as some other file, or as none.
  FileIdentity identity;
  if (!IdentifyDosFile(OldFile, identity) || !identity.regular) {
    FatalError(kMsgErrorOpen, OldFName);
  }
  // Sizes are 32-bit in a QVF file; a larger file is refused before anything
  // is read or written.
  const int64_t fullSize = DosFileSizeFull(OldFile);
  if (fullSize > INT32_MAX) FatalError(kMsgErrorOpen, OldFName);
  RunningCrc = 0;
  OldImageFill = 0;
  for (uint32_t block = 0; block < kImageBlocks; ++block) {
    const uint16_t got = ReadDosFileCrc(OldFile, OldFileImage + block * kImageBlockSize,
                                        static_cast<uint16_t>(kImageBlockSize));
    OldImageFill += got;
    if (got != kImageBlockSize) break;
  }
  size = DosFileSize(OldFile);
  // A file that gives other bytes than its size says (one that grows or
  // shrinks meanwhile, or a /proc file of size 0) would record an old file
  // that no file matches.
  if (size != fullSize || OldImageFill != std::min<int64_t>(fullSize, kImageSize)) {
    FatalError(kMsgErrorReading, MessageName(OldFile));
  }
  CloseDosFile(OldFile);
}

}  // namespace kivot
