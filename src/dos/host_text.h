// Names and text at the host's edge. Inside the program a name is DOS bytes:
// Shift-JIS (code page 932) as the DOS program's users typed and stored
// them, or UTF-8 where a character has no Shift-JIS form. The host turns
// them into the system's names and text and back; both hosts keep to these
// rules (each with the system's own converter), and their tests share one
// table of names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivot {

// A byte that continues a UTF-8 sequence, and how many bytes the sequence
// led by `lead` takes (0 for a byte that leads none).
inline bool IsUtf8Continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }
size_t Utf8Length(uint8_t lead);

// Bytes that are valid UTF-8: no overlong form, no surrogate, nothing past
// U+10FFFF. Such a name is read as UTF-8; any other as Shift-JIS.
bool IsValidUtf8(std::string_view bytes);

// A parameter of the command line (UTF-8) as the program takes it: in
// Shift-JIS when every character of it has a form there that converts back
// to the same character, else as typed.
std::string ProgramName(std::string_view typed);

// A DOS name as the file system spells it, in UTF-8: as it is when it is
// valid UTF-8, else read as Shift-JIS; bytes that are neither stay as they
// are.
std::string SystemName(std::string_view name);

}  // namespace kivot
