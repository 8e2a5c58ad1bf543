// The command's three file names, upper-cased: set by the command line, and
// completed by command X from the QVF file's header. Program-wide, as the
// program's own: only the commands and the app read them.
#pragma once

#include <string>

namespace kivot {

extern std::string QvfFName;
extern std::string OldFName;
extern std::string NewFName;

}  // namespace kivot
