// Command C on the real binary: the QVF bytes, the console output, the date,
// and every way the command can end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/messages.h"
#include "support/process.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::DosTimeOf;
using testing::FinalScreenText;
using testing::RandomBytes;
using testing::ReadFile;
using testing::RunIn;
using testing::RunKivot;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDir;
using testing::SetLocalTime;
using testing::StdErrTarget;
using testing::WriteFile;

// Runs the built program in a scratch folder and judges it from outside, by its exit code, its two
// output streams and the files it leaves. The tests lay out an old and a new file, run command c
// through RunIn, and compare the QVF file with literal bytes or with the result of another run.
// Several share one byte table as reference, which matches only the texts and date that
// WriteWorkedFiles sets. Tests pass no files to one another, since each makes its own ScratchDir.
// The name below must equal the program's own work file name, or the checks for its absence would
// prove nothing.
const char kWorkFile[] = "LZSS_WRK.)1(";

// Breaks the dump after 16 bytes, so that gtest can show a mismatch as a line diff instead of one
// long line of unprintable characters.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a byte from 80h up could be negative, and the shift would then give an
    // index outside kDigits.
    const auto b = static_cast<uint8_t>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += (i % 16 == 15) ? '\n' : ' ';
  }
  return out;
}

// Takes uint8_t because a braced value such as 0xC5 would be a narrowing error where char is
// signed. The iterator pair sets the length, so zero bytes inside the list are kept.
std::string FromBytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// What the status stream shows before the command's own lines.
// On a terminal the line end that follows shows as CR CR LF: leave it out
// there.
// Literals only against an old file of zeros.
std::string NonZero(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  // The remainder runs from 0 to 254, so the result runs from 1 to 255 and can never match a zero
  // byte of the old file. The fixed seed gives the same bytes on every run.
  for (char& b : bytes) b = static_cast<char>(1 + random() % 255);
  return bytes;
}

// fs::exists follows links, so a link of this name whose target is gone counts as no work file.
bool HasWorkFile(const ScratchDir& dir) { return fs::exists(dir / kWorkFile); }

// The worked example of the format description, byte for byte.
const std::string kWorkedQvf = FromBytes({
    0x2B, 0x52, 0x2D, 0x6C, 0x7A, 0x36, 0x2D, 0x0C, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
    0xC5, 0x43, 0x6F, 0x14, 0x20, 0x00, 0x07, 0x4E, 0x45, 0x57, 0x2E, 0x54, 0x58, 0x54, 0xFF,
    0x67, 0x10, 0x5C, 0x10, 0x00, 0x00, 0x00, 0x07, 0x4F, 0x4C, 0x44, 0x2E, 0x54, 0x58, 0x54,
    0x0E, 0x00, 0x00, 0x00, 0x03, 0x4E, 0x45, 0x57, 0x0A, 0x00, 0x00, 0x02, 0x00,
});
// The high word 146Fh is the date: year 10 after 1980, month 3, day 15. The low word 43C5h is the
// time: hour 8, minute 30, and 5 units of two seconds. In the table above it stands low byte
// first, as C5 43 6F 14.
const uint32_t kWorkedTime = 0x146F43C5;  // 15 March 1990, 08:30:10

// Both texts are 16 bytes long and differ only in the three letters at offset 7. Only NEW.TXT gets
// a date, because the header stores no time for the old file. A folder that already exists is
// accepted.
void WriteWorkedFiles(const fs::path& folder) {
  fs::create_directories(folder);
  WriteFile(folder / "OLD.TXT", "HELLO, OLD WORLD");
  WriteFile(folder / "NEW.TXT", "HELLO, NEW WORLD");
  SetLocalTime(folder / "NEW.TXT", 1990, 3, 15, 8, 30, 10);
}

