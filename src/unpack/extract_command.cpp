#include "unpack/extract_command.h"

#include <cstdio>

#include "files/dos_file.h"
#include "files/old_file_image.h"
#include "files/split_path.h"
#include "format/qvf_format.h"
#include "frame/ask.h"
#include "frame/command_line.h"
#include "frame/console.h"
#include "frame/exit_chain.h"
#include "frame/messages.h"
#include "frame/text.h"
#include "unpack/decoder.h"
#include "unpack/header_reader.h"

namespace kivot {
namespace {

constexpr int kTemporaryTries = 64;

// The rebuilt file is written under a fresh name in the new file's directory
// and takes the new file's name only once its CRC has matched.
void CreateTemporaryNewFile(const std::string& directory) {
  for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
    char name[16];
    std::snprintf(name, sizeof name, "KVT%05X.$$$", static_cast<unsigned>(attempt * 7919 + 1) & 0xFFFFF);
    if (OpenTemporaryFile(NewFile, Cut(directory + name, kNameCapacity))) return;
  }
  FatalError(kMsgErrorCreate, NewFName);
}

}  // namespace

void ExtractCommand() {
  if (!OpenDosFile(QvfFile, "I", QvfFName)) FatalError(kMsgDoesNotExist, QvfFName);
  ReadQvfHeader();
  if (NewFName.empty()) NewFName = Header.StoredNewName;
  const std::string storedOldName = PlainStoredName(Header.StoredOldName);
  if (OldFName.empty()) {
    if (OpenDosFile(OldFile, "I", storedOldName)) {
      OldFName = storedOldName;
      CloseDosFile(OldFile);
    } else {
      OldFName = NewFName;
    }
  }
  int32_t oldSize = 0;
  LoadOldFile(oldSize);
  if (oldSize != Header.OldSize) FatalError(kMsgBadOldSize, OldFName);
  if (RunningCrc != Header.OldCrc) FatalError(kMsgBadOldCrc, OldFName);

  const std::string directory = SplitPath(NewFName).directory;
  if (OpenDosFile(NewFile, "I", NewFName)) {
    if (!AskYesNo(NewFName + GetMessage(kMsgOverWrite))) DosTerminate(2);
    CloseDosFile(NewFile);
    // The existing file moves to the old file's name beside it; when the host
    // refuses (that name exists, or is its own), it stays and is replaced.
    RenameDosFile(NewFName, directory + storedOldName);
  }
  // What still stands under the new name is replaced at the end; a read-only
  // file or a directory cannot be, as neither could be created over.
  uint16_t attributes = 0;
  GetDosFileAttr(NewFile, attributes);
  if ((attributes & (kAttrReadOnly | kAttrDirectory)) != 0) FatalError(kMsgErrorCreate, NewFName);
  CreateTemporaryNewFile(directory);

  WriteStatus(GetMessage(kMsgUnpacking));
  WriteStdOut(NewFName);
  RunningCrc = 0;
  if (!DecodeTokens(QvfFile.Handle, NewFile.Handle, Header.PackedSize)) {
    FatalError(kMsgErrorUnpacking, QvfFName);
  }
  WriteStdOut("", true);
  if (RunningCrc != Header.NewCrc) {
    WriteStatusLine("\r             CRC Error");
    DeleteDosFile(NewFile);
    CloseDosFile(NewFile);
    CloseDosFile(QvfFile);
    // A wrong result is a failed rebuild, not a success.
    FatalError(kMsgErrorUnpacking, QvfFName);
  }
  SetDosFileTime(NewFile, Header.NewTime);
  if (!KeepTemporaryAs(NewFile, NewFName)) FatalError(kMsgErrorCreate, NewFName);
  WriteStatus(Cut("\r     ->      " + NewFile.SavedDir));
  const std::string shown = AsciizToString(NewFile.Name.c_str());
  WriteStatusLine(NewFile.SavedDir == "/" ? shown : PathDelimiter + shown);
  CloseDosFile(NewFile);
  SetDosFileAttr(NewFile, Header.NewAttr);
  CloseDosFile(QvfFile);
}

}  // namespace kivot
