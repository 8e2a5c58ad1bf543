// The kivot program with the exhaustive scan in place of the indexed finder.
// It writes the same bytes, only slower; compare.sh measures the difference.
#include <string>
#include <vector>

#include "app/program.h"
#include "dos/host.h"
#include "pack/find_match.h"

int main(int argc, char** argv) {
  static kivot::ScanMatchFinder scan;
  kivot::StartHost();
  std::vector<std::string> parameters;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '\0') parameters.emplace_back(argv[i]);
  }
  return kivot::KivotMain(parameters, &scan);
}
