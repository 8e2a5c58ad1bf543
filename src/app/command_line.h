// The command line: a command letter and up to three names, with short forms.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "commands/file_names.h"

namespace kivot {

// 'H' until the command line selects another command; 'V' for --version, 'I'
// for --info.
extern char CommandLetter;
// Set by a first parameter of "--smallest": the C command after it writes the
// smallest QVF file the format can hold.
extern bool SmallestParse;
// Set by "--yes" before the command letter: the questions are answered yes.
extern bool YesParse;
// Set when the first parameter is a single character that is no command
// letter: the "Bad command" line has been written, the help screen follows,
// and the run ends with 19, the number of that message.
extern bool BadCommandLetter;

struct ParamList {
  std::array<std::string, 4> slots;      // slot 1 is slots[0]
  std::array<std::string, 4> spellings;  // the same parameters as typed
  unsigned count = 0;
  bool tooLong = false;  // a stored parameter over the ShortString capacity
};

// The parameters as the host split them (argv after the program's name,
// empty ones dropped).
void ParseParameters(const std::vector<std::string>& parameters);
// Parses, then checks and completes the QVF name and prints the title. Ends
// the program with message 32 or 18 when the command line cannot be used;
// --smallest before anything but a C command is such a command line.
void ReadCommandLine(const std::vector<std::string>& parameters);

}  // namespace kivot
