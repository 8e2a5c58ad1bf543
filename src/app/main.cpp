/*
 * Starts the host, drops empty arguments and hands the rest to KivotMain, whose result becomes the
 * process exit code.
 */
#include <string>
#include <utility>
#include <vector>

#include "app/program.h"
#include "dos/host.h"

int main(int argc, char** argv) {
  kivot::StartHost();
  std::vector<std::string> parameters;
  for (std::string& argument : kivot::CommandLineArguments(argc, argv)) {
    if (!argument.empty()) parameters.push_back(std::move(argument));
  }
  return kivot::KivotMain(parameters);
}