TEST(CreateCommand, WorkedExample) {
  ScratchDir dir;
  WriteWorkedFiles(dir.path());
  // Checks that the date survived the file system and the time zone before the run, so that a
  // later mismatch points at the program.
  ASSERT_EQ(DosTimeOf(dir / "NEW.TXT"), kWorkedTime);
  const RunResult result = RunIn(dir, {"c", "OLD.TXT", "NEW.TXT"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Hex(ReadFile(dir / "NEW.QVF")), Hex(kWorkedQvf));
  EXPECT_EQ(DosTimeOf(dir / "NEW.QVF"), kWorkedTime);
  EXPECT_EQ(result.stdOut, "NEW.TXT\r\n");
  // The progress line is rewritten at most 20 times a second, always for the
  // first and the last token: a run this short shows those two. Standard
  // error is a pipe, so the ratio's line, left open by its CR, is ended.
  const std::string none(4, ' ');
  // The first count is still blank on the first progress line. The ratio is PackedSize over
  // NewSize, 12 / 16 = 75%; the end byte of the stream is not counted in PackedSize.
  EXPECT_EQ(result.stdErr, testing::TitleScreenText("NEW.QVF") + "Packing......   \r\n" + "\r(" +
                               none + ")-(0001)" + "\r(0003)-(0002)" + "  Done.   ( 75%)" + "\r" +
                               "\r\n");
  // The full listing also proves that the work file is gone.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"NEW.QVF", "NEW.TXT", "OLD.TXT"}));
}

TEST(CreateCommand, OnlyBaseNamesEnterTheHeader) {
  ScratchDir dir;
  WriteWorkedFiles(dir / "SUB");
  const RunResult result = RunIn(dir, {"c", "OUT.QVF", "SUB/OLD.TXT", "SUB/NEW.TXT"});
  EXPECT_EQ(result.exitCode, 0);
  // The same bytes as for a run without folders: SUB/ reaches neither name field, though standard
  // output repeats the name as it was typed.
  EXPECT_EQ(Hex(ReadFile(dir / "OUT.QVF")), Hex(kWorkedQvf));
  EXPECT_EQ(result.stdOut, "SUB/NEW.TXT\r\n");
  EXPECT_FALSE(HasWorkFile(dir));
}

// A folder name in Latin-1, not UTF-8, is scanned as Shift-JIS, where E9h is
// a lead byte; the '/' after it is no trail byte, so it still ends the folder
// and the QVF file is named after the new file's base name, in the current
// folder.
TEST(CreateCommand, ALatin1FolderNameKeepsItsSeparator) {
  ScratchDir dir;
  const fs::path cafe = dir / std::string("caf\xE9");
  WriteWorkedFiles(cafe);
  // Leaves only NEW.TXT in the Latin-1 folder, so that the result can depend on that one
  // argument's separator.
  fs::rename(cafe / "OLD.TXT", dir / "OLD.TXT");
  // The slash also ends the hex escape; a hex digit straight after E9 would be read as part of it.
  const RunResult result = RunIn(dir, {"c", "OLD.TXT", std::string("caf\xE9/NEW.TXT")});
  ASSERT_EQ(result.exitCode, 0) << result.stdErr;
  EXPECT_TRUE(result.stdErr.starts_with(testing::TitleScreenText("NEW.QVF"))) << result.stdErr;
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"NEW.QVF", "OLD.TXT", "caf\xE9"}));
  EXPECT_EQ(Hex(ReadFile(dir / "NEW.QVF")), Hex(kWorkedQvf));
  EXPECT_FALSE(fs::exists(cafe / "NEW.QVF"));
}

TEST(CreateCommand, IdenticalFilesGiveAThirteenByteStream) {
  ScratchDir dir;
  const std::string file = RandomBytes(40000, 1);
  WriteFile(dir / "OLD.BIN", file);
  WriteFile(dir / "NEW.BIN", file);
  const RunResult result = RunIn(dir, {"c", "OLD.BIN", "NEW.BIN"});
  EXPECT_EQ(result.exitCode, 0);
  const std::string qvf = ReadFile(dir / "NEW.QVF");
  // 45 header bytes, 13 bytes of stream and the end byte. The header length is the first byte plus
  // 2: 2Bh is 43, and 43 + 2 = 45.
  ASSERT_EQ(qvf.size(), 59u);
  EXPECT_EQ(static_cast<uint8_t>(qvf[0]), 0x2B);
  EXPECT_EQ(Hex(qvf.substr(45)), Hex(FromBytes({0x00, 0x00, 0x00, 0x3F, 0xFF, 0x03, 0x40, 0x3F,
                                                0xFF, 0x06, 0x80, 0x1C, 0x36, 0x00})));
  // 13 bytes out of 40,000 is about 0.03%, which shows as 0.
  EXPECT_NE(result.stdErr.find("  Done.   (  0%)\r"), std::string::npos);
  EXPECT_FALSE(HasWorkFile(dir));
}

