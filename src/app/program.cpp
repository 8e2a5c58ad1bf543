#include "app/program.h"

#include <new>

#include "app/command_line.h"
#include "base/messages.h"
#include "commands/create_command.h"
#include "commands/extract_command.h"
#include "commands/info_command.h"
#include "dos/host.h"
#include "files/dos_file.h"
#include "files/exit_chain.h"
#include "files/old_file_image.h"
#include "frame/ask.h"
#include "frame/console.h"
#include "frame/help.h"

namespace kivot {
namespace {

// What a command is handed: the program's old-file image, made at start-up,
// and how C packs.
struct CommandRun {
  OldFileImage& image;
  CreateOptions create;
};

struct Command {
  char letter;
  bool typed;  // a one-letter first parameter selects it
  // Or one of these as the whole first parameter (nullptr: none).
  const char* options[3];
  void (*run)(CommandRun& run);
};

// Help and dispatch share this one table. The options are those every host
// tool answers, and --info; 'V' and 'I' are never typed, so "v" and "i" stay
// bad commands.
constexpr Command kCommands[] = {
    {'C', true, {}, [](CommandRun& run) { CreateCommand(run.image, run.create); }},
    {'H', true, {"--help", "-h", "-?"}, [](CommandRun&) { ShowHelp(); }},
    {'I', false, {"--info"}, [](CommandRun& run) { InfoCommand(run.image); }},
    {'V', false, {"--version"}, [](CommandRun&) { ShowVersion(); }},
    {'X', true, {}, [](CommandRun& run) { ExtractCommand(run.image); }},
};

// The flags that may stand before the command letter, in either order.
constexpr std::string_view kSmallestOption = "--smallest";
constexpr std::string_view kYesOption = "--yes";

}  // namespace

bool IsCommandLetter(char letter) {
  for (const Command& command : kCommands) {
    if (command.typed && command.letter == letter) return true;
  }
  return false;
}

char LongOptionLetter(std::string_view parameter) {
  for (const Command& command : kCommands) {
    for (const char* option : command.options) {
      if (option != nullptr && parameter == option) return command.letter;
    }
  }
  return '\0';
}

bool IsSmallestOption(std::string_view parameter) { return parameter == kSmallestOption; }

bool IsYesOption(std::string_view parameter) { return parameter == kYesOption; }

int KivotMain(const std::vector<std::string>& parameters, MatchFinder* finder) {
  FinalMessage.clear();
  int code = 0;
  try {
    InitConsole();
    InitFileLayer();
    OldFileImage image;
    InitOldFileImage(image);
    ReadCommandLine(parameters);
    AnswerYes = YesParse;
    CommandRun run{image, {SmallestParse, finder}};
    for (const Command& command : kCommands) {
      if (command.letter == CommandLetter) command.run(run);
    }
    // A mistyped letter has had its line and the help screen; the run ends
    // with that line's message number, as a failure does, but with no final
    // message and no bell.
    if (BadCommandLetter) DosTerminate(kMsgBadCommand);
  } catch (const ProgramEnd& end) {
    code = end.code;
  } catch (const std::bad_alloc&) {
    // Memory asked for during a command (the finder's tables, the whole new
    // file for --smallest) that cannot be had ends the run as at start-up:
    // message 33, with files closed and temporary ones deleted.
    try {
      OutOfMemory(0);
    } catch (const ProgramEnd& end) {
      code = end.code;
    }
  }
  RunExitChain(code);
  return code;
}

}  // namespace kivot
