/*
 * Runs the DOS-style file layer against real files in a scratch directory while host_ logs the
 * calls made and can be armed with a fault. A test drives one operation and then compares what
 * came back, what the log holds and what is left on disk. For operations that stop the program,
 * EndCodeOf catches the end code and FinalMessage is compared with the text for that code and file
 * name. Tests of the exit chain use the shared records OldFile, NewFile, QvfFile and WorkFile,
 * since the chain works on those. Faults and limits are set after the files they need are in
 * place, so the order of steps inside a test matters.
 */
#include "files/dos_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/file_layer_fixture.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::EndCodeOf;
using testing::Fault;
using testing::FileLayerTest;
using testing::FinalMessageFor;
using testing::ReadFile;
using testing::WriteFile;

// Byte i is i * 251 plus the number of its 256-byte block, so byte 0 is 0, byte 1 is 251 and byte
// 256 is 1. Neighbouring blocks therefore differ, and a piece of 8192 or 32768 bytes landing at
// the wrong place shows up. The pattern repeats only after 65536 bytes.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 251 + i / 256) & 0xFF);
  return bytes;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
// failed stat is reported as a test failure and gives 0, as info starts zeroed.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Restores a resource limit (and the SIGXFSZ disposition) however the test ends.
class ScopedLimit {
 public:
  // Only the soft limit is lowered. The hard limit stays as it was, which is what lets an
  // unprivileged process raise the soft one again in the destructor.
  ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
    getrlimit(resource_, &saved_);
    struct rlimit low = saved_;
    low.rlim_cur = soft;
    EXPECT_EQ(setrlimit(resource_, &low), 0);
  }
  ~ScopedLimit() { setrlimit(resource_, &saved_); }
  // A copy would put the limit back as soon as the first of the two objects went, while the other
  // still counted on it.
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;

 private:
  int resource_;
  // The limits found at construction, soft and hard, as the destructor sets them again.
  struct rlimit saved_ {};
};

// ---------------------------------------------------------------- opening

using OpenDosFileTest = FileLayerTest;

TEST_F(OpenDosFileTest, MissingFileForReadingKeepsNameAndDirectory) {
  DosFile file;
  EXPECT_FALSE(OpenDosFile(file, "I", "MISSING.TXT"));
  EXPECT_EQ(file.Name, "MISSING.TXT");
  EXPECT_EQ(file.SavedDir, fs::current_path().string());
  EXPECT_FALSE(file.IsOpen);
  const auto opens = host_->Calls(Call::kOpen);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].error, kDosFileNotFound);
  EXPECT_TRUE(host_->Calls(Call::kCreate).empty());
}

// A short string keeps its length in one byte, hence at most 255 characters. The host must be
// given the cut name as well, not the 300 characters passed in.
TEST_F(OpenDosFileTest, NameIsCutToTheShortStringCapacity) {
  const std::string name(300, 'N');
  DosFile file;
  EXPECT_FALSE(OpenDosFile(file, "I", name));
  EXPECT_EQ(file.Name, name.substr(0, 255));
  ASSERT_EQ(host_->Calls(Call::kOpen).size(), 1u);
  EXPECT_EQ(host_->Calls(Call::kOpen)[0].name, name.substr(0, 255));
}

// On a POSIX host, open() for reading succeeds on a directory, so the refusal with access denied
// has to come from the file layer itself.
TEST_F(OpenDosFileTest, DirectoryIsNotOpened) {
  fs::create_directory(Here("SUB"));
  DosFile file;
  EXPECT_FALSE(OpenDosFile(file, "I", "SUB"));
  EXPECT_FALSE(file.IsOpen);
  EXPECT_EQ(host_->Calls(Call::kOpen).at(0).error, kDosAccessDenied);
}

TEST_F(OpenDosFileTest, ReadThenCreateCreatesOnlyWhenReadingFailed) {
  WriteFile(Here("THERE.TXT"), "content");
  DosFile there;
  ASSERT_TRUE(OpenDosFile(there, "IO", "THERE.TXT"));
  EXPECT_TRUE(there.IsOpen);
  EXPECT_TRUE(host_->Calls(Call::kCreate).empty());
  CloseDosFile(there);
  EXPECT_EQ(ReadFile(Here("THERE.TXT")), "content");

  DosFile missing;
  ASSERT_TRUE(OpenDosFile(missing, "IO", "MADE.TXT"));
  EXPECT_TRUE(missing.IsOpen);
  ASSERT_EQ(host_->Calls(Call::kCreate).size(), 1u);
  EXPECT_EQ(host_->Calls(Call::kCreate)[0].name, "MADE.TXT");
  CloseDosFile(missing);
  EXPECT_TRUE(fs::exists(Here("MADE.TXT")));
}

