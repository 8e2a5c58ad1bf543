/*
 * Feeds whole and damaged QVF headers to ReadQvfHeader and checks the fields it fills in, the
 * position it leaves the file at and the message it ends with; a few tests run the whole x command
 * instead. ReadHeaderOf writes the bytes to DIFF.QVF, opens the global QvfFile and turns the
 * ProgramEnd exception into a number. Together the cases fix the order of the checks: length and
 * sum first, then the method, then the layout of the fields. QvfFile stays open after each read,
 * so a test that reads several headers has to close it in between.
 */
#include "commands/header_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/program.h"
#include "base/messages.h"
#include "dos/host.h"
#include "files/dos_file.h"
#include "files/exit_chain.h"
#include "format/qvf_format.h"
#include "frame/console.h"
#include "support/fault_host.h"
#include "support/process.h"
#include "support/qvf_bytes.h"
#include "unpack/header_parse.h"

namespace kivot {
namespace {

using testing::FaultHost;
using testing::QvfFields;
using testing::ScopedFaultHost;
using testing::ScratchDir;

// The worked example: HELLO, OLD WORLD becomes HELLO, NEW WORLD.
const std::string kExampleQvf(
    "\x2B\x52\x2D\x6C\x7A\x36\x2D\x0C\x00\x00\x00\x10\x00\x00\x00\xC5"
    "\x43\x6F\x14\x20\x00\x07\x4E\x45\x57\x2E\x54\x58\x54\xFF\x67\x10"
    "\x5C\x10\x00\x00\x00\x07\x4F\x4C\x44\x2E\x54\x58\x54\x0E\x00\x00"
    "\x00\x03\x4E\x45\x57\x0A\x00\x00\x02\x00",
    58);
constexpr size_t kExampleHeaderBytes = 45;

class HeaderReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // Set by hand because ReadHeaderOf calls the reader directly, without KivotMain.
    PathDelimiter = '/';
  }
  void TearDown() override {
    // QvfFile is global and would otherwise stay open into the next test.
    if (QvfFile.IsOpen) CloseDosFile(QvfFile);
    std::filesystem::current_path(saved_);
  }

  // Reads the header of a DIFF.QVF holding `bytes`; the message it ends with,
  // or 0 when it passes.
  int ReadHeaderOf(const std::string& bytes) {
    testing::WriteFile(dir_ / "DIFF.QVF", bytes);
    QvfFName = "DIFF.QVF";
    FinalMessage.clear();
    // Starts from fresh fields, so that a value from an earlier case cannot pass for one read now.
    header_ = HeaderInfo{};
    EXPECT_TRUE(OpenDosFile(QvfFile, "I", QvfFName));
    try {
      ReadQvfHeader(header_);
    } catch (const ProgramEnd& end) {
      return end.code;
    }
    return 0;
  }

  // A whole x run in the folder.
  int Run(const std::vector<std::string>& parameters) { return KivotMain(parameters); }

  ScratchDir dir_;
  HeaderInfo header_;
  std::filesystem::path saved_;
  ScopedFaultHost host_;
};

