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

// One zero-filled region of kImageSize bytes, alive until the program ends.
extern uint8_t* OldFileImage;
// How many bytes of the image the last LoadOldFile filled.
extern uint32_t OldImageFill;

// The one CRC accumulator: set to 0 before a pass, read after it.
extern uint16_t RunningCrc;

// Feeds `count` bytes into RunningCrc.
void UpdateCrc16(const void* buffer, size_t count);

uint16_t ReadDosFileCrc(DosFile& file, void* buffer, uint16_t count);

void InitOldFileImage();
// Loads the first kImageSize bytes of the old file `name`; `size` is the full
// size DOS reports and RunningCrc the CRC-16 of the bytes loaded.
void LoadOldFile(std::string_view name, int32_t& size);

}  // namespace kivot
