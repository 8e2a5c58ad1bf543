// The main routine: the start-up steps in their order, the command line, one
// command, and the exit chain at every end.
#pragma once

#include <string>
#include <vector>

namespace kivot {

bool IsCommandLetter(char letter);

// Runs one invocation and returns its exit code. FatalError, a plain stop and
// a break unwind to here; the exit chain runs exactly once either way.
int KivotMain(const std::vector<std::string>& parameters);

}  // namespace kivot
