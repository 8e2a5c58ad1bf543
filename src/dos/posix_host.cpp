// The real host: DOS calls carried out with POSIX calls.
#include <dirent.h>
#include <fcntl.h>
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
#include "dos/image_region.h"

namespace kivot {

namespace {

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

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.inode = static_cast<uint64_t>(info.st_ino);
  identity.regular = S_ISREG(info.st_mode);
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

// Names are case-insensitive, as on DOS: each component that does not exist as
// written is looked up among its directory's entries ignoring the case of 'a'
// to 'z'. Several matches: the first in byte order (the exact spelling, when
// present, is found before any look-up). A component that matches nothing keeps
// its spelling, and so do the ones after it.
std::string ResolveCase(DirHandle dir, const std::string& name) {
  const int dirFd = AtDir(dir);
  const size_t rootLength = name.starts_with('/') ? 1 : 0;
  std::string resolved(rootLength, '/');
  size_t start = rootLength;
  bool lookingUp = true;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string component = name.substr(start, end - start);
    const std::string prefix = resolved;
    std::string chosen = component;
    if (lookingUp && !component.empty() && component != "." && component != ".." &&
        !Exists(dirFd, prefix + component)) {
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
      if (matches.empty()) {
        lookingUp = false;
      } else {
        chosen = *std::min_element(matches.begin(), matches.end());
      }
    }
    resolved += chosen;
    if (end < name.size()) resolved += '/';
    start = end + 1;
  }
  return resolved;
}

bool IsReadOnlyFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0;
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
    const std::string path = ResolveCase(dir, name);
    // Non-blocking for the open only, so that a FIFO cannot hold the program.
    const int fd = Retrying(
        [&] { return openat(AtDir(dir), path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) return NameError(AtDir(dir), path, errno);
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
    const std::string path = ResolveCase(dir, name);
    struct stat info;
    if (fstatat(AtDir(dir), path.c_str(), &info, 0) == 0) {
      // DOS refuses to create over a read-only file, whoever runs the program.
      if (IsReadOnlyFile(info) || S_ISDIR(info.st_mode)) return kDosAccessDenied;
    }
    const int fd = Retrying([&] {
      return openat(AtDir(dir), path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    });
    if (fd < 0) return NameError(AtDir(dir), path, errno);
    return TakeHandle(fd, handle);
  }

  uint16_t CreateLocked(DirHandle dir, const std::string& name, DosHandle& handle) override {
    const std::string path = ResolveCase(dir, name);
    for (;;) {
      CheckBreak();
      struct stat info;
      if (fstatat(AtDir(dir), path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          (IsReadOnlyFile(info) || S_ISDIR(info.st_mode))) {
        return kDosAccessDenied;
      }
      const int fd = Retrying([&] {
        return openat(AtDir(dir), path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
      });
      if (fd < 0) return errno == ELOOP ? kDosAccessDenied : NameError(AtDir(dir), path, errno);
      int locked;
      try {
        locked = Retrying([&] { return flock(fd, LOCK_EX); });
      } catch (...) {
        close(fd);
        throw;
      }
      struct stat opened, named;
      // A hard link planted under the name would make us truncate another
      // file: only a file of one name is ours to take over.
      if (locked != 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
          opened.st_nlink > 1) {
        const int error = errno;
        close(fd);
        return locked != 0 ? DosError(error) : kDosAccessDenied;
      }
      // The one who held the lock may have deleted the name, or another file
      // may stand under it now: start over on the file the name refers to.
      if (fstatat(AtDir(dir), path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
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
      const std::string path = ResolveCase(dir, name);
      if (Exists(AtDir(dir), path)) continue;
      const int fd = Retrying([&] {
        return openat(AtDir(dir), path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
      });
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return NameError(AtDir(dir), path, errno);
      return TakeHandle(fd, handle);
    }
    return kDosFileExists;
  }

  uint16_t Replace(DirHandle dir, const std::string& from, const std::string& to,
                   bool overReadOnly) override {
    CheckBreak();
    const std::string source = ResolveCase(dir, from);
    const std::string target = ResolveCase(dir, to);
    struct stat info;
    if (fstatat(AtDir(dir), target.c_str(), &info, 0) == 0 &&
        ((IsReadOnlyFile(info) && !overReadOnly) || S_ISDIR(info.st_mode))) {
      return kDosAccessDenied;
    }
    return renameat(AtDir(dir), source.c_str(), AtDir(dir), target.c_str()) == 0 ? kDosOk
                                                                                 : DosError(errno);
  }

  uint16_t InheritMode(DosHandle handle, DirHandle dir, const std::string& name) override {
    CheckBreak();
    const std::string path = ResolveCase(dir, name);
    struct stat info;
    if (fstatat(AtDir(dir), path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return NameError(AtDir(dir), path, errno);
    }
    if (!S_ISREG(info.st_mode)) return kDosOk;
    // Owner first: a change of owner may clear the set-user-ID bits the mode
    // then puts back. Only a privileged process may give a file away; a group
    // the user belongs to is taken where the owner cannot be.
    if (fchown(handle, info.st_uid, info.st_gid) != 0 && fchown(handle, -1, info.st_gid) != 0) {
      // Neither: the file keeps the owner and group of the one who runs us.
    }
    return fchmod(handle, info.st_mode & 07777) == 0 ? kDosOk : DosError(errno);
  }

  uint16_t Link(const std::string& oldName, const std::string& newName) override {
    CheckBreak();
    const std::string from = ResolveCase(kNoDirHandle, oldName);
    const std::string to = ResolveCase(kNoDirHandle, newName);
    if (Exists(AT_FDCWD, to)) return kDosAccessDenied;
    return linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? kDosOk : DosError(errno);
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
    const std::string path = ResolveCase(dir, name);
    struct stat info;
    if (fstatat(AtDir(dir), path.c_str(), &info, 0) != 0) {
      return NameError(AtDir(dir), path, errno);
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
    const std::string path = ResolveCase(dir, name);
    return unlinkat(AtDir(dir), path.c_str(), 0) == 0 ? kDosOk : NameError(AtDir(dir), path, errno);
  }

  uint16_t GetAttributes(DirHandle dir, const std::string& name, uint16_t& attr) override {
    CheckBreak();
    const std::string path = ResolveCase(dir, name);
    struct stat info;
    if (fstatat(AtDir(dir), path.c_str(), &info, 0) != 0) {
      return NameError(AtDir(dir), path, errno);
    }
    if (S_ISDIR(info.st_mode)) {
      attr = kAttrDirectory;
    } else {
      attr = kAttrArchive | ((info.st_mode & S_IWUSR) == 0 ? kAttrReadOnly : 0);
    }
    return kDosOk;
  }

  uint16_t SetAttributes(DirHandle dir, const std::string& name, uint16_t attr) override {
    CheckBreak();
    const std::string path = ResolveCase(dir, name);
    struct stat info;
    if (fstatat(AtDir(dir), path.c_str(), &info, 0) != 0) {
      return NameError(AtDir(dir), path, errno);
    }
    // Read-only clears every write bit; without it the owner may write again.
    // Hidden, system and archive have no meaning here.
    mode_t mode = info.st_mode & 07777;
    mode = (attr & kAttrReadOnly) != 0 ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    return fchmodat(AtDir(dir), path.c_str(), mode, 0) == 0 ? kDosOk : DosError(errno);
  }

  uint16_t Rename(const std::string& oldName, const std::string& newName) override {
    CheckBreak();
    const std::string from = ResolveCase(kNoDirHandle, oldName);
    const std::string to = ResolveCase(kNoDirHandle, newName);
    // The target counts as existing when it exists in any letter case. Then
    // the system's never-replacing rename, where it has one and the file
    // system takes it; else a second name, and the first one removed.
    if (Exists(AT_FDCWD, to)) return kDosAccessDenied;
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
    if (link(from.c_str(), to.c_str()) != 0) return DosError(errno);
    if (unlink(from.c_str()) != 0) {
      const int error = errno;
      unlink(to.c_str());
      return DosError(error);
    }
    return kDosOk;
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

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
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