// An id that counts has five characters: "-lz" in small letters, then a digit and '-', or two
// digits. "-lz06" and "-lz6-" both give 6. "-lzs-" is a special case and gives 1; the malformed
// ids give 0, as "-lz0-" itself does. '/' and ':' stand next to '0' and '9' in ASCII and would
// expose a digit check that is off by one.
TEST(ParseMethodId, Table) {
  const struct {
    const char* id;
    int method;
  } cases[] = {
      {"-lz6-", 6},  {"-lz06", 6},  {"-lzs-", 1},  {"-lz0-", 0}, {"-lz9-", 9},
      {"-lz99", 99}, {"-lz10", 10}, {"-lz5-", 5},  {"-lz7-", 7}, {"-LZ6-", 0},
      {"-lh6-", 0},  {"-lz6x", 0},  {"-lzx-", 0},  {"xlz6-", 0}, {"-lz/-", 0},
      {"-lz:-", 0},  {"-lz6", 0},   {"-lz6--", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMethodId(c.id), c.method) << c.id;
}

TEST_F(HeaderReaderTest, WorkedExampleFillsHeaderAndStandsAtStream) {
  ASSERT_EQ(ReadHeaderOf(kExampleQvf), 0);
  EXPECT_EQ(header_.StoredNewName, "NEW.TXT");
  EXPECT_EQ(header_.NewAttr, 0x20);
  EXPECT_EQ(header_.NewSize, 16);
  EXPECT_EQ(header_.NewTime, 0x146F43C5u);
  EXPECT_EQ(header_.PackedSize, 12u);
  EXPECT_EQ(header_.NewCrc, 0x67FF);
  EXPECT_EQ(header_.OldCrc, 0x5C10);
  EXPECT_EQ(header_.OldSize, 16);
  EXPECT_EQ(header_.StoredOldName, "OLD.TXT");
  // The stream begins here, so the reader has to stop right behind the last header byte.
  EXPECT_EQ(DosFilePos(QvfFile), static_cast<int32_t>(kExampleHeaderBytes));
  EXPECT_TRUE(FinalMessage.empty());
}

// The first byte, HeaderLength, counts what follows the sum byte: 43 here, so 44 bytes remain, the
// sum and those 43. Asking for no more lets a file that ends with its header pass. The stream
// faults in the extract tests count on exactly these two reads.
TEST_F(HeaderReaderTest, HeaderAloneIsReadInTwoPieces) {
  ASSERT_EQ(ReadHeaderOf(kExampleQvf.substr(0, kExampleHeaderBytes)), 0);
  const auto reads = host_->Calls(testing::Call::kRead);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].count, 1u);
  EXPECT_EQ(reads[1].count, kExampleHeaderBytes - 1);
}

TEST_F(HeaderReaderTest, StoredNewNameLosesItsDirectory) {
  const struct {
    const char* stored;
    const char* plain;
  } cases[] = {
      {"SUB\\NEW.TXT", "NEW.TXT"},
      {"SUB/NEW.TXT", "NEW.TXT"},
      {"C:NEW.TXT", "NEW.TXT"},
      {"A:\\X\\Y\\NEW.TXT", "NEW.TXT"},
      {"LONGERNAME.TEXT", "LONGERNA.TEX"},
      {"../../ETC", "ETC"},
      // Not UTF-8, so scanned as Shift-JIS: the '/' behind a lead byte is
      // passed over there, yet it parts folders on the host.
      {"\x81/X", "X"},
      {"X\x81/..\x81/Y", "Y"},
      {"\x81\\X", "\x81\\X"},
  };
  for (const auto& c : cases) {
    QvfFields fields;
    fields.newName = c.stored;
    ASSERT_EQ(ReadHeaderOf(testing::QvfHeaderBytes(fields)), 0) << c.stored;
    EXPECT_EQ(header_.StoredNewName, c.plain) << c.stored;
    CloseDosFile(QvfFile);
  }
}

// Unlike the new name, the old one is handed on with its folder, so the code that uses it must
// reduce it to a base name.
TEST_F(HeaderReaderTest, StoredOldNameIsKeptAsStored) {
  QvfFields fields;
  fields.oldName = "SUB\\OLD.TXT";
  ASSERT_EQ(ReadHeaderOf(testing::QvfHeaderBytes(fields)), 0);
  EXPECT_EQ(header_.StoredOldName, "SUB\\OLD.TXT");
}

TEST_F(HeaderReaderTest, NotASoundHeader) {
  std::string shortLength = kExampleQvf;
  // HeaderLength 4 with a sum that matches its four bytes.
  shortLength[0] = 4;
  testing::FixHeaderSum(shortLength);
  // Byte 1 is the sum itself, so the fields are intact here and only the comparison fails.
  std::string sumChanged = kExampleQvf;
  sumChanged[1] = static_cast<char>(sumChanged[1] + 1);
  // HeaderLength 255 asks for 257 bytes and 300 are there, so the file is not cut short. The zeros
  // even add up to the 0 in byte 1. The refusal therefore rests on the length: had the method been
  // reached, the message would be the one for a newer type.
  std::string length255(300, '\0');
  length255[0] = static_cast<char>(255);
  std::string length255Sum(300, '\x01');
  length255Sum[0] = static_cast<char>(255);
  length255Sum[1] = 0;

  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"one byte", kExampleQvf.substr(0, 1)},
      {"cut inside the header", kExampleQvf.substr(0, kExampleHeaderBytes - 1)},
      {"HeaderLength 4", shortLength},
      {"HeaderSum changed", sumChanged},
      {"HeaderLength 255", length255},
      {"HeaderLength 255, sum bytes 1", length255Sum},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadHeaderOf(c.bytes), kMsgNotQvfFile) << c.what;
    EXPECT_EQ(FinalMessage, "\r\nDIFF.QVF     is not QVF file ?(40)") << c.what;
    CloseDosFile(QvfFile);
  }
}