TEST(CreateCommand, AnEmptyNewFileGivesAHeaderAndTheEndByte) {
  ScratchDir dir;
  WriteFile(dir / "OLD.BIN", "SOMETHING");
  WriteFile(dir / "NEW.BIN", "");
  const RunResult result = RunIn(dir, {"c", "OLD.BIN", "NEW.BIN"});
  EXPECT_EQ(result.exitCode, 0);
  const std::string qvf = ReadFile(dir / "NEW.QVF");
  // The 45 header bytes and the end byte, with no stream between them.
  ASSERT_EQ(qvf.size(), 46u);
  EXPECT_EQ(qvf.substr(7, 8), std::string(8, '\0')) << "PackedSize and NewSize";
  EXPECT_EQ(qvf.substr(29, 2), std::string(2, '\0')) << "NewCrc";
  EXPECT_EQ(qvf[45], '\0');
  // No token means no progress line between the two messages, and a NewSize of zero shows as 0%
  // instead of upsetting the division.
  EXPECT_NE(result.stdErr.find("Packing......   \r\n  Done.   (  0%)\r"), std::string::npos);
}

TEST(CreateCommand, ADateOf2044OrLaterIsKept) {
  ScratchDir dir;
  WriteFile(dir / "OLD.TXT", "HELLO, OLD WORLD");
  WriteFile(dir / "NEW.TXT", "HELLO, NEW WORLD");
  // The year is held in seven bits counted from 1980, so 2044 is the first to set the top one,
  // with 64. Here 2050 gives 70, and the whole 32-bit value would be negative if it were taken as
  // signed.
  SetLocalTime(dir / "NEW.TXT", 2050, 6, 1, 12, 0, 0);
  const uint32_t newTime = DosTimeOf(dir / "NEW.TXT");
  ASSERT_NE(newTime & 0x80000000u, 0u) << "the date word's top bit";
  const RunResult result = RunIn(dir, {"c", "OLD.TXT", "NEW.TXT"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(DosTimeOf(dir / "NEW.QVF"), newTime);
  const std::string qvf = ReadFile(dir / "NEW.QVF");
  ASSERT_GE(qvf.size(), 19u);
  uint32_t stored = 0;
  // Reads bytes 18 down to 15, as the time is stored low byte first. The cast keeps a byte from
  // 80h up from being sign-extended over the bits already gathered.
  for (int i = 3; i >= 0; --i) stored = stored << 8 | static_cast<uint8_t>(qvf[15 + i]);
  EXPECT_EQ(stored, newTime);
}

TEST(CreateCommand, KeepingTheQvfFileEndsAtOnce) {
  // The outcome must be the same without the old file: the answer n ends the run before a missing
  // old file can be reported.
  for (const bool oldPresent : {true, false}) {
    SCOPED_TRACE(oldPresent ? "old file present" : "old file missing");
    ScratchDir dir;
    if (oldPresent) WriteFile(dir / "OLD.TXT", "HELLO, OLD WORLD");
    WriteFile(dir / "NEW.TXT", "HELLO, NEW WORLD");
    WriteFile(dir / "NEW.QVF", "EARLIER");
    RunOptions options;
    options.stderrTarget = StdErrTarget::kTerminal;
    options.keys = "n";
    const RunResult result = RunIn(dir, {"c", "OLD.TXT", "NEW.TXT"}, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.stdOut, "");
    EXPECT_NE(result.stdErr.find("NEW.QVF" + GetMessage(kMsgOverWrite)), std::string::npos);
    // The bell character marks a final message, so its absence shows that the run ended without
    // one.
    EXPECT_EQ(result.stdErr.find('\a'), std::string::npos) << "no final message";
    EXPECT_EQ(result.stdErr.find(GetMessage(kMsgPacking)), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "NEW.QVF"), "EARLIER");
    EXPECT_FALSE(HasWorkFile(dir));
  }
}

TEST(CreateCommand, MissingFilesEndWithTheirMessage) {
  // The code serves twice, as the expected exit code and as the number of the final message;
  // subject is the file name shown with that message.
  struct Case {
    const char* what;
    bool oldPresent, newPresent;
    int code;
    std::string subject;
  };
  const Case cases[] = {
      {"old file missing", false, true, 24, "OLD.TXT"},
      {"new file missing", true, false, 21, "NEW.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    if (c.oldPresent) WriteFile(dir / "OLD.TXT", "HELLO, OLD WORLD");
    if (c.newPresent) WriteFile(dir / "NEW.TXT", "HELLO, NEW WORLD");
    // The names are typed in small letters while the files and the expected subjects are in
    // capitals, so finding the file that is present also depends on matching across letter case.
    const RunResult result = RunIn(dir, {"c", "OUT.QVF", "old.txt", "new.txt"});
    EXPECT_EQ(result.exitCode, c.code);
    EXPECT_EQ(result.stdErr, testing::TitleScreenText("OUT.QVF") +
                                 FinalScreenText(static_cast<uint8_t>(c.code), c.subject));
    EXPECT_FALSE(fs::exists(dir / "OUT.QVF"));
    EXPECT_FALSE(HasWorkFile(dir));
  }
}

// What is not the user's own work file is refused, named, before anything is
// read or written.
TEST(CreateCommand, AWorkFileThatIsNotTheUsersIsNamed) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link under the work file's name"
                      : "a folder under the work file's name");
    ScratchDir dir;
    WriteFile(dir / "OLD.TXT", "HELLO, OLD WORLD");
    WriteFile(dir / "NEW.TXT", "HELLO, NEW WORLD");
    WriteFile(dir / "VICTIM", "UNTOUCHED");
    if (link) {
      // The target is relative to the folder of the link, so it leads to the VICTIM file beside
      // it. A program that opened the work file through the link would write there.
      fs::create_symlink("VICTIM", dir / kWorkFile);
    } else {
      fs::create_directory(dir / kWorkFile);
    }
    const RunResult result = RunIn(dir, {"c", "OLD.TXT", "NEW.TXT"});
    EXPECT_EQ(result.exitCode, 25);
    EXPECT_EQ(result.stdErr, testing::TitleScreenText("NEW.QVF") + FinalScreenText(25, kWorkFile));
    EXPECT_FALSE(fs::exists(dir / "NEW.QVF"));
    // Shows that the link was not followed for writing; in the folder case nothing points at this
    // file.
    EXPECT_EQ(ReadFile(dir / "VICTIM"), "UNTOUCHED");
  }
}