TEST_F(OpenDosFileTest, ModeWithoutAKnownLetterMakesNoDosCall) {
  WriteFile(Here("THERE.TXT"), "content");
  const size_t before = host_->Log().size();
  for (const char* mode : {"", "i", "o", "io", "X", "R", "W"}) {
    SCOPED_TRACE(std::string("mode \"") + mode + "\"");
    DosFile file;
    EXPECT_FALSE(OpenDosFile(file, mode, "THERE.TXT"));
    EXPECT_FALSE(file.IsOpen);
    EXPECT_EQ(file.Name, "THERE.TXT");
    EXPECT_EQ(host_->Log().size(), before);
  }
  EXPECT_EQ(ReadFile(Here("THERE.TXT")), "content");
}

// A new file asks for 0666, and 0666 less 027 leaves 0640.
TEST_F(OpenDosFileTest, CreatedFileTakesTheModeLessTheUmask) {
  const mode_t mask = umask(027);
  DosFile file;
  const bool created = OpenDosFile(file, "O", "MADE.TXT");
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  umask(mask);
  ASSERT_TRUE(created);
  CloseDosFile(file);
  EXPECT_EQ(ModeOf(Here("MADE.TXT")), 0640u);
}

// Too many open files stops at once, before a later letter gets its chance.
TEST_F(OpenDosFileTest, TooManyOpenFilesOnTheFirstLetterStops) {
  // After an ordinary failure such as file not found, the letter O would go on to create NEW.TXT.
  // This error ends the run with 39 instead, and its message carries no file name.
  host_->Arm(Fault{Call::kOpen, 0, kDosTooManyOpenFiles});
  DosFile file;
  EXPECT_EQ(EndCodeOf([&] { OpenDosFile(file, "IO", "NEW.TXT"); }), 39);
  EXPECT_EQ(FinalMessage, FinalMessageFor(39, ""));
  EXPECT_TRUE(host_->Calls(Call::kCreate).empty());
  EXPECT_FALSE(fs::exists(Here("NEW.TXT")));
}

TEST_F(OpenDosFileTest, TooManyOpenFilesForReal) {
  WriteFile(Here("DATA.TXT"), "data");
  // open() returns the lowest free descriptor, so all numbers below probe are in use. With probe 5
  // and a limit of 5, only 0 to 4 are allowed and none of them is free.
  const int probe = open("/dev/null", O_RDONLY);
  ASSERT_GE(probe, 0);
  close(probe);
  // Declared outside the block so that the checks run once the limit is lifted; until then
  // anything they had to open would fail too.
  std::optional<int> code;
  {
    // No descriptor at or above the lowest free one can be had.
    ScopedLimit limit(RLIMIT_NOFILE, static_cast<rlim_t>(probe));
    code = EndCodeOf([&] { OpenDosFile(OldFile, "I", "DATA.TXT"); });
  }
  EXPECT_EQ(code, 39);
  EXPECT_EQ(FinalMessage, FinalMessageFor(39, ""));
  EXPECT_FALSE(OldFile.IsOpen);
}

// A file that is read-only to DOS cannot be created over, even by root.
TEST_F(OpenDosFileTest, CreatingOverAReadOnlyFileFails) {
  // In 0474 the group may write but the owner may not, and the file still counts as read-only: the
  // owner's write bit decides.
  for (const fs::perms mode : {fs::perms(0444), fs::perms(0474), fs::perms(0555)}) {
    // The trace shows the mode in decimal: 0444 appears as 292, 0474 as 316 and 0555 as 365.
    SCOPED_TRACE(static_cast<int>(mode));
    WriteFile(Here("RO.TXT"), "keep");
    fs::permissions(Here("RO.TXT"), mode, fs::perm_options::replace);
    DosFile file;
    EXPECT_FALSE(OpenDosFile(file, "O", "RO.TXT"));
    EXPECT_FALSE(file.IsOpen);
    ASSERT_FALSE(host_->Calls(Call::kCreate).empty());
    EXPECT_EQ(host_->Calls(Call::kCreate).back().error, kDosAccessDenied);
    EXPECT_EQ(ReadFile(Here("RO.TXT")), "keep");
    // The next round writes RO.TXT anew, which an ordinary user could not do on a file without
    // owner write access.
    fs::permissions(Here("RO.TXT"), fs::perms(0644), fs::perm_options::replace);
  }
}

// ---------------------------------------------------------------- reading

using ReadDosFileTest = FileLayerTest;

// Ten bytes come back as 4, then as 6 of the 64 asked for, then as 0 twice. A short count is no
// error, and reading at the end may be repeated.
TEST_F(ReadDosFileTest, FewerBytesOnlyAtTheEndAndZeroAtTheEnd) {
  WriteFile(Here("TEN"), "0123456789");
  DosFile file;
  ASSERT_TRUE(OpenDosFile(file, "I", "TEN"));
  char buffer[64];
  EXPECT_EQ(ReadDosFile(file, buffer, 4), 4);
  EXPECT_EQ(ReadDosFile(file, buffer, 64), 6);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(ReadDosFile(file, buffer, 64), 0);
  EXPECT_EQ(ReadDosFile(file, buffer, 64), 0);
  CloseDosFile(file);
}

