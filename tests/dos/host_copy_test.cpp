// The real host's copy from file to file: the kernel's own copy where the
// system has one, and Read and Write wherever that call does not take the
// files, with the same results either way.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "dos/host.h"
#include "support/process.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::RandomBytes;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// Copies `count` bytes from `source`, read from its second byte on, behind
// "HDR" in `destination`, checking that both positions end where the bytes
// moved leave them.
struct Copied {
  uint16_t error;
  CopyCounts counts;
};
Copied CopyBehindHeader(const fs::path& source, const fs::path& destination, uint32_t count) {
  DosHost& host = PosixDosHost();
  DosHandle from = 0, to = 0;
  EXPECT_EQ(host.Open(kNoDirHandle, source.string(), from), kDosOk);
  EXPECT_EQ(host.Create(kNoDirHandle, destination.string(), to), kDosOk);
  uint16_t done = 0;
  int64_t position = 0;
  EXPECT_EQ(host.Write(to, "HDR", 3, done), kDosOk);
  EXPECT_EQ(host.Seek(from, 1, SeekFrom::kStart, position), kDosOk);
  Copied copied{};
  copied.error = host.Copy(from, to, count, copied.counts);
  EXPECT_EQ(host.Seek(from, 0, SeekFrom::kCurrent, position), kDosOk);
  EXPECT_EQ(position, 1 + copied.counts.read);
  if (fs::is_regular_file(destination)) {
    EXPECT_EQ(host.Seek(to, 0, SeekFrom::kCurrent, position), kDosOk);
    EXPECT_EQ(position, 3 + copied.counts.written);
  }
  host.Close(from);
  host.Close(to);
  return copied;
}

TEST(HostCopy, MovesTheBytesAskedForOrUpToTheSourcesEnd) {
  const struct {
    size_t size;
    uint32_t count;
  } cases[] = {{1, 0},          {2, 1},          {100001, 100000},
               {100001, 70000}, {70001, 100000}, {300001, 300000}};
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " of " + std::to_string(c.size));
    const std::string bytes = RandomBytes(c.size, static_cast<uint32_t>(c.size));
    WriteFile(dir / "SOURCE", bytes);
    const Copied copied = CopyBehindHeader(dir / "SOURCE", dir / "DEST", c.count);
    const uint32_t moved = std::min<uint32_t>(c.count, static_cast<uint32_t>(c.size - 1));
    EXPECT_EQ(copied.error, kDosOk);
    EXPECT_EQ(copied.counts.read, moved);
    EXPECT_EQ(copied.counts.written, moved);
    EXPECT_EQ(ReadFile(dir / "DEST"), "HDR" + bytes.substr(1, moved));
  }
}

// Another file system: the kernel's copy refuses the pair, Read and Write
// carry the bytes.
TEST(HostCopy, CrossesFileSystems) {
  ScratchDir dir;
  struct stat here {
  }, there{};
  if (stat(dir.path().c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev || access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system to write to";
  }
  const fs::path destination = fs::path("/dev/shm") / ("kivot-copy-" + std::to_string(getpid()));
  const std::string bytes = RandomBytes(100001, 5);
  WriteFile(dir / "SOURCE", bytes);
  const Copied copied = CopyBehindHeader(dir / "SOURCE", destination, 100000);
  const std::string written = ReadFile(destination);
  fs::remove(destination);
  EXPECT_EQ(copied.error, kDosOk);
  EXPECT_EQ(copied.counts.written, 100000u);
  EXPECT_EQ(written, "HDR" + bytes.substr(1));
}

// A full disk, and a file size limit, are a short count and no error, as a
// Write's are: fewer bytes written than read.
TEST(HostCopy, AFullDiskIsAShortCount) {
  ScratchDir dir;
  WriteFile(dir / "SOURCE", RandomBytes(100001, 6));
  const Copied full = CopyBehindHeader(dir / "SOURCE", "/dev/full", 100000);
  EXPECT_EQ(full.error, kDosOk);
  EXPECT_EQ(full.counts.written, 0u);
  EXPECT_GT(full.counts.read, 0u);

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limit = saved;
  limit.rlim_cur = 50003;
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const Copied limited = CopyBehindHeader(dir / "SOURCE", dir / "DEST", 100000);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(limited.error, kDosOk);
  EXPECT_EQ(limited.counts.written, 50000u);
  EXPECT_GT(limited.counts.read, limited.counts.written);
  EXPECT_EQ(ReadFile(dir / "DEST"), "HDR" + ReadFile(dir / "SOURCE").substr(1, 50000));
}

// A pending break ends the program before a byte moves.
TEST(HostCopy, NoticesABreak) {
  ScratchDir dir;
  WriteFile(dir / "SOURCE", RandomBytes(1000, 7));
  DosHost& host = PosixDosHost();
  DosHandle from = 0, to = 0;
  ASSERT_EQ(host.Open(kNoDirHandle, (dir / "SOURCE").string(), from), kDosOk);
  ASSERT_EQ(host.Create(kNoDirHandle, (dir / "DEST").string(), to), kDosOk);
  ResetBreakState();
  BreakPending = 1;
  CopyCounts counts;
  int code = -1;
  try {
    host.Copy(from, to, 1000, counts);
  } catch (const ProgramEnd& end) {
    code = end.code;
  }
  ResetBreakState();
  host.Close(from);
  host.Close(to);
  EXPECT_EQ(code, kBreakExitCode);
  EXPECT_EQ(fs::file_size(dir / "DEST"), 0u);
}

}  // namespace
}  // namespace kivot