// A killed run's work file, which only the user could open, is taken over; one
// that others could have opened (and so could still read) is not.
TEST(CreateCommand, AWorkFileLeftBehindIsReplacedWhenNobodyElseCouldOpenIt) {
  for (const auto mode : {fs::perms(0600), fs::perms(0644)}) {
    SCOPED_TRACE(mode == fs::perms(0600) ? "0600" : "0644");
    ScratchDir dir;
    WriteWorkedFiles(dir.path());
    // Far longer than the 12-byte stream of this run, so a work file taken over without being
    // emptied would still hold old bytes.
    const std::string leftover = RandomBytes(100000, 12);
    WriteFile(dir / kWorkFile, leftover);
    // Sets the exact mode, whatever the umask made of it when the file was written.
    fs::permissions(dir / kWorkFile, mode, fs::perm_options::replace);
    const RunResult result = RunIn(dir, {"c", "OLD.TXT", "NEW.TXT"});
    if (mode == fs::perms(0600)) {
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(Hex(ReadFile(dir / "NEW.QVF")), Hex(kWorkedQvf));
      EXPECT_FALSE(HasWorkFile(dir));
    } else {
      EXPECT_EQ(result.exitCode, 25);
      EXPECT_EQ(result.stdErr,
                testing::TitleScreenText("NEW.QVF") + FinalScreenText(25, kWorkFile));
      // A refused work file must keep its contents, since it may belong to something else.
      EXPECT_EQ(ReadFile(dir / kWorkFile), leftover);
      EXPECT_FALSE(fs::exists(dir / "NEW.QVF"));
    }
  }
}

