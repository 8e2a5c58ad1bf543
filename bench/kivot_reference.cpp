// The kivot program with the exhaustive scan in place of the indexed finder.
// It writes the same bytes, only slower; compare.sh measures the difference.
#include <string>
#include <vector>

#include "dos/host.h"
#include "app/program.h"
#include "pack/find_match.h"
#include "commands/create_command.h"

int main(int argc, char** argv) {
  static kivot::ScanMatchFinder scan;
  kivot::SetCreateMatchFinder(&scan);
  kivot::StartHost();
  std::vector<std::string> parameters;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '\0') parameters.emplace_back(argv[i]);
  }
  return kivot::KivotMain(parameters);
}
