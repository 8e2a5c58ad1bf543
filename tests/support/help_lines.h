// The lines that end the help screen after its own: what the host adds to
// the commands, as the screen shows them.
#pragma once

#include <string>
#include <vector>

namespace kivot::testing {

inline const std::vector<std::string>& HelpOptionLines() {
  static const std::vector<std::string> lines = {
      "",
      "[OPTIONS]   --info QvfFName [OldFName]   what it holds; does OldFName fit",
      "            --yes <COMMAND> ...          Over write ? answered Y",
      "            --smallest c ...             the smallest QVF file",
      "            --version                    the version   (man kivot)",
  };
  return lines;
}

}  // namespace kivot::testing
