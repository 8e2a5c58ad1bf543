#include <string>
#include <vector>

#include "dos/host.h"
#include "app/program.h"

int main(int argc, char** argv) {
  kivot::StartHost();
  std::vector<std::string> parameters;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '\0') parameters.emplace_back(argv[i]);
  }
  return kivot::KivotMain(parameters);
}
