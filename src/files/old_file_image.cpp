#include "files/old_file_image.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/exit_chain.h"
#include "base/messages.h"

namespace kivot {

uint8_t* OldFileImage = nullptr;
uint32_t OldImageFill = 0;
uint16_t RunningCrc = 0;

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

void LoadOldFile(std::string_view name, int32_t& size) {
  if (!OpenDosFile(OldFile, "I", name)) FatalError(kMsgErrorOpen, name);
  // Only a regular file holds what its size says: a pipe or a device would
  // read as some other file, or as none.
  FileIdentity identity;
  if (!IdentifyDosFile(OldFile, identity) || !identity.regular) {
    FatalError(kMsgErrorOpen, name);
  }
  // Sizes are 32-bit in a QVF file; a larger file is refused before anything
  // is read or written.
  const int64_t fullSize = DosFileSizeFull(OldFile);
  if (fullSize > INT32_MAX) FatalError(kMsgErrorOpen, name);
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
