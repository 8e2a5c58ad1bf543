// A QVF header's bytes to a HeaderInfo. The bytes are outside input: every
// length and place is checked before it is used, and errors come back as the
// number of the message the program shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/qvf_format.h"

namespace kivot {

// The header block at `block` (a buffer of kMaxHeaderBytes of which
// `available` bytes were read): all its HeaderLength + 2 bytes there,
// HeaderLength 5 to 254 and a matching HeaderSum.
bool IsSoundHeaderBlock(const uint8_t* block, size_t available);
// The method number of a five-character MethodId; 0 for anything unknown.
uint8_t ParseMethodId(std::string_view id);

// The part of a stored name that may be used: its base name and extension as
// SplitPath cuts them (with `delimiter`). A '/' that the Shift-JIS scan took
// for a trail byte still parts folders on the host, so only what follows the
// last one is kept: a stored name never names a file outside the folder it is
// used in.
std::string PlainStoredName(std::string_view stored, char delimiter);

// The header bytes of a sound header block: 0 when sound and of this method,
// with `header` filled (the stored new name made plain with `delimiter`),
// else the message (40, or 36 for another method).
uint8_t ParseQvfHeader(const uint8_t* buffer, char delimiter, HeaderInfo& header);

}  // namespace kivot
