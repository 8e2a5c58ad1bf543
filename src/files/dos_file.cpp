#include "files/dos_file.h"

#include <algorithm>
#include <cstring>

#include "base/messages.h"
#include "base/split_path.h"
#include "base/text.h"
#include "files/exit_chain.h"

namespace kivot {

DosFile QvfFile;
DosFile OldFile;
DosFile NewFile;
DosFile WorkFile;

namespace {

void RememberOpening(DosFile& file, std::string_view name, std::string_view spelling) {
  file.Name = Cut(name, kNameCapacity);
  file.Spelling = Cut(spelling.empty() ? name : spelling, kNameCapacity);
  file.SavedDir = Cut(Dos().CurrentDirectory(), kDirectoryCapacity);
  Dos().CloseDirectory(file.Dir);
  file.Dir = Dos().OpenCurrentDirectory();
}

// No file is guessed at among entries that differ only in letter case.
uint16_t Unambiguous(uint16_t error, std::string_view subject) {
  if (error == kDosAmbiguousName) FatalError(kMsgBadFileName, subject);
  return error;
}

bool Opened(DosFile& file, uint16_t error, DosHandle handle) {
  if (error == kDosTooManyOpenFiles) FatalError(kMsgTooManyFiles, "");
  if (Unambiguous(error, file.Name) != kDosOk) return false;
  file.Handle = handle;
  file.IsOpen = true;
  file.DeleteAtExit = false;
  file.TargetName.clear();
  file.TargetSpelling.clear();
  return true;
}

int64_t Seek(DosFile& file, int32_t offset, SeekFrom from) {
  int64_t position = 0;
  Dos().Seek(file.Handle, offset, from, position);
  return position;
}

}  // namespace

bool OpenDosFile(DosFile& file, std::string_view mode, std::string_view name,
                 std::string_view spelling) {
  RememberOpening(file, name, spelling);
  for (char letter : mode) {
    DosHandle handle = 0;
    uint16_t error;
    if (letter == 'I') {
      error = Dos().Open(file.Dir, file.Spelling, handle);
    } else if (letter == 'O') {
      error = Dos().Create(file.Dir, file.Spelling, handle);
    } else {
      continue;
    }
    if (Opened(file, error, handle)) return true;
  }
  return false;
}

WorkFileOpen OpenWorkFile(DosFile& file, std::string_view name, bool wait) {
  RememberOpening(file, name, name);
  DosHandle handle = 0;
  const uint16_t error = Dos().CreateLocked(file.Dir, file.Spelling, wait, handle);
  if (error == kDosLockViolation) return WorkFileOpen::kHeld;
  if (error == kDosSharingViolation) return WorkFileOpen::kNotOurs;
  if (!Opened(file, error, handle)) return WorkFileOpen::kFailed;
  file.DeleteAtExit = true;
  return WorkFileOpen::kOpened;
}

bool OpenTemporaryFile(DosFile& file, std::string_view directory, std::string_view targetName,
                       std::string_view targetSpelling) {
  RememberOpening(file, targetName, targetSpelling);
  DosHandle handle = 0;
  std::string name;
  const uint16_t error =
      Dos().CreateTemporary(file.Dir, Cut(directory, kDirectoryCapacity), name, handle);
  if (!Opened(file, error, handle)) return false;
  file.Name = name;
  file.Spelling = name;
  file.TargetName = Cut(targetName, kNameCapacity);
  file.TargetSpelling = Cut(targetSpelling, kNameCapacity);
  file.DeleteAtExit = true;
  return true;
}

void TakeDosFileAccess(DosFile& file) {
  Unambiguous(Dos().TakeAccess(file.Handle, file.Dir, file.TargetSpelling), file.TargetName);
}

bool KeepTemporary(DosFile& file, bool overReadOnly) {
  const uint16_t error =
      Dos().Replace(file.Dir, file.Handle, file.Spelling, file.TargetSpelling, overReadOnly);
  if (Unambiguous(error, file.TargetName) != kDosOk) return false;
  // No DOS call, and so no break, comes between the rename and these.
  file.Name = file.TargetName;
  file.Spelling = file.TargetSpelling;
  file.TargetName.clear();
  file.TargetSpelling.clear();
  file.DeleteAtExit = false;
  return true;
}

void DeleteFileName(std::string_view spelling) {
  Dos().Delete(kNoDirHandle, std::string(spelling));
}

LinkOutcome LinkDosFile(std::string_view oldSpelling, std::string_view newSpelling) {
  const uint16_t error = Unambiguous(Dos().Link(std::string(oldSpelling), std::string(newSpelling)),
                                     UpperCaseSjis(newSpelling));
  if (error == kDosOk) return LinkOutcome::kLinked;
  return error == kDosFileExists ? LinkOutcome::kNameTaken : LinkOutcome::kRefused;
}

bool IdentifyDosFile(DosFile& file, FileIdentity& identity) {
  return Dos().IdentifyHandle(file.Handle, identity) == kDosOk;
}

bool IdentifyFileName(std::string_view spelling, FileIdentity& identity) {
  const std::string name = Cut(spelling, kNameCapacity);
  return Unambiguous(Dos().IdentifyName(kNoDirHandle, name, identity), UpperCaseSjis(name)) ==
         kDosOk;
}

std::string MessageName(const DosFile& file) {
  return AsciizToString(file.TargetName.empty() ? file.Name.c_str() : file.TargetName.c_str());
}

std::string DiskName(const DosFile& file) { return Dos().DiskName(file.Dir, file.Spelling); }

uint16_t ReadDosFile(DosFile& file, void* buffer, uint16_t count) {
  uint16_t done = 0;
  if (Dos().Read(file.Handle, buffer, count, done) != kDosOk) {
    FatalError(kMsgErrorReading, MessageName(file));
  }
  return done;
}

void WriteDosFile(DosFile& file, const void* buffer, uint16_t count) {
  uint16_t done = 0;
  const uint16_t error = Dos().Write(file.Handle, buffer, count, done);
  if (error == kDosOk && done == count) return;
  // No half-written file stays behind.
  CloseDosFile(file);
  // CloseDosFile has cleared IsOpen, so CloseFilesAtExit would pass this file by; it has to be
  // deleted before FatalError.
  DeleteDosFile(file);
  FatalError(error != kDosOk ? kMsgErrorWriting : kMsgDiskFull, MessageName(file));
}

void SeekDosFile(DosFile& file, int32_t position) { Seek(file, position, SeekFrom::kStart); }

int32_t DosFilePos(DosFile& file) {
  return static_cast<int32_t>(Seek(file, 0, SeekFrom::kCurrent));
}

// Moves to the end to learn the size, so the position is read first. The way back goes through
// int32_t, so that position must not exceed 2147483647.
int64_t DosFileSizeFull(DosFile& file) {
  const int64_t position = Seek(file, 0, SeekFrom::kCurrent);
  const int64_t size = Seek(file, 0, SeekFrom::kEnd);
  SeekDosFile(file, static_cast<int32_t>(position));
  return size;
}

// The cut can change the sign: 3221225472 bytes come out as -1073741824.
int32_t DosFileSize(DosFile& file) { return static_cast<int32_t>(DosFileSizeFull(file)); }

void CloseDosFile(DosFile& file) {
  Dos().Close(file.Handle);
  file.IsOpen = false;
}

void DeleteDosFile(DosFile& file) { Dos().Delete(file.Dir, file.Spelling); }

bool RenameDosFile(std::string_view oldSpelling, std::string_view newSpelling) {
  const uint16_t error = Dos().Rename(std::string(oldSpelling), std::string(newSpelling));
  return Unambiguous(error, UpperCaseSjis(oldSpelling)) == kDosOk;
}

void CopyDosFile(DosFile& source, DosFile& destination, int64_t count) {
  CopyCounts counts;
  const auto bytes = static_cast<uint32_t>(std::clamp<int64_t>(count, 0, UINT32_MAX));
  const uint16_t error = Dos().Copy(source.Handle, destination.Handle, bytes, counts);
  // An error without writeFailed is blamed on the source, other errors on the destination. A
  // source that ends early is no failure: if read and written are both 600 for a count of 1000,
  // the copy counts as done.
  if (error != kDosOk && !counts.writeFailed) FatalError(kMsgErrorReading, MessageName(source));
  if (error == kDosOk && counts.written == counts.read) return;
  // As a failed WriteDosFile: no half-written file stays behind.
  CloseDosFile(destination);
  DeleteDosFile(destination);
  FatalError(error != kDosOk ? kMsgErrorWriting : kMsgDiskFull, MessageName(destination));
}

void GetDosFileTime(DosFile& file, uint32_t& dateTime) { Dos().GetFileTime(file.Handle, dateTime); }

void SetDosFileTime(DosFile& file, uint32_t dateTime) { Dos().SetFileTime(file.Handle, dateTime); }

void GetDosFileAttr(DosFile& file, uint16_t& attributes) {
  attributes = 0;  // what a refused query leaves
  Unambiguous(Dos().GetAttributes(file.Dir, file.Spelling, attributes), file.Name);
}

void SetDosFileAttr(DosFile& file, uint16_t attributes) {
  Dos().SetAttributes(file.Handle, attributes);
}

std::string AsciizToString(const char* address) {
  return std::string(address, strnlen(address, kShortStringCapacity));
}

BufferedHandleSource::BufferedHandleSource(DosHandle handle, uint32_t limit)
    : handle_(handle),
      left_(limit),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(kHandleBlockSize)) {}

