// Files opened through DOS handles. The program has exactly four, all global.
// Failures the callers cannot go on from end the program through FatalError;
// opening reports a truth value; close, delete, rename, seek, date, time and
// attributes ignore DOS errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dos/host.h"
#include "format/byte_stream.h"

namespace kivot {

// A DOS name holds 79 characters; on a host the ShortString capacity.
inline constexpr size_t kNameCapacity = 255;
inline constexpr char kWorkFileName[] = "LZSS_WRK.)1(";

struct DosFile {
  DosHandle Handle = 0;
  std::string Name;  // as given to OpenDosFile, cut to kNameCapacity
  // The same name as the host looks it up: as the user typed it (Name is
  // upper-cased), or as a QVF header stores it. Of two entries that differ
  // only in letter case, it is the one spelled so.
  std::string Spelling;
  bool IsOpen = false;
  std::string SavedDir;  // the current directory at open, as the host spells it
  // The same directory as a handle: operations by name run against it, so a
  // relative name keeps meaning the file it meant at open.
  DirHandle Dir = kNoDirHandle;
  // Deleted by the exit clean-up when still open then: the work file, and a
  // file being written under a temporary name.
  bool DeleteAtExit = false;
  // The user's name that a file under a temporary name takes once complete;
  // messages about the file give this name, not the temporary one.
  std::string TargetName;
  std::string TargetSpelling;
};

extern DosFile QvfFile;
extern DosFile OldFile;
extern DosFile NewFile;
extern DosFile WorkFile;

// Every call by name below looks the file up under its spelling. A spelling
// that matches several entries of a folder ignoring letter case, none of
// them spelled so, ends the program with message 20 and the name: no file is
// guessed at, and the first look at every name comes before anything changes.

// Mode letters, tried left to right: 'I' opens an existing file for reading,
// 'O' creates (or truncates) one for reading and writing. `spelling` is the
// name as typed or stored (empty: `name` itself).
bool OpenDosFile(DosFile& file, std::string_view mode, std::string_view name,
                 std::string_view spelling = {});

enum class WorkFileOpen {
  kOpened,
  kHeld,     // another run holds it, and the caller chose not to wait
  kNotOurs,  // a file that is not the user's own stands under the name
  kFailed,
};
// The work file: made anew without following a link, or the user's own
// leftover taken over, and locked, so that two create commands in one folder
// never write into one file; a lock another run holds is waited for when
// `wait` is set. Nobody but the user may open it.
WorkFileOpen OpenWorkFile(DosFile& file, std::string_view name, bool wait);

// The file that will take the name `targetName` (spelled `targetSpelling`),
// created first under a fresh temporary name in `directory` (the target's own
// folder as spelled, a path prefix) that only the user may open; deleted at
// exit unless it is kept with KeepTemporary.
bool OpenTemporaryFile(DosFile& file, std::string_view directory, std::string_view targetName,
                       std::string_view targetSpelling);
// The temporary file, complete, takes its final access on the open file: that
// of the file it will replace (permission bits, access list, extended
// attributes, and owner and group where the host allows), or the access of a
// new file when none stands there.
void TakeDosFileAccess(DosFile& file);
// Gives the temporary file its target name in one step, replacing what stands
// there (a link is replaced, never followed; a folder is not, nor a read-only
// file unless the caller has kept it under another name: `overReadOnly`), and
// keeps it; false when the host refuses.
bool KeepTemporary(DosFile& file, bool overReadOnly = false);
// Deletes a file by a name relative to the current directory.
void DeleteFileName(std::string_view spelling);

enum class LinkOutcome {
  kLinked,
  kNameTaken,  // something stands under the new name
  kRefused,    // the file system or the system's rules allow no second name
};
// A second name for a file, never replacing one.
LinkOutcome LinkDosFile(std::string_view oldSpelling, std::string_view newSpelling);
// Which file the open file is, with its size and times; false when the host
// cannot tell.
bool IdentifyDosFile(DosFile& file, FileIdentity& identity);
// The file a name stands for now (links followed); false when there is none.
bool IdentifyFileName(std::string_view spelling, FileIdentity& identity);
// The name messages give for the file.
std::string MessageName(const DosFile& file);
// The file's name as it stands on disk (letter case and encoding), relative
// to its SavedDir as its Name is.
std::string DiskName(const DosFile& file);

uint16_t ReadDosFile(DosFile& file, void* buffer, uint16_t count);
void WriteDosFile(DosFile& file, const void* buffer, uint16_t count);
void SeekDosFile(DosFile& file, int32_t position);
int32_t DosFilePos(DosFile& file);
int32_t DosFileSize(DosFile& file);
// The size without the 32-bit cut, to refuse files the QVF format cannot hold.
int64_t DosFileSizeFull(DosFile& file);
void CloseDosFile(DosFile& file);
void DeleteDosFile(DosFile& file);
// Never replaces a file; true when the file has the new name.
bool RenameDosFile(std::string_view oldSpelling, std::string_view newSpelling);
void CopyDosFile(DosFile& source, DosFile& destination, int64_t count);
void GetDosFileTime(DosFile& file, uint32_t& dateTime);
void SetDosFileTime(DosFile& file, uint32_t dateTime);
void GetDosFileAttr(DosFile& file, uint16_t& attributes);
// On the open file, so that the attributes reach the file written, whatever
// comes to stand under its name.
void SetDosFileAttr(DosFile& file, uint16_t attributes);
std::string AsciizToString(const char* address);

// The codec's view of an open handle: each transfer is one DOS call on it,
// as the packer's and the decoder's own buffered reads and writes are; a
// failure is the codec's to report, not a fatal error here.
class HandleSource final : public ByteSource {
 public:
  explicit HandleSource(DosHandle handle) : handle_(handle) {}
  bool Read(uint8_t* into, uint16_t count, uint16_t& done) override {
    return Dos().Read(handle_, into, count, done) == kDosOk;
  }

