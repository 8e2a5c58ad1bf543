// Reads and tests the header of a QVF file into a HeaderInfo. The file is
// outside input: every length and place is checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/dos_file.h"
#include "format/qvf_format.h"

namespace kivot {

// The `available` bytes at `block` as a header block: true when they hold
// HeaderLength + 2 bytes or more, HeaderLength is 5 to 254 and the HeaderSum
// matches.
bool IsSoundHeaderBlock(const uint8_t* block, size_t available);
// Reads HeaderLength + 2 bytes into buffer (kMaxHeaderBytes long). True when
// they make a sound header block.
bool ReadHeaderBlock(DosFile& file, uint8_t* buffer);
// The method number of a five-character MethodId; 0 for anything unknown.
uint8_t ParseMethodId(std::string_view id);
// Reads QvfFile's header into `header`; ends the program with message 40 (not
// a sound header) or 36 (another method). QvfFile then stands at the stream.
void ReadQvfHeader(HeaderInfo& header);

// The part of a stored name that may be used: its base name and extension as
// SplitPath cuts them. A '/' that the Shift-JIS scan took for a trail byte
// still parts folders on the host, so only what follows the last one is kept:
// a stored name never names a file outside the folder it is used in.
std::string PlainStoredName(std::string_view stored, char delimiter);
// As above, with the program's PathDelimiter.
std::string PlainStoredName(std::string_view stored);

// The header bytes as they lie in a buffer of kMaxHeaderBytes that
// ReadHeaderBlock accepted: 0 when sound and of this method, with `header`
// filled, else the message. `delimiter` parts folders in the stored new name.
uint8_t ParseQvfHeader(const uint8_t* buffer, HeaderInfo& header, char delimiter);
// As above, with the program's PathDelimiter.
uint8_t ParseQvfHeader(const uint8_t* buffer, HeaderInfo& header);

}  // namespace kivot