// The memory of the process refuses a read at address 0. The message names
// the file as it was given at open, not as a full path.
TEST_F(ReadDosFileTest, ReadErrorStopsWithTheFileName) {
  fs::create_symlink("/proc/self/mem", Here("MEMORY.BIN"));
  ASSERT_TRUE(OpenDosFile(OldFile, "I", "MEMORY.BIN"));
  char buffer[16];
  EXPECT_EQ(EndCodeOf([&] { ReadDosFile(OldFile, buffer, sizeof buffer); }), 31);
  EXPECT_EQ(FinalMessage, FinalMessageFor(31, "MEMORY.BIN"));
  EXPECT_TRUE(OldFile.IsOpen);  // the exit clean-up closes it
}

// ---------------------------------------------------------------- writing

using WriteDosFileTest = FileLayerTest;

// Every write to /dev/full fails for want of room: a short count, as on a
// full disk. The name given is a link to it, which the delete removes.
TEST_F(WriteDosFileTest, FullDeviceLeavesNoFileBehind) {
  fs::create_symlink("/dev/full", Here("FULL.OUT"));
  ASSERT_TRUE(OpenDosFile(NewFile, "O", "FULL.OUT"));
  const std::string bytes = Pattern(100);
  EXPECT_EQ(EndCodeOf([&] { WriteDosFile(NewFile, bytes.data(), 100); }), 37);
  EXPECT_EQ(FinalMessage, FinalMessageFor(37, "FULL.OUT"));
  EXPECT_FALSE(NewFile.IsOpen);
  // symlink_status looks at the link itself. Line by line with the next check, this shows that the
  // link is gone while its target stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Here("FULL.OUT"))));
  EXPECT_TRUE(fs::exists("/dev/full"));
}

// The file holds 500 bytes when the limit of 1000 comes into force, so the write of 4096 moves 500
// and stops. That short count ends the run with 37, as on a full disk.
TEST_F(WriteDosFileTest, FileSizeLimitLeavesNoFileBehind) {
  ASSERT_TRUE(OpenDosFile(NewFile, "O", "BIG.OUT"));
  const std::string bytes = Pattern(4096);
  WriteDosFile(NewFile, bytes.data(), 500);
  // The checks wait until the block has ended, because the limit holds for the whole process and
  // would also cut a test report that goes to a file.
  std::optional<int> code;
  {
    // The program ignores SIGXFSZ at start-up; so must the test.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // With the default disposition, SIGXFSZ would kill the test when a write starts at the limit.
    // Ignored, it leaves that write to fail with an error.
    ScopedLimit limit(RLIMIT_FSIZE, 1000);
    code = EndCodeOf([&] { WriteDosFile(NewFile, bytes.data(), 4096); });
    std::signal(SIGXFSZ, previous);
  }
  EXPECT_EQ(code, 37);
  EXPECT_EQ(FinalMessage, FinalMessageFor(37, "BIG.OUT"));
  EXPECT_FALSE(NewFile.IsOpen);
  EXPECT_FALSE(fs::exists(Here("BIG.OUT")));
  const auto writes = host_->Calls(Call::kWrite);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].done, 500u);  // up to the limit, then no more room
}

TEST_F(WriteDosFileTest, DosErrorClosesAndDeletesThenStops) {
  ASSERT_TRUE(OpenDosFile(NewFile, "O", "OUT.BIN"));
  // Taken before the failure, so that the logged close can be matched to the file that was being
  // written.
  const DosHandle handle = NewFile.Handle;
  WriteDosFile(NewFile, "abc", 3);
  host_->Arm(Fault{Call::kWrite, 0, kDosAccessDenied});
  // A write refused with a DOS error ends with 30, while one that merely comes up short, as in the
  // two tests before, ends with 37.
  EXPECT_EQ(EndCodeOf([&] { WriteDosFile(NewFile, "def", 3); }), 30);
  EXPECT_EQ(FinalMessage, FinalMessageFor(30, "OUT.BIN"));
  EXPECT_FALSE(NewFile.IsOpen);
  EXPECT_FALSE(fs::exists(Here("OUT.BIN")));
  // Closed first, then deleted by its name.
  const auto& log = host_->Log();
  // Guards the indexes below: with fewer than three entries, size() - 3 would wrap round to a huge
  // number.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].call, Call::kWrite);
  EXPECT_EQ(log[log.size() - 2].call, Call::kClose);
  EXPECT_EQ(log[log.size() - 2].handle, handle);
  EXPECT_EQ(log[log.size() - 1].call, Call::kDelete);
  EXPECT_EQ(log[log.size() - 1].name, "OUT.BIN");
}

