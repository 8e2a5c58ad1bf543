// Reads and tests the header of the QVF file of command X into a HeaderInfo.
#pragma once

#include <cstdint>

#include "files/dos_file.h"
#include "format/qvf_format.h"

namespace kivot {

// Reads the header of `file`, open at its first byte, into `header` as every
// face of Kivot reads one: 0, or the message of why it is none (40, or 36
// for another method). A read error ends the program with 31, as every read
// of the file does. The file then stands at the stream.
uint8_t ReadFileHeader(DosFile& file, HeaderInfo& header);
// Reads QvfFile's header into `header`; ends the program with message 40 (not
// a sound header) or 36 (another method).
void ReadQvfHeader(HeaderInfo& header);

}  // namespace kivot
