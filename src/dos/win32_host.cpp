// The host on Windows: DOS calls carried out with the wide-character Win32
// calls, which are DOS's heirs. Windows keeps what DOS had (case-insensitive
// names, the DOS attributes, one console for handles 1 and 2, '/' as the
// switch character), so most calls are one Win32 call; where a rule of the
// POSIX host has no Windows form, the call's comment says what happens instead.
//
// Names: the program's bytes become UTF-16 by the host's text rule (valid
// UTF-8 as UTF-8, anything else as Shift-JIS, code page 932), and what the
// system gives back (the current directory, the command line) comes as UTF-8.
// The console: bytes for a console go out by WriteConsoleW, turned into UTF-16
// by the same rule, so that a name shows as the file system spells it whatever
// the console's code page, and the console is left as the user had it. Bytes
// for a file or a pipe go out as they are.
#include "dos/win32_host.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <psapi.h>
#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos_time.h"
#include "dos/host.h"
#include "dos/host_text.h"
#include "dos/image_region.h"

namespace kivot {

namespace {

constexpr UINT kShiftJis = 932;

bool IsSjisLeadByte(uint8_t byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

std::wstring Decode(UINT codePage, std::string_view bytes) {
  if (bytes.empty()) return std::wstring();
  const int size = static_cast<int>(bytes.size());
  const int length = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  if (length <= 0) {
    // No such code page: each byte as the character of its number.
    return std::wstring(bytes.begin(), bytes.end());
  }
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), size, wide.data(), length);
  return wide;
}

}  // namespace

std::wstring WideName(std::string_view bytes) {
  return Decode(IsValidUtf8(bytes) ? CP_UTF8 : kShiftJis, bytes);
}

// Code page 932 without best-fit characters, and only where the bytes come
// back as the same characters: otherwise the name stays in UTF-8.
std::string ProgramName(std::string_view typed) {
  const bool ascii = std::all_of(typed.begin(), typed.end(),
                                 [](char c) { return static_cast<uint8_t>(c) < 0x80; });
  if (ascii || !IsValidUtf8(typed)) return std::string(typed);
  const std::wstring wide = Decode(CP_UTF8, typed);
  const int size = static_cast<int>(wide.size());
  BOOL lost = FALSE;
  const int length = WideCharToMultiByte(kShiftJis, WC_NO_BEST_FIT_CHARS, wide.data(), size,
                                         nullptr, 0, nullptr, &lost);
  if (length <= 0 || lost) return std::string(typed);
  std::string bytes(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(kShiftJis, WC_NO_BEST_FIT_CHARS, wide.data(), size, bytes.data(), length,
                      nullptr, &lost);
  if (lost || Decode(kShiftJis, bytes) != wide) return std::string(typed);
  return bytes;
}

std::string SystemName(std::string_view name) { return NarrowName(WideName(name)); }

std::string NarrowName(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string bytes(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

uint16_t DosErrorOf(unsigned long win32Error) {
  switch (win32Error) {
    case ERROR_FILE_NOT_FOUND:
      return kDosFileNotFound;
    // A name Windows cannot hold, or a drive or share that is not there,
    // names a path that cannot be found.
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return kDosPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return kDosTooManyOpenFiles;
    // A file another program holds is refused as DOS's SHARE refused it.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_CANNOT_MAKE:
    case ERROR_DIR_NOT_EMPTY:
    case ERROR_DELETE_PENDING:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_FILE_READ_ONLY:
      return kDosAccessDenied;
    case ERROR_INVALID_HANDLE:
      return kDosInvalidHandle;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return kDosFileExists;
    default:
      return kDosGeneralFailure;
  }
}

namespace {

uint16_t LastDosError() { return DosErrorOf(GetLastError()); }

// ERROR_DISK_QUOTA_EXCEEDED, which MinGW-w64's headers lack.
constexpr DWORD kQuotaExceeded = 1295;

// A full disk, a quota or a file size limit: a short count, as on DOS.
bool IsFullDisk(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == kQuotaExceeded ||
         error == ERROR_FILE_TOO_LARGE;
}

// Files are shared as DOS without SHARE shared them: another handle may
// read, write, rename or delete. This is what lets a temporary file take its
// name by a rename while it is still open, and a work file or temporary file
// be deleted by name before it is closed.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The work file: nobody else may read or write it while a run holds it, but
// its name may go while it is open (and the holder deletes it so).
constexpr DWORD kShareNameOnly = FILE_SHARE_DELETE;

// How long a wait goes between two break checks.
constexpr DWORD kWaitSliceMs = 50;
// A name whose file is being deleted cannot be opened until its last handle
// closes, a moment after; a name that stays so that long is refused.
constexpr int kDeletePendingSlices = 200;
constexpr int kTemporaryTries = 1000;
constexpr DosHandle kFirstFileHandle = 5;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The root of an absolute directory: "C:\" or "\\server\share\".
std::wstring RootOf(const std::wstring& dir) {
  if (dir.size() >= 2 && dir[1] == L':') return dir.substr(0, 2) + L"\\";
  if (dir.size() >= 2 && IsSeparator(dir[0]) && IsSeparator(dir[1])) {
    size_t end = 2;
    for (int part = 0; part < 2 && end < dir.size(); ++part) {
      while (end < dir.size() && !IsSeparator(dir[end])) ++end;
      if (part == 0 && end < dir.size()) ++end;
    }
    return dir.substr(0, end) + L"\\";
  }
  return dir;
}

// A name in a saved directory, as the current directory would have made it
// then: absolute names as they stand, a name from the root of the drive on
// the saved directory's drive, a drive-relative name ("C:NAME") in the saved
// directory when it is on that drive.
std::wstring JoinName(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty() || name.empty()) return name;
  if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) return name;
  if (name.size() >= 2 && name[1] == L':') {
    if (name.size() >= 3 && IsSeparator(name[2])) return name;
    if (dir.size() >= 2 && dir[1] == L':' && towupper(dir[0]) == towupper(name[0])) {
      return JoinName(dir, name.substr(2));
    }
    return name;
  }
  if (IsSeparator(name[0])) return RootOf(dir) + name.substr(1);
  return IsSeparator(dir.back()) ? dir + name : dir + L"\\" + name;
}

// Paths of MAX_PATH and more work only in the "\\?\" form, which takes the
// path as it is: it is made absolute and normalized first ('/' to '\', "."
// and ".." resolved), as the system does for shorter ones.
std::wstring LongForm(const std::wstring& path) {
  if (path.size() < MAX_PATH - 12 || path.starts_with(L"\\\\?\\")) return path;
  const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return path;
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return path;
  full.resize(written);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring CurrentWideDirectory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return std::wstring();
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);
  }
}

