// What the Windows host turns from the program's terms into Win32's and back:
// names between the program's bytes and UTF-16, and Win32 error codes as the
// DOS codes the program tells apart. Only win32_host.cpp and its tests use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/host_text.h"

namespace kivot {

// The host's text rule (host_text.h): bytes that are valid UTF-8 are read as
// UTF-8, any others as Shift-JIS (code page 932), the encoding of the DOS
// program's names.
std::wstring WideName(std::string_view bytes);
// UTF-16 from the system (the current directory, the command line) as the
// program's bytes: UTF-8, which holds every name the system can give but an
// unpaired surrogate (that becomes U+FFFD).
std::string NarrowName(std::wstring_view wide);

// Win32's GetLastError codes as DOS codes: 2, 3, 4, 5, 6 and 80, anything
// else 31. A full disk is no error code but a short count (see Write).
uint16_t DosErrorOf(unsigned long win32Error);

}  // namespace kivot