// ---------------------------------------------------------------- sizes, copies

using DosFileSizeTest = FileLayerTest;

// After 300 of 1000 bytes, asking for the size must give 1000 and leave the position at 300, so
// that the next read starts with byte 300.
TEST_F(DosFileSizeTest, LeavesThePositionWhereItWas) {
  const std::string bytes = Pattern(1000);
  WriteFile(Here("DATA"), bytes);
  DosFile file;
  ASSERT_TRUE(OpenDosFile(file, "I", "DATA"));
  char buffer[300];
  ASSERT_EQ(ReadDosFile(file, buffer, 300), 300);
  EXPECT_EQ(DosFileSize(file), 1000);
  EXPECT_EQ(DosFilePos(file), 300);
  ASSERT_EQ(ReadDosFile(file, buffer, 10), 10);
  EXPECT_EQ(std::string(buffer, 10), bytes.substr(300, 10));
  CloseDosFile(file);
}

// The two lists run side by side, one entry for each step of the copy. A write is asked for
// exactly what its read returned, so done gives both counts of the write.
struct CopyCase {
  size_t sourceSize;
  int64_t count;
  std::vector<uint32_t> asked;  // each read's count, and each write's
  std::vector<uint32_t> done;   // what each read returned and each write moved
};

// GoogleTest finds this through the namespace of CopyCase and uses it to show the parameter when a
// case fails.
void PrintTo(const CopyCase& c, std::ostream* out) {
  *out << c.count << " of " << c.sourceSize << " bytes";
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one in FileLayerTest.
class CopyDosFileTest : public FileLayerTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyDosFileTest, MovesPiecesOf8192) {
  const CopyCase& c = GetParam();
  const std::string bytes = Pattern(c.sourceSize);
  WriteFile(Here("SOURCE"), bytes);
  DosFile source, destination;
  ASSERT_TRUE(OpenDosFile(source, "I", "SOURCE"));
  ASSERT_TRUE(OpenDosFile(destination, "O", "DEST"));
  // EndCodeOf gives an empty optional when the action returns normally, so a copy that ends the
  // program fails here and shows its message.
  ASSERT_FALSE(EndCodeOf([&] { CopyDosFile(source, destination, c.count); })) << FinalMessage;

  // Filtering by handle separates the source's reads from the destination's writes, so that step i
  // of one can be set against step i of the other.
  const auto reads = host_->Calls(Call::kRead, source.Handle);
  const auto writes = host_->Calls(Call::kWrite, destination.Handle);
  ASSERT_EQ(reads.size(), c.asked.size());
  ASSERT_EQ(writes.size(), c.asked.size());
  size_t moved = 0;
  for (size_t i = 0; i < c.asked.size(); ++i) {
    EXPECT_EQ(reads[i].count, c.asked[i]) << "read " << i;
    EXPECT_EQ(reads[i].done, c.done[i]) << "read " << i;
    EXPECT_EQ(writes[i].count, c.done[i]) << "write " << i;
    EXPECT_EQ(writes[i].done, c.done[i]) << "write " << i;
    moved += c.done[i];
  }
  CloseDosFile(source);
  CloseDosFile(destination);
  EXPECT_EQ(ReadFile(Here("DEST")), bytes.substr(0, moved));
}

// The count alone fixes the number of steps. Count 0 still makes one read and one write of 0
// bytes, and 16384 makes two steps with no empty third. 30000 makes four, the last asking for
// 30000 - 3 * 8192 = 5424, even though the source ended at 10000 in the second.
INSTANTIATE_TEST_SUITE_P(
    Counts, CopyDosFileTest,
    ::testing::Values(CopyCase{100, 0, {0}, {0}},
                      CopyCase{16384, 16384, {8192, 8192}, {8192, 8192}},
                      CopyCase{20000, 16385, {8192, 8192, 1}, {8192, 8192, 1}},
                      CopyCase{5000, 8192, {8192}, {5000}},
                      // A source that ends early: the rest of the steps move 0.
                      CopyCase{10000, 30000, {8192, 8192, 8192, 5424}, {8192, 1808, 0, 0}}),
    [](const ::testing::TestParamInfo<CopyCase>& info) {
      // Test names may hold only letters, digits and underscores and must differ within the suite.
      // Both numbers go in, giving for example Count16385Of20000.
      return "Count" + std::to_string(info.param.count) + "Of" +
             std::to_string(info.param.sourceSize);
    });

// ---------------------------------------------------------------- buffered codec transfers

using BufferedHandleTest = FileLayerTest;

