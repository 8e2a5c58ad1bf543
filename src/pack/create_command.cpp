#include "pack/create_command.h"

#include <cmath>
#include <cstdio>

#include "files/dos_file.h"
#include "files/old_file_image.h"
#include "files/split_path.h"
#include "frame/ask.h"
#include "frame/command_line.h"
#include "frame/console.h"
#include "frame/exit_chain.h"
#include "frame/messages.h"
#include "frame/text.h"
#include "pack/packer.h"

namespace kivot {

uint8_t QvfHeader[kMaxHeaderBytes];
size_t QvfHeaderBytes = 0;
uint32_t ArchiveTime = 0;

namespace {

std::string StoredName(std::string_view fileName) {
  const PathParts parts = SplitPath(fileName);
  return parts.baseName + parts.extension;
}

}  // namespace

std::string RatioText(uint32_t packedSize, uint32_t newSize) {
  // An empty new file packs to nothing: its ratio shows as 0.
  const double percent = newSize == 0 ? 0.0 : static_cast<double>(packedSize) / newSize * 100.0;
  char field[32];
  std::snprintf(field, sizeof field, "%3.0f", std::floor(percent + 0.5));
  return Cut(field, 3);
}

void BuildQvfHeader() {
  QvfHeaderBytes = WriteQvfHeader(Header, StoredName(NewFName), StoredName(OldFName), RunningCrc,
                                  QvfHeader);
  // Compared unsigned: a date of 2044 or later (top bit of the date word set)
  // is still a date, not a time before 1980.
  if (Header.NewTime > ArchiveTime) ArchiveTime = Header.NewTime;
}

void CreateCommand() {
  ArchiveTime = 0;
  if (OpenDosFile(QvfFile, "I", QvfFName)) {
    if (!AskYesNo(QvfFName + GetMessage(kMsgOverWrite))) DosTerminate(1);
    CloseDosFile(QvfFile);
  }
  LoadOldFile(Header.OldSize);
  Header.OldCrc = RunningCrc;
  if (!OpenDosFile(NewFile, "I", NewFName)) FatalError(kMsgDoesNotExist, NewFName);
  // Sizes are 32-bit in a QVF file: a larger new file is refused before
  // anything is written.
  if (DosFileSizeFull(NewFile) > INT32_MAX) FatalError(kMsgErrorOpen, NewFName);
  if (!OpenWorkFile(WorkFile, kWorkFileName)) FatalError(kMsgErrorCreate, QvfFName);
  Header.NewSize = DosFileSize(NewFile);
  GetDosFileTime(NewFile, Header.NewTime);
  GetDosFileAttr(NewFile, Header.NewAttr);

  WriteStatus(GetMessage(kMsgPacking));
  WriteStdOut(NewFName);
  WriteStatusLine("");
  RunningCrc = 0;
  if (!PackFile(NewFile.Handle, WorkFile.Handle, static_cast<uint32_t>(Header.OldSize),
                static_cast<uint32_t>(Header.NewSize))) {
    FatalError(kMsgDiskFull, "");
  }
  CloseDosFile(NewFile);
  Header.PackedSize = static_cast<uint32_t>(DosFileSizeFull(WorkFile));
  WriteStatus("  " + GetMessage(kMsgDone) + "(" +
              RatioText(Header.PackedSize, static_cast<uint32_t>(Header.NewSize)) + "%)");
  BuildQvfHeader();

  // The QVF file is created (or cut to length 0) only now that packing is done.
  if (!OpenDosFile(QvfFile, "O", QvfFName)) FatalError(kMsgErrorOpen, QvfFName);
  // Until it is closed complete, a break leaves no QVF file cut short behind.
  QvfFile.DeleteAtExit = true;
  SeekDosFile(WorkFile, 0);
  WriteDosFile(QvfFile, QvfHeader, static_cast<uint16_t>(QvfHeaderBytes));
  CopyDosFile(WorkFile, QvfFile, Header.PackedSize);
  WriteStdOut("", true);
  WriteStatus("\r");
  DeleteDosFile(WorkFile);  // by name first: the lock lasts until the name is gone
  CloseDosFile(WorkFile);
  WriteDosFile(QvfFile, &kEndByte, 1);
  SetDosFileTime(QvfFile, ArchiveTime);
  CloseDosFile(QvfFile);
}

}  // namespace kivot
