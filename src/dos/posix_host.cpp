// The real host: DOS calls carried out with POSIX calls.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "posix_features.h"
#if KIVOT_HAVE_SYS_RANDOM_H
#include <sys/random.h>
#endif
#if KIVOT_HAVE_LINUX_XATTR
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "dos/dos_time.h"
#include "dos/host.h"
#include "dos/host_text.h"
#include "dos/image_region.h"

namespace kivot {

namespace {

// Shift-JIS as Windows' code page 932 has it (0x5C a backslash, 0x7E a
// tilde), which the system's converter knows as CP932.
constexpr char kShiftJisCharset[] = "CP932";

// One direction of the system's converter, opened when first needed. Where
// the system has none (a static build that finds no converter modules),
// nothing converts and names stay as bytes.
class Converter {
 public:
  Converter(const char* to, const char* from) : to_(to), from_(from) {}
  ~Converter() {
    if (opened_ && handle_ != reinterpret_cast<iconv_t>(-1)) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // The whole of `in` converted; false when a byte sequence has no form in
  // the target or no converter can be had. With `passThrough` a sequence
  // that does not convert goes into `out` byte for byte and the rest goes on.
  bool Convert(std::string_view in, std::string& out, bool passThrough = false) {
    if (!opened_) {
      handle_ = iconv_open(to_, from_);
      opened_ = true;
    }
    if (handle_ == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    char* from = const_cast<char*>(in.data());
    size_t left = in.size();
    char buffer[512];
    while (left > 0) {
      char* into = buffer;
      size_t room = sizeof buffer;
      const size_t done = iconv(handle_, &from, &left, &into, &room);
      out.append(buffer, static_cast<size_t>(into - buffer));
      if (done != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      if (!passThrough) return false;
      out += *from++;
      --left;
      iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    }
    return true;
  }

 private:
  const char* to_;
  const char* from_;
  iconv_t handle_ = reinterpret_cast<iconv_t>(-1);
  bool opened_ = false;
};

Converter& ToShiftJis() {
  static Converter converter(kShiftJisCharset, "UTF-8");
  return converter;
}

Converter& FromShiftJis() {
  static Converter converter("UTF-8", kShiftJisCharset);
  return converter;
}

bool IsAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

// Whether the screen reads Shift-JIS: the character set of the locale that
// the environment names, looked at once. The program itself keeps the C
// locale.
bool ScreenReadsShiftJis() {
  static const bool shiftJis = [] {
    const char* const previous = setlocale(LC_CTYPE, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    if (setlocale(LC_CTYPE, "") == nullptr) return false;
    std::string charset = nl_langinfo(CODESET);
    setlocale(LC_CTYPE, saved.c_str());
    for (char& c : charset) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return charset == "SHIFT_JIS" || charset == "SHIFT-JIS" || charset == "SJIS" ||
           charset == "CP932" || charset == "WINDOWS-31J" || charset == "MS_KANJI";
  }();
  return shiftJis;
}

// Console text as the screen reads it: names and any Shift-JIS text in UTF-8,
// unless the screen reads Shift-JIS. Bytes that are neither pass as they are.
bool ScreenText(std::string_view bytes, std::string& shown) {
  if (IsAscii(bytes) || IsValidUtf8(bytes) || ScreenReadsShiftJis()) return false;
  return FromShiftJis().Convert(bytes, shown, true);
}

// Blocks of most of a huge page or more are mapped whole, aligned to huge
// pages and marked for them; the rest comes from new and delete. Without
// transparent huge pages the mapping is plain 4 KB pages, as new would give.
class HugePageMemory final : public std::pmr::memory_resource {
 public:
  static constexpr size_t kHugePage = size_t{2} << 20;

 private:
  static bool Mapped(size_t bytes) {
#if defined(MADV_HUGEPAGE)
    return bytes >= kHugePage / 4 * 3;
#else
    (void)bytes;
    return false;
#endif
  }
  static size_t Length(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

  void* do_allocate(size_t bytes, size_t alignment) override {
#if defined(MADV_HUGEPAGE)
    if (Mapped(bytes)) {
      // A huge page more than asked, then what lies outside the aligned part
      // unmapped again.
      const size_t length = Length(bytes);
      void* const mapping = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapping == MAP_FAILED) throw std::bad_alloc();
      const auto start = reinterpret_cast<uintptr_t>(mapping);
      const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
      const uintptr_t end = start + length + kHugePage;
      if (aligned != start) munmap(mapping, aligned - start);
      if (end != aligned + length) {
        munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
      }
      madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
      return reinterpret_cast<void*>(aligned);
    }
#endif
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, size_t bytes, size_t alignment) override {
    if (!Mapped(bytes)) {
      std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
      return;
    }
    munmap(block, Length(bytes));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

uint16_t DosError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
      return kDosTooManyOpenFiles;
    case ENOENT:
      return kDosFileNotFound;
    case ENOTDIR:
      return kDosPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kDosAccessDenied;
    case EEXIST:
      return kDosFileExists;
    case EBADF:
      return kDosInvalidHandle;
    default:
      return kDosGeneralFailure;
  }
}

// How many fresh names a temporary file tries before the create fails.
constexpr int kTemporaryTries = 1000;

// Fills `bytes` from the system's random source: its own call where it has
// one, else /dev/urandom. False when there is none.
bool SystemRandom(uint8_t* bytes, size_t count) {
#if KIVOT_HAVE_GETENTROPY
  if (getentropy(bytes, count) == 0) return true;
#elif KIVOT_HAVE_ARC4RANDOM_BUF
  arc4random_buf(bytes, count);
  return true;
#endif
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got;
  do {
    got = read(fd, bytes, count);
  } while (got < 0 && errno == EINTR);
  close(fd);
  return got == static_cast<ssize_t>(count);
}

// A temporary name: 8.3, as a DOS name is, with six letters and digits drawn
// from the system's random source, so that nobody can place a file or a link
// under it in advance and files left by a killed run do not pile up into a
// limit.
std::string TemporaryName() {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  uint8_t random[6] = {};
  if (!SystemRandom(random, sizeof random)) {
    // No random source: the clock and the process, still tried until free.
    const uint64_t mix = static_cast<uint64_t>(time(nullptr)) * 6364136223846793005u ^
                         static_cast<uint64_t>(getpid()) ^ reinterpret_cast<uintptr_t>(&random);
    for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<uint8_t>(mix >> (8 * i));
  }
  std::string name = "KV";
  for (uint8_t byte : random) name += kAlphabet[byte & 31];
  return name + ".$$$";
}

int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.inode = static_cast<uint64_t>(info.st_ino);
  identity.regular = S_ISREG(info.st_mode);
  identity.size = static_cast<int64_t>(info.st_size);
#if defined(__APPLE__)
  identity.modified = Nanoseconds(info.st_mtimespec);
  identity.changed = Nanoseconds(info.st_ctimespec);
#else
  identity.modified = Nanoseconds(info.st_mtim);
  identity.changed = Nanoseconds(info.st_ctim);
#endif
  return identity;
}

// How much a copy from file to file moves between two break checks: 1 MB,
// well under a millisecond in the kernel, and a thirty-second of the calls
// that 32 KB slices took for a large work file. (A signal that comes during
// the call cuts it short anyway.)
constexpr uint32_t kCopySlice = 1 << 20;

// How long a wait for a key goes between two break checks.
constexpr int kWaitSliceMs = 50;

int AtDir(DirHandle dir) { return dir == kNoDirHandle ? AT_FDCWD : dir; }

// A failure on a name. POSIX says ENOENT both for a missing file and for a
// missing directory on the way to it; DOS tells them apart (2 and 3).
uint16_t NameError(int dirFd, const std::string& path, int error) {
  if (error == ENOENT) {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      struct stat info;
      if (fstatat(dirFd, path.substr(0, slash).c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode)) {
        return kDosPathNotFound;
      }
    }
  }
  return DosError(error);
}

// Runs a system call again after EINTR, once the break check has passed.
template <typename Call>
auto Retrying(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
    CheckBreak();
  }
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool SameIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size(); ++i) {
    if (b[i] == '\0' || UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return b[i] == '\0';
}

bool Exists(int dirFd, const std::string& path) {
  struct stat info;
  return fstatat(dirFd, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// A name as the host's calls take it, or why there is none.
struct Resolved {
  std::string path;
  uint16_t error = kDosOk;
  const char* c_str() const { return path.c_str(); }
};

// How one component of a name stands in its folder.
struct Lookup {
  enum { kMissing, kFound, kAmbiguous } outcome = kMissing;
  std::string entry;  // the entry found
};

// The entry of the folder `prefix` that `component` names: the one spelled
// so, else the one entry spelled so ignoring the case of 'a' to 'z'.
Lookup LookUp(int dirFd, const std::string& prefix, const std::string& component) {
  if (Exists(dirFd, prefix + component)) return Lookup{Lookup::kFound, component};
  const int listFd =
      openat(dirFd, prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (listing == nullptr && listFd >= 0) close(listFd);
  std::vector<std::string> matches;
  if (listing != nullptr) {
    while (const dirent* entry = readdir(listing)) {
      if (SameIgnoringCase(component, entry->d_name)) matches.emplace_back(entry->d_name);
    }
    closedir(listing);
  }
  if (matches.size() > 1) return Lookup{Lookup::kAmbiguous, {}};
  if (matches.empty()) return Lookup{};
  return Lookup{Lookup::kFound, matches.front()};
}

// A DOS name as the host's calls take it. Each component is spelled as the
// file system spells names (SystemName: UTF-8), and an existing entry is
// looked up under that spelling first, then under the component's own bytes
// (a name copied from an old disk as it was). Names are case-insensitive, as
// on DOS: a component that does not exist as written is looked up among its
// folder's entries ignoring the case of 'a' to 'z'. One match is taken.
// Several, none of them spelled as written, leave nothing to choose by: the
// name is refused (kDosAmbiguousName) rather than guessed. A component that
// matches nothing keeps its UTF-8 spelling, and so do the ones after it.
Resolved ResolveCase(DirHandle dir, const std::string& given) {
  // DOS takes a name up to its NUL.
  const std::string name = given.substr(0, given.find('\0'));
  const int dirFd = AtDir(dir);
  const size_t rootLength = name.starts_with('/') ? 1 : 0;
  Resolved resolved{std::string(rootLength, '/')};
  size_t start = rootLength;
  bool lookingUp = true;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string component = name.substr(start, end - start);
    const std::string spelled = SystemName(component);
    std::string chosen = spelled;
    if (lookingUp && !component.empty() && component != "." && component != "..") {
      Lookup found = LookUp(dirFd, resolved.path, spelled);
      if (found.outcome == Lookup::kMissing && spelled != component) {
        found = LookUp(dirFd, resolved.path, component);
      }
      if (found.outcome == Lookup::kAmbiguous) return Resolved{name, kDosAmbiguousName};
      if (found.outcome == Lookup::kFound) {
        chosen = found.entry;
      } else {
        lookingUp = false;
      }
    }
    resolved.path += chosen;
    if (end < name.size()) resolved.path += '/';
    start = end + 1;
  }
  return resolved;
}

bool IsReadOnlyFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0;
}

// A work file left by a run of the user's that was killed: a regular file of
// one name, the user's, that nobody else may open.
bool IsOwnWorkFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1 &&
         (info.st_mode & 077) == 0;
}

// The process's file creation mask; the program has one thread, so the
// moment it is cleared to be read harms nothing.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

#if KIVOT_HAVE_LINUX_XATTR
constexpr char kAccessAclName[] = "system.posix_acl_access";

// The group class bits of a file whose access list cannot come along: the
// owning group's entry as the list's mask lets it through, so that nobody
// gains access; the named users and groups lose theirs. `acl` is the list
// in the system's extended attribute form (a version word, then entries of
// tag, permissions and id).
mode_t GroupBitsWithoutAcl(const std::vector<char>& acl, mode_t mode) {
  constexpr uint16_t kGroupObject = 0x04;
  constexpr uint16_t kMask = 0x10;
  constexpr size_t kHeader = 4;
  constexpr size_t kEntry = 8;
  uint16_t group = 7;
  uint16_t mask = 7;
  for (size_t at = kHeader; at + kEntry <= acl.size(); at += kEntry) {
    const auto word = [&](size_t offset) {
      return static_cast<uint16_t>(static_cast<uint8_t>(acl[at + offset]) |
                                   static_cast<uint8_t>(acl[at + offset + 1]) << 8);
    };
    if (word(0) == kGroupObject) group = word(2) & 7;
    if (word(0) == kMask) mask = word(2) & 7;
  }
  return (mode & ~static_cast<mode_t>(070)) | (mode & static_cast<mode_t>((group & mask) << 3));
}
#endif

// Copies the extended attributes of the regular file `path` (in the folder
// `dirFd`) onto the file open on `fd`, its access list among them, and gives
// the permission bits the open file is to have: `mode`, unless the access
// list could not come along. Attributes the process may not set (another's
// security labels) stay behind. Where the system has no extended attributes,
// the mode alone.
mode_t CopyExtendedAttributes(int dirFd, const std::string& path, int fd, mode_t mode) {
#if KIVOT_HAVE_LINUX_XATTR
  // The calls by name take no folder handle: the folder is reached through
  // the process's own view of its descriptors.
  const std::string where = path.starts_with('/') || dirFd == AT_FDCWD
                                ? path
                                : "/proc/self/fd/" + std::to_string(dirFd) + "/" + path;
  std::vector<char> names;
  for (;;) {
    const ssize_t size = llistxattr(where.c_str(), nullptr, 0);
    if (size <= 0) break;
    names.resize(static_cast<size_t>(size));
    const ssize_t got = llistxattr(where.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) {
      names.clear();
      break;
    }
  }
  bool aclCopied = false;
  for (size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    std::vector<char> value;
    const ssize_t size = lgetxattr(where.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) continue;
    value.resize(static_cast<size_t>(size));
    const ssize_t got = lgetxattr(where.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) continue;
    value.resize(static_cast<size_t>(got));
    const bool set = fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0;
    if (name == kAccessAclName) {
      aclCopied = set;
      if (!set) mode = GroupBitsWithoutAcl(value, mode);
    }
  }
  // A list the new file took from its folder's default is not the user's.
  if (!aclCopied) fremovexattr(fd, kAccessAclName);
#else
  (void)dirFd;
  (void)path;
  (void)fd;
#endif
  return mode;
}

uint16_t TakeHandle(int fd, DosHandle& handle) {
  if (fd > 0xFFFF) {
    close(fd);
    return kDosTooManyOpenFiles;
  }
  handle = static_cast<DosHandle>(fd);
  return kDosOk;
}

// Terminal settings for one raw key read, put back however the read ends.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    struct termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

#if KIVOT_HAVE_LINKER_SEGMENT_SYMBOLS
extern "C" char __executable_start;  // NOLINT: linker-provided
extern "C" char etext;               // NOLINT
extern "C" char end;                 // NOLINT

// The program's first byte, the end of its code, and the end of its data.
uintptr_t CodeStart() { return reinterpret_cast<uintptr_t>(&__executable_start); }
uintptr_t CodeEnd() { return reinterpret_cast<uintptr_t>(&etext); }
uintptr_t DataEnd() { return reinterpret_cast<uintptr_t>(&end); }
#else
// Where the linker names no bounds, objects of ours stand for them: a
// function in the code, a variable with a value (data) and one without
// (zero-filled data), each where the compiler put it.
char DataMarker = 1;
char ZeroDataMarker;

uintptr_t CodeStart() { return reinterpret_cast<uintptr_t>(&CodeStart); }
uintptr_t CodeEnd() { return reinterpret_cast<uintptr_t>(&DataMarker); }
uintptr_t DataEnd() { return reinterpret_cast<uintptr_t>(&ZeroDataMarker + 1); }
#endif

uint16_t Paragraph(uintptr_t address) { return static_cast<uint16_t>(address >> 4); }

uint16_t Paragraphs(uint64_t bytes) { return static_cast<uint16_t>((bytes + 15) / 16); }

class PosixHost final : public DosHost {
 public:
  uint16_t Open(DirHandle dir, const std::string& name, DosHandle& handle) override {
    CheckBreak();
    const Resolved path = ResolveCase(dir, name);
    if (path.error != kDosOk) return path.error;
    // Non-blocking for the open only, so that a FIFO cannot hold the program.
    const int fd = Retrying(
        [&] { return openat(AtDir(dir), path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) return NameError(AtDir(dir), path.path, errno);
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
      close(fd);
      return kDosAccessDenied;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return TakeHandle(fd, handle);
  }

  uint16_t Create(DirHandle dir, const std::string& name, DosHandle& handle) override {
    CheckBreak();
    const Resolved path = ResolveCase(dir, name);
    if (path.error != kDosOk) return path.error;
    struct stat info;
    if (fstatat(AtDir(dir), path.c_str(), &info, 0) == 0) {
      // DOS refuses to create over a read-only file, whoever runs the program.
      if (IsReadOnlyFile(info) || S_ISDIR(info.st_mode)) return kDosAccessDenied;
    }
    const int fd = Retrying([&] {
      return openat(AtDir(dir), path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    });
    if (fd < 0) return NameError(AtDir(dir), path.path, errno);
    return TakeHandle(fd, handle);
  }

  // In a folder that others may write to, anyone may have put a file, a link
  // or a second name of another file under the work file's name, to read the
  // stream or to have us empty a file: only a file that this run makes, or
  // the user's own leftover that nobody else may open, is used.
  uint16_t CreateLocked(DirHandle dir, const std::string& name, bool wait,
                        DosHandle& handle) override {
    const int dirFd = AtDir(dir);
    for (;;) {
      CheckBreak();
      const Resolved path = ResolveCase(dir, name);
      if (path.error != kDosOk) return path.error;
      bool made = true;
      int fd = Retrying([&] {
        return openat(dirFd, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
      });
      if (fd < 0 && errno == EEXIST) {
        made = false;
        struct stat named;
        if (fstatat(dirFd, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!IsOwnWorkFile(named)) return kDosSharingViolation;
        if (IsReadOnlyFile(named)) return kDosAccessDenied;
        fd = Retrying([&] {
          return openat(dirFd, path.c_str(),
                        O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        });
        // Gone meanwhile: made anew on the next round.
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0 && errno == ELOOP) return kDosSharingViolation;
      }
      if (fd < 0) return NameError(dirFd, path.path, errno);
      struct stat opened;
      if (fstat(fd, &opened) != 0) {
        const int error = errno;
        close(fd);
        return DosError(error);
      }
      // The run that held the file found has finished with it meanwhile and
      // removed its name: start over.
      if (!made && opened.st_nlink == 0) {
        close(fd);
        continue;
      }
      // A file made here is the user's whatever a file system without owners
      // or modes (FAT, exFAT) reports; a file found is checked again once open.
      if (!S_ISREG(opened.st_mode) || (!made && !IsOwnWorkFile(opened))) {
        close(fd);
        return kDosSharingViolation;
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // A break that lands between the last check and a blocking wait would
      // go unnoticed until the lock came: the wait goes in short slices,
      // checking between them.
      int locked = flock(fd, LOCK_EX | LOCK_NB);
      if (locked != 0 && errno == EWOULDBLOCK && !wait) {
        close(fd);
        return kDosLockViolation;
      }
      try {
        while (locked != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
          CheckBreak();
          poll(nullptr, 0, kWaitSliceMs);
          locked = flock(fd, LOCK_EX | LOCK_NB);
        }
      } catch (...) {
        close(fd);
        throw;
      }
      if (locked != 0) {
        const int error = errno;
        close(fd);
        return DosError(error);
      }
      // The one who held the lock may have deleted the name, or another file
      // may stand under it now: start over on the file the name refers to.
      struct stat named;
      if (fstatat(dirFd, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        close(fd);
        continue;
      }
      // A file that is empty already is left alone: on some file systems
      // (ext4) a truncation to 0 makes the last close write out everything
      // written since, which for the work file, deleted by then, is wasted.
      if (opened.st_size != 0 && ftruncate(fd, 0) != 0) {
        const int error = errno;
        close(fd);
        return DosError(error);
      }
      return TakeHandle(fd, handle);
    }
  }

  uint16_t CreateTemporary(DirHandle dir, const std::string& directory, std::string& name,
                           DosHandle& handle) override {
    for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
      CheckBreak();
      name = directory + TemporaryName();
      const Resolved path = ResolveCase(dir, name);
      if (path.error != kDosOk) return path.error;
      if (Exists(AtDir(dir), path.path)) continue;
      const int fd = Retrying([&] {
        return openat(AtDir(dir), path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
      });
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return NameError(AtDir(dir), path.path, errno);
      return TakeHandle(fd, handle);
    }
    return kDosFileExists;
  }

  uint16_t Replace(DirHandle dir, DosHandle handle, const std::string& from, const std::string& to,
                   bool overReadOnly) override {
    CheckBreak();
    const Resolved source = ResolveCase(dir, from);
    if (source.error != kDosOk) return source.error;
    const Resolved target = ResolveCase(dir, to);
    if (target.error != kDosOk) return target.error;
    // The name must still stand for the open file: what another user may
    // have put under it in a folder open to others is not ours to move.
    struct stat opened;
    struct stat named;
    if (fstat(handle, &opened) != 0 ||
        fstatat(AtDir(dir), source.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
      return kDosAccessDenied;
    }
    struct stat info;
    if (fstatat(AtDir(dir), target.c_str(), &info, 0) == 0 &&
        ((IsReadOnlyFile(info) && !overReadOnly) || S_ISDIR(info.st_mode))) {
      return kDosAccessDenied;
    }
    return renameat(AtDir(dir), source.c_str(), AtDir(dir), target.c_str()) == 0 ? kDosOk
                                                                                 : DosError(errno);
  }

  uint16_t TakeAccess(DosHandle handle, DirHandle dir, const std::string& name) override {
    CheckBreak();
    const Resolved path = ResolveCase(dir, name);
    if (path.error != kDosOk) return path.error;
    struct stat info;
    if (fstatat(AtDir(dir), path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      // Nothing of the user's to keep (a link there is replaced, not
      // followed): the access of a file created anew.
      return fchmod(handle, 0666 & ~CurrentUmask()) == 0 ? kDosOk : DosError(errno);
    }
    // Owner first: a change of owner may clear the set-user-ID bits the mode
    // then puts back. Only a privileged process may give a file away; a group
    // the user belongs to is taken where the owner cannot be.
    if (fchown(handle, info.st_uid, info.st_gid) != 0 && fchown(handle, -1, info.st_gid) != 0) {
      // Neither: the file keeps the owner and group of the one who runs us.
    }
    const mode_t mode = CopyExtendedAttributes(AtDir(dir), path.path, handle, info.st_mode & 07777);
    return fchmod(handle, mode) == 0 ? kDosOk : DosError(errno);
  }

  uint16_t Link(const std::string& oldName, const std::string& newName) override {
    CheckBreak();
    const Resolved from = ResolveCase(kNoDirHandle, oldName);
    if (from.error != kDosOk) return from.error;
    const Resolved to = ResolveCase(kNoDirHandle, newName);
    if (to.error != kDosOk) return to.error;
    if (Exists(AT_FDCWD, to.path)) return kDosFileExists;
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return kDosOk;
    return errno == EEXIST ? kDosFileExists : DosError(errno);
  }

  uint16_t IdentifyHandle(DosHandle handle, FileIdentity& identity) override {
    CheckBreak();
    struct stat info;
    if (fstat(handle, &info) != 0) return DosError(errno);
    identity = IdentityOf(info);
    return kDosOk;
  }

  uint16_t IdentifyName(DirHandle dir, const std::string& name, FileIdentity& identity) override {
    CheckBreak();
    const Resolved path = ResolveCase(dir, name);
    if (path.error != kDosOk) return path.error;
    struct stat info;
    if (fstatat(AtDir(dir), path.c_str(), &info, 0) != 0) {
      return NameError(AtDir(dir), path.path, errno);
    }
    identity = IdentityOf(info);
    return kDosOk;
  }

  uint16_t Close(DosHandle handle) override {
    CheckBreak();
    return close(handle) == 0 ? kDosOk : DosError(errno);
  }

  uint16_t Read(DosHandle handle, void* buffer, uint16_t count, uint16_t& done) override {
    CheckBreak();
    done = 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (done < count) {
      const ssize_t got = Retrying([&] { return read(handle, bytes + done, count - done); });
      if (got < 0) return DosError(errno);
      if (got == 0) break;
      done = static_cast<uint16_t>(done + got);
    }
    return kDosOk;
  }

  uint16_t Write(DosHandle handle, const void* buffer, uint16_t count, uint16_t& done) override {
    CheckBreak();
    done = 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // The console's text as the screen reads it; the caller counts the bytes
    // it gave.
    std::string shown;
    if ((handle == 1 || handle == 2) &&
        ScreenText(std::string_view(static_cast<const char*>(buffer), count), shown)) {
      size_t put = 0;
      while (put < shown.size()) {
        const ssize_t wrote =
            Retrying([&] { return write(handle, shown.data() + put, shown.size() - put); });
        if (wrote < 0) {
          if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return kDosOk;
          return DosError(errno);
        }
        if (wrote == 0) return kDosOk;
        put += static_cast<size_t>(wrote);
      }
      done = count;
      return kDosOk;
    }
    while (done < count) {
      const ssize_t put = Retrying([&] { return write(handle, bytes + done, count - done); });
      if (put < 0) {
        // A full disk, a quota or a file size limit is a short count, as on DOS.
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return kDosOk;
        return DosError(errno);
      }
      if (put == 0) break;
      done = static_cast<uint16_t>(done + put);
    }
    return kDosOk;
  }

  // The kernel moves the bytes from file to file, sparing the copy through
  // our memory and half the calls, a slice at a time with a break check
  // between slices. Whatever a slice does not move whole (the source's end,
  // a full disk, an error, a pair of files the call does not take: another
  // file system, a device) is left with the rest of the count to Read and
  // Write, which tell those cases apart as they always do.
  uint16_t Copy(DosHandle from, DosHandle to, uint32_t count, CopyCounts& counts) override {
    uint32_t moved = 0;
#if KIVOT_HAVE_COPY_FILE_RANGE
    CheckBreak();
    while (moved < count) {
      const size_t slice = std::min<uint32_t>(count - moved, kCopySlice);
      const ssize_t got =
          Retrying([&] { return copy_file_range(from, nullptr, to, nullptr, slice, 0); });
      if (got <= 0) break;
      moved += static_cast<uint32_t>(got);
      CheckBreak();
    }
#endif
    const uint16_t error = DosHost::Copy(from, to, count - moved, counts);
    counts.read += moved;
    counts.written += moved;
    return error;
  }

  uint16_t Seek(DosHandle handle, int32_t offset, SeekFrom from, int64_t& position) override {
    CheckBreak();
    const int whence = from == SeekFrom::kStart     ? SEEK_SET
                       : from == SeekFrom::kCurrent ? SEEK_CUR
                                                    : SEEK_END;
    const off_t result = lseek(handle, offset, whence);
    if (result < 0) return DosError(errno);
    position = result;
    return kDosOk;
  }

  uint16_t GetFileTime(DosHandle handle, uint32_t& dateTime) override {
    CheckBreak();
    struct stat info;
    if (fstat(handle, &info) != 0) return DosError(errno);
    dateTime = PackDosTime(info.st_mtime);
    return kDosOk;
  }

  uint16_t SetFileTime(DosHandle handle, uint32_t dateTime) override {
    CheckBreak();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = UnpackDosTime(dateTime);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return futimens(handle, times) == 0 ? kDosOk : DosError(errno);
  }

  uint16_t Delete(DirHandle dir, const std::string& name) override {
    CheckBreak();
    const Resolved path = ResolveCase(dir, name);
    if (path.error != kDosOk) return path.error;
    return unlinkat(AtDir(dir), path.c_str(), 0) == 0 ? kDosOk
                                                      : NameError(AtDir(dir), path.path, errno);
  }

  uint16_t GetAttributes(DirHandle dir, const std::string& name, uint16_t& attr) override {
    CheckBreak();
    const Resolved path = ResolveCase(dir, name);
    if (path.error != kDosOk) return path.error;
    struct stat info;
    if (fstatat(AtDir(dir), path.c_str(), &info, 0) != 0) {
      return NameError(AtDir(dir), path.path, errno);
    }
    if (S_ISDIR(info.st_mode)) {
      attr = kAttrDirectory;
    } else {
      attr = kAttrArchive | ((info.st_mode & S_IWUSR) == 0 ? kAttrReadOnly : 0);
    }
    return kDosOk;
  }

  uint16_t SetAttributes(DosHandle handle, uint16_t attr) override {
    CheckBreak();
    struct stat info;
    if (fstat(handle, &info) != 0) return DosError(errno);
    // Read-only clears every write bit; without it the owner may write again.
    // Hidden, system and archive have no meaning here.
    mode_t mode = info.st_mode & 07777;
    mode = (attr & kAttrReadOnly) != 0 ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    return fchmod(handle, mode) == 0 ? kDosOk : DosError(errno);
  }

  uint16_t Rename(const std::string& oldName, const std::string& newName) override {
    CheckBreak();
    const Resolved from = ResolveCase(kNoDirHandle, oldName);
    if (from.error != kDosOk) return from.error;
    const Resolved to = ResolveCase(kNoDirHandle, newName);
    if (to.error != kDosOk) return to.error;
    // The target counts as existing when it exists in any letter case. Then
    // the system's never-replacing rename, where it has one and the file
    // system takes it; else a second name, and the first one removed.
    if (Exists(AT_FDCWD, to.path)) return kDosAccessDenied;
#if KIVOT_HAVE_RENAMEAT2
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return kDosOk;
    }
    if (errno != EINVAL && errno != ENOSYS) return DosError(errno);
#elif KIVOT_HAVE_RENAMEATX_NP
    if (renameatx_np(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCL) == 0) {
      return kDosOk;
    }
    if (errno != ENOTSUP && errno != EINVAL) return DosError(errno);
#endif
    if (link(from.c_str(), to.c_str()) != 0) {
      // A file system without second names (FAT, exFAT): the plain rename,
      // after the look above found the target free.
      if (errno == EEXIST) return kDosAccessDenied;
      return rename(from.c_str(), to.c_str()) == 0 ? kDosOk : DosError(errno);
    }
    if (unlink(from.c_str()) != 0) {
      const int error = errno;
      unlink(to.c_str());
      return DosError(error);
    }
    return kDosOk;
  }

  std::string DiskName(DirHandle dir, const std::string& name) override {
    CheckBreak();
    const Resolved path = ResolveCase(dir, name);
    return path.error == kDosOk ? path.path : SystemName(name);
  }

  std::string CurrentDirectory() override {
    CheckBreak();
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE || buffer.size() > (1u << 20)) return std::string();
      buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
  }

  DirHandle OpenCurrentDirectory() override {
    CheckBreak();
#if KIVOT_HAVE_O_PATH
    // A path-only handle: enough for the *at calls, and had on a directory the
    // user may not read.
    const int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    return fd >= 0 ? fd : kNoDirHandle;
  }

  void CloseDirectory(DirHandle dir) override {
    if (dir != kNoDirHandle) close(dir);
  }

  bool IsDevice(DosHandle handle) override { return isatty(handle) == 1; }

  // One terminal reached through two descriptors: the same node, or two
  // nodes of the same terminal device.
  bool SameTerminal(DosHandle first, DosHandle second) override {
    CheckBreak();
    if (isatty(first) != 1 || isatty(second) != 1) return false;
    struct stat a {};
    struct stat b {};
    if (fstat(first, &a) != 0 || fstat(second, &b) != 0) return false;
    return (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ||
           (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev);
  }

  bool ReadRawKey(uint8_t& key) override {
    CheckBreak();
    if (isatty(2) != 1) return false;
    int fd = 2;
    int reopened = -1;
    const int flags = fcntl(2, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY) {
      const char* name = ttyname(2);
      if (name == nullptr) return false;
      reopened = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
      if (reopened < 0) return false;
      fd = reopened;
    }
    FdCloser closer(reopened);
    RawTerminal raw(fd);
    // A break that lands between the last check and a blocking read would go
    // unnoticed until a key came: wait in short slices, checking between them.
    for (;;) {
      CheckBreak();
      struct pollfd ready {
        fd, POLLIN, 0
      };
      const int polled = poll(&ready, 1, kWaitSliceMs);
      if (polled > 0) break;
      if (polled < 0 && errno != EINTR) return false;
    }
    uint8_t byte = 0;
    const ssize_t got = Retrying([&] { return read(fd, &byte, 1); });
    if (got != 1) return false;
    key = byte;
    return true;
  }

  char SwitchChar() override { return '-'; }

  uint8_t DosMajorVersion() override { return 5; }

  uint8_t* AllocateImage(size_t bytes) override { return image_.Take(bytes); }

  std::pmr::memory_resource& LargeTables() override { return tables_; }

  uint32_t MemoryBytes() override {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
#if defined(__APPLE__)
    const uint64_t bytes = static_cast<uint64_t>(usage.ru_maxrss);
#else
    const uint64_t bytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
#endif
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFFu));
  }

  // The running process laid out as DOS would: the program (code) from its
  // first byte, its data, a stack of the size the host allows (at most 64 KB,
  // a DOS stack segment), no overlay area, and a heap that holds the old-file
  // image.
  MemoryLayout Memory() override {
    MemoryLayout layout{};
    layout.psp = Paragraph(CodeStart());
    layout.data = static_cast<uint16_t>(layout.psp + Paragraphs(CodeEnd() - CodeStart()));
    layout.stack = static_cast<uint16_t>(layout.data + Paragraphs(DataEnd() - CodeEnd()));
    struct rlimit stack {};
    getrlimit(RLIMIT_STACK, &stack);
    const uint64_t stackBytes =
        stack.rlim_cur == RLIM_INFINITY ? 0x10000 : std::min<uint64_t>(stack.rlim_cur, 0x10000);
    layout.over = static_cast<uint16_t>(layout.stack + Paragraphs(stackBytes));
    layout.heap = layout.over;
    layout.end = static_cast<uint16_t>(layout.heap + Paragraphs(MemoryBytes()));
    return layout;
  }

 private:
  ImageRegion image_;
  HugePageMemory tables_;
};

}  // namespace

DosHost& PosixDosHost() {
  static PosixHost host;
  return host;
}

DosHost& SystemDosHost() { return PosixDosHost(); }

std::string ProgramName(std::string_view typed) {
  if (IsAscii(typed) || !IsValidUtf8(typed)) return std::string(typed);
  std::string shiftJis;
  std::string back;
  if (!ToShiftJis().Convert(typed, shiftJis) || !FromShiftJis().Convert(shiftJis, back) ||
      back != typed) {
    return std::string(typed);
  }
  return shiftJis;
}

std::string SystemName(std::string_view name) {
  std::string spelled;
  if (IsAscii(name) || IsValidUtf8(name) || !FromShiftJis().Convert(name, spelled)) {
    return std::string(name);
  }
  return spelled;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(ProgramName(argv[i]));
  return arguments;
}

void StartHost() {
  InstallBreakHandlers();
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

}  // namespace kivot
