#include "files/old_file_image.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/messages.h"
#include "files/exit_chain.h"

namespace kivot {

uint16_t ReadDosFileCrc(DosFile& file, void* buffer, uint16_t count, uint16_t& runningCrc) {
  const uint16_t done = ReadDosFile(file, buffer, count);
  runningCrc = Crc16(runningCrc, buffer, done);
  return done;
}

// There is no critical-error vector to put back on a host; the image is one
// zero-filled region.
void InitOldFileImage(OldFileImage& image) {
  image.Fill = 0;
  image.Bytes = Dos().AllocateImage(kImageSize);
  if (image.Bytes == nullptr) OutOfMemory(kImageBlockSize);
}

void LoadOldFile(std::string_view name, OldFileImage& image, int32_t& size,
                 std::string_view spelling) {
  if (!OpenDosFile(OldFile, "I", name, spelling)) FatalError(kMsgErrorOpen, name);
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
  image.Fill = 0;
  for (uint32_t block = 0; block < kImageBlocks; ++block) {
    const uint16_t got = ReadDosFile(OldFile, image.Bytes + block * kImageBlockSize,
                                     static_cast<uint16_t>(kImageBlockSize));
    image.Fill += got;
    if (got != kImageBlockSize) break;
  }
  size = DosFileSize(OldFile);
  // A file that gives other bytes than its size says (one that grows or
  // shrinks meanwhile, or a /proc file of size 0) would record an old file
  // that no file matches.
  // A file written to in place while it was read (same size, other bytes)
  // would give an image that is neither version: its times tell.
  FileIdentity after;
  if (size != fullSize || image.Fill != std::min<int64_t>(fullSize, kImageSize) ||
      !IdentifyDosFile(OldFile, after) || !after.Unchanged(identity)) {
    FatalError(kMsgErrorReading, MessageName(OldFile));
  }
  CloseDosFile(OldFile);
}

}  // namespace kivot