// The codec's reads of 4 KB (and a last shorter one) meet the host as reads of
// 32 KB that stop at the limit, or at the end of a shorter file.
TEST_F(BufferedHandleTest, SourceReadsAheadUpToTheLimit) {
  // The limit of 70000 is read as 32768, 32768 and the remaining 4464. A file that ends exactly at
  // the limit causes no further read to find its end, a short block is taken as the end, and a
  // limit of 0 makes no host read at all.
  const struct {
    const char* what;
    size_t fileSize;
    uint32_t limit;
    std::vector<uint32_t> asked;  // by the host reads
    size_t served;                // to the codec
  } cases[] = {
      {"a limit inside the file", 100000, 70000, {32768, 32768, 4464}, 70000},
      {"the whole file", 65536, 65536, {32768, 32768}, 65536},
      {"a file shorter than the limit", 10000, 70000, {32768}, 10000},
      {"no limit", 5000, 0, {}, 0},
  };
  const std::string bytes = Pattern(100000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Here("STREAM"), bytes.substr(0, c.fileSize));
    DosFile file;
    ASSERT_TRUE(OpenDosFile(file, "I", "STREAM"));
    // A handle number may come round again after a close, so reads logged under it by earlier
    // cases are skipped.
    const size_t logStart = host_->Calls(Call::kRead, file.Handle).size();
    BufferedHandleSource source(file.Handle, c.limit);
    std::string served;
    // Plays the codec. For 70000 bytes it makes 17 full reads and one of 368; for 65536 it makes
    // 16 and then one of 0 bytes, whose short count ends the loop.
    for (uint32_t left = c.limit;; left -= std::min<uint32_t>(left, 4096)) {
      uint8_t piece[4096];
      uint16_t done = 0;
      const auto count = static_cast<uint16_t>(std::min<uint32_t>(left, 4096));
      ASSERT_TRUE(source.Read(piece, count, done));
      served.append(reinterpret_cast<const char*>(piece), done);
      if (done < 4096) break;
    }
    // Compared inside EXPECT_TRUE so that a failure does not print tens of thousands of binary
    // bytes, as EXPECT_EQ would.
    EXPECT_TRUE(served == bytes.substr(0, c.served));
    const auto reads = host_->Calls(Call::kRead, file.Handle);
    std::vector<uint32_t> asked;
    for (size_t i = logStart; i < reads.size(); ++i) asked.push_back(reads[i].count);
    EXPECT_EQ(asked, c.asked);
    // The handle stands where reads of exactly the limit would have left it.
    EXPECT_EQ(DosFilePos(file), static_cast<int32_t>(std::min<size_t>(c.limit, c.fileSize)));
    CloseDosFile(file);
  }
}

TEST_F(BufferedHandleTest, SourceFailsWithTheHost) {
  WriteFile(Here("STREAM"), Pattern(50000));
  DosFile file;
  ASSERT_TRUE(OpenDosFile(file, "I", "STREAM"));
  BufferedHandleSource source(file.Handle, 50000);
  uint8_t piece[4096];
  uint16_t done = 0;
  ASSERT_TRUE(source.Read(piece, 4096, done));
  // The first read has already brought in 32768 bytes, which is eight pieces of 4096. The fault,
  // tied to this file's handle, is therefore not met until the ninth piece needs a new block.
  host_->Arm(Fault{Call::kRead, 0, kDosGeneralFailure, 0, file.Handle});
  // The rest of the first block is still served; the next block fails.
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(source.Read(piece, 4096, done)) << i;
  EXPECT_FALSE(source.Read(piece, 4096, done));
  CloseDosFile(file);
}

