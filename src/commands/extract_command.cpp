#include "commands/extract_command.h"

#include <memory>

#include "base/messages.h"
#include "base/split_path.h"
#include "base/text.h"
#include "commands/file_names.h"
#include "commands/header_reader.h"
#include "commands/old_file.h"
#include "files/dos_file.h"
#include "files/exit_chain.h"
#include "files/file_roles.h"
#include "files/old_file_image.h"
#include "format/qvf_format.h"
#include "frame/ask.h"
#include "frame/console.h"
#include "steps/qvf_steps.h"
#include "unpack/decoder.h"
#include "unpack/header_parse.h"

namespace kivot {
namespace {

// One file, one role: the QVF file is neither the old file nor the new one,
// and no file of the run is the work file of command C. The old file as the
// new one is an update in place.
// The name given is the later of the two, so a wrong old or new name is the
// one named.
void RefuseSharedFiles() {
  const std::string clash = FindRoleClash({{FileRole::kWork, kWorkFileName, kWorkFileName},
                                           {FileRole::kQvf, QvfFName, QvfSpelling},
                                           {FileRole::kOld, OldFName, OldSpelling},
                                           {FileRole::kNew, NewFName, NewSpelling}},
                                          PathDelimiter);
  if (!clash.empty()) FatalError(kMsgBadFileName, clash);
}

// The name that keeps an existing new file: a header may store any name as
// the old file's, the work file's among them, which command C would empty and
// delete in that folder.
void RefuseWorkFileAsStoredName(const std::string& storedOldName) {
  if (BearsWorkFileName(storedOldName, PathDelimiter)) {
    FatalError(kMsgBadFileName, storedOldName);
  }
}

// Where the existing new file stays, when it can stay: under a second name
// if the file system has them (the file then stands under the new name until
// the rebuilt file takes it), else moved there by the never-replacing rename,
// as the last step before the rebuilt file takes the new name. A name that
// is taken (the old file itself among others) keeps nothing: the file there
// stays, and the existing new file is replaced.
enum class Kept { kNot, kLinked, kMoved };

Kept KeepExistingNewFile(const std::string& movedTo) {
  switch (LinkDosFile(NewSpelling, movedTo)) {
    case LinkOutcome::kLinked:
      return Kept::kLinked;
    case LinkOutcome::kNameTaken:
      return Kept::kNot;
    case LinkOutcome::kRefused:
      break;
  }
  return RenameDosFile(NewSpelling, movedTo) ? Kept::kMoved : Kept::kNot;
}

// The rebuilt file could not take the new name: what keeping moved goes back.
void UndoKeeping(Kept kept, const std::string& movedTo) {
  if (kept == Kept::kLinked) DeleteFileName(movedTo);
  if (kept == Kept::kMoved) RenameDosFile(movedTo, NewSpelling);
}

bool IsAbsolute(std::string_view name) {
  return name.starts_with('/') || name.starts_with('\\') || (name.size() >= 2 && name[1] == ':');
}

// A root already ends in its delimiter: "/" on a POSIX host, a drive's root
// such as "C:\" on Windows.
bool IsRootDirectory(std::string_view dir) {
  return dir == "/" || (dir.size() == 3 && dir[1] == ':' && dir[2] == '\\');
}

// Where the new file went: a relative name behind the directory it was
// created in (no delimiter after the root), an absolute name as it stands;
// both as they are on disk, so that the line names a file that is there.
void ShowDestination(const DosFile& file) {
  const std::string shown = AsciizToString(DiskName(file).c_str());
  if (IsAbsolute(shown)) {
    WriteStatus("\r     ->      ");
    WriteStatusLine(shown);
    return;
  }
  WriteStatus(Cut("\r     ->      " + file.SavedDir));
  WriteStatusLine(IsRootDirectory(file.SavedDir) ? shown : PathDelimiter + shown);
}

// Decodes the QVF file's stream, open at its first byte, into the new file
// under its temporary name, against the loaded old file; the result holds the
// rebuilt file's CRC-16. The stream is read and the file written in blocks of
// 32 KB; the file is complete only once the last of them is written.
RebuiltStream RebuildNewFile(const OldFileImage& image, const OldFileRecord& old,
                             const HeaderInfo& header) {
  auto decoder = std::make_unique<DecoderState>();
  BufferedHandleSource qvf(QvfFile.Handle, header.PackedSize);
  BufferedHandleSink out(NewFile.Handle);
  RebuiltStream result = RebuildNewStream(*decoder, header, image.Bytes, old, qvf, out);
  if (result.status == DecodeStatus::kDecoded && !out.Flush()) {
    result.status = DecodeStatus::kWriteFailed;
  }
  return result;
}

}  // namespace

void ExtractCommand(OldFileImage& image) {
  if (!OpenDosFile(QvfFile, "I", QvfFName, QvfSpelling)) FatalError(kMsgDoesNotExist, QvfFName);
  HeaderInfo header;
  ReadQvfHeader(header);
  if (NewFName.empty()) NewFName = NewSpelling = header.StoredNewName;
  const std::string storedOldName = PlainStoredName(header.StoredOldName, PathDelimiter);
  RefuseWorkFileAsStoredName(storedOldName);
  if (OldFName.empty()) {
    if (OpenDosFile(OldFile, "I", storedOldName)) {
      OldFName = OldSpelling = storedOldName;
      CloseDosFile(OldFile);
    } else {
      OldFName = NewFName;
      OldSpelling = NewSpelling;
    }
  }
  RefuseSharedFiles();
  const OldFileRecord old = LoadFittingOldFile(image, header);
  // A header that names no new file, with none given, has nowhere to go.
  if (NewFName.empty()) FatalError(kMsgErrorCreate, NewFName);

  const std::string directory = SplitPath(NewSpelling, PathDelimiter).directory;
  const bool existed = OpenDosFile(NewFile, "I", NewFName, NewSpelling);
  if (existed) {
    FileIdentity identity;
    if (!IdentifyDosFile(NewFile, identity) || !identity.regular) {
      FatalError(kMsgErrorOpen, NewFName);
    }
    if (!AskYesNo(NewFName + GetMessage(kMsgOverWrite))) DosTerminate(2);
    CloseDosFile(NewFile);
  }
  // What stands under the new name is replaced only at the end: not a
  // directory, nor a read-only file, as neither could be created over, unless
  // the file will move to the old file's name and so be kept.
  const std::string movedTo = directory + storedOldName;
  FileIdentity taken;
  const bool canMove = existed && !IdentifyFileName(movedTo, taken);
  uint16_t attributes = 0;
  GetDosFileAttr(NewFile, attributes);
  if ((attributes & kAttrDirectory) != 0 || ((attributes & kAttrReadOnly) != 0 && !canMove)) {
    FatalError(kMsgErrorCreate, NewFName);
  }
  // The rebuilt file is written under a temporary name beside it; nothing the
  // user had changes until it is proven.
  if (!OpenTemporaryFile(NewFile, directory, NewFName, NewSpelling)) {
    FatalError(kMsgErrorCreate, NewFName);
  }

  WriteStatus(GetMessage(kMsgUnpacking));
  WriteStdOut(NewFName);
  const RebuiltStream rebuilt = RebuildNewFile(image, old, header);
  if (rebuilt.status != DecodeStatus::kDecoded) FatalError(kMsgErrorUnpacking, QvfFName);
  WriteStdOut("", true);
  if (!rebuilt.Proven(header)) {
    WriteStatusLine("\r             CRC Error");
    DeleteDosFile(NewFile);
    CloseDosFile(NewFile);
    CloseDosFile(QvfFile);
    // A wrong result is a failed rebuild, not a success.
    FatalError(kMsgErrorUnpacking, QvfFName);
  }
  // Complete, the file gets all it is to have while still under its
  // temporary name, on the open file: nothing is set by name once it stands
  // under the user's name, where another file may come to stand.
  SetDosFileTime(NewFile, header.NewTime);
  TakeDosFileAccess(NewFile);
  SetDosFileAttr(NewFile, header.NewAttr);
  // From here on a break waits until the file is complete under its name.
  CheckBreak();
  HoldBreaks();
  const Kept kept = canMove ? KeepExistingNewFile(movedTo) : Kept::kNot;
  if (!KeepTemporary(NewFile, kept != Kept::kNot)) {
    UndoKeeping(kept, movedTo);
    FatalError(kMsgErrorCreate, NewFName);
  }
  ShowDestination(NewFile);
  CloseDosFile(NewFile);
  HonourBreaks();
  CloseDosFile(QvfFile);
}

}  // namespace kivot
