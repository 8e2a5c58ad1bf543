#include <string>
#include <vector>

#include "app/program.h"
#include "dos/host.h"

int main(int argc, char** argv) {
  kivot::StartHost();
  std::vector<std::string> parameters;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '\0') parameters.emplace_back(argv[i]);
  }
  return kivot::KivotMain(parameters);
}