// Writes of 4 KB and less gather into writes of 32 KB; Flush writes the rest.
// A refused or short host write fails the transfer that makes it.
TEST_F(BufferedHandleTest, SinkGathersWritesOf32Kilobytes) {
  // In the first case 9 * 4096 + 100 = 36964 bytes make one block of 32768 and a rest of 4196. In
  // "odd pieces" the second write straddles the block: 2768 of its 5000 bytes fill it and 2232
  // start the next. A block that has just become full is held until more bytes come, so the
  // refused case fails at write 1, not 0.
  const struct {
    const char* what;
    std::vector<uint16_t> writes;    // by the codec
    std::vector<uint32_t> gathered;  // by the host, Flush's last
    std::optional<Fault> fault;
    size_t failsAt;  // the codec's write that fails, or Flush (its count)
  } cases[] = {
      {"nine blocks and a piece",
       {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 100},
       {32768, 4196},
       std::nullopt,
       99},
      {"exactly 32 KB", {32768}, {32768}, std::nullopt, 99},
      {"odd pieces", {30000, 5000, 30000, 1}, {32768, 32233}, std::nullopt, 99},
      {"nothing", {}, {}, std::nullopt, 99},
      {"refused when full", {32768, 1}, {}, Fault{Call::kWrite, 0, kDosAccessDenied}, 1},
      {"short at the end", {4096, 100}, {}, Fault{Call::kWrite, 0, 0, 10}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DosFile file;
    ASSERT_TRUE(OpenDosFile(file, "O", "OUT"));
    if (c.fault) {
      // The handle is known only after the open, so it is filled into a copy of the case's fault.
      Fault fault = *c.fault;
      fault.handle = file.Handle;
      host_->Arm(fault);
    }
    const size_t logStart = host_->Calls(Call::kWrite, file.Handle).size();
    BufferedHandleSink sink(file.Handle);
    const std::string bytes = Pattern(100000);
    size_t offset = 0;
    // One more than the number of writes stands for no failure. With two writes, 0 and 1 mean a
    // write, 2 means Flush and 3 means that all went through.
    size_t failed = c.writes.size() + 1;
    for (size_t i = 0; i < c.writes.size() && failed > c.writes.size(); ++i) {
      if (!sink.Write(reinterpret_cast<const uint8_t*>(bytes.data()) + offset, c.writes[i])) {
        failed = i;
      }
      offset += c.writes[i];
    }
    // Flush is tried only when all the writes succeeded, so the first failure is the one recorded.
    if (failed > c.writes.size() && !sink.Flush()) failed = c.writes.size();
    CloseDosFile(file);
    if (c.fault) {
      EXPECT_EQ(failed, c.failsAt);
      // After a failed transfer neither the host counts nor the file's content is checked.
      continue;
    }
    EXPECT_GT(failed, c.writes.size());
    const auto writes = host_->Calls(Call::kWrite, file.Handle);
    std::vector<uint32_t> gathered;
    for (size_t i = logStart; i < writes.size(); ++i) gathered.push_back(writes[i].count);
    EXPECT_EQ(gathered, c.gathered);
    // offset is now the sum of the codec's writes, so the file must hold just those bytes in
    // order, across the block borders too.
    EXPECT_TRUE(ReadFile(Here("OUT")) == bytes.substr(0, offset));
  }
}

// ---------------------------------------------------------------- by name

using SavedDirectoryTest = FileLayerTest;

// A relative name keeps meaning the file it named at open, wherever the
// program stands when the name is used.
TEST_F(SavedDirectoryTest, DeleteAndAttributesUseTheDirectoryOfTheOpen) {
  fs::create_directory(Here("A"));
  fs::create_directory(Here("B"));
  WriteFile(Here("A/F.TXT"), "a");
  WriteFile(Here("B/F.TXT"), "b");
  fs::current_path(Here("A"));
  // Read-only marks the file in A. Attributes taken by mistake from B, the current directory by
  // then, would lack that bit.
  fs::permissions(Here("A/F.TXT"), fs::perms(0444), fs::perm_options::replace);
  DosFile file;
  ASSERT_TRUE(OpenDosFile(file, "I", "F.TXT"));
  CloseDosFile(file);
  fs::current_path(Here("B"));

  uint16_t attributes = 0;
  // The file is already closed: attributes and delete go by the saved name and directory, not by
  // the handle.
  GetDosFileAttr(file, attributes);
  EXPECT_EQ(attributes, kAttrArchive | kAttrReadOnly);
  fs::permissions(Here("A/F.TXT"), fs::perms(0644), fs::perm_options::replace);

  DeleteDosFile(file);
  EXPECT_FALSE(fs::exists(Here("A/F.TXT")));
  EXPECT_EQ(ReadFile(Here("B/F.TXT")), "b");
}

// ---------------------------------------------------------------- rename

struct RenameCase {
  const char* from;
  // Also the exact spelling the file must have in the directory after a rename.
  const char* to;
  bool renamed;
};

void PrintTo(const RenameCase& c, std::ostream* out) { *out << c.from << " -> " << c.to; }

class RenameDosFileTest : public FileLayerTest, public ::testing::WithParamInterface<RenameCase> {};

// The rename returns nothing to check, so the outcome is read from the directory. Where it is
// refused, both files must keep their names and contents.
TEST_P(RenameDosFileTest, NeverReplaces) {
  const RenameCase& c = GetParam();
  WriteFile(Here("OLD.TXT"), "old");
  WriteFile(Here("NEW.TXT"), "new");
  RenameDosFile(c.from, c.to);
  if (c.renamed) {
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"NEW.TXT", c.to}));
    EXPECT_EQ(ReadFile(Here(c.to)), "old");
  } else {
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"NEW.TXT", "OLD.TXT"}));
    EXPECT_EQ(ReadFile(Here("OLD.TXT")), "old");
    EXPECT_EQ(ReadFile(Here("NEW.TXT")), "new");
  }
}

// Names match without regard to case: old.txt finds OLD.TXT, and new.txt counts as the existing
// NEW.TXT. For the same reason a change of case alone is refused, as the target is already there.
// A missing source changes nothing and does not stop the program.
INSTANTIATE_TEST_SUITE_P(Names, RenameDosFileTest,
                         ::testing::Values(RenameCase{"OLD.TXT", "NEW.TXT", false},
                                           RenameCase{"OLD.TXT", "new.txt", false},
                                           RenameCase{"OLD.TXT", "New.Txt", false},
                                           RenameCase{"OLD.TXT", "OLD.TXT", false},
                                           RenameCase{"OLD.TXT", "old.txt", false},
                                           RenameCase{"old.txt", "OTHER.TXT", true},
                                           RenameCase{"MISSING.TXT", "OTHER.TXT", false}));