TEST_F(HeaderReaderTest, EveryHeaderByteFromOffsetTwoIsUnderTheSum) {
  // Offsets 0 and 1 hold the length and the sum. Changed method bytes at 2 to 6 give the not-QVF
  // message too, which shows that the sum is checked before the method.
  for (size_t at = 2; at < kExampleHeaderBytes; ++at) {
    // Adding 1 touches the low end of the byte and 0x80 flips the top bit alone. Neither is a
    // multiple of 256, so both show in a sum kept to eight bits.
    for (int delta : {1, 0x80}) {
      std::string bytes = kExampleQvf;
      bytes[at] = static_cast<char>(bytes[at] + delta);
      EXPECT_EQ(ReadHeaderOf(bytes), kMsgNotQvfFile) << "offset " << at << " +" << delta;
      CloseDosFile(QvfFile);
    }
  }
}

TEST_F(HeaderReaderTest, OtherMethodsAreOfANewerType) {
  // Method 6 is the one accepted. "-lz60" is read as 60, not as a 6 with a stray digit behind it.
  for (const char* method : {"-lzs-", "-lz5-", "-lz7-", "-LZ6-", "-lz60", "-lh6-"}) {
    QvfFields fields;
    fields.method = method;
    EXPECT_EQ(ReadHeaderOf(testing::QvfHeaderBytes(fields)), kMsgNewType) << method;
    // No subject: the text begins at once.
    EXPECT_EQ(FinalMessage.rfind("\r\nThis qvffile is new type..New Kivot is in ", 0), 0u)
        << FinalMessage;
    EXPECT_NE(FinalMessage.find("(36)"), std::string::npos);
    CloseDosFile(QvfFile);
  }
  QvfFields twoDigits;
  twoDigits.method = "-lz06";
  EXPECT_EQ(ReadHeaderOf(testing::QvfHeaderBytes(twoDigits)), 0);
}

// The name lengths must leave every field inside the header's own bytes.
TEST_F(HeaderReaderTest, FieldsPlacedBeyondTheHeaderAreRefused) {
  const std::string sound = testing::QvfHeaderBytes(QvfFields{});  // n = m = 7, 45 bytes
  // Changes what the header claims and never shortens the file: a smaller length leaves the cut
  // fields behind the header, a larger one is filled up with 'Z'. The sum is made to match again,
  // so a refusal has to come from the layout.
  const auto withLength = [](std::string bytes, size_t headerLength) {
    bytes[0] = static_cast<char>(headerLength);
    bytes.resize(std::max(bytes.size(), headerLength + 2), 'Z');
    testing::FixHeaderSum(bytes);
    return bytes;
  };
  const auto withByte = [](std::string bytes, size_t at, uint8_t value) {
    bytes[at] = static_cast<char>(value);
    testing::FixHeaderSum(bytes);
    return bytes;
  };
  // 21 bytes before the name length n, n itself, 7 bytes of name and 8 of fixed fields put m, the
  // length of the old name, at offset 37.
  const size_t oldNameLengthAt = 21 + 1 + 7 + 8;

  QvfFields longOld;
  longOld.oldName = std::string(14, 'O');
  QvfFields oldOf13;
  oldOf13.oldName = std::string(13, 'O');

  // A header takes HeaderLength + 2 bytes. With 35 it ends at offset 36, one before m; with 42 it
  // ends at 43, while the old name needs 38 to 44. An m of 8 would need 46 bytes where there are
  // 45. Bytes left over are accepted, as with 60.
  const struct {
    const char* what;
    std::string bytes;
    int message;
  } cases[] = {
      {"HeaderLength 5: only the MethodId", withLength(sound, 5), kMsgNotQvfFile},
      {"HeaderLength 19: the name length missing", withLength(sound, 19), kMsgNotQvfFile},
      {"HeaderLength 20: n present, name missing", withLength(sound, 20), kMsgNotQvfFile},
      {"old name one byte short", withLength(sound, 42), kMsgNotQvfFile},
      {"m missing", withLength(sound, 35), kMsgNotQvfFile},
      {"n reaches past the header", withByte(sound, 21, 200), kMsgNotQvfFile},
      {"n of 255", withByte(sound, 21, 255), kMsgNotQvfFile},
      {"m reaches past the header", withByte(sound, oldNameLengthAt, 8), kMsgNotQvfFile},
      {"stored old name of 14", testing::QvfHeaderBytes(longOld), kMsgNotQvfFile},
      {"stored old name of 13", testing::QvfHeaderBytes(oldOf13), 0},
      {"spare bytes behind the old name", withLength(sound, 60), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadHeaderOf(c.bytes), c.message) << c.what;
    // Picks out the case whose old name fills the limit of 13 and checks that no character is
    // lost.
    if (c.message == 0 && c.bytes == testing::QvfHeaderBytes(oldOf13)) {
      EXPECT_EQ(header_.StoredOldName, std::string(13, 'O'));
    }
    CloseDosFile(QvfFile);
  }
}