// DOS handles: 0, 1 and 2 are the standard input, output and error handles
// of the process; files get 5 and up (3 and 4, DOS's auxiliary and printer,
// are never open), the lowest free first, as DOS hands them out.
//
// The directories saved by OpenCurrentDirectory take numbers of the same
// table, as directory descriptors do on a POSIX host, and hold absolute
// paths: Windows has no *at calls, so an operation "in the saved directory"
// joins its name to the path taken then.
class HandleTable {
 public:
  HANDLE Get(DosHandle handle) {
    if (handle <= 2) return GetStdHandle(StdHandleId(handle));
    std::lock_guard<std::mutex> guard(lock_);
    const Entry* entry = Find(handle);
    return entry != nullptr ? entry->file : INVALID_HANDLE_VALUE;
  }
  uint16_t Take(HANDLE file, DosHandle& handle) {
    std::lock_guard<std::mutex> guard(lock_);
    const size_t slot = FreeSlot();
    if (slot + kFirstFileHandle > 0xFFFF) {
      CloseHandle(file);
      return kDosTooManyOpenFiles;
    }
    slots_[slot] = Entry{file, std::wstring(), true};
    handle = static_cast<DosHandle>(slot + kFirstFileHandle);
    return kDosOk;
  }
  // The Win32 handle, no longer in the table.
  HANDLE Release(DosHandle handle) {
    if (handle <= 2) {
      const HANDLE file = GetStdHandle(StdHandleId(handle));
      SetStdHandle(StdHandleId(handle), INVALID_HANDLE_VALUE);
      return file;
    }
    std::lock_guard<std::mutex> guard(lock_);
    Entry* entry = Find(handle);
    if (entry == nullptr || entry->file == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    const HANDLE file = entry->file;
    *entry = Entry{};
    return file;
  }
  DirHandle SaveDirectory(std::wstring path) {
    std::lock_guard<std::mutex> guard(lock_);
    const size_t slot = FreeSlot();
    if (slot + kFirstFileHandle > 0xFFFF) return kNoDirHandle;
    slots_[slot] = Entry{INVALID_HANDLE_VALUE, std::move(path), true};
    return static_cast<DirHandle>(slot + kFirstFileHandle);
  }
  void DropDirectory(DirHandle dir) {
    std::lock_guard<std::mutex> guard(lock_);
    Entry* entry = Find(dir);
    if (entry != nullptr && !entry->directory.empty()) *entry = Entry{};
  }
  std::wstring DirectoryOf(DirHandle dir) {
    std::lock_guard<std::mutex> guard(lock_);
    const Entry* entry = Find(dir);
    return entry != nullptr ? entry->directory : std::wstring();
  }
  // A read-only attribute that waits for the file to take its name.
  void SetReadOnlyPending(DosHandle handle, bool pending) {
    std::lock_guard<std::mutex> guard(lock_);
    Entry* entry = Find(handle);
    if (entry != nullptr) entry->readOnlyPending = pending;
  }
  bool TakeReadOnlyPending(DosHandle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    Entry* entry = Find(handle);
    if (entry == nullptr || !entry->readOnlyPending) return false;
    entry->readOnlyPending = false;
    return true;
  }
  static DWORD StdHandleId(DosHandle handle) {
    return handle == 0 ? STD_INPUT_HANDLE : handle == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  }

 private:
  struct Entry {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::wstring directory;
    bool used = false;
    bool readOnlyPending = false;
  };
  Entry* Find(int number) {
    if (number < kFirstFileHandle) return nullptr;
    const size_t slot = static_cast<size_t>(number - kFirstFileHandle);
    return slot < slots_.size() && slots_[slot].used ? &slots_[slot] : nullptr;
  }
  size_t FreeSlot() {
    auto free = std::find_if(slots_.begin(), slots_.end(), [](const Entry& e) { return !e.used; });
    if (free == slots_.end()) free = slots_.insert(slots_.end(), Entry{});
    return static_cast<size_t>(free - slots_.begin());
  }

  std::mutex lock_;
  std::vector<Entry> slots_;
};

bool Usable(HANDLE file) { return file != INVALID_HANDLE_VALUE && file != nullptr; }

bool IsConsole(HANDLE file) {
  DWORD mode = 0;
  return Usable(file) && GetConsoleMode(file, &mode) != 0;
}

class HandleCloser {
 public:
  explicit HandleCloser(HANDLE file) : file_(file) {}
  ~HandleCloser() {
    if (Usable(file_)) CloseHandle(file_);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  HANDLE file_;
};

DWORD AttributesOf(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

bool Exists(const std::wstring& path) { return AttributesOf(path) != INVALID_FILE_ATTRIBUTES; }

bool IsReadOnlyOrDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

// The name stands for a file that is being deleted: it is there, but nothing
// can be asked of it.
bool IsBeingDeleted(const std::wstring& path) {
  return AttributesOf(path) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_ACCESS_DENIED;
}

bool Truncate(HANDLE file) {
  LARGE_INTEGER start{};
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(file) != 0;
}

// A temporary name: 8.3, as a DOS name is, with six letters and digits drawn
// from the system's random source, so that nobody can place a file or a link
// under it in advance and files left by a killed run do not pile up into a
// limit.
std::string TemporaryName() {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  uint8_t random[6] = {};
  if (!BCRYPT_SUCCESS(
          BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    // No random source: the clock and the process, still tried until free.
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const uint64_t mix = static_cast<uint64_t>(now.QuadPart) * 6364136223846793005u ^
                         GetCurrentProcessId() ^ reinterpret_cast<uintptr_t>(&random);
    for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<uint8_t>(mix >> (8 * i));
  }
  std::string name = "KV";
  for (uint8_t byte : random) name += kAlphabet[byte & 31];
  return name + ".$$$";
}

// The DOS date and time of a file time, in the local time of that moment
// (with the daylight saving rule then in force); years 1980 to 2107, a time
// outside clamped to its nearest end.
uint32_t PackFileTime(const FILETIME& utc) {
  SYSTEMTIME universal{};
  SYSTEMTIME local{};
  if (FileTimeToSystemTime(&utc, &universal) == 0 ||
      SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local) == 0) {
    return (1u << 21) | (1u << 16);
  }
  return PackDosFields(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                       local.wSecond);
}

// The packed value read as local time. Month or day 0 count as 1; fields past
// their range (a 13th month, a 31st of February, hour 31) run on into the
// next ones, as the C library's mktime takes them on a POSIX host.
bool UnpackFileTime(uint32_t dateTime, FILETIME& utc) {
  constexpr uint64_t kTicksPerSecond = 10000000;
  const uint32_t date = dateTime >> 16;
  const uint32_t time = dateTime & 0xFFFF;
  const int month = std::max(1, static_cast<int>((date >> 5) & 0x0F)) - 1;
  SYSTEMTIME first{};
  first.wYear = static_cast<WORD>(1980 + (date >> 9) + month / 12);
  first.wMonth = static_cast<WORD>(month % 12 + 1);
  first.wDay = 1;
  FILETIME firstTicks{};
  if (SystemTimeToFileTime(&first, &firstTicks) == 0) return false;
  const uint64_t seconds = (std::max(1u, date & 0x1F) - 1) * 86400ull + (time >> 11) * 3600ull +
                           ((time >> 5) & 0x3F) * 60ull + (time & 0x1F) * 2ull;
  ULARGE_INTEGER ticks{};
  ticks.LowPart = firstTicks.dwLowDateTime;
  ticks.HighPart = firstTicks.dwHighDateTime;
  ticks.QuadPart += seconds * kTicksPerSecond;
  FILETIME localTicks{};
  localTicks.dwLowDateTime = ticks.LowPart;
  localTicks.dwHighDateTime = ticks.HighPart;
  SYSTEMTIME local{};
  SYSTEMTIME universal{};
  return FileTimeToSystemTime(&localTicks, &local) != 0 &&
         TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) != 0 &&
         SystemTimeToFileTime(&universal, &utc) != 0;
}

int64_t Ticks(const FILETIME& time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

FileIdentity IdentityOf(HANDLE file) {
  FileIdentity identity;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) != 0) {
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    identity.size =
        static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    identity.modified = Ticks(info.ftLastWriteTime);
    // The record's change time, where the file system keeps one.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0) {
      identity.changed = basic.ChangeTime.QuadPart;
    }
  } else {
    // A console, a pipe or a device has no file index: it is itself.
    identity.device = ~0ull;
    identity.inode = reinterpret_cast<uintptr_t>(file);
  }
  return identity;
}

