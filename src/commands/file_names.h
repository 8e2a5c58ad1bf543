// The command's three file names, upper-cased: set by the command line, and
// completed by command X from the QVF file's header. Program-wide, as the
// program's own: only the commands and the app read them.
#pragma once

#include <string>

namespace kivot {

extern std::string QvfFName;
extern std::string OldFName;
extern std::string NewFName;

// The same names as the host looks them up: spelled as the user typed them
// (an extension the program adds as the program spells it), or as a QVF
// header stores them. Comparing, storing and showing use the names above;
// of two files whose names differ only in letter case, these tell which.
extern std::string QvfSpelling;
extern std::string OldSpelling;
extern std::string NewSpelling;

}  // namespace kivot