TEST_F(HeaderReaderTest, MethodIsJudgedBeforeTheLayout) {
  QvfFields fields;
  fields.method = "-lz5-";
  std::string bytes = testing::QvfHeaderBytes(fields);
  // An n of 200 under method 6 gives the not-QVF message, as in the table above. Here the newer
  // type is reported, because the method is checked first.
  bytes[21] = static_cast<char>(200);
  testing::FixHeaderSum(bytes);
  EXPECT_EQ(ReadHeaderOf(bytes), kMsgNewType);
}

// The whole command: what is shown, the exit code, and that nothing else is
// opened or written.
TEST_F(HeaderReaderTest, CommandEndsBeforeTouchingAnyOtherFile) {
  testing::WriteFile(dir_ / "DIFF.QVF", "");
  testing::WriteFile(dir_ / "OLD.TXT", "HELLO, OLD WORLD");
  EXPECT_EQ(Run({"x", "diff"}), kMsgNotQvfFile);
  // The bell and the last line end are added on output; FinalMessage holds the text without them,
  // as NotASoundHeader shows.
  EXPECT_NE(host_->StdErr().find("\r\nDIFF.QVF     is not QVF file ?(40)\x07\r\n"),
            std::string::npos);
  // The single open is that of DIFF.QVF, so OLD.TXT has not been opened.
  EXPECT_EQ(host_->Calls(testing::Call::kOpen).size(), 1u);
  EXPECT_TRUE(host_->Calls(testing::Call::kCreate).empty());
  EXPECT_TRUE(host_->Calls(testing::Call::kCreateTemporary).empty());
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"DIFF.QVF", "OLD.TXT"}));
}

TEST_F(HeaderReaderTest, SoundHeaderWithoutItsStreamFailsInTheDecoder) {
  QvfFields fields;
  // The header promises 12 packed bytes, but the file ends right behind it. The header itself
  // passes, so the run ends with the unpacking error and not with the not-QVF message.
  fields.packedSize = 12;
  testing::WriteFile(dir_ / "DIFF.QVF", testing::QvfHeaderBytes(fields));
  testing::WriteFile(dir_ / "OLD.TXT", "");
  EXPECT_EQ(Run({"x", "diff"}), kMsgErrorUnpacking);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"DIFF.QVF", "OLD.TXT"}));
}

TEST_F(HeaderReaderTest, TwoDigitMethodExtracts) {
  std::string bytes = kExampleQvf;
  // Bytes 5 and 6 are the last two of the method id, so "-lz6-" becomes "-lz06". They lie under
  // the sum, which has to be computed again.
  bytes[5] = '0';
  bytes[6] = '6';
  testing::FixHeaderSum(bytes);
  testing::WriteFile(dir_ / "DIFF.QVF", bytes);
  testing::WriteFile(dir_ / "OLD.TXT", "HELLO, OLD WORLD");
  EXPECT_EQ(Run({"x", "diff"}), 0);
  EXPECT_EQ(testing::ReadFile(dir_ / "NEW.TXT"), "HELLO, NEW WORLD");
}

}  // namespace
}  // namespace kivot
