#include "commands/create_command.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "base/messages.h"
#include "base/split_path.h"
#include "base/text.h"
#include "commands/file_names.h"
#include "commands/old_file.h"
#include "files/dos_file.h"
#include "files/exit_chain.h"
#include "files/file_roles.h"
#include "files/old_file_image.h"
#include "frame/ask.h"
#include "frame/console.h"
#include "frame/progress.h"
#include "pack/packer.h"
#include "steps/qvf_steps.h"

namespace kivot {

namespace {

// Packs the new file into the work file, both open, against the loaded old
// file, with the progress line on handle 2; the result holds the new file's
// CRC-16. The new file gave exactly NewSize bytes: no fewer, and no more once
// they are read. The stream's 4 KB writes meet the host gathered, 32 KB at a
// time; what is left goes out once the stream is complete, and a write that
// fails there is a full disk, as one that fails while packing.
PackedStream PackNewFile(const OldFileImage& image, const OldFileRecord& old,
                         const HeaderInfo& header, const CreateOptions& create) {
  auto packer = std::make_unique<PackerState>();
  HandleSource in(NewFile.Handle);
  BufferedHandleSink out(WorkFile.Handle);
  ProgressLine progress;
  HostTableMemory tables;
  const PackOptions options{.smallest = create.smallest,
                            .finder = create.finder,
                            .tables = &tables,
                            .progress = &progress};
  PackedStream packed = PackNewStream(*packer, image.Bytes, old, in,
                                      static_cast<uint32_t>(header.NewSize), out, options);
  if (packed.status != PackStatus::kPacked) progress.Flush();
  if (packed.message == 0 && !out.Flush()) packed.message = kMsgDiskFull;
  return packed;
}

// One file, one role: the QVF file is neither the old nor the new file nor
// the work file, and neither of those is the work file. The QVF file comes
// last, so that it is the one named when it is one of the others.
// Between the looks at two names, another run in the same folder may delete
// its work file and give the QVF name to a new file that the file system
// numbers as the deleted one: a clash counts when a second look finds it too.
void RefuseSharedFiles() {
  const std::vector<RoleName> names = {{FileRole::kWork, kWorkFileName, kWorkFileName},
                                       {FileRole::kOld, OldFName, OldSpelling},
                                       {FileRole::kNew, NewFName, NewSpelling},
                                       {FileRole::kQvf, QvfFName, QvfSpelling}};
  if (FindRoleClash(names, PathDelimiter).empty()) return;
  const std::string clash = FindRoleClash(names, PathDelimiter);
  if (!clash.empty()) FatalError(kMsgBadFileName, clash);
}

// The new file as packed: a regular file, of a size the format can hold.
void OpenNewFile() {
  if (!OpenDosFile(NewFile, "I", NewFName, NewSpelling)) FatalError(kMsgDoesNotExist, NewFName);
  FileIdentity identity;
  if (!IdentifyDosFile(NewFile, identity) || !identity.regular) {
    FatalError(kMsgErrorOpen, NewFName);
  }
  // Sizes are 32-bit in a QVF file: a larger new file is refused before
  // anything is written.
  if (DosFileSizeFull(NewFile) > INT32_MAX) FatalError(kMsgErrorOpen, NewFName);
}

// The new file as it is read from now on: its identity, size and times are
// what it must still be once read.
FileIdentity NewFileAsRead() {
  FileIdentity identity;
  if (!IdentifyDosFile(NewFile, identity)) FatalError(kMsgErrorReading, NewFName);
  return identity;
}

// Nothing wrote to the new file while it was packed, which would make a
// stream of neither version.
void CheckNewFileRead(const FileIdentity& opened) {
  FileIdentity now;
  if (!IdentifyDosFile(NewFile, now) || !now.Unchanged(opened)) {
    FatalError(kMsgErrorReading, NewFName);
  }
}

// What the status line says while another run in this folder holds the work
// file; wiped once this run has it.
constexpr std::string_view kWaitingText = "Waiting for the other run in this folder...";

// The work file, the user's alone. A file of another's under its name is
// refused, named; a lock another run holds is waited for, said so meanwhile.
void OpenOwnWorkFile() {
  WorkFileOpen opened = OpenWorkFile(WorkFile, kWorkFileName, false);
  if (opened == WorkFileOpen::kHeld) {
    WriteStatus(kWaitingText);
    opened = OpenWorkFile(WorkFile, kWorkFileName, true);
    const size_t n = kWaitingText.size();
    WriteStatus(std::string(n, '\b') + std::string(n, ' ') + std::string(n, '\b'));
  }
  if (opened == WorkFileOpen::kNotOurs) FatalError(kMsgErrorCreate, kWorkFileName);
  if (opened != WorkFileOpen::kOpened) FatalError(kMsgErrorCreate, QvfFName);
}

// The QVF file is written whole under a temporary name in its own folder and
// takes its name only when complete: until then an existing QVF file is
// untouched, whatever happens.
void CreateQvfFile() {
  uint16_t attributes = 0;
  GetDosFileAttr(QvfFile, attributes);
  if ((attributes & (kAttrReadOnly | kAttrDirectory)) != 0) FatalError(kMsgErrorOpen, QvfFName);
  if (!OpenTemporaryFile(QvfFile, SplitPath(QvfSpelling, PathDelimiter).directory, QvfFName,
                         QvfSpelling)) {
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
  const size_t bytes = LayOutHeader(header, newFName, oldFName, PathDelimiter, newCrc, qvfHeader);
  // Compared unsigned: a date of 2044 or later (top bit of the date word set)
  // is still a date, not a time before 1980.
  if (header.NewTime > archiveTime) archiveTime = header.NewTime;
  return bytes;
}

void CreateCommand(OldFileImage& image, const CreateOptions& options) {
  HeaderInfo header;
  uint32_t archiveTime = 0;
  RefuseSharedFiles();
  if (OpenDosFile(QvfFile, "I", QvfFName, QvfSpelling)) {
    if (!AskYesNo(QvfFName + GetMessage(kMsgOverWrite))) DosTerminate(1);
    CloseDosFile(QvfFile);
  }
  const OldFileRecord old = LoadOldFileRecord(image);
  header.OldSize = old.size;
  header.OldCrc = old.crc;
  OpenNewFile();
  OpenOwnWorkFile();
  const FileIdentity newFile = NewFileAsRead();
  header.NewSize = DosFileSize(NewFile);
  GetDosFileTime(NewFile, header.NewTime);
  GetDosFileAttr(NewFile, header.NewAttr);

  WriteStatus(GetMessage(kMsgPacking));
  WriteStdOut(NewFName);
  WriteStatusLine("");
  const PackedStream packed = PackNewFile(image, old, header, options);
  if (packed.message == kMsgErrorReading) FatalError(kMsgErrorReading, NewFName);
  if (packed.message != 0) FatalError(kMsgDiskFull, "");
  CheckNewFileRead(newFile);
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
  TakeDosFileAccess(QvfFile);
  if (!KeepTemporary(QvfFile)) FatalError(kMsgErrorOpen, QvfFName);
  CloseDosFile(QvfFile);
  // The work file's lock is held until the QVF file has its name, so that
  // two runs into one QVF name follow one another; it goes by name first.
  DeleteDosFile(WorkFile);
  CloseDosFile(WorkFile);
}

}  // namespace kivot