TEST(CreateCommand, AReadOnlyQvfFileCannotBeCreatedOver) {
  ScratchDir dir;
  WriteFile(dir / "OLD.TXT", "HELLO, OLD WORLD");
  WriteFile(dir / "NEW.TXT", "HELLO, NEW WORLD");
  WriteFile(dir / "NEW.QVF", "EARLIER");
  fs::permissions(dir / "NEW.QVF", fs::perms::owner_read | fs::perms::group_read);
  RunOptions options;
  options.stderrTarget = StdErrTarget::kTerminal;
  // Agrees to the overwrite, so that the refusal comes from the file's permissions and not from
  // the answer.
  options.keys = "y";
  const RunResult result = RunIn(dir, {"c", "OLD.TXT", "NEW.TXT"}, options);
  EXPECT_EQ(result.exitCode, 24);
  // A search, not a full comparison, because the terminal also shows the question. The false
  // leaves out the line end after the message, which looks different on a terminal.
  EXPECT_NE(result.stdErr.find(FinalScreenText(24, "NEW.QVF", false)), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "NEW.QVF"), "EARLIER");
  EXPECT_FALSE(HasWorkFile(dir));
}

TEST(CreateCommand, AFullDiskDuringPackingLeavesTheQvfFileAlone) {
  ScratchDir dir;
  WriteFile(dir / "OLD.BIN", std::string(20000, '\0'));
  // At 9 bits for each byte, 32,768 bytes become 36,864.
  WriteFile(dir / "NEW.BIN", NonZero(32768, 2));  // a stream of 36,864 bytes
  WriteFile(dir / "NEW.QVF", "EARLIER");
  RunOptions options;
  options.stderrTarget = StdErrTarget::kTerminal;
  options.keys = "y";
  // Well below the stream's 36,864 bytes, so the work file hits the limit while packing is still
  // going on.
  options.fileSizeLimit = 10000;
  const RunResult result = RunIn(dir, {"c", "OLD.BIN", "NEW.BIN"}, options);
  EXPECT_EQ(result.exitCode, 37);
  EXPECT_NE(result.stdErr.find(FinalScreenText(37, "", false)), std::string::npos);
  EXPECT_EQ(result.stdErr.find(GetMessage(kMsgDone)), std::string::npos);
  // Even after the answer y the earlier file must stay whole until packing has succeeded.
  EXPECT_EQ(ReadFile(dir / "NEW.QVF"), "EARLIER");
  EXPECT_FALSE(HasWorkFile(dir));
}

TEST(CreateCommand, AFullDiskWhileWritingTheQvfFileRemovesIt) {
  ScratchDir dir;
  WriteFile(dir / "OLD.BIN", std::string(20000, '\0'));
  WriteFile(dir / "NEW.BIN", NonZero(32768, 3));
  RunOptions options;
  // Room for the work file (36,864 bytes) but not for the QVF file (36,910).
  options.fileSizeLimit = 36880;
  // The QVF file needs 45 header bytes and an end byte beyond the stream, 36,864 + 46 = 36,910, so
  // the limit of 36,880 falls between the two files.
  const RunResult result = RunIn(dir, {"c", "OLD.BIN", "NEW.BIN"}, options);
  EXPECT_EQ(result.exitCode, 37);
  // The subject tells the two failures apart: NEW.QVF here, an empty one when the work file could
  // not grow.
  EXPECT_NE(result.stdErr.find(FinalScreenText(37, "NEW.QVF")), std::string::npos);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"NEW.BIN", "OLD.BIN"}));
}