bool BufferedHandleSource::Read(uint8_t* into, uint16_t count, uint16_t& done) {
  done = 0;
  while (done < count) {
    if (at_ == fill_) {
      const auto want = static_cast<uint16_t>(std::min<uint32_t>(kHandleBlockSize, left_));
      uint16_t got = 0;
      if (want == 0 || Dos().Read(handle_, buffer_.get(), want, got) != kDosOk) return want == 0;
      // A short read is taken as the end and sets left_ to 0, so the host is not asked again. With
      // a limit of 40000, full reads take 32768 and then 7232 bytes; after that want is 0 and Read
      // returns true with whatever done has reached.
      left_ = got == want ? left_ - got : 0;
      at_ = 0;
      fill_ = got;
      if (got == 0) return true;
    }
    const auto piece = static_cast<uint16_t>(std::min<uint32_t>(count - done, fill_ - at_));
    std::memcpy(into + done, buffer_.get() + at_, piece);
    at_ = static_cast<uint16_t>(at_ + piece);
    done = static_cast<uint16_t>(done + piece);
  }
  return true;
}

BufferedHandleSink::BufferedHandleSink(DosHandle handle)
    : handle_(handle), buffer_(std::make_unique_for_overwrite<uint8_t[]>(kHandleBlockSize)) {}

