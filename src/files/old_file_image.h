// The old file held whole in memory, the only dictionary of both commands, and
// the CRC-16 (CRC-16/ARC) that guards all three files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/crc16.h"
#include "files/dos_file.h"

namespace kivot {

inline constexpr uint32_t kImageBlockSize = 32768;
inline constexpr uint32_t kImageBlocks = 8;
inline constexpr uint32_t kImageSize = kImageBlockSize * kImageBlocks;  // 262,144

// The old file in memory: one zero-filled region of kImageSize bytes, made at
// start-up and alive until the program ends; the program has one, and hands
// it to the command.
struct OldFileImage {
  uint8_t* Bytes = nullptr;
  uint32_t Fill = 0;  // how many bytes the last LoadOldFile filled
};

// ReadDosFile that feeds the bytes read into runningCrc.
uint16_t ReadDosFileCrc(DosFile& file, void* buffer, uint16_t count, uint16_t& runningCrc);

// Allocates the region; not enough memory ends the program with message 33.
void InitOldFileImage(OldFileImage& image);
// Loads the first kImageSize bytes of the old file `name` (spelled
// `spelling`; empty: as `name`) into the image; `size` is the full size DOS
// reports. A file that is written to while it is read ends the program with
// message 31.
void LoadOldFile(std::string_view name, OldFileImage& image, int32_t& size,
                 std::string_view spelling = {});

}  // namespace kivot
