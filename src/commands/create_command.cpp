#include "commands/create_command.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "base/exit_chain.h"
#include "base/messages.h"
#include "base/split_path.h"
#include "base/text.h"
#include "commands/file_names.h"
#include "files/dos_file.h"
#include "files/file_roles.h"
#include "files/old_file_image.h"
#include "frame/ask.h"
#include "frame/console.h"
#include "frame/progress.h"
#include "pack/packer.h"

namespace kivot {

namespace {

MatchFinder* gMatchFinder = nullptr;
bool gSmallest = false;

// Packs the new file into the work file, both open, against the loaded old
// file, with the progress line on handle 2; the result holds the new file's
// CRC-16.
PackResult PackNewFile(const OldFileImage& image, const HeaderInfo& header) {
  auto packer = std::make_unique<PackerState>();
  HandleSource in(NewFile.Handle);
  HandleSink out(WorkFile.Handle);
  ProgressLine progress;
  packer->RunningCrc = 0;
  packer->Smallest = gSmallest;
  packer->OwnFinder.UseTableMemory(&Dos().LargeTables());
  const PackResult result =
      PackFile(*packer, image.Bytes, static_cast<uint32_t>(header.OldSize), in,
               static_cast<uint32_t>(header.NewSize), out, &progress, gMatchFinder);
  if (result.status != PackStatus::kPacked) progress.Flush();
  return result;
}

std::string StoredName(std::string_view fileName) {
  const PathParts parts = SplitPath(fileName, PathDelimiter);
  return parts.baseName + parts.extension;
}

// One file, one role: the QVF file is neither the old nor the new file nor
// the work file, and neither of those is the work file. The QVF file comes
// last, so that it is the one named when it is one of the others.
// Between the looks at two names, another run in the same folder may delete
// its work file and give the QVF name to a new file that the file system
// numbers as the deleted one: a clash counts when a second look finds it too.
void RefuseSharedFiles() {
  const std::vector<RoleName> names = {{FileRole::kWork, kWorkFileName},
                                       {FileRole::kOld, OldFName},
                                       {FileRole::kNew, NewFName},
                                       {FileRole::kQvf, QvfFName}};
  if (FindRoleClash(names, PathDelimiter).empty()) return;
  const std::string clash = FindRoleClash(names, PathDelimiter);
  if (!clash.empty()) FatalError(kMsgBadFileName, clash);
}

// The new file as packed: a regular file, of a size the format can hold.
void OpenNewFile() {
  if (!OpenDosFile(NewFile, "I", NewFName)) FatalError(kMsgDoesNotExist, NewFName);
  FileIdentity identity;
  if (!IdentifyDosFile(NewFile, identity) || !identity.regular) {
    FatalError(kMsgErrorOpen, NewFName);
  }
  // Sizes are 32-bit in a QVF file: a larger new file is refused before
  // anything is written.
  if (DosFileSizeFull(NewFile) > INT32_MAX) FatalError(kMsgErrorOpen, NewFName);
}

// The new file gave exactly NewSize bytes: no fewer (the packer stopped), and
// no more now.
void CheckNewFileEnded() {
  uint8_t byte = 0;
  if (ReadDosFile(NewFile, &byte, 1) != 0) FatalError(kMsgErrorReading, NewFName);
}

// The QVF file is written whole under a temporary name in its own folder and
// takes its name only when complete: until then an existing QVF file is
// untouched, whatever happens.
void CreateQvfFile() {
  uint16_t attributes = 0;
  GetDosFileAttr(QvfFile, attributes);
  if ((attributes & (kAttrReadOnly | kAttrDirectory)) != 0) FatalError(kMsgErrorOpen, QvfFName);
  if (!OpenTemporaryFile(QvfFile, SplitPath(QvfFName, PathDelimiter).directory, QvfFName)) {
    FatalError(kMsgErrorOpen, QvfFName);
  }
}

}  // namespace

std::string RatioText(uint32_t packedSize, uint32_t newSize) {
  // An empty new file packs to nothing: its ratio shows as 0.
  const double percent = newSize == 0 ? 0.0 : static_cast<double>(packedSize) / newSize * 100.0;
  char field[32];
  std::snprintf(field, sizeof field, "%3.0f", std::floor(percent + 0.5));
  return Cut(field, 3);
}

size_t BuildQvfHeader(const HeaderInfo& header, std::string_view oldFName,
                      std::string_view newFName, uint16_t newCrc, uint8_t* qvfHeader,
                      uint32_t& archiveTime) {
  const size_t bytes =
      WriteQvfHeader(header, StoredName(newFName), StoredName(oldFName), newCrc, qvfHeader);
  // Compared unsigned: a date of 2044 or later (top bit of the date word set)
  // is still a date, not a time before 1980.
  if (header.NewTime > archiveTime) archiveTime = header.NewTime;
  return bytes;
}

void SetCreateMatchFinder(MatchFinder* finder) { gMatchFinder = finder; }

void SetCreateSmallest(bool smallest) { gSmallest = smallest; }

void CreateCommand(OldFileImage& image) {
  HeaderInfo header;
  uint32_t archiveTime = 0;
  RefuseSharedFiles();
  if (OpenDosFile(QvfFile, "I", QvfFName)) {
    if (!AskYesNo(QvfFName + GetMessage(kMsgOverWrite))) DosTerminate(1);
    CloseDosFile(QvfFile);
  }
  LoadOldFile(OldFName, image, header.OldSize, header.OldCrc);
  OpenNewFile();
  if (!OpenWorkFile(WorkFile, kWorkFileName)) FatalError(kMsgErrorCreate, QvfFName);
  header.NewSize = DosFileSize(NewFile);
  GetDosFileTime(NewFile, header.NewTime);
  GetDosFileAttr(NewFile, header.NewAttr);

  WriteStatus(GetMessage(kMsgPacking));
  WriteStdOut(NewFName);
  WriteStatusLine("");
  const PackResult packed = PackNewFile(image, header);
  if (packed.status == PackStatus::kInputShort) FatalError(kMsgErrorReading, NewFName);
  if (packed.status != PackStatus::kPacked) FatalError(kMsgDiskFull, "");
  CheckNewFileEnded();
  CloseDosFile(NewFile);
  header.PackedSize = static_cast<uint32_t>(DosFileSizeFull(WorkFile));
  WriteStatus("  " + GetMessage(kMsgDone) + "(" +
              RatioText(header.PackedSize, static_cast<uint32_t>(header.NewSize)) + "%)");
  uint8_t qvfHeader[kMaxHeaderBytes];
  const size_t qvfHeaderBytes =
      BuildQvfHeader(header, OldFName, NewFName, packed.newCrc, qvfHeader, archiveTime);

  CreateQvfFile();
  SeekDosFile(WorkFile, 0);
  WriteDosFile(QvfFile, qvfHeader, static_cast<uint16_t>(qvfHeaderBytes));
  CopyDosFile(WorkFile, QvfFile, header.PackedSize);
  WriteStdOut("", true);
  WriteStatus("\r");
  WriteDosFile(QvfFile, &kEndByte, 1);
  SetDosFileTime(QvfFile, archiveTime);
  InheritDosFileMode(QvfFile, QvfFName);
  if (!KeepTemporary(QvfFile)) FatalError(kMsgErrorOpen, QvfFName);
  CloseDosFile(QvfFile);
  // The work file's lock is held until the QVF file has its name, so that
  // two runs into one QVF name follow one another; it goes by name first.
  DeleteDosFile(WorkFile);
  CloseDosFile(WorkFile);
}

}  // namespace kivot
