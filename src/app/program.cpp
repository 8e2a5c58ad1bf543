#include "app/program.h"

#include "dos/host.h"
#include "files/dos_file.h"
#include "files/old_file_image.h"
#include "app/command_line.h"
#include "frame/console.h"
#include "base/exit_chain.h"
#include "frame/help.h"
#include "commands/create_command.h"
#include "commands/extract_command.h"

namespace kivot {
namespace {

// A command works on the program's old-file image, made at start-up.
struct Command {
  char letter;
  void (*run)(OldFileImage& image);
};

// Help and dispatch share this one table.
constexpr Command kCommands[] = {
    {'C', CreateCommand},
    {'H', [](OldFileImage&) { ShowHelp(); }},
    {'X', ExtractCommand},
};

}  // namespace

bool IsCommandLetter(char letter) {
  for (const Command& command : kCommands) {
    if (command.letter == letter) return true;
  }
  return false;
}

int KivotMain(const std::vector<std::string>& parameters) {
  FinalMessage.clear();
  int code = 0;
  try {
    InitConsole();
    InitFileLayer();
    OldFileImage image;
    InitOldFileImage(image);
    ReadCommandLine(parameters);
    for (const Command& command : kCommands) {
      if (command.letter == CommandLetter) command.run(image);
    }
  } catch (const ProgramEnd& end) {
    code = end.code;
  }
  RunExitChain();
  return code;
}

}  // namespace kivot
