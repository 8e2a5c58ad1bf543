// The library API in process: round trips, the header as a value, the
// streaming forms against the in-memory ones, and every failure with the
// message number the program shows for it.
#include <gtest/gtest.h>
#include <kivot/kivot.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/api_pairs.h"
#include "support/qvf_bytes.h"

namespace kivot {
namespace {

using testing::Bytes;
using testing::Copy;
using testing::Crc16Arc;
using testing::FilePair;
using testing::FixHeaderSum;
using testing::Lit;
using testing::QvfFields;
using testing::QvfFileBytes;
using testing::QvfHeaderBytes;
using testing::TestReader;
using testing::TestWriter;
using testing::Text;

// Given in lower case, so tests that read the names back see the stored form, NEW.TXT.
const QvfFileNames kNames{"new.txt", "old.txt", 0x146F43C5, 0x20};

// Uses EXPECT because gtest's ASSERT macros return void and can't stand in a function with a
// result. After a failure the caller still gets whatever bytes came back, and the test counts as
// failed.
std::string Made(const std::string& oldBytes, const std::string& newBytes,
                 const QvfFileNames& names = kNames) {
  const QvfMadeFile made = MakeQvf(Bytes(oldBytes), Bytes(newBytes), names);
  EXPECT_EQ(made.status, QvfStatus::kOk);
  return Text(made.qvf);
}

TEST(KivotApi, RoundTripsEveryPair) {
  for (const FilePair& pair : testing::Pairs()) {
    SCOPED_TRACE(pair.label);
    const QvfMadeFile made = MakeQvf(Bytes(pair.oldBytes), Bytes(pair.newBytes), kNames);
    // ASSERT leaves the whole test, not just this pair: the pairs after a failing one are not run.
    ASSERT_EQ(made.status, QvfStatus::kOk);
    const QvfAppliedFile applied = ApplyQvf(made.qvf, Bytes(pair.oldBytes));
    ASSERT_EQ(applied.status, QvfStatus::kOk);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two files of 100,000 bytes or
    // more; the trace names the pair instead.
    EXPECT_TRUE(Text(applied.newBytes) == pair.newBytes);
    EXPECT_EQ(applied.info.newName, "NEW.TXT");
    EXPECT_EQ(applied.info.newTime, kNames.newTime);
    EXPECT_EQ(applied.info.newAttributes, kNames.newAttributes);
  }
}

TEST(KivotApi, HeaderRecordsTheFiles) {
  for (const FilePair& pair : testing::Pairs()) {
    SCOPED_TRACE(pair.label);
    const QvfMadeFile made =
        MakeQvf(Bytes(pair.oldBytes), Bytes(pair.newBytes), {"NEW.BIN", "OLD.BIN", 7, 0x21});
    ASSERT_EQ(made.status, QvfStatus::kOk);
    const QvfHeaderRead read = ReadQvfInfo(made.qvf);
    ASSERT_EQ(read.status, QvfStatus::kOk);
    const QvfInfo& info = read.info;
    EXPECT_EQ(info.newName, "NEW.BIN");
    EXPECT_EQ(info.oldName, "OLD.BIN");
    EXPECT_EQ(info.newTime, 7u);
    EXPECT_EQ(info.newAttributes, 0x21);
    EXPECT_EQ(info.newSize, pair.newBytes.size());
    EXPECT_EQ(info.newCrc, Crc16Arc(pair.newBytes));
    EXPECT_EQ(info.oldSize, pair.oldBytes.size());
    // OldCrc spans only the start of the old file, up to the dictionary size, while OldSize counts
    // the whole of it. The 300,000-byte pair tells the two apart.
    EXPECT_EQ(info.oldCrc, Crc16Arc(pair.oldBytes.substr(0, kQvfDictionarySize)));
    // 29 is what HeaderLength counts besides the names, 2 the HeaderLength and HeaderSum bytes it
    // leaves out, and 7 the length of each name: 45 bytes in all.
    EXPECT_EQ(info.headerSize, 29u + 2 + 7 + 7);
    // Header, packed stream and one EndByte make up the whole file, with nothing between or after
    // them.
    EXPECT_EQ(info.headerSize + info.packedSize + 1, made.qvf.size());
    EXPECT_EQ(made.qvf.back(), 0);
    // The info MakeQvf returns has to agree with what a reader finds in the bytes, not just with
    // the input.
    EXPECT_EQ(made.info.newCrc, info.newCrc);
    EXPECT_EQ(made.info.packedSize, info.packedSize);
    EXPECT_EQ(QvfCrc16(Bytes(pair.newBytes)), info.newCrc);
  }
}

// The worked example of doc/format.md, byte for byte.
TEST(KivotApi, MakesTheWorkedExample) {
  // Copy(0, 7) takes "HELLO, " from the old file, three literals give "NEW", and Copy(10, 6) takes
  // " WORLD" from offset 10 of the old file: 7 + 3 + 6 = 16 bytes, the length of the new file.
  const std::string expected =
      QvfFileBytes(QvfFields{.newTime = 0x146F43C5},
                   {Copy(0, 7), Lit('N'), Lit('E'), Lit('W'), Copy(10, 6)}, "HELLO, OLD WORLD");
  // 45 header bytes with two 7-byte names, 12 packed bytes and the EndByte. Tested first, so a
  // slip in the hand-built file shows up before the library is compared with it.
  ASSERT_EQ(expected.size(), 58u);
  EXPECT_TRUE(Made("HELLO, OLD WORLD", "HELLO, NEW WORLD") == expected);
}

// Names as the command line of `kivot c` takes them.
TEST(KivotApi, StoresBaseNameAndExtensionUpperCased) {
  // Both '/' and '\' part folders, and a drive is dropped. The base name is cut to 8 bytes and the
  // extension to 3, so "longfilename.text" becomes LONGFILE.TEX. An empty name is allowed and
  // stays empty. 255 bytes is the longest name taken; 256 is refused in
  // MakeFailsWithTheProgramsMessage.
  const struct {
    std::string given;
    std::string stored;
  } kCases[] = {
      {"new.txt", "NEW.TXT"},
      {"sub/dir/New.Txt", "NEW.TXT"},
      {"C:\\DOS\\A.B", "A.B"},
      {"longfilename.text", "LONGFILE.TEX"},
      {"noext", "NOEXT"},
      {"", ""},
      {"\x82\xa0\x82\xa2.txt", "\x82\xa0\x82\xa2.TXT"},  // Shift-JIS kept as it is
      {std::string(255, 'a'), "AAAAAAAA"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    // The same name goes in as new and old, so one row tests both fields. With an empty old file
    // there is nothing to copy from.
    const QvfMadeFile made = MakeQvf({}, Bytes("abc"), {c.given, c.given, 0, 0x20});
    ASSERT_EQ(made.status, QvfStatus::kOk);
    EXPECT_EQ(made.info.newName, c.stored);
    EXPECT_EQ(made.info.oldName, c.stored);
    const QvfAppliedFile applied = ApplyQvf(made.qvf, {});
    ASSERT_EQ(applied.status, QvfStatus::kOk);
    // Read back from the file's own header, which shows the stored form was written and not merely
    // reported.
    EXPECT_EQ(applied.info.newName, c.stored);
  }
}

// A name with a folder in it, as a header made elsewhere may hold: only what
// follows the last separator is handed out.
TEST(KivotApi, ReadsStoredNamesWithoutFolders) {
  // Built by hand because MakeQvf drops folders itself and could not produce such a header. One
  // name uses '\' and the other '/', so both separators are tried.
  QvfFields fields;
  fields.newName = "SUB\\NEW.TXT";
  fields.oldName = "../OLD.TXT";
  const QvfHeaderRead read = ReadQvfInfo(Bytes(QvfFileBytes(fields, {Lit('x')}, "")));
  ASSERT_EQ(read.status, QvfStatus::kOk);
  EXPECT_EQ(read.info.newName, "NEW.TXT");
  EXPECT_EQ(read.info.oldName, "OLD.TXT");
}

TEST(KivotApi, StreamingFormsGiveTheSameBytes) {
  for (const FilePair& pair : testing::Pairs()) {
    SCOPED_TRACE(pair.label);
    const std::string qvf = Made(pair.oldBytes, pair.newBytes);
    // Only the old file's start is handed over.
    const std::string start = pair.oldBytes.substr(0, kQvfDictionarySize);
    // The size is that of the whole file even when the span is shorter. It ends up in OldSize, so
    // passing the span's length would give a different header for the 300,000-byte pair.
    const QvfOldFile oldFile{Bytes(start), pair.oldBytes.size()};

    TestReader newFile(pair.newBytes);
    // Making needs a writer that can also go back: a failing WriteAt ends in kWriteFailed, as a
    // case further down shows.
    TestWriter written;
    const QvfStreamResult made =
        MakeQvfStream(oldFile, newFile, pair.newBytes.size(), kNames, written);
    ASSERT_EQ(made.status, QvfStatus::kOk);
    EXPECT_TRUE(written.bytes == qvf);

    // Readers move forward only, so each call gets a fresh one.
    TestReader qvfFile(qvf);
    TestWriter rebuilt;
    const QvfStreamResult applied = ApplyQvfStream(qvfFile, oldFile, rebuilt);
    ASSERT_EQ(applied.status, QvfStatus::kOk);
    EXPECT_TRUE(rebuilt.bytes == pair.newBytes);
    EXPECT_EQ(applied.info.newSize, pair.newBytes.size());

    TestReader header(qvf);
    const QvfStreamResult read = ReadQvfInfoStream(header);
    ASSERT_EQ(read.status, QvfStatus::kOk);
    // Not a byte past the header is taken, so a caller can go on with the stream from the same
    // reader.
    EXPECT_EQ(header.position(), read.info.headerSize);
  }
}

// ---- Failures -------------------------------------------------------------

struct ApplyCase {
  std::string label;
  std::string qvf;
  // The old file handed to the rebuild, which need not be the one the QVF file was made from.
  std::string old;
  // Expected of both the in-memory and the streaming form.
  QvfStatus status;
};

// Leaves the HeaderSum alone, so a change inside the header is caught by the sum. Offsets past the
// end throw through at() instead of writing outside the string.
std::string WithByte(std::string bytes, size_t at, uint8_t value) {
  bytes.at(at) = static_cast<char>(value);
  return bytes;
}

// A header field changed with the HeaderSum made to match again.
std::string WithField(std::string qvf, size_t at, uint32_t value, size_t size) {
  // Low byte first: 0x1234 with size 2 is stored as 0x34, 0x12.
  for (size_t i = 0; i < size; ++i) qvf.at(at + i) = static_cast<char>(value >> (8 * i));
  // Without this each such case would stop at kNotQvfFile and never reach the test of the changed
  // field.
  FixHeaderSum(qvf);
  return qvf;
}

std::vector<ApplyCase> ApplyCases() {
  const std::string old = testing::Lines(20000, 7);
  const std::string newBytes = testing::Edited(old, 8, 10) + "tail";
  const std::string qvf = Made(old, newBytes);
  // Cast before adding, since char may be signed and a length of 128 or more would turn negative.
  const size_t header = static_cast<uint8_t>(qvf[0]) + 2u;
  // The 1 is the EndByte, which PackedSize does not count.
  const size_t packed = qvf.size() - header - 1;
  // NewCrc comes right after the new name, at 22 + n: with the 7 bytes of NEW.TXT that is offset
  // 29.
  const size_t n = static_cast<uint8_t>(qvf[21]);
  // All literals: a change of any stream byte changes the result.
  std::string noiseNew(3000, '\0');
  for (size_t i = 0; i < noiseNew.size(); ++i) noiseNew[i] = static_cast<char>(i * 131 + 7);
  // The case built on this flips the byte at size - 2, the last of the stream, because size - 1 is
  // the EndByte.
  const std::string literals = Made("", noiseNew);
  // Long enough that byte 280,000 lies past the dictionary. A change there is neither covered by
  // OldCrc nor reachable by a copy, so that case expects kOk.
  const std::string large = testing::Lines(300000, 10);
  const std::string largeQvf = Made(large, testing::Edited(large, 11, 5));
  QvfFields method;
  method.method = "-lz5-";
  QvfFields upper;
  // The id is case-sensitive, so this is an unknown method and not method 6.
  upper.method = "-LZ6-";
  QvfFields twoDigits;
  twoDigits.method = "-lz06";
  std::string pastHeader = QvfHeaderBytes({});
  pastHeader[21] = static_cast<char>(200);  // n places the fields behind the header
  // With n = 200 the next field would start at 22 + 200 = 222, far behind the 45 bytes of this
  // header. The sum has to match, or the file would be refused before the bounds are looked at.
  FixHeaderSum(pastHeader);

  // Each row breaks one thing, and the expected status shows the order of the tests: header,
  // method, old size, old CRC, then the stream. An old file of another length also has another
  // CRC, yet kBadOldSize is the answer. The row with HeaderLength 4 has all its 6 bytes and a
  // matching sum (the four characters add up to 0x149, low byte 0x49), so only the minimum length
  // refuses it.
  return {
      {"empty file", "", old, QvfStatus::kNotQvfFile},
      {"one byte", qvf.substr(0, 1), old, QvfStatus::kNotQvfFile},
      {"cut inside the header", qvf.substr(0, header - 1), old, QvfStatus::kNotQvfFile},
      {"HeaderLength 4", std::string("\x04\x49-lz6", 6), old, QvfStatus::kNotQvfFile},
      {"HeaderLength 255", WithByte(qvf, 0, 255), old, QvfStatus::kNotQvfFile},
      {"HeaderSum off by one", WithByte(qvf, 1, static_cast<uint8_t>(qvf[1] + 1)), old,
       QvfStatus::kNotQvfFile},
      {"a header byte changed", WithByte(qvf, 12, static_cast<uint8_t>(qvf[12] ^ 0x40)), old,
       QvfStatus::kNotQvfFile},
      {"fields past the header", pastHeader, old, QvfStatus::kNotQvfFile},
      {"method -lz5-", QvfFileBytes(method, {Lit('x')}, old), old, QvfStatus::kOtherMethod},
      {"method -LZ6-", QvfFileBytes(upper, {Lit('x')}, old), old, QvfStatus::kOtherMethod},
      {"method -lz06", QvfFileBytes(twoDigits, {Lit('x')}, old), old, QvfStatus::kOk},
      {"old file one byte longer", qvf, old + "x", QvfStatus::kBadOldSize},
      {"old file one byte shorter", qvf, old.substr(1), QvfStatus::kBadOldSize},
      {"old file's last byte changed", qvf, WithByte(old, old.size() - 1, '!'),
       QvfStatus::kBadOldCrc},
      {"old byte past the dictionary changed", largeQvf, WithByte(large, 280000, '!'),
       QvfStatus::kOk},
      {"stream cut short", qvf.substr(0, header + packed / 2), old, QvfStatus::kUnpackFailed},
      {"no stream", qvf.substr(0, header), old, QvfStatus::kUnpackFailed},
      {"a literal changed",
       WithByte(literals, literals.size() - 2,
                static_cast<uint8_t>(literals[literals.size() - 2] ^ 0xFF)),
       "", QvfStatus::kUnpackFailed},
      {"NewSize one more", WithField(qvf, 11, static_cast<uint32_t>(newBytes.size() + 1), 4), old,
       QvfStatus::kUnpackFailed},
      {"NewSize one less", WithField(qvf, 11, static_cast<uint32_t>(newBytes.size() - 1), 4), old,
       QvfStatus::kUnpackFailed},
      {"NewCrc changed", WithField(qvf, 22 + n, Crc16Arc(newBytes) ^ 1, 2), old,
       QvfStatus::kUnpackFailed},
      {"PackedSize one less", WithField(qvf, 7, static_cast<uint32_t>(packed - 1), 4), old,
       QvfStatus::kUnpackFailed},
      {"a copy past the old file", QvfFileBytes({}, {Copy(10, 20)}, "HELLO, OLD WORLD"),
       "HELLO, OLD WORLD", QvfStatus::kUnpackFailed},
  };
}

TEST(KivotApi, ApplyFailsWithTheProgramsMessage) {
  for (const ApplyCase& c : ApplyCases()) {
    SCOPED_TRACE(c.label);
    const QvfAppliedFile applied = ApplyQvf(Bytes(c.qvf), Bytes(c.old));
    // Compared as message numbers, so a failure prints the number a user would see.
    EXPECT_EQ(MessageNumber(applied.status), MessageNumber(c.status));
    if (c.status != QvfStatus::kOk) {
      // A rebuild can fail as late as the NewCrc test; even then no partial file may be handed
      // out.
      EXPECT_TRUE(applied.newBytes.empty());
    }
    // The streaming form comes to the same end.
    TestReader qvf(c.qvf);
    TestWriter rebuilt;
    EXPECT_EQ(MessageNumber(ApplyQvfStream(qvf, WholeOldFile(Bytes(c.old)), rebuilt).status),
              MessageNumber(c.status));
    // And the header alone, as far as it goes.
    const QvfStatus header = ReadQvfInfo(Bytes(c.qvf)).status;
    // Only faults in the header itself can show here, since ReadQvfInfo gets no old file and does
    // not judge the stream.
    if (c.status == QvfStatus::kNotQvfFile || c.status == QvfStatus::kOtherMethod) {
      EXPECT_EQ(header, c.status);
    } else {
      EXPECT_EQ(header, QvfStatus::kOk);
    }
  }
}

TEST(KivotApi, ApplyStreamFailures) {
  const std::string old = testing::Lines(20000, 12);
  const std::string newBytes = testing::Edited(old, 13, 10);
  const std::string qvf = Made(old, newBytes);
  const size_t header = static_cast<uint8_t>(qvf[0]) + 2u;
  // Fills the whole dictionary, so the start is long enough and only the stated size is on trial.
  // 2^31 is too large in itself; 2^31 - 1 is still a valid size and fails only because it differs
  // from the stored 20,000.
  const std::string huge(kQvfDictionarySize, 'o');
  // 100 bytes that claim to begin a 20,000-byte file: the start must reach the file's end or the
  // dictionary size, whichever comes first.
  const std::string shortStart = old.substr(0, 100);
  const struct {
    std::string label;
    // The same reader fault gives kReadFailed inside the header but kUnpackFailed once the stream
    // has begun.
    size_t readerFailsAfter;
    size_t writerFailsAfter;
    // Holds a span and not a copy, so the strings above have to outlive the table.
    QvfOldFile oldFile;
    QvfStatus status;
  } kCases[] = {
      {"reader fails at once", 0, SIZE_MAX, WholeOldFile(Bytes(old)), QvfStatus::kReadFailed},
      {"reader fails inside the header", 10, SIZE_MAX, WholeOldFile(Bytes(old)),
       QvfStatus::kReadFailed},
      {"reader fails inside the stream", header + 10, SIZE_MAX, WholeOldFile(Bytes(old)),
       QvfStatus::kUnpackFailed},
      {"writer fails", SIZE_MAX, 100, WholeOldFile(Bytes(old)), QvfStatus::kUnpackFailed},
      {"old file's start too short",
       SIZE_MAX,
       SIZE_MAX,
       {Bytes(shortStart), old.size()},
       QvfStatus::kReadFailed},
      {"old file of 2^31 bytes",
       SIZE_MAX,
       SIZE_MAX,
       {Bytes(huge), uint64_t{1} << 31},
       QvfStatus::kTooLarge},
      {"old file of 2^31 - 1 bytes",
       SIZE_MAX,
       SIZE_MAX,
       {Bytes(huge), (uint64_t{1} << 31) - 1},
       QvfStatus::kBadOldSize},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TestReader reader(qvf, c.readerFailsAfter);
    TestWriter writer(c.writerFailsAfter);
    EXPECT_EQ(MessageNumber(ApplyQvfStream(reader, c.oldFile, writer).status),
              MessageNumber(c.status));
  }
}

TEST(KivotApi, MakeFailsWithTheProgramsMessage) {
  const std::string old = testing::Lines(20000, 14);
  const std::string newBytes = testing::Edited(old, 15, 10);
  // Places the writer faults: half of it falls in the stream, and one byte less than all of it
  // lets everything through but the EndByte.
  const size_t qvfSize = Made(old, newBytes).size();
  const std::string start(kQvfDictionarySize, 'o');
  const std::string shortStart = old.substr(0, 100);
  const struct {
    std::string label;
    QvfOldFile oldFile;
    std::string newFile;
    // The size the caller states, apart from what newFile really holds. That allows a 2^31 case
    // without such a file, and the two cases where the reader ends a byte early or goes on a byte
    // too long; both give kReadFailed.
    uint64_t newSize;
    // A reader that reports failure ends in kWriteFailed, unlike one that merely runs out early.
    size_t readerFailsAfter;
    size_t writerFailsAfter;
    bool writeAtFails;
    QvfFileNames names;
    QvfStatus status;
  } kCases[] = {
      {"all well", WholeOldFile(Bytes(old)), newBytes, newBytes.size(), SIZE_MAX, SIZE_MAX, false,
       kNames, QvfStatus::kOk},
      {"new file ends early", WholeOldFile(Bytes(old)), newBytes, newBytes.size() + 1, SIZE_MAX,
       SIZE_MAX, false, kNames, QvfStatus::kReadFailed},
      {"new file goes on", WholeOldFile(Bytes(old)), newBytes + "x", newBytes.size(), SIZE_MAX,
       SIZE_MAX, false, kNames, QvfStatus::kReadFailed},
      {"new file's reader fails", WholeOldFile(Bytes(old)), newBytes, newBytes.size(), 5000,
       SIZE_MAX, false, kNames, QvfStatus::kWriteFailed},
      {"writer fails on the header", WholeOldFile(Bytes(old)), newBytes, newBytes.size(), SIZE_MAX,
       10, false, kNames, QvfStatus::kWriteFailed},
      {"writer fails in the stream", WholeOldFile(Bytes(old)), newBytes, newBytes.size(), SIZE_MAX,
       qvfSize / 2, false, kNames, QvfStatus::kWriteFailed},
      {"writer fails on the EndByte", WholeOldFile(Bytes(old)), newBytes, newBytes.size(), SIZE_MAX,
       qvfSize - 1, false, kNames, QvfStatus::kWriteFailed},
      {"writer fails to go back", WholeOldFile(Bytes(old)), newBytes, newBytes.size(), SIZE_MAX,
       SIZE_MAX, true, kNames, QvfStatus::kWriteFailed},
      {"new file of 2^31 bytes", WholeOldFile(Bytes(old)), newBytes, uint64_t{1} << 31, SIZE_MAX,
       SIZE_MAX, false, kNames, QvfStatus::kTooLarge},
      {"old file of 2^31 bytes",
       {Bytes(start), uint64_t{1} << 31},
       newBytes,
       newBytes.size(),
       SIZE_MAX,
       SIZE_MAX,
       false,
       kNames,
       QvfStatus::kTooLarge},
      {"old file's start too short",
       {Bytes(shortStart), old.size()},
       newBytes,
       newBytes.size(),
       SIZE_MAX,
       SIZE_MAX,
       false,
       kNames,
       QvfStatus::kReadFailed},
      {"new name of 256 bytes",
       WholeOldFile(Bytes(old)),
       newBytes,
       newBytes.size(),
       SIZE_MAX,
       SIZE_MAX,
       false,
       {std::string(256, 'n'), "old.txt"},
       QvfStatus::kBadName},
      {"old name of 256 bytes",
       WholeOldFile(Bytes(old)),
       newBytes,
       newBytes.size(),
       SIZE_MAX,
       SIZE_MAX,
       false,
       {"new.txt", std::string(256, 'o')},
       QvfStatus::kBadName},
  };
  // The first row, "all well", is the control: it shows the shared inputs succeed, so each other
  // row fails through the one thing it changes.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TestReader reader(c.newFile, c.readerFailsAfter);
    TestWriter writer(c.writerFailsAfter, c.writeAtFails);
    EXPECT_EQ(MessageNumber(MakeQvfStream(c.oldFile, reader, c.newSize, c.names, writer).status),
              MessageNumber(c.status));
  }
  // The in-memory form applies the same limit of 255 bytes to the name as given, before any
  // cutting, and returns no bytes.
  const QvfMadeFile made = MakeQvf(Bytes(old), Bytes(newBytes), {std::string(256, 'n'), "o"});
  EXPECT_EQ(made.status, QvfStatus::kBadName);
  EXPECT_TRUE(made.qvf.empty());
}

}  // namespace
}  // namespace kivot