 private:
  DosHandle handle_;
};

class HandleSink final : public ByteSink {
 public:
  explicit HandleSink(DosHandle handle) : handle_(handle) {}
  bool Write(const uint8_t* from, uint16_t count) override {
    uint16_t done = 0;
    return Dos().Write(handle_, from, count, done) == kDosOk && done == count;
  }

 private:
  DosHandle handle_;
};

// The same through a buffer of kHandleBlockSize bytes: the codec's 4 KB
// transfers meet the host as one call per 32 KB. A host file system takes a
// 4 KB write a page at a time, at about three times the cost per byte of a
// 32 KB one; most of the time a short run spends on its files goes there.
inline constexpr uint16_t kHandleBlockSize = 32768;

// Reads ahead, never past the `limit` bytes the pass will ask for, so that
// the handle ends where the unbuffered reads would have left it.
class BufferedHandleSource final : public ByteSource {
 public:
  BufferedHandleSource(DosHandle handle, uint32_t limit);
  bool Read(uint8_t* into, uint16_t count, uint16_t& done) override;

 private:
  DosHandle handle_;
  uint32_t left_;  // of the limit, not yet read from the handle
  std::unique_ptr<uint8_t[]> buffer_;
  uint16_t at_ = 0;
  uint16_t fill_ = 0;
};

// Gathers the bytes written: a full buffer goes out when more bytes come, the
// rest with Flush, which the pass's owner calls before it counts the bytes as
// written. A failed host write fails the transfer that made it.
class BufferedHandleSink final : public ByteSink {
 public:
  explicit BufferedHandleSink(DosHandle handle);
  bool Write(const uint8_t* from, uint16_t count) override;
  bool Flush();

 private:
  DosHandle handle_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint16_t fill_ = 0;
};

void InitFileLayer();
void CloseFilesAtExit();

}  // namespace kivot
