// The usage screen with a one-line map of the program's memory, on standard
// output only.
#pragma once

#include <cstdint>
#include <string>

namespace kivot {

std::string HexByte(uint8_t value);
std::string HexWord(uint16_t value);
void ShowHelp();
// One line on standard output: "kivot " and the version, ended by LF alone, as
// scripts that read it expect.
void ShowVersion();

}  // namespace kivot