uint16_t Paragraph(const void* address) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(address) >> 4);
}

uint16_t Paragraphs(uint64_t bytes) { return static_cast<uint16_t>((bytes + 15) / 16); }

// The console's input mode for one raw key read, put back however the read
// ends: no line editing, no echo, and Ctrl-C as the key 03h.
class RawConsoleInput {
 public:
  explicit RawConsoleInput(HANDLE input) : input_(input) {
    if (GetConsoleMode(input_, &saved_) == 0) return;
    const DWORD raw =
        saved_ & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                                     ENABLE_ECHO_INPUT | ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT);
    active_ = SetConsoleMode(input_, raw) != 0;
  }
  ~RawConsoleInput() {
    if (active_) SetConsoleMode(input_, saved_);
  }
  RawConsoleInput(const RawConsoleInput&) = delete;
  RawConsoleInput& operator=(const RawConsoleInput&) = delete;
  bool active() const { return active_; }

 private:
  HANDLE input_;
  DWORD saved_ = 0;
  bool active_ = false;
};

// The byte a key press gives: its character, and of a character beyond ASCII
// the first byte of its Shift-JIS form, as DOS gave a double-byte key.
uint8_t KeyByte(wchar_t character) {
  if (character < 0x80) return static_cast<uint8_t>(character);
  char bytes[4] = {};
  const int length =
      WideCharToMultiByte(kShiftJis, 0, &character, 1, bytes, sizeof bytes, nullptr, nullptr);
  return length > 0 ? static_cast<uint8_t>(bytes[0]) : static_cast<uint8_t>('?');
}