// ---------------------------------------------------------------- attributes

struct AttrCase {
  unsigned before;  // the file's mode bits
  // DOS attribute bits: 0x01 read-only, 0x02 hidden, 0x04 system, 0x20 archive.
  uint16_t set;
  // Making a file writable adds the owner's write bit and leaves the rest: 0440 becomes 0640, and
  // 0464 becomes 0664 with the group's write bit kept.
  unsigned after;
  // Need not equal what was set. Archive comes back in all the cases, and hidden and system are
  // lost, so 0x07 reads back as 0x21.
  uint16_t got;
};

void PrintTo(const AttrCase& c, std::ostream* out) {
  *out << std::oct << c.before << " set " << std::hex << c.set;
}

class AttributesTest : public FileLayerTest, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(AttributesTest, SetThenGet) {
  const AttrCase& c = GetParam();
  WriteFile(Here("FILE"), "x");
  fs::permissions(Here("FILE"), fs::perms(c.before), fs::perm_options::replace);
  DosFile file;
  ASSERT_TRUE(OpenDosFile(file, "I", "FILE"));
  // On the open file: a file open for reading only takes them too.
  SetDosFileAttr(file, c.set);
  CloseDosFile(file);
  EXPECT_EQ(ModeOf(Here("FILE")), c.after);
  // Starts with all bits set, so that a call which leaves it untouched cannot pass.
  uint16_t attributes = 0xFFFF;
  GetDosFileAttr(file, attributes);
  EXPECT_EQ(attributes, c.got);
}

// Read-only clears every write bit; anything else gives the owner write
// access; hidden, system and archive mean nothing on the host.
INSTANTIATE_TEST_SUITE_P(
    Modes, AttributesTest,
    ::testing::Values(AttrCase{0644, 0x01, 0444, 0x21}, AttrCase{0666, 0x01, 0444, 0x21},
                      AttrCase{0755, 0x21, 0555, 0x21}, AttrCase{0644, 0x07, 0444, 0x21},
                      AttrCase{0444, 0x00, 0644, 0x20}, AttrCase{0440, 0x20, 0640, 0x20},
                      AttrCase{0444, 0x06, 0644, 0x20}, AttrCase{0600, 0x00, 0600, 0x20},
                      AttrCase{0464, 0x00, 0664, 0x20}));

// ---------------------------------------------------------------- date and time

constexpr uint32_t PackedTime(int year, int month, int day, int hour, int minute, int second) {
  // Packs the date into the upper 16 bits and the time into the lower. Midnight on 1 January 1980
  // is 1 << 21 | 1 << 16 = 0x00210000. Seconds are halved, so 59 is stored as 29 and means 58.
  // Nothing is range-checked: a year before 1980 would wrap.
  return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(month) << 21) |
         (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
         (static_cast<uint32_t>(minute) << 5) | static_cast<uint32_t>(second / 2);
}

using DateTimeTest = FileLayerTest;

// All the seconds are even, as an odd one could not come back. From 2044 on the year reaches 64
// and sets bit 31, so a value handled as signed would show.
TEST_F(DateTimeTest, SetThenGetGivesTheSameValue) {
  for (const uint32_t packed :
       {PackedTime(1980, 1, 1, 0, 0, 0), PackedTime(1999, 12, 31, 23, 59, 58),
        PackedTime(2000, 6, 15, 12, 34, 56), PackedTime(2044, 2, 29, 8, 0, 2),
        PackedTime(2107, 12, 31, 23, 59, 58)}) {
    SCOPED_TRACE(packed);
    DosFile file;
    ASSERT_TRUE(OpenDosFile(file, "O", "STAMPED"));
    // The byte is written before the stamp, since a later write would set the modification time
    // anew.
    WriteDosFile(file, "x", 1);
    SetDosFileTime(file, packed);
    CloseDosFile(file);
    // Read after the close and by another route than GetDosFileTime, so that a set and a get with
    // matching errors cannot hide each other.
    EXPECT_EQ(testing::DosTimeOf(Here("STAMPED")), packed);
    ASSERT_TRUE(OpenDosFile(file, "I", "STAMPED"));
    uint32_t got = 0;
    GetDosFileTime(file, got);
    EXPECT_EQ(got, packed);
    CloseDosFile(file);
  }
}

// A packed value can hold month 0 and day 0, which no calendar date has. They are stored as 1
// January, and the value read back is the corrected one.
TEST_F(DateTimeTest, MonthAndDayZeroCountAsOne) {
  DosFile file;
  ASSERT_TRUE(OpenDosFile(file, "O", "STAMPED"));
  SetDosFileTime(file, PackedTime(1990, 0, 0, 10, 20, 30));
  uint32_t got = 0;
  GetDosFileTime(file, got);
  EXPECT_EQ(got, PackedTime(1990, 1, 1, 10, 20, 30));
  CloseDosFile(file);
}