TEST(CreateCommand, ABreakDuringPackingLeavesNoFileBehind) {
  ScratchDir dir;
  WriteFile(dir / "OLD.BIN", RandomBytes(262144, 4));
  // Four megabytes of random data keep packing busy long enough for the signal to arrive before it
  // finishes.
  WriteFile(dir / "NEW.BIN", RandomBytes(4 << 20, 5));
  // The three runs share one folder, so the listing after each must be back to the two input files
  // before the next begins.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    RunOptions options;
    options.signal = signal;
    // Once the first progress line has appeared.
    options.signalAfterBytes =
        testing::TitleScreenText("NEW.QVF").size() + GetMessage(kMsgPacking).size() + 2 + 14;
    options.captureStdOut = false;
    const RunResult result = RunIn(dir, {"c", "OLD.BIN", "NEW.BIN"}, options);
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.stdErr.find(GetMessage(kMsgDone)), std::string::npos) << "packing finished";
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"NEW.BIN", "OLD.BIN"}));
  }
}

TEST(CreateCommand, TheAttributeWordIsStored) {
  ScratchDir dir;
  WriteFile(dir / "OLD.TXT", "HELLO, OLD WORLD");
  WriteFile(dir / "NEW.TXT", "HELLO, NEW WORLD");
  fs::permissions(dir / "NEW.TXT", fs::perms::owner_read | fs::perms::group_read);
  const RunResult result = RunIn(dir, {"c", "OLD.TXT", "NEW.TXT"});
  EXPECT_EQ(result.exitCode, 0);
  const std::string qvf = ReadFile(dir / "NEW.QVF");
  ASSERT_GE(qvf.size(), 21u);
  // An ordinary file gives 20h at this offset, as in the worked example; the read-only bit adds
  // 01h.
  EXPECT_EQ(static_cast<uint8_t>(qvf[19]), 0x21);
  EXPECT_EQ(qvf[20], '\0');
  // The attribute is recorded in the header only and is not passed on to the QVF file.
  EXPECT_FALSE(testing::IsReadOnly(dir / "NEW.QVF"));
}

