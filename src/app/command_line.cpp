#include "app/command_line.h"

#include "app/program.h"
#include "base/messages.h"
#include "base/split_path.h"
#include "base/text.h"
#include "files/dos_file.h"
#include "files/exit_chain.h"
#include "frame/console.h"

namespace kivot {

char CommandLetter = 'H';
bool SmallestParse = false;
bool YesParse = false;
bool BadCommandLetter = false;

namespace {

ParamList gParams;

// A host path cut short would name another file: a name over the capacity
// makes the command line unusable instead.
void AssignName(std::string& name, std::string& spelling, size_t slot) {
  if (gParams.slots[slot].size() > kNameCapacity) gParams.tooLong = true;
  name = Cut(gParams.slots[slot], kNameCapacity);
  spelling = Cut(gParams.spellings[slot], kNameCapacity);
}

void AssignNames() {
  const auto& slot = gParams.slots;
  switch (CommandLetter) {
    case 'C':
      if (gParams.count == 3) {
        if (SplitPath(slot[1], PathDelimiter).extension.empty()) return;
        AssignName(OldFName, OldSpelling, 1);
        AssignName(NewFName, NewSpelling, 2);
        QvfFName = SplitPath(NewFName, PathDelimiter).baseName + ".QVF";
        QvfSpelling = SplitPath(NewSpelling, PathDelimiter).baseName + ".QVF";
      } else if (gParams.count == 4) {
        AssignName(QvfFName, QvfSpelling, 1);
        AssignName(OldFName, OldSpelling, 2);
        AssignName(NewFName, NewSpelling, 3);
      }
      return;
    case 'I':
      // --info DIFF [OLD]: the QVF file, and an old file to try it on.
      if (gParams.count >= 2 && gParams.count <= 3) AssignName(QvfFName, QvfSpelling, 1);
      if (gParams.count == 3) AssignName(OldFName, OldSpelling, 2);
      return;
    case 'X':
      if (gParams.count >= 2 && gParams.count <= 4) AssignName(QvfFName, QvfSpelling, 1);
      if (gParams.count >= 3 && gParams.count <= 4) AssignName(OldFName, OldSpelling, 2);
      if (gParams.count == 4) AssignName(NewFName, NewSpelling, 3);
      return;
    default:
      return;
  }
}

}  // namespace

void ParseParameters(const std::vector<std::string>& parameters) {
  gParams = ParamList{};
  for (std::string* name :
       {&QvfFName, &OldFName, &NewFName, &QvfSpelling, &OldSpelling, &NewSpelling}) {
    name->clear();
  }
  CommandLetter = 'H';
  SmallestParse = false;
  YesParse = false;
  BadCommandLetter = false;
  if (parameters.empty()) return;
  // Flags, not commands, in either order: the command line proper follows.
  auto from = parameters.begin();
  for (; from != parameters.end(); ++from) {
    if (IsSmallestOption(*from) && !SmallestParse) {
      SmallestParse = true;
    } else if (IsYesOption(*from) && !YesParse) {
      YesParse = true;
    } else {
      break;
    }
  }
  if (from == parameters.end()) return;
  // Checked before the first parameter is taken as a name, so that these
  // are no QVF names; in any other spelling or place they still are. --info
  // takes names after it, as X does.
  if (const char letter = LongOptionLetter(*from); letter != '\0') {
    CommandLetter = letter;
    if (letter != 'I') return;
    gParams.slots[0] = gParams.spellings[0] = "I";
    gParams.count = 1;
    ++from;
  }
  for (; from != parameters.end(); ++from) {
    const std::string& parameter = *from;
    ++gParams.count;
    if (gParams.count <= gParams.slots.size()) {
      gParams.slots[gParams.count - 1] = UpperCaseSjis(parameter);
      gParams.spellings[gParams.count - 1] = parameter;
    }
    // A command line that begins with a name is an X command for that name.
    if (gParams.count == 1 && gParams.slots[0].size() > 1) {
      gParams.slots[0] = "X";
      gParams.spellings[0] = "X";
      gParams.count = 2;
      gParams.slots[1] = UpperCaseSjis(parameter);
      gParams.spellings[1] = parameter;
    }
  }
  const std::string& first = gParams.slots[0];
  if (CommandLetter == 'I') {
    AssignNames();
  } else if (first.size() == 1 && IsCommandLetter(first[0])) {
    CommandLetter = first[0];
    AssignNames();
  } else {
    WriteRequest(StatusStream, "\r\n" + first + " : " + GetMessage(kMsgBadCommand), true);
    BadCommandLetter = true;
  }
}

void ReadCommandLine(const std::vector<std::string>& parameters) {
  ParseParameters(parameters);
  if (SmallestParse && CommandLetter != 'C') FatalError(kMsgBadCommandLine, "");
  if (CommandLetter == 'H' || CommandLetter == 'V') return;
  if (QvfFName.empty() || gParams.tooLong) FatalError(kMsgBadCommandLine, "");
  const PathParts parts = SplitPath(QvfFName, PathDelimiter);
  if (!parts.extension.empty() && parts.extension != ".QVF") {
    FatalError(kMsgBadQvfName, QvfFName);
  }
  // Completed, the name must still fit: cut, it would name another file.
  const std::string completed = parts.directory + parts.baseName + ".QVF";
  if (completed.size() > kNameCapacity) FatalError(kMsgBadCommandLine, "");
  QvfFName = completed;
  // The spelling keeps a typed extension (".qvf"), else the program's.
  const PathParts spelled = SplitPath(QvfSpelling, PathDelimiter);
  QvfSpelling = spelled.directory + spelled.baseName +
                (spelled.extension.empty() ? ".QVF" : spelled.extension);
  // --info is read like the help screen: no title.
  if (CommandLetter == 'I') return;
  WriteStatusLine(GetMessage(kMsgTitle));
  WriteStatusLine(QvfFName + "\r\n" + RepeatChar(static_cast<uint8_t>(QvfFName.size()), '-'));
}

}  // namespace kivot