// Times outside 1980 to 2107 are given as the nearest end of that range.
TEST_F(DateTimeTest, TimesOutsideTheDosRangeAreClamped) {
  struct Case {
    int year, month, day, hour, minute, second;
    uint32_t expected;
  };
  // The cases lie just outside each end and far beyond it. One second past midnight in 1980 is
  // inside the range and gives the same value only because 1 / 2 is 0.
  for (const Case& c : {Case{1970, 1, 2, 0, 0, 0, PackedTime(1980, 1, 1, 0, 0, 0)},
                        Case{1979, 12, 31, 23, 59, 59, PackedTime(1980, 1, 1, 0, 0, 0)},
                        Case{1980, 1, 1, 0, 0, 1, PackedTime(1980, 1, 1, 0, 0, 0)},
                        Case{2108, 1, 1, 0, 0, 0, PackedTime(2107, 12, 31, 23, 59, 58)},
                        Case{2200, 6, 1, 12, 0, 0, PackedTime(2107, 12, 31, 23, 59, 58)}}) {
    SCOPED_TRACE(c.year);
    WriteFile(Here("STAMPED"), "x");
    testing::SetLocalTime(Here("STAMPED"), c.year, c.month, c.day, c.hour, c.minute, c.second);
    DosFile file;
    ASSERT_TRUE(OpenDosFile(file, "I", "STAMPED"));
    uint32_t got = 0;
    GetDosFileTime(file, got);
    EXPECT_EQ(got, c.expected);
    CloseDosFile(file);
  }
}

// ---------------------------------------------------------------- exit clean-up

using CloseFilesAtExitTest = FileLayerTest;

// Open files are closed and kept, in the order new, old, QVF, work; the work
// file is deleted by name before it is closed, so its lock outlives its name.
TEST_F(CloseFilesAtExitTest, ClosesEveryOpenFileAndDeletesOnlyTheWorkFile) {
  WriteFile(Here("OLD.BIN"), "old");
  WriteFile(Here("NEW.BIN"), "new");
  // Opened in another order than the one expected at exit, which shows that the closing order is
  // fixed and does not follow the opening.
  ASSERT_TRUE(OpenDosFile(QvfFile, "O", "OUT.QVF"));
  ASSERT_TRUE(OpenDosFile(OldFile, "I", "OLD.BIN"));
  ASSERT_TRUE(OpenDosFile(NewFile, "I", "NEW.BIN"));
  ASSERT_EQ(OpenWorkFile(WorkFile, kWorkFileName, true), WorkFileOpen::kOpened);
  ASSERT_TRUE(fs::exists(Here(kWorkFileName)));
  // Marks the end of the set-up's own calls, so that only those made by the exit chain are
  // compared.
  const size_t before = host_->Log().size();
  RunExitChain();

  for (const DosFile* file : {&QvfFile, &OldFile, &NewFile, &WorkFile}) {
    EXPECT_FALSE(file->IsOpen) << file->Name;
  }
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"NEW.BIN", "OLD.BIN", "OUT.QVF"}));
  std::vector<testing::LoggedCall> calls(host_->Log().begin() + static_cast<long>(before),
                                         host_->Log().end());
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].call, Call::kClose);
  // The record keeps its handle number after the close, with IsOpen alone telling that it is
  // closed, so the numbers can still be matched here.
  EXPECT_EQ(calls[0].handle, NewFile.Handle);
  EXPECT_EQ(calls[1].handle, OldFile.Handle);
  EXPECT_EQ(calls[2].handle, QvfFile.Handle);
  EXPECT_EQ(calls[3].call, Call::kDelete);
  EXPECT_EQ(calls[3].name, kWorkFileName);
  EXPECT_EQ(calls[4].call, Call::kClose);
  EXPECT_EQ(calls[4].handle, WorkFile.Handle);
}

// The chain goes by IsOpen: with both files closed it makes no host call at all, not even a second
// delete of the work file by name.
TEST_F(CloseFilesAtExitTest, FilesClosedBeforeAreLeftAlone) {
  WriteFile(Here("OLD.BIN"), "old");
  ASSERT_TRUE(OpenDosFile(OldFile, "I", "OLD.BIN"));
  CloseDosFile(OldFile);
  ASSERT_EQ(OpenWorkFile(WorkFile, kWorkFileName, true), WorkFileOpen::kOpened);
  DeleteDosFile(WorkFile);
  CloseDosFile(WorkFile);
  const size_t before = host_->Log().size();
  RunExitChain();
  EXPECT_EQ(host_->Log().size(), before);
}

}  // namespace
}  // namespace kivot
