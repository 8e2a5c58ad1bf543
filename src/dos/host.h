// The DOS services the program relies on, offered on a POSIX host
// (posix_host.cpp) or on Windows (win32_host.cpp); the build takes one.
//
// Every call gives DOS's results and failure cases: a DOS error code (0 for
// success, in place of the carry flag) and counts that come up short only where
// DOS's would (end of file on a read, a full disk on a write). Nothing above
// this folder calls the operating system directly.
//
// The host in force is reached through Dos(); tests install a host of their own
// (for instance one that fails a chosen call) with SetDosHost.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <vector>

namespace kivot {

using DosHandle = uint16_t;

// DOS error codes the program tells apart.
inline constexpr uint16_t kDosOk = 0;
inline constexpr uint16_t kDosFileNotFound = 2;
inline constexpr uint16_t kDosPathNotFound = 3;
inline constexpr uint16_t kDosTooManyOpenFiles = 4;
inline constexpr uint16_t kDosAccessDenied = 5;
inline constexpr uint16_t kDosInvalidHandle = 6;
inline constexpr uint16_t kDosFileExists = 80;
inline constexpr uint16_t kDosGeneralFailure = 31;
// A file that another user holds: a work file that is not the user's own.
inline constexpr uint16_t kDosSharingViolation = 32;
// A lock that another run holds, where the caller chose not to wait.
inline constexpr uint16_t kDosLockViolation = 33;
// A code of the host's own, beyond DOS's: a name that matches several entries
// of its folder ignoring letter case, none of them spelled as given.
inline constexpr uint16_t kDosAmbiguousName = 0x100;

// Attribute bits of function 43h.
inline constexpr uint16_t kAttrReadOnly = 0x01;
inline constexpr uint16_t kAttrHidden = 0x02;
inline constexpr uint16_t kAttrSystem = 0x04;
inline constexpr uint16_t kAttrDirectory = 0x10;
inline constexpr uint16_t kAttrArchive = 0x20;

// The directory that was current when a file was opened; operations by name
// run against it. kNoDirHandle stands for "wherever the program is now".
using DirHandle = int;
inline constexpr DirHandle kNoDirHandle = -1;

// Where the program's memory lies, as paragraph numbers (16-byte units).
struct MemoryLayout {
  uint16_t psp, data, stack, over, heap, end;
};

// What tells files apart whatever their names, letter case and links, and
// what tells a file that was written to since from one that was not.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  // A regular file: not a pipe, a device, a socket or a directory.
  bool regular = false;
  int64_t size = 0;
  // The times of the last change of the content and of the file's record, in
  // the host's own units (a file written in place changes both).
  int64_t modified = 0;
  int64_t changed = 0;
  bool SameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
  // The same file, not written to or changed in between.
  bool Unchanged(const FileIdentity& before) const {
    return SameFile(before) && size == before.size && modified == before.modified &&
           changed == before.changed;
  }
};

// Seek methods of function 42h.
enum class SeekFrom : uint8_t { kStart = 0, kCurrent = 1, kEnd = 2 };

// What a copy from file to file moved (DosHost::Copy).
struct CopyCounts {
  uint32_t read = 0;     // from the source: fewer than asked only at its end
  uint32_t written = 0;  // to the destination: fewer than read only on a full disk
  // Which side an error came from: the destination's write, or else the
  // source's read.
  bool writeFailed = false;
};

class DosHost {
 public:
  virtual ~DosHost() = default;

