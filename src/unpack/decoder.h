// Expands a token stream against the old-file image into the new file.
#pragma once

#include <cstdint>

#include "dos/host.h"

namespace kivot {

inline constexpr uint16_t kDecodeBufferSize = 4096;

// Reads exactly packedSize bytes of stream from qvfHandle and writes the bytes
// they stand for to newHandle, one read per 4 KB of stream and one write per
// 4 KB of output, with RunningCrc taken over every block written. False when a
// read or a write fails, the stream is shorter than packedSize, a copy
// reaches past the bytes the old file filled, or the stream stands for more
// or fewer bytes than newSize: nothing past newSize is ever written. A stream
// that ends inside a token ends like any other.
bool DecodeTokens(DosHandle qvfHandle, DosHandle newHandle, uint32_t packedSize,
                  uint32_t newSize);

}  // namespace kivot