// Command X, given only the old file and the QVF file, gives back the new file.
TEST(CreateCommand, QvfFilesRebuildTheNewFile) {
  struct Case {
    const char* what;
    std::string old, newFile;
  };
  const std::string big = RandomBytes(300000, 9);
  const std::string mixed = RandomBytes(70000, 10);
  // In the second case the slice from 65,530 to 65,559 crosses 65,536. In the third, 250,000 to
  // 299,999 starts inside the 262,144 bytes that can be copied and runs past them, while the last
  // slice, 262,100 plus 44, ends exactly at the limit.
  const Case cases[] = {
      {"one byte", "ABC", "B"},
      {"copies across the 64 KB unit boundary", mixed,
       mixed.substr(65530, 30) + RandomBytes(100, 11) + mixed.substr(60000, 10000)},
      // Only the first 262,144 bytes of the old file can be copied.
      {"an old file larger than the image", big,
       big.substr(250000, 50000) + big.substr(0, 1000) + big.substr(262100, 44)},
      {"edited text", std::string(5000, 'a') + "The quick brown fox" + std::string(3000, 'b'),
       std::string(4000, 'a') + "The quick red fox" + std::string(4000, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The default file, then the smallest one (--smallest): no larger, with
    // the same header but for PackedSize and the sum over it.
    std::string qvfs[2];
    for (const bool smallest : {false, true}) {
      SCOPED_TRACE(smallest ? "--smallest" : "default");
      // Two folders, so that the NEW.BIN checked at the end can only have come from command x.
      ScratchDir packed, rebuilt;
      WriteFile(packed / "OLD.BIN", c.old);
      WriteFile(packed / "NEW.BIN", c.newFile);
      // One date for both runs, which the header holds.
      SetLocalTime(packed / "NEW.BIN", 2001, 2, 3, 4, 5, 6);
      RunOptions quiet;
      quiet.captureStdOut = false;
      std::vector<std::string> line{"c", "OLD.BIN", "NEW.BIN"};
      if (smallest) line.insert(line.begin(), "--smallest");
      ASSERT_EQ(RunIn(packed, line, quiet).exitCode, 0);
      // The bool is the index: 0 holds the default file, 1 the smallest.
      qvfs[smallest] = ReadFile(packed / "NEW.QVF");
      WriteFile(rebuilt / "OLD.BIN", c.old);
      WriteFile(rebuilt / "NEW.QVF", qvfs[smallest]);
      ASSERT_EQ(RunIn(rebuilt, {"x", "NEW.QVF", "OLD.BIN"}, quiet).exitCode, 0);
      // Compared as a bool, so that a failure does not print many kilobytes of binary data.
      EXPECT_TRUE(ReadFile(rebuilt / "NEW.BIN") == c.newFile);
    }
    EXPECT_LE(qvfs[1].size(), qvfs[0].size());
    const size_t headerBytes = static_cast<uint8_t>(qvfs[0][0]) + 2u;
    std::string headers[2] = {qvfs[0].substr(0, headerBytes), qvfs[1].substr(0, headerBytes)};
    // Blanks the four bytes of PackedSize at offset 7 and the sum at offset 1. Both replacements
    // keep the length, so the other fields stay at their offsets.
    for (std::string& header : headers) header.replace(7, 4, 4, '\0').replace(1, 1, 1, '\0');
    EXPECT_EQ(Hex(headers[1]), Hex(headers[0]));
  }
}

TEST(CreateCommand, TwoRunsInOneFolderAtOnce) {
  // The same files in two folders: run one after the other in the first, both
  // at once in the second.
  const std::string old = RandomBytes(200000, 6);
  std::string new1 = old.substr(1000, 150000) + RandomBytes(5000, 7) + old.substr(0, 100000);
  // Differs from new1 in content and length, so that a stream mixed up between the two runs would
  // show in the results.
  std::string new2 = RandomBytes(3000, 8) + old.substr(50000) + old.substr(7, 20000);
  ScratchDir sequential, together;
  for (const ScratchDir* dir : {&sequential, &together}) {
    WriteFile(*dir / "OLD.BIN", old);
    WriteFile(*dir / "NEW1.BIN", new1);
    WriteFile(*dir / "NEW2.BIN", new2);
    // The header stores the date, so both folders need the same one for the files to compare
    // equal. The seconds are even because a DOS time counts in twos.
    SetLocalTime(*dir / "NEW1.BIN", 2001, 2, 3, 4, 5, 6);
    SetLocalTime(*dir / "NEW2.BIN", 2002, 3, 4, 5, 6, 8);
  }
  const std::vector<std::string> first{"c", "A.QVF", "OLD.BIN", "NEW1.BIN"};
  const std::vector<std::string> second{"c", "B.QVF", "OLD.BIN", "NEW2.BIN"};
  RunOptions quiet;
  quiet.captureStdOut = false;
  EXPECT_EQ(RunIn(sequential, first, quiet).exitCode, 0);
  EXPECT_EQ(RunIn(sequential, second, quiet).exitCode, 0);

  RunResult one, two;
  // The thread alone writes one, and it is read only after the join. Both runs use the same work
  // file name in the same folder, which is where they could disturb each other.
  std::thread thread([&] { one = RunIn(together, first, quiet); });
  two = RunIn(together, second, quiet);
  thread.join();
  EXPECT_EQ(one.exitCode, 0);
  EXPECT_EQ(two.exitCode, 0);
  for (const std::string name : {"A.QVF", "B.QVF"}) {
    SCOPED_TRACE(name);
    const std::string expected = ReadFile(sequential / name);
    // Keeps two missing or nearly empty files from passing as equal.
    ASSERT_GT(expected.size(), 46u);
    EXPECT_TRUE(ReadFile(together / name) == expected);
  }
  EXPECT_FALSE(HasWorkFile(together));
}

}  // namespace
}  // namespace kivot