  // 3Dh, access 0: open an existing file for reading.
  virtual uint16_t Open(DirHandle dir, const std::string& name, DosHandle& handle) = 0;
  // 3Ch, attribute 0: create or truncate a file for reading and writing.
  virtual uint16_t Create(DirHandle dir, const std::string& name, DosHandle& handle) = 0;
  // The work file: made anew (mode 0600, never through a link), or taken over
  // when a file of the user's own, with one name and no access for others,
  // stands there; then locked and truncated. Any other file under the name
  // is refused with kDosSharingViolation before it is read or written. A lock
  // that another run holds is waited for when `wait` is set (breaks still
  // answered), else refused with kDosLockViolation.
  virtual uint16_t CreateLocked(DirHandle dir, const std::string& name, bool wait,
                                DosHandle& handle) = 0;
  // 5Ah: creates a file under a fresh, unpredictable name in `directory` (a
  // path prefix ending in a separator, or empty), never through a link, trying
  // names until one is free; `name` receives the prefix and the name made.
  // Only its owner may open it until TakeAccess gives it its final access.
  virtual uint16_t CreateTemporary(DirHandle dir, const std::string& directory, std::string& name,
                                   DosHandle& handle) = 0;
  // Gives the file open on `handle`, named `from` in the saved directory,
  // another name there in one step, replacing what stands under that name (a
  // link is replaced, not followed) unless it is a directory or a read-only
  // file, which creating over it would be refused; a read-only file that the
  // caller has kept under another name is replaced when `overReadOnly` is set.
  virtual uint16_t Replace(DirHandle dir, DosHandle handle, const std::string& from,
                           const std::string& to, bool overReadOnly) = 0;
  // Gives the file open on `handle` its final access, on the open file: that
  // of the regular file `name`, which it will replace (permission bits,
  // access list and extended attributes, and owner and group where the
  // process may; never wider than that file's), so that a file that takes a
  // user's file's name keeps what the user had set; or, when no regular file
  // stands under the name, the access a newly created file gets.
  virtual uint16_t TakeAccess(DosHandle handle, DirHandle dir, const std::string& name) = 0;
  // A second name for a file; like 56h it never replaces an existing file:
  // kDosFileExists when the name is taken, another code when the file system
  // or the system's rules refuse a second name.
  virtual uint16_t Link(const std::string& oldName, const std::string& newName) = 0;
  // Which file a handle is open on, and which file a name stands for (links
  // followed): one file has one identity whatever its names. The handle's
  // identity also holds the file's size and times.
  virtual uint16_t IdentifyHandle(DosHandle handle, FileIdentity& identity) = 0;
  virtual uint16_t IdentifyName(DirHandle dir, const std::string& name, FileIdentity& identity) = 0;
  // 3Eh.
  virtual uint16_t Close(DosHandle handle) = 0;
  // 3Fh: fewer bytes than asked only at the end of the file.
  virtual uint16_t Read(DosHandle handle, void* buffer, uint16_t count, uint16_t& done) = 0;
  // 40h: fewer bytes than asked only when the disk is full.
  virtual uint16_t Write(DosHandle handle, const void* buffer, uint16_t count, uint16_t& done) = 0;
  // Moves `count` bytes from the position of `from` to that of `to` with the
  // results of a Read of kCopyPiece bytes followed by a Write of what it gave,
  // again and again: each piece takes kCopyPiece off the count, whatever it
  // got, and the first failed or short Write ends the copy. The error is that
  // of the Read or Write that failed. This one is made of this host's own Read
  // and Write, so a host that changes those changes the copy with them; a
  // host may move the bytes another way that gives the same results.
  virtual uint16_t Copy(DosHandle from, DosHandle to, uint32_t count, CopyCounts& counts);
  static constexpr uint16_t kCopyPiece = 8192;
  // 42h.
  // The position is reported in full, so that the caller can tell a file too
  // large for 32-bit sizes from others.
  virtual uint16_t Seek(DosHandle handle, int32_t offset, SeekFrom from, int64_t& position) = 0;
  // 57h/00h and 01h: date in the high 16 bits, time in the low 16 bits.
  virtual uint16_t GetFileTime(DosHandle handle, uint32_t& dateTime) = 0;
  virtual uint16_t SetFileTime(DosHandle handle, uint32_t dateTime) = 0;
  // 41h and 43h/00h, by name, in a saved directory.
  virtual uint16_t Delete(DirHandle dir, const std::string& name) = 0;
  virtual uint16_t GetAttributes(DirHandle dir, const std::string& name, uint16_t& attr) = 0;
  // 43h/01h on the open file rather than by name, so that a name that comes
  // to stand for another file meanwhile changes nothing.
  virtual uint16_t SetAttributes(DosHandle handle, uint16_t attr) = 0;
  // 56h: never replaces an existing file (in any letter case).
  virtual uint16_t Rename(const std::string& oldName, const std::string& newName) = 0;