class Win32Host final : public DosHost {
 public:
  uint16_t Open(DirHandle dir, const std::string& name, DosHandle& handle) override {
    CheckBreak();
    const std::wstring path = PathIn(dir, name);
    if (path.empty()) return kDosFileNotFound;
    // A directory cannot be opened without FILE_FLAG_BACKUP_SEMANTICS: it is
    // refused with 5. Windows has no FIFOs in its folders, and a pipe opened
    // by its name never waits, so nothing here can hold the program.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!Usable(file)) return LastDosError();
    return handles_.Take(file, handle);
  }

  // Creating over an existing file keeps its entry (and its hidden or system
  // attribute, which CREATE_ALWAYS would refuse) and truncates it.
  uint16_t Create(DirHandle dir, const std::string& name, DosHandle& handle) override {
    CheckBreak();
    const std::wstring path = PathIn(dir, name);
    if (path.empty()) return kDosFileNotFound;
    // DOS refuses to create over a read-only file.
    if (IsReadOnlyOrDirectory(AttributesOf(path))) return kDosAccessDenied;
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!Usable(file)) return LastDosError();
    if (!Truncate(file)) {
      const uint16_t error = LastDosError();
      CloseHandle(file);
      return error;
    }
    return handles_.Take(file, handle);
  }

  // The work file is opened without sharing, so the open is its lock: a
  // second run's open fails with a sharing violation, and that run waits,
  // checking for a break, until the holder has deleted the name and closed
  // the file. A link under the name is opened as itself and refused, as is a
  // file of more than one name; the truncation comes once the file is ours.
  // A file found under the name must be the user's own: owned by the user
  // the program runs as, where the file system keeps owners.
  uint16_t CreateLocked(DirHandle dir, const std::string& name, bool wait,
                        DosHandle& handle) override {
    const std::wstring path = PathIn(dir, name);
    if (path.empty()) return kDosFileNotFound;
    int pendingSlices = 0;
    for (;;) {
      CheckBreak();
      const DWORD found = AttributesOf(path);
      if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return kDosSharingViolation;
      }
      if (IsReadOnlyOrDirectory(found)) return kDosAccessDenied;
      const HANDLE file = CreateFileW(
          path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, kShareNameOnly, nullptr,
          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (!Usable(file)) {
        const DWORD error = GetLastError();
        const bool held = error == ERROR_SHARING_VIOLATION;
        if (held && !wait) return kDosLockViolation;
        if (held || (error == ERROR_ACCESS_DENIED && IsBeingDeleted(path) &&
                     ++pendingSlices < kDeletePendingSlices)) {
          Sleep(kWaitSliceMs);
          continue;
        }
        return DosErrorOf(error);
      }
      const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
      BY_HANDLE_FILE_INFORMATION info{};
      if ((existed && !OwnedByUser(file)) || GetFileInformationByHandle(file, &info) == 0 ||
          (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
              0 ||
          info.nNumberOfLinks > 1) {
        CloseHandle(file);
        return kDosSharingViolation;
      }
      if (!Truncate(file)) {
        const uint16_t error = LastDosError();
        CloseHandle(file);
        return error;
      }
      return handles_.Take(file, handle);
    }
  }

  // CREATE_NEW: a name that exists in any form (a file, a link, a file being
  // deleted) is skipped. The handle may change the file's access list, for
  // TakeAccess.
  uint16_t CreateTemporary(DirHandle dir, const std::string& directory, std::string& name,
                           DosHandle& handle) override {
    for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
      CheckBreak();
      name = directory + TemporaryName();
      const std::wstring path = PathIn(dir, name);
      const HANDLE file =
          CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                      kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (Usable(file)) return handles_.Take(file, handle);
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      if (error == ERROR_ACCESS_DENIED && IsBeingDeleted(path)) continue;
      return DosErrorOf(error);
    }
    return kDosFileExists;
  }

  // MoveFileExW with MOVEFILE_REPLACE_EXISTING: the temporary file, open
  // with FILE_SHARE_DELETE, takes the name in one step; a link under the name
  // is replaced, not followed. Windows refuses to replace a read-only file,
  // and its read-only attribute belongs to the file, not the name: with
  // `overReadOnly` the file gets one more name of ours first, the attribute is
  // cleared for the move, and afterwards given back through that name, which
  // then goes (deleted through a handle that set the attribute after the
  // deletion was asked for, as a read-only file cannot be deleted).
  uint16_t Replace(DirHandle dir, DosHandle handle, const std::string& from, const std::string& to,
                   bool overReadOnly) override {
    const uint16_t error = MoveOver(dir, from, to, overReadOnly);
    // The read-only attribute the file was given waited for this (see
    // SetAttributes); through the handle still, not the name.
    if (error == kDosOk && handles_.TakeReadOnlyPending(handle)) {
      SetBasicAttributes(handles_.Get(handle), FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
    }
    return error;
  }

  uint16_t MoveOver(DirHandle dir, const std::string& from, const std::string& to,
                    bool overReadOnly) {
    CheckBreak();
    const std::wstring source = PathIn(dir, from);
    const std::wstring target = PathIn(dir, to);
    if (source.empty() || target.empty()) return kDosFileNotFound;
    const DWORD attributes = AttributesOf(target);
    const bool readOnly =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || (readOnly && !overReadOnly))) {
      return kDosAccessDenied;
    }
    if (!readOnly) {
      return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0
                 ? kDosOk
                 : LastDosError();
    }
    const std::wstring aside = LinkAside(target);
    if (SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) == 0) {
      const uint16_t error = LastDosError();
      if (!aside.empty()) DeleteFileW(aside.c_str());
      return error;
    }
    const bool moved = MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    const uint16_t error = moved ? kDosOk : LastDosError();
    if (aside.empty()) {
      if (!moved) SetFileAttributesW(target.c_str(), attributes);
    } else {
      DropAside(aside, attributes);
    }
    return error;
  }

  // What stands for POSIX's permission bits on Windows is the file's access
  // list: the file open on `handle` gets that of the regular file `name`, its
  // inherited entries taken anew from the folder, as the system does for a
  // new file. The owner stays the one who runs the program (giving a file
  // away needs a privilege a user does not hold). A file that replaces none
  // keeps the list the folder gave it when it was made, as every new file
  // there has; it is made with that list, not one of its own, so Windows has
  // no stage where it is narrower.
  uint16_t TakeAccess(DosHandle handle, DirHandle dir, const std::string& name) override {
    CheckBreak();
    const std::wstring path = PathIn(dir, name);
    if (path.empty()) return kDosFileNotFound;
    const DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return kDosOk;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return kDosOk;
    }
    const HANDLE file = handles_.Get(handle);
    if (!Usable(file)) return kDosInvalidHandle;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &acl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return DosErrorOf(error);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    error = SetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, acl, nullptr);
    LocalFree(descriptor);
    return error == ERROR_SUCCESS ? kDosOk : DosErrorOf(error);
  }

  // CreateHardLinkW never replaces; an existing name in any letter case is
  // refused first, as on the POSIX host.
  uint16_t Link(const std::string& oldName, const std::string& newName) override {
    CheckBreak();
    const std::wstring from = PathIn(kNoDirHandle, oldName);
    const std::wstring to = PathIn(kNoDirHandle, newName);
    if (from.empty() || to.empty()) return kDosFileNotFound;
    if (Exists(to)) return kDosFileExists;
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr) != 0) return kDosOk;
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? kDosFileExists
                                                                       : DosErrorOf(error);
  }

  // The volume's serial number and the file index, which stay whatever names
  // and links lead to the file.
  uint16_t IdentifyHandle(DosHandle handle, FileIdentity& identity) override {
    CheckBreak();
    const HANDLE file = handles_.Get(handle);
    if (!Usable(file)) return kDosInvalidHandle;
    identity = IdentityOf(file);
    return kDosOk;
  }

  // Opened for its attributes only, which no sharing mode keeps out (so a
  // work file that another run holds is still told apart); links followed.
  uint16_t IdentifyName(DirHandle dir, const std::string& name, FileIdentity& identity) override {
    CheckBreak();
    const std::wstring path = PathIn(dir, name);
    if (path.empty()) return kDosFileNotFound;
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (!Usable(file)) return LastDosError();
    identity = IdentityOf(file);
    CloseHandle(file);
    return kDosOk;
  }

  uint16_t Close(DosHandle handle) override {
    CheckBreak();
    ForgetConsoleBytes(handle);
    const HANDLE file = handles_.Release(handle);
    if (!Usable(file)) return kDosInvalidHandle;
    return CloseHandle(file) != 0 ? kDosOk : LastDosError();
  }

  // A pipe whose writer has gone is at its end.
  uint16_t Read(DosHandle handle, void* buffer, uint16_t count, uint16_t& done) override {
    CheckBreak();
    done = 0;
    const HANDLE file = handles_.Get(handle);
    if (!Usable(file)) return kDosInvalidHandle;
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (done < count) {
      DWORD got = 0;
      if (ReadFile(file, bytes + done, count - done, &got, nullptr) == 0) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
        return DosErrorOf(error);
      }
      if (got == 0) break;
      done = static_cast<uint16_t>(done + got);
    }
    return kDosOk;
  }

  uint16_t Write(DosHandle handle, const void* buffer, uint16_t count, uint16_t& done) override {
    CheckBreak();
    done = 0;
    const HANDLE file = handles_.Get(handle);
    if (!Usable(file)) return kDosInvalidHandle;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (IsConsole(file)) return WriteConsoleText(handle, file, bytes, count, done);
    while (done < count) {
      DWORD put = 0;
      if (WriteFile(file, bytes + done, count - done, &put, nullptr) == 0) {
        const DWORD error = GetLastError();
        // Once a write has come up short, a failure for the rest is the same
        // full disk: Wine reports a file size limit so, with an error of its
        // own for the second write.
        if (IsFullDisk(error) || done > 0) return kDosOk;
        return DosErrorOf(error);
      }
      if (put == 0) break;
      done = static_cast<uint16_t>(done + put);
    }
    return kDosOk;
  }

  uint16_t Seek(DosHandle handle, int32_t offset, SeekFrom from, int64_t& position) override {
    CheckBreak();
    const HANDLE file = handles_.Get(handle);
    if (!Usable(file)) return kDosInvalidHandle;
    const DWORD method = from == SeekFrom::kStart     ? FILE_BEGIN
                         : from == SeekFrom::kCurrent ? FILE_CURRENT
                                                      : FILE_END;
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER result{};
    if (SetFilePointerEx(file, distance, &result, method) == 0) return LastDosError();
    position = result.QuadPart;
    return kDosOk;
  }

  uint16_t GetFileTime(DosHandle handle, uint32_t& dateTime) override {
    CheckBreak();
    const HANDLE file = handles_.Get(handle);
    if (!Usable(file)) return kDosInvalidHandle;
    FILETIME written{};
    if (::GetFileTime(file, nullptr, nullptr, &written) == 0) return LastDosError();
    dateTime = PackFileTime(written);
    return kDosOk;
  }

  // The last write and the last access time, as on the POSIX host.
  uint16_t SetFileTime(DosHandle handle, uint32_t dateTime) override {
    CheckBreak();
    const HANDLE file = handles_.Get(handle);
    if (!Usable(file)) return kDosInvalidHandle;
    FILETIME utc{};
    if (!UnpackFileTime(dateTime, utc)) return kDosGeneralFailure;
    return ::SetFileTime(file, nullptr, &utc, &utc) != 0 ? kDosOk : LastDosError();
  }

  // DeleteFileW refuses a read-only file, as 41h did. A file open with
  // sharing (every file of ours) is deleted by name while open: its name goes
  // at once or with its last handle.
  uint16_t Delete(DirHandle dir, const std::string& name) override {
    CheckBreak();
    const std::wstring path = PathIn(dir, name);
    if (path.empty()) return kDosFileNotFound;
    return DeleteFileW(path.c_str()) != 0 ? kDosOk : LastDosError();
  }

  // The real attributes: read-only, hidden, system, directory and archive.
  uint16_t GetAttributes(DirHandle dir, const std::string& name, uint16_t& attr) override {
    CheckBreak();
    const std::wstring path = PathIn(dir, name);
    if (path.empty()) return kDosFileNotFound;
    const DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastDosError();
    attr = static_cast<uint16_t>(
        attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive));
    return kDosOk;
  }

  // Hidden, system and archive as given, on the open file; the directory bit
  // cannot be set, and the attributes that are Windows' own (not indexed,
  // offline, temporary) stay as they were. Read-only is the one that cannot
  // come before the file has its name: Windows would then refuse the rename
  // over a file, and the deletion of a file that fails on the way. It waits
  // for Replace, which gives it through the same handle once the file has
  // its name; a file that never gets one never gets it.
  uint16_t SetAttributes(DosHandle handle, uint16_t attr) override {
    CheckBreak();
    const HANDLE file = handles_.Get(handle);
    if (!Usable(file)) return kDosInvalidHandle;
    handles_.SetReadOnlyPending(handle, (attr & kAttrReadOnly) != 0);
    const DWORD settable = FILE_ATTRIBUTE_READONLY | kAttrHidden | kAttrSystem | kAttrArchive;
    return SetBasicAttributes(file, settable, attr & (kAttrHidden | kAttrSystem | kAttrArchive))
               ? kDosOk
               : LastDosError();
  }

  // Sets the attributes of `mask` on the open file to those of `value`.
  static bool SetBasicAttributes(HANDLE file, DWORD mask, DWORD value) {
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) == 0) return false;
    DWORD wanted = (basic.FileAttributes & ~mask) | (value & mask);
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    basic.FileAttributes = wanted;
    // Zero times are left as they are.
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
  }

  // True where the file's owner is the user the program runs as, or where
  // the file system keeps no owner (FAT, exFAT) or the system cannot say.
  static bool OwnedByUser(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS ||
        owner == nullptr) {
      if (descriptor != nullptr) LocalFree(descriptor);
      return true;
    }
    bool ours = true;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0) {
      DWORD size = 0;
      GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      std::vector<uint8_t> buffer(size);
      if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        ours = EqualSid(owner, user->User.Sid) != 0;
      }
      CloseHandle(token);
    }
    LocalFree(descriptor);
    return ours;
  }

  // MoveFileExW without MOVEFILE_REPLACE_EXISTING never replaces; the target
  // counts as existing in any letter case, so a rename onto the file's own
  // name in other letters is refused too, as on the POSIX host.
  uint16_t Rename(const std::string& oldName, const std::string& newName) override {
    CheckBreak();
    const std::wstring from = PathIn(kNoDirHandle, oldName);
    const std::wstring to = PathIn(kNoDirHandle, newName);
    if (from.empty() || to.empty()) return kDosFileNotFound;
    if (Exists(to)) return kDosAccessDenied;
    return MoveFileExW(from.c_str(), to.c_str(), 0) != 0 ? kDosOk : LastDosError();
  }

  // Each part that names an entry as the folder spells it (FindFirstFileW),
  // the separators and the rest as given, in UTF-8.
  std::string DiskName(DirHandle dir, const std::string& name) override {
    CheckBreak();
    const std::wstring wide = WideName(name);
    std::wstring shown;
    std::wstring walked;
    size_t start = 0;
    while (start <= wide.size()) {
      size_t end = wide.find_first_of(L"\\/", start);
      if (end == std::wstring::npos) end = wide.size();
      std::wstring part = wide.substr(start, end - start);
      walked += part;
      const bool drive = start == 0 && part.size() == 2 && part[1] == L':';
      if (!part.empty() && part != L"." && part != L".." && !drive) {
        WIN32_FIND_DATAW found{};
        const HANDLE search = FindFirstFileW(PathIn(dir, NarrowName(walked)).c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
          part = found.cFileName;
          FindClose(search);
        }
      }
      shown += part;
      if (end < wide.size()) {
        shown += wide[end];
        walked += wide[end];
      }
      start = end + 1;
    }
    return NarrowName(shown);
  }

  // "C:\WORK", the root as "C:\".
  std::string CurrentDirectory() override {
    CheckBreak();
    return NarrowName(CurrentWideDirectory());
  }

  DirHandle OpenCurrentDirectory() override {
    CheckBreak();
    std::wstring path = CurrentWideDirectory();
    if (path.empty()) return kNoDirHandle;
    return handles_.SaveDirectory(std::move(path));
  }

  void CloseDirectory(DirHandle dir) override {
    if (dir != kNoDirHandle) handles_.DropDirectory(dir);
  }

  // A console, NUL or a serial port: a character device, as DOS's IOCTL
  // called them.
  bool IsDevice(DosHandle handle) override {
    const HANDLE file = handles_.Get(handle);
    return Usable(file) && GetFileType(file) == FILE_TYPE_CHAR;
  }

  // A process has at most one console: two handles on a console are on that
  // one.
  bool SameTerminal(DosHandle first, DosHandle second) override {
    CheckBreak();
    return IsConsole(handles_.Get(first)) && IsConsole(handles_.Get(second));
  }

  // One key press from the console that handle 2 is on, read from CONIN$
  // with line editing, echo and Ctrl-C's processing off (Ctrl-C comes as the
  // key 03h), the input mode put back right after. No console behind handle
  // 2, or none to read from: no key. The wait goes in slices with a break
  // check between them, so that Ctrl-Break is noticed.
  bool ReadRawKey(uint8_t& key) override {
    CheckBreak();
    if (!IsConsole(handles_.Get(2))) return false;
    const HANDLE input =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (!Usable(input)) return false;
    HandleCloser closer(input);
    RawConsoleInput raw(input);
    if (!raw.active()) return false;
    for (;;) {
      CheckBreak();
      const DWORD waited = WaitForSingleObject(input, kWaitSliceMs);
      if (waited == WAIT_TIMEOUT) continue;
      if (waited != WAIT_OBJECT_0) return false;
      INPUT_RECORD record{};
      DWORD got = 0;
      if (ReadConsoleInputW(input, &record, 1, &got) == 0) return false;
      if (got == 0 || record.EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& press = record.Event.KeyEvent;
      if (!press.bKeyDown || press.uChar.UnicodeChar == 0) continue;
      key = KeyByte(press.uChar.UnicodeChar);
      return true;
    }
  }

  // '/', as DOS's own: the path delimiter is '\'. Names with '/' are still
  // taken, as Windows takes them.
  char SwitchChar() override { return '/'; }

  uint8_t DosMajorVersion() override { return 5; }

  uint8_t* AllocateImage(size_t bytes) override { return image_.Take(bytes); }

  // Large pages on Windows need a privilege that programs seldom have.
  std::pmr::memory_resource& LargeTables() override { return *std::pmr::new_delete_resource(); }

  // The most memory the process has held (its peak working set).
  uint32_t MemoryBytes() override {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) == 0) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(counters.PeakWorkingSetSize, 0xFFFFFFFFu));
  }

  // The running program laid out as DOS would, from its image's headers: the
  // code from the image's first byte, the rest of the image (data), a stack
  // of the size reserved for it (at most 64 KB, a DOS stack segment), no
  // overlay area, and a heap that holds the old-file image.
  MemoryLayout Memory() override {
    const auto* image = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
    const auto* dosHeader = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dosHeader->e_lfanew);
    const IMAGE_OPTIONAL_HEADER& optional = headers->OptionalHeader;
    const uint64_t codeEnd = static_cast<uint64_t>(optional.BaseOfCode) + optional.SizeOfCode;
    const uint64_t imageEnd = std::max<uint64_t>(optional.SizeOfImage, codeEnd);
    MemoryLayout layout{};
    layout.psp = Paragraph(image);
    layout.data = static_cast<uint16_t>(layout.psp + Paragraphs(codeEnd));
    layout.stack = static_cast<uint16_t>(layout.data + Paragraphs(imageEnd - codeEnd));
    const uint64_t stackBytes = std::min<uint64_t>(optional.SizeOfStackReserve, 0x10000);
    layout.over = static_cast<uint16_t>(layout.stack + Paragraphs(stackBytes));
    layout.heap = layout.over;
    layout.end = static_cast<uint16_t>(layout.heap + Paragraphs(MemoryBytes()));
    return layout;
  }

 private:
  std::wstring PathIn(DirHandle dir, const std::string& name) {
    const std::wstring wide = WideName(name);
    if (wide.empty()) return wide;
    if (dir == kNoDirHandle) return LongForm(wide);
    return LongForm(JoinName(handles_.DirectoryOf(dir), wide));
  }

  // A fresh name beside `path` for its file; empty where the file system has
  // no hard links.
  static std::wstring LinkAside(const std::wstring& path) {
    const size_t cut = path.find_last_of(L"\\/");
    const std::wstring folder = cut == std::wstring::npos ? L"" : path.substr(0, cut + 1);
    for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
      const std::wstring aside = folder + WideName(TemporaryName());
      if (CreateHardLinkW(aside.c_str(), path.c_str(), nullptr) != 0) return aside;
      const DWORD error = GetLastError();
      if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    }
    return std::wstring();
  }

  static void DropAside(const std::wstring& aside, DWORD attributes) {
    const HANDLE file =
        CreateFileW(aside.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (!Usable(file)) return;
    FILE_DISPOSITION_INFO deletion{};
    deletion.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &deletion, sizeof deletion);
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0) {
      basic.FileAttributes = attributes;
      SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    }
    CloseHandle(file);
  }

  // Bytes for a console, turned into UTF-16 by the text rule. A character
  // cut by the end of one write (a UTF-8 sequence, or a Shift-JIS lead byte)
  // waits for the next write to the handle.
  uint16_t WriteConsoleText(DosHandle handle, HANDLE console, const uint8_t* bytes, uint16_t count,
                            uint16_t& done) {
    std::string& held = ConsoleBytes(handle);
    std::string text = held + std::string(reinterpret_cast<const char*>(bytes), count);
    held.clear();
    size_t complete = text.size();
    UINT codePage = CP_UTF8;
    if (!IsValidUtf8(text)) {
      const size_t tail = Utf8TailLength(text);
      if (tail > 0 && IsValidUtf8(std::string_view(text).substr(0, text.size() - tail))) {
        complete -= tail;
      } else {
        codePage = kShiftJis;
        if (EndsInSjisLead(text)) --complete;
      }
    }
    held = text.substr(complete);
    const std::wstring wide = Decode(codePage, std::string_view(text).substr(0, complete));
    size_t written = 0;
    while (written < wide.size()) {
      DWORD put = 0;
      const auto piece = static_cast<DWORD>(std::min<size_t>(wide.size() - written, 8192));
      if (WriteConsoleW(console, wide.data() + written, piece, &put, nullptr) == 0) {
        return LastDosError();
      }
      if (put == 0) break;
      written += put;
    }
    done = count;
    return kDosOk;
  }

  // The length of a UTF-8 sequence begun but not ended at the end of `text`.
  static size_t Utf8TailLength(const std::string& text) {
    for (size_t back = 1; back <= std::min<size_t>(3, text.size()); ++back) {
      const auto byte = static_cast<uint8_t>(text[text.size() - back]);
      if (IsUtf8Continuation(byte)) continue;
      const size_t length = Utf8Length(byte);
      return length > back ? back : 0;
    }
    return 0;
  }

  // A lead byte joins the next byte only when that is a trail byte (40h-7Eh,
  // 80h-FCh), as the program's own scans do; one in the last place waits.
  static bool EndsInSjisLead(const std::string& text) {
    const auto trail = [](uint8_t byte) {
      return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC);
    };
    size_t i = 0;
    while (i + 1 < text.size()) {
      const bool pair =
          IsSjisLeadByte(static_cast<uint8_t>(text[i])) && trail(static_cast<uint8_t>(text[i + 1]));
      i += pair ? 2 : 1;
    }
    return i + 1 == text.size() && IsSjisLeadByte(static_cast<uint8_t>(text[i]));
  }

  std::string& ConsoleBytes(DosHandle handle) {
    return consoleBytes_[std::min<DosHandle>(handle, 3)];
  }
  void ForgetConsoleBytes(DosHandle handle) { ConsoleBytes(handle).clear(); }

  HandleTable handles_;
  std::string consoleBytes_[4];
  ImageRegion image_;
};

}  // namespace

