// Files opened through DOS handles. The program has exactly four, all global.
// Failures the callers cannot go on from end the program through FatalError;
// opening reports a truth value; close, delete, rename, seek, date, time and
// attributes ignore DOS errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/host.h"

namespace kivot {

// A DOS name holds 79 characters; on a host the ShortString capacity.
inline constexpr size_t kNameCapacity = 255;
inline constexpr char kWorkFileName[] = "LZSS_WRK.)1(";

struct DosFile {
  DosHandle Handle = 0;
  std::string Name;      // as given to OpenDosFile, cut to kNameCapacity
  bool IsOpen = false;
  std::string SavedDir;  // the current directory at open, as the host spells it
  // The same directory as a handle: operations by name run against it, so a
  // relative name keeps meaning the file it meant at open.
  DirHandle Dir = kNoDirHandle;
  // Deleted by the exit clean-up when still open then: the work file, and a
  // file being rebuilt under a temporary name.
  bool DeleteAtExit = false;
};

extern DosFile QvfFile;
extern DosFile OldFile;
extern DosFile NewFile;
extern DosFile WorkFile;

// Mode letters, tried left to right: 'I' opens an existing file for reading,
// 'O' creates (or truncates) one for reading and writing.
bool OpenDosFile(DosFile& file, std::string_view mode, std::string_view name);
// The work file: created without following a symbolic link and locked, so two
// create commands in one folder never write into one file.
bool OpenWorkFile(DosFile& file, std::string_view name);

// A file under a name that must be new, deleted at exit unless it is kept
// with KeepTemporaryAs.
bool OpenTemporaryFile(DosFile& file, std::string_view name);
// Gives the temporary file the name `name` (replacing a file of that name that
// is not read-only) and keeps it; false when the host refuses.
bool KeepTemporaryAs(DosFile& file, std::string_view name);

uint16_t ReadDosFile(DosFile& file, void* buffer, uint16_t count);
void WriteDosFile(DosFile& file, const void* buffer, uint16_t count);
void SeekDosFile(DosFile& file, int32_t position);
int32_t DosFilePos(DosFile& file);
int32_t DosFileSize(DosFile& file);
// The size without the 32-bit cut, to refuse files the QVF format cannot hold.
int64_t DosFileSizeFull(DosFile& file);
void CloseDosFile(DosFile& file);
void DeleteDosFile(DosFile& file);
void RenameDosFile(std::string_view oldName, std::string_view newName);
void CopyDosFile(DosFile& source, DosFile& destination, int64_t count);
void GetDosFileTime(DosFile& file, uint32_t& dateTime);
void SetDosFileTime(DosFile& file, uint32_t dateTime);
void GetDosFileAttr(DosFile& file, uint16_t& attributes);
void SetDosFileAttr(DosFile& file, uint16_t attributes);
std::string AsciizToString(const char* address);

void InitFileLayer();
void CloseFilesAtExit();

}  // namespace kivot
