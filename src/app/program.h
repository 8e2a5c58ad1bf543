// The main routine: the start-up steps in their order, the command line, one
// command, and the exit chain at every end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pack/find_match.h"

namespace kivot {

// True for the letters a user types as the first parameter: C, H and X.
bool IsCommandLetter(char letter);
// The command a first parameter of "--help" ("-h", "-?"), "--version" or
// "--info" selects, exactly as written; '\0' for any other parameter.
char LongOptionLetter(std::string_view parameter);
// True for a parameter of "--smallest", exactly as written before the command
// letter: a flag for the C command that follows it.
bool IsSmallestOption(std::string_view parameter);
// True for a parameter of "--yes" before the command letter: every question
// of the run is answered yes.
bool IsYesOption(std::string_view parameter);

// Runs one invocation and returns its exit code. FatalError, a plain stop and
// a break unwind to here; the exit chain runs exactly once either way.
int KivotMain(const std::vector<std::string>& parameters, MatchFinder* finder = nullptr);

}  // namespace kivot