  // A name as the file system has it now, in the saved directory: each part
  // as the entry it names is spelled on disk (its letter case, the system's
  // encoding), the parts that name nothing as they would be made.
  virtual std::string DiskName(DirHandle dir, const std::string& name) = 0;

  // 19h and 47h: the current directory, as the host spells it.
  virtual std::string CurrentDirectory() = 0;
  // A handle on the current directory, for later operations by name.
  virtual DirHandle OpenCurrentDirectory() = 0;
  virtual void CloseDirectory(DirHandle dir) = 0;

  // 44h/00h: true when the handle is a character device.
  virtual bool IsDevice(DosHandle handle) = 0;
  // True when both handles are one terminal, as handles 1 and 2 always were on
  // DOS's one screen; false when either is no terminal, or they are two.
  virtual bool SameTerminal(DosHandle first, DosHandle second) = 0;
  // One byte from the terminal behind handle 2, read in raw mode; false when
  // there is no terminal or nothing can be read.
  virtual bool ReadRawKey(uint8_t& key) = 0;
  // 37h/00h.
  virtual char SwitchChar() = 0;
  // 30h: the major version number.
  virtual uint8_t DosMajorVersion() = 0;

  // The old-file image, zero-filled; nullptr when the memory cannot be had.
  virtual uint8_t* AllocateImage(size_t bytes) = 0;
  // Memory for the packer's large tables: in whole huge pages where the
  // system has them, which cost a page fault each instead of one per 4 KB.
  virtual std::pmr::memory_resource& LargeTables() = 0;
  virtual uint32_t MemoryBytes() = 0;
  virtual MemoryLayout Memory() = 0;
};

DosHost& Dos();
// Installs a host for the calls that follow; nullptr reinstates the real one.
void SetDosHost(DosHost* host);
// The real host of this build: PosixDosHost() or Win32DosHost(), each defined
// only where it is built.
DosHost& SystemDosHost();
DosHost& PosixDosHost();
DosHost& Win32DosHost();

// The parameters of the command line, after the program's name, as the bytes
// the program handles (ProgramName, host_text.h): argv on a POSIX host; on
// Windows the command line split by the system's rules, turned into UTF-8.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Function 4Ch: ends the program with an exit code. It unwinds to the main
// routine (as ProgramEnd), which runs the exit chain and returns the code.
struct ProgramEnd {
  int code;
};
// The exit code of a break.
inline constexpr int kBreakExitCode = 255;
[[noreturn]] void DosTerminate(int code);

// Prepares the process as DOS would hand it over: handles 0 to 2 open (on
// /dev/null, or NUL, where they were closed), SIGPIPE and SIGXFSZ ignored so
// that a closed pipe or a file size limit fails a write like any other, and the
// break handlers installed. Breaks (Ctrl-C, and every signal whose default
// would end the process and that a program may catch, SIGINT, SIGTERM and
// SIGHUP among them, unless the parent left it ignored; on Windows Ctrl-C,
// Ctrl-Break and the console's closing) are noticed during DOS calls,
// as DOS notices them: a call that finds one pending ends the program with 255.
void StartHost();
// The host's break handlers (posix_break.cpp, win32_break.cpp).
void InstallBreakHandlers();
// Set by the break handlers; read through CheckBreak, which every host call
// and the packer's every token make, so its test stays inline.
extern volatile std::sig_atomic_t BreakPending;
void ActOnBreak();
inline void CheckBreak() {
  if (BreakPending != 0) ActOnBreak();
}
// Once the exit chain has begun, breaks are no longer acted on.
void StopBreakChecks();
// While held, a break waits; HonourBreaks acts on one that came meanwhile. A
// file that has taken its name gets its date and attributes this way before
// the program ends.
void HoldBreaks();
void HonourBreaks();
// Test hook: starts a fresh run (no break pending, checks on).
void ResetBreakState();

}  // namespace kivot