DosHost& Win32DosHost() {
  static Win32Host host;
  return host;
}

DosHost& SystemDosHost() { return Win32DosHost(); }

// The command line as Windows splits it for every program (CommandLineToArgvW
// over GetCommandLineW), each parameter in UTF-8 and then as ProgramName has
// it: the narrow argv of the C runtime would have lost what the console's
// code page cannot spell.
std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(ProgramName(NarrowName(wide[i])));
  LocalFree(wide);
  return arguments;
}

// Handles 0 to 2 that the process was started without are opened on NUL, so
// that a write to them goes nowhere rather than failing. Windows has no
// SIGPIPE or SIGXFSZ: a write to a closed pipe fails by itself, and a disk
// that is full or a quota that is reached is a short count (Write). The
// system's own message boxes for a drive that is not ready are off: the
// call fails, as with DOS's critical error handler answering "fail".
void StartHost() {
  InstallBreakHandlers();
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  for (DosHandle handle = 0; handle <= 2; ++handle) {
    const DWORD id = handle == 0   ? STD_INPUT_HANDLE
                     : handle == 1 ? STD_OUTPUT_HANDLE
                                   : STD_ERROR_HANDLE;
    if (Usable(GetStdHandle(id))) continue;
    const HANDLE null =
        CreateFileW(L"NUL", handle == 0 ? GENERIC_READ : GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (Usable(null)) SetStdHandle(id, null);
  }
}

}  // namespace kivot
