// The kivot program writing its progress line after every token, as it did
// before the line was limited to 20 writes a second; compare.sh measures
// what those writes cost on a file, a pipe and a terminal.
#include <string>
#include <vector>

#include "app/program.h"
#include "dos/host.h"
#include "frame/progress.h"

int main(int argc, char** argv) {
  kivot::SetProgressEveryToken(true);
  kivot::StartHost();
  std::vector<std::string> parameters;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '\0') parameters.emplace_back(argv[i]);
  }
  return kivot::KivotMain(parameters);
}
