// The scratch folders and file helpers of the tests, on either host.
#ifdef _WIN32
#include <windows.h>
// windows.h makes GetMessage a macro; the program's GetMessage is meant.
#undef GetMessage
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/messages.h"
#include "dos/host.h"
#include "support/process.h"

namespace kivot::testing {

namespace fs = std::filesystem;

// The number goes through std::to_string, which widens the uint8_t to an int, so 7 shows as "(7)"
// and not as a control character. The four spaces appear only behind a subject; an empty one
// leaves the message right after the first line break.
std::string FinalScreenText(uint8_t number, const std::string& subject, bool lineEnd) {
  std::string text = "\r\n";
  if (!subject.empty()) text += subject + "    ";
  return text + GetMessage(number) + "(" + std::to_string(number) + ")\a" + (lineEnd ? "\r\n" : "");
}

// The dashes run as long as the name in bytes: "A.QVF" gets five.
std::string TitleScreenText(const std::string& qvfName) {
  return GetMessage(kMsgTitle) + "\r\n" + qvfName + "\r\n" + std::string(qvfName.size(), '-') +
         "\r\n";
}

// The standard fixes the sequence of mt19937, so one seed gives the same bytes on either host.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// A name drawn at random, tried until a new folder could be made under it.
ScratchDir::ScratchDir() {
  std::random_device seed;
  // The cast must come before the shift, as shifting a 32-bit value by 32 is undefined.
  std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[32];
    // The mask keeps 48 bits, which is at most twelve hex digits: 11 + 12 characters and the
    // terminator fit in 32.
    std::snprintf(name, sizeof name, "kivot-test-%012llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    // create_directory returns false for a folder that already exists, which leads to the next
    // name; other failures throw.
    if (fs::create_directory(base / name)) {
      path_ = fs::canonical(base / name);
      return;
    }
  }
  throw std::runtime_error("no scratch folder");
}

// Every filesystem call here that can fail takes an error_code, because an exception leaving a
// destructor would end the process. If the walk cannot start, remove_all is still tried.
ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::recursive_directory_iterator entry(path_, ignored);
  for (; !ignored && entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
    // A link is left as it is: what it points to may lie outside.
    if (entry->is_symlink(ignored)) continue;
    // A folder comes before its contents, so it gets its permissions before increment opens it. An
    // error here does not stop the walk, since increment sets the code anew before the loop tests
    // it.
    fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::List() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // The order of a directory_iterator is unspecified; sorting lets callers compare with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // This catches a failed open as well, since the stream stays in its failed state through write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  // An empty file sets the failbit of bytes, but str() still returns "".
  bytes << in.rdbuf();
  return bytes.str();
}

#ifdef _WIN32

void RaiseBreak() { BreakPending = 1; }

void SetLocalTime(const fs::path& path, int year, int month, int day, int hour, int minute,
                  int second) {
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(year);
  local.wMonth = static_cast<WORD>(month);
  local.wDay = static_cast<WORD>(day);
  local.wHour = static_cast<WORD>(hour);
  local.wMinute = static_cast<WORD>(minute);
  local.wSecond = static_cast<WORD>(second);
  SYSTEMTIME universal{};
  FILETIME time{};
  // A null zone means the one now active on the machine.
  if (TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) == 0 ||
      SystemTimeToFileTime(&universal, &time) == 0) {
    throw std::runtime_error("no such local time");
  }
  // The backup flag lets folders be opened too.
  const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
  // The null leaves the creation time as it was. The result is kept so that the handle is closed
  // before any throw.
  const bool set = SetFileTime(file, nullptr, &time, &time) != 0;
  CloseHandle(file);
  if (!set) throw std::runtime_error("SetFileTime " + path.string());
}

uint32_t DosTimeOf(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  SYSTEMTIME universal{};
  SYSTEMTIME local{};
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info) == 0 ||
      FileTimeToSystemTime(&info.ftLastWriteTime, &universal) == 0 ||
      SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local) == 0) {
    throw std::runtime_error("no time of " + path.string());
  }
  // 14 March 1995 gives 15 << 9 | 3 << 5 | 14 = 0x1E6E.
  const uint32_t date = (static_cast<uint32_t>(local.wYear - 1980) << 9) |
                        (static_cast<uint32_t>(local.wMonth) << 5) | local.wDay;
  // Seconds are halved to fit five bits, so 13:45:30 and 13:45:31 both give 0x6DAF.
  const uint32_t time = (static_cast<uint32_t>(local.wHour) << 11) |
                        (static_cast<uint32_t>(local.wMinute) << 5) |
                        static_cast<uint32_t>(local.wSecond / 2);
  return (date << 16) | time;
}

bool IsReadOnly(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw std::runtime_error("no file " + path.string());
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

#else

// The handler runs before raise returns; without one, SIGINT ends the test process.
void RaiseBreak() { std::raise(SIGINT); }

void SetLocalTime(const fs::path& path, int year, int month, int day, int hour, int minute,
                  int second) {
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // With -1, mktime works out itself whether summer time holds; the zero from the initialiser
  // would claim standard time.
  local.tm_isdst = -1;
  struct timespec times[2];
  // The first entry is the access time, the second the modification time that DosTimeOf reads
  // back.
  times[0].tv_sec = times[1].tv_sec = mktime(&local);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

uint32_t DosTimeOf(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("stat " + path.string());
  struct tm local {};
  localtime_r(&info.st_mtime, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 95 and 2 become 15 and 3, the same word as on
  // Windows.
  const uint32_t date = (static_cast<uint32_t>(local.tm_year - 80) << 9) |
                        (static_cast<uint32_t>(local.tm_mon + 1) << 5) |
                        static_cast<uint32_t>(local.tm_mday);
  const uint32_t time = (static_cast<uint32_t>(local.tm_hour) << 11) |
                        (static_cast<uint32_t>(local.tm_min) << 5) |
                        static_cast<uint32_t>(local.tm_sec / 2);
  return (date << 16) | time;
}

bool IsReadOnly(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("stat " + path.string());
  // Only the owner's write bit counts, not whether this process could write, so the answer is the
  // same for root.
  return (info.st_mode & S_IWUSR) == 0;
}

#endif

}  // namespace kivot::testing
