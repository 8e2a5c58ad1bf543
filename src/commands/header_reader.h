// Reads and tests the header of the QVF file of command X into a HeaderInfo.
#pragma once

#include <cstdint>

#include "files/dos_file.h"
#include "format/qvf_format.h"

namespace kivot {

// Reads HeaderLength + 2 bytes into buffer (kMaxHeaderBytes long). True when
// they are all there, HeaderLength is 5 to 254 and the HeaderSum matches.
bool ReadHeaderBlock(DosFile& file, uint8_t* buffer);
// Reads QvfFile's header into `header`; ends the program with message 40 (not
// a sound header) or 36 (another method). QvfFile then stands at the stream.
void ReadQvfHeader(HeaderInfo& header);

}  // namespace kivot