bool BufferedHandleSink::Write(const uint8_t* from, uint16_t count) {
  while (count != 0) {
    // Eight writes of 4096 bytes fill the buffer without a host call; the ninth sends it out.
    // Exactly 32768 bytes therefore still wait for Flush.
    if (fill_ == kHandleBlockSize && !Flush()) return false;
    const auto piece = static_cast<uint16_t>(std::min<uint32_t>(count, kHandleBlockSize - fill_));
    std::memcpy(buffer_.get() + fill_, from, piece);
    fill_ = static_cast<uint16_t>(fill_ + piece);
    from += piece;
    count = static_cast<uint16_t>(count - piece);
  }
  return true;
}

bool BufferedHandleSink::Flush() {
  uint16_t done = 0;
  const bool written =
      fill_ == 0 || (Dos().Write(handle_, buffer_.get(), fill_, done) == kDosOk && done == fill_);
  // The buffer is emptied even after a failed write, so a second Flush has nothing to send and
  // returns true; the first false must be heeded.
  fill_ = 0;
  return written;
}

void InitFileLayer() {
  InstallExitProc(CloseFilesAtExit);
  for (DosFile* file : {&NewFile, &QvfFile, &OldFile, &WorkFile}) {
    Dos().CloseDirectory(file->Dir);
    *file = DosFile{};
  }
  CheckDosVersion();
}

// A file that a temporary name or the work file stands for is deleted by name
// before it is closed: the lock on the work file is held until its name is gone.
void CloseFilesAtExit() {
  for (DosFile* file : {&NewFile, &OldFile, &QvfFile, &WorkFile}) {
    // CloseDosFile clears IsOpen, so a file closed earlier, or by a previous pass through here, is
    // neither deleted nor closed again.
    if (!file->IsOpen) continue;
    if (file->DeleteAtExit) DeleteDosFile(*file);
    CloseDosFile(*file);
  }
}

}  // namespace kivot
