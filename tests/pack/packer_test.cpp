#include "pack/packer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "files/old_file_image.h"
#include "format/byte_stream.h"
#include "format/qvf_format.h"
#include "pack/find_match.h"
#include "pack/pack_progress.h"
#include "pack/table_memory.h"
#include "support/codec_on_handles.h"
#include "support/fault_host.h"
#include "support/memory_sink.h"
#include "support/process.h"

namespace kivot {
namespace {

using testing::Call;
using testing::Fault;
using testing::FaultHost;
using testing::LoggedCall;
using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct Token {
  bool literal;
  uint8_t byte;
  uint32_t position;
  uint16_t length;
  bool operator==(const Token&) const = default;
};

void PrintTo(const Token& t, std::ostream* os) {
  if (t.literal) {
    *os << "literal " << int{t.byte};
  } else {
    *os << "copy " << t.length << " from " << t.position;
  }
}

Token Lit(uint8_t byte) { return Token{true, byte, 0, 1}; }
Token Copy(uint32_t position, uint16_t length) { return Token{false, 0, position, length}; }

// The tokens of a stream, read group by group.
std::vector<Token> Tokens(const Bytes& stream) {
  std::vector<Token> tokens;
  size_t at = 0;
  while (at < stream.size()) {
    const uint8_t flags = stream[at++];
    for (int bit = 0; bit < 8 && at < stream.size(); ++bit) {
      if (flags & (1 << bit)) {
        tokens.push_back(Lit(stream[at++]));
      } else {
        EXPECT_LE(at + 4, stream.size()) << "a copy cut short";
        if (at + 4 > stream.size()) return tokens;
        const CopyRef copy = DecodeCopyRef(stream.data() + at);
        tokens.push_back(Copy(copy.position, copy.length));
        at += 4;
      }
    }
  }
  return tokens;
}

Bytes Expand(const Bytes& old, const std::vector<Token>& tokens) {
  Bytes out;
  for (const Token& t : tokens) {
    if (t.literal) {
      out.push_back(t.byte);
    } else {
      EXPECT_LE(t.position + t.length, std::min<size_t>(old.size(), kImageSize));
      if (t.position + t.length > old.size()) return out;
      out.insert(out.end(), old.begin() + t.position, old.begin() + t.position + t.length);
    }
  }
  return out;
}

struct PackRun {
  bool ok = false;
  Bytes stream;  // the work file afterwards
  DosHandle in = 0, out = 0;
  std::vector<uint32_t> reads, writes;  // counts asked of the new file and the work file
};

// Packs in-process against an old file put into an image of our own, through
// a FaultHost that logs every call. The image is larger than the program's, so
// that a search past the searched part would find the bytes put behind it.
class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override { image_.assign(kImageSize + 65536, 0); }

  void PutOld(const Bytes& old, size_t at = 0) {
    ASSERT_LE(at + old.size(), image_.size());
    std::copy(old.begin(), old.end(), image_.begin() + static_cast<ptrdiff_t>(at));
  }

  // oldSize and newSize default to the sizes of `old` and `newFile`; `arm`
  // sees the two handles before the run.
  PackRun Pack(const Bytes& old, const Bytes& newFile, std::optional<uint32_t> oldSize = {},
               std::optional<uint32_t> newSize = {},
               const std::function<void(FaultHost&, DosHandle, DosHandle)>& arm = {}) {
    PutOld(old);
    testing::WriteFile(dir_ / "NEW.BIN", std::string(newFile.begin(), newFile.end()));
    PackRun run;
    EXPECT_EQ(host_->Open(kNoDirHandle, (dir_ / "NEW.BIN").string(), run.in), kDosOk);
    EXPECT_EQ(host_->Create(kNoDirHandle, (dir_ / "LZSS_WRK.)1(").string(), run.out), kDosOk);
    if (arm) arm(*host_, run.in, run.out);
    logStart_ = host_->Log().size();
    const uint32_t oldBytes = oldSize.value_or(static_cast<uint32_t>(old.size()));
    const uint32_t newBytes = newSize.value_or(static_cast<uint32_t>(newFile.size()));
    crc_ = 0;
    state_ = std::make_unique<PackerState>();
    run.ok = testing::PackHandles(run.in, run.out, image_.data(), oldBytes, newBytes, crc_, finder_,
                                  state_.get());
    logEnd_ = host_->Log().size();
    for (const LoggedCall& call : RunLog()) {
      if (call.call == Call::kRead && call.handle == run.in) run.reads.push_back(call.count);
      if (call.call == Call::kWrite && call.handle == run.out) run.writes.push_back(call.count);
    }
    host_->Close(run.in);
    host_->Close(run.out);
    const std::string stream = testing::ReadFile(dir_ / "LZSS_WRK.)1(");
    run.stream.assign(stream.begin(), stream.end());
    return run;
  }

  // The calls made during the run.
  std::vector<LoggedCall> RunLog() {
    const auto& log = host_->Log();
    return std::vector<LoggedCall>(log.begin() + static_cast<ptrdiff_t>(logStart_),
                                   log.begin() + static_cast<ptrdiff_t>(logEnd_));
  }
  const std::vector<std::string>& Progress() { return host_->ConsoleWrites(2); }

  testing::ScopedFaultHost host_;
  testing::ScratchDir dir_;
  Bytes image_;
  size_t logStart_ = 0, logEnd_ = 0;
  uint16_t crc_ = 0;
  // The packer's state in the last run.
  std::unique_ptr<PackerState> state_;
  // The finder of the next run; nullptr for the packer's own.
  MatchFinder* finder_ = nullptr;
  ScanMatchFinder scan_;
};

std::string Line(const std::string& literals, const std::string& copies) {
  return "\r(" + literals + ")-(" + copies + ")";
}
// A count that has not changed yet: its four bytes of value 0 are shown as
// blanks.
const std::string kNoDigits(4, ' ');

// Bytes that never match an all-zero old file: every token is a literal.
Bytes NonZero(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(1 + random() % 255);
  return bytes;
}

Bytes Random(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

TEST_F(PackerTest, IdenticalFilesBecomeThreeLongCopies) {
  const Bytes file = Random(40000, 1);
  const PackRun run = Pack(file, file);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.stream,
            (Bytes{0x00, 0x00, 0x00, 0x3F, 0xFF, 0x03, 0x40, 0x3F, 0xFF, 0x06, 0x80, 0x1C, 0x36}));
  EXPECT_EQ(run.reads, (std::vector<uint32_t>{32768, 7232}));
  EXPECT_EQ(run.writes, (std::vector<uint32_t>{13}));
  EXPECT_EQ(crc_, Crc16(0, file.data(), file.size()));
  EXPECT_EQ(Progress().back(), Line(kNoDigits, "0003"));
}

TEST_F(PackerTest, AppendedTextBecomesLiteralsAndACopyOfTheDigits) {
  Bytes old;
  for (int round = 0; round < 4; ++round) {
    for (int value = 0; value < 256; ++value) old.push_back(static_cast<uint8_t>(value));
  }
  Bytes newFile = old;
  const std::string appended = "APPENDED-DATA-1234567890";
  newFile.insert(newFile.end(), appended.begin(), appended.end());
  const PackRun run = Pack(old, newFile);
  ASSERT_TRUE(run.ok);
  std::vector<Token> expected{Copy(0, 1024)};
  for (const char c : appended.substr(0, 14)) expected.push_back(Lit(static_cast<uint8_t>(c)));
  expected.push_back(Copy(49, 9));
  expected.push_back(Lit('0'));
  EXPECT_EQ(Tokens(run.stream), expected);
  ASSERT_EQ(Progress().size(), 17u) << "one line per token";
  EXPECT_EQ(Progress().front(), Line(kNoDigits, "0001"));
  EXPECT_EQ(Progress()[1], Line("0001", "0001"));
  EXPECT_EQ(Progress().back(), Line("0015", "0002"));
  EXPECT_EQ(crc_, Crc16(0, newFile.data(), newFile.size()));
}

TEST_F(PackerTest, SmallStreams) {
  struct Case {
    const char* what;
    Bytes old, newFile, stream;
  };
  const Bytes nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Case cases[] = {
      {"nine literals", Bytes(100, 0xAA), nine, {0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 9}},
      {"eight literals close the group",
       Bytes(100, 0xAA),
       Bytes(nine.begin(), nine.end() - 1),
       {0xFF, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"empty old file",
       {},
       ToBytes("ABCDABCDABC"),
       Bytes{0xFF, 'A', 'B', 'C', 'D', 'A', 'B', 'C', 'D', 0x07, 'A', 'B', 'C'}},
      {"the last three bytes are literals although they are in the old file",
       ToBytes("XYZW"),
       ToBytes("QXYZ"),
       {0x0F, 'Q', 'X', 'Y', 'Z'}},
      {"worked example",
       ToBytes("HELLO, OLD WORLD"),
       ToBytes("HELLO, NEW WORLD"),
       {0x0E, 0x00, 0x00, 0x00, 0x03, 0x4E, 0x45, 0x57, 0x0A, 0x00, 0x00, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(image_.begin(), image_.end(), 0);
    const PackRun run = Pack(c.old, c.newFile);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.stream, c.stream);
    EXPECT_EQ(crc_, Crc16(0, c.newFile.data(), c.newFile.size()));
  }
}

TEST_F(PackerTest, AWindowOfLiteralsLeavesInFullBuffersAndTheFinalFlush) {
  const PackRun run = Pack(Bytes(20000, 0), NonZero(32768, 2));
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.stream.size(), 36864u);
  EXPECT_EQ(run.writes, std::vector<uint32_t>(9, 4096));
  // The read that finds the end of the file asks for nothing.
  EXPECT_EQ(run.reads, (std::vector<uint32_t>{32768, 0}));
  // Eight writes while tokens are still being counted, the ninth after the
  // last progress line.
  const std::vector<LoggedCall> log = RunLog();
  size_t lastProgress = 0;
  std::vector<size_t> workWrites;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].call != Call::kWrite) continue;
    if (log[i].handle == 2) lastProgress = i;
    if (log[i].handle == run.out) workWrites.push_back(i);
  }
  ASSERT_EQ(workWrites.size(), 9u);
  EXPECT_LT(workWrites[7], lastProgress);
  EXPECT_GT(workWrites[8], lastProgress);
  EXPECT_EQ(Progress().size(), 32768u);
}

TEST_F(PackerTest, TheWindowIsRefilledBehindTheUnusedTail) {
  struct Case {
    uint32_t size;
    std::vector<uint32_t> reads;
  };
  // Each refill keeps the 16,386 bytes ahead of the cursor. A refill that
  // reads the file exactly to its end does not know it yet: the next one
  // reads 0 bytes.
  const Case cases[] = {
      {50000, {32768, 16382, 850}},
      {32768 + 16382, {32768, 16382, 0}},
      {32768 + 16382 + 1, {32768, 16382, 1}},
      {32768 + 2 * 16382, {32768, 16382, 16382, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes newFile = NonZero(c.size, 3);
    const PackRun run = Pack(Bytes(20000, 0), newFile);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.reads, c.reads);
    // Groups of nine bytes, the last one shorter.
    const size_t streamSize = c.size / 8 * 9 + (c.size % 8 == 0 ? 0 : 1 + c.size % 8);
    ASSERT_EQ(run.stream.size(), streamSize);
    std::vector<uint32_t> writes(streamSize / 4096, 4096);
    if (streamSize % 4096 != 0) writes.push_back(streamSize % 4096);
    EXPECT_EQ(run.writes, writes);
    EXPECT_EQ(Expand({}, Tokens(run.stream)), newFile);
    EXPECT_EQ(crc_, Crc16(0, newFile.data(), newFile.size()));
  }
}

TEST_F(PackerTest, ProgressCountersWrapAfter9999) {
  const PackRun run = Pack({}, NonZero(10001, 4));
  ASSERT_TRUE(run.ok);
  ASSERT_EQ(Progress().size(), 10001u);
  EXPECT_EQ(Progress()[0], Line("0001", kNoDigits));
  EXPECT_EQ(Progress()[1233], Line("1234", kNoDigits));
  EXPECT_EQ(Progress()[9998], Line("9999", kNoDigits));
  EXPECT_EQ(Progress()[9999], Line("0000", kNoDigits));
  EXPECT_EQ(Progress()[10000], Line("0001", kNoDigits));
}

// The line keeps its bytes of value 0 until a count changes; what reaches
// handle 2 never holds one.
TEST_F(PackerTest, UnchangedCountsAreWrittenAsBlanks) {
  const Bytes file = Random(40000, 5);
  ASSERT_TRUE(Pack(file, file).ok);
  for (const std::string& line : Progress()) {
    EXPECT_EQ(line.find('\0'), std::string::npos) << line;
    EXPECT_EQ(line.size(), kProgressLineSize);
  }
  EXPECT_EQ(Progress().back(), "\r(    )-(0003)");
}

// The DOS counter the line's counts follow: four digits of packed decimal,
// 9999 + 1 giving 0000.
constexpr uint16_t IncrementPackedDecimal(uint16_t value) {
  for (int shift = 0; shift < 16; shift += 4) {
    if (((value >> shift) & 0x0F) < 9) return static_cast<uint16_t>(value + (1 << shift));
    value = static_cast<uint16_t>(value & ~(0x0F << shift));
  }
  return value;
}

TEST(IncrementPackedDecimal, CarriesDecimally) {
  const std::pair<uint16_t, uint16_t> cases[] = {
      {0x0000, 0x0001}, {0x0008, 0x0009}, {0x0009, 0x0010}, {0x0019, 0x0020},
      {0x0099, 0x0100}, {0x0999, 0x1000}, {0x1234, 0x1235}, {0x0909, 0x0910},
      {0x8999, 0x9000}, {0x9998, 0x9999}, {0x9999, 0x0000},
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(IncrementPackedDecimal(from), to) << from;
}

// The line shows each count as the DOS counter would after as many
// increments: its four digits, blanks until the first (the line's bytes of
// value 0), and 0000 after 9999.
TEST(FormatProgressLine, CountsAreTheDosCounters) {
  const auto digits = [](uint16_t packed) {
    std::string text;
    for (int shift = 12; shift >= 0; shift -= 4)
      text += static_cast<char>('0' + (packed >> shift & 0x0F));
    return text;
  };
  uint16_t counter = 0;
  for (uint32_t count = 0; count <= 20005; ++count) {
    const uint32_t copies = 20005 - count;
    uint8_t line[kProgressLineSize];
    FormatProgressLine(PackCounts{count, copies, 0, false}, line);
    const std::string shown(line, line + kProgressLineSize);
    ASSERT_EQ(shown.substr(0, 2) + shown.substr(6, 3) + shown.substr(13), "\r()-()");
    ASSERT_EQ(shown.substr(2, 4), count == 0 ? kNoDigits : digits(counter)) << count;
    ASSERT_EQ(shown.substr(9, 4) == kNoDigits, copies == 0) << copies;
    counter = IncrementPackedDecimal(counter);
  }
}

TEST_F(PackerTest, AnEmptyNewFileGivesNoTokens) {
  const PackRun run = Pack(ToBytes("OLD DATA"), {});
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.reads, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(run.writes.empty());
  EXPECT_TRUE(Progress().empty());
  EXPECT_TRUE(run.stream.empty());
  EXPECT_EQ(crc_, 0);
}

TEST_F(PackerTest, OnlyTheImageOfALargeOldFileIsSearched) {
  // The old file is larger than the image; what lies in memory behind the
  // image is not part of it.
  const Bytes pattern{0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7};
  PutOld(pattern, kImageSize + 1000);
  PutOld(pattern, kImageSize - 4);
  Bytes newFile(pattern.begin() + 4, pattern.end());  // found only behind the image
  newFile.insert(newFile.end(), pattern.begin(), pattern.end());
  const std::vector<Token> expected{
      Lit(0xC4), Lit(0xD5), Lit(0xE6), Lit(0xF7), Copy(kImageSize - 4, 4),
      Lit(0xC4), Lit(0xD5), Lit(0xE6), Lit(0xF7)};
  for (MatchFinder* finder :
       {static_cast<MatchFinder*>(nullptr), static_cast<MatchFinder*>(&scan_)}) {
    finder_ = finder;
    const PackRun run = Pack({}, newFile, 300000);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(Tokens(run.stream), expected) << (finder ? "scan" : "packer's own finder");
  }
}

TEST_F(PackerTest, StreamsRebuildTheNewFile) {
  struct Case {
    uint32_t oldSize, newSize, seed;
  };
  // Within one block, across the 64 KB unit boundary, and a whole image with a
  // new file of several windows.
  const Case cases[] = {{3000, 2500, 5}, {70000, 20000, 6}, {kImageSize, 120000, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    std::mt19937 random(c.seed);
    Bytes old(c.oldSize);
    for (uint8_t& b : old) b = static_cast<uint8_t>(random() % 64);
    Bytes newFile;
    while (newFile.size() < c.newSize) {
      // Runs out of the old file, some of them edited, and new bytes between.
      const size_t from = random() % old.size();
      const size_t length = std::min<size_t>(1 + random() % 20000, old.size() - from);
      newFile.insert(newFile.end(), old.begin() + static_cast<ptrdiff_t>(from),
                     old.begin() + static_cast<ptrdiff_t>(from + length));
      for (int edit = random() % 4; edit > 0; --edit) {
        newFile[newFile.size() - 1 - random() % length] = static_cast<uint8_t>(random());
      }
      for (int fresh = random() % 10; fresh > 0; --fresh) {
        newFile.push_back(static_cast<uint8_t>(64 + random() % 192));
      }
    }
    newFile.resize(c.newSize);
    std::fill(image_.begin(), image_.end(), 0);
    const PackRun run = Pack(old, newFile);
    ASSERT_TRUE(run.ok);
    // The scan defines the tokens; the packer's own finder must choose the same.
    finder_ = &scan_;
    EXPECT_TRUE(Pack(old, newFile).stream == run.stream);
    finder_ = nullptr;
    const std::vector<Token> tokens = Tokens(run.stream);
    EXPECT_EQ(Expand(old, tokens), newFile);
    for (const Token& t : tokens) {
      ASSERT_TRUE(t.literal || (t.length >= kMinCopyLength && t.length <= kMaxCopyLength));
    }
    EXPECT_LT(tokens.size(), newFile.size() / 4) << "copies were expected";
    EXPECT_EQ(crc_, Crc16(0, newFile.data(), newFile.size()));
  }
}

// A buffer of 4,096 bytes goes out as the group that carries the stream past
// it closes, as if the group went in byte by byte: after that group's last
// token, and not yet after a group that ends exactly at 4,096 bytes.
TEST_F(PackerTest, EachBufferGoesOutAfterTheTokenOfTheGroupThatOverfillsIt) {
  std::mt19937 random(31);
  Bytes old(60000);
  for (uint8_t& b : old) b = static_cast<uint8_t>(random() % 32);
  Bytes newFile;
  while (newFile.size() < 300000) {
    // Literals and copies of 4 to 11 bytes, so that groups have every size.
    for (int fresh = random() % 6; fresh > 0; --fresh) {
      newFile.push_back(static_cast<uint8_t>(32 + random() % 224));
    }
    const size_t from = random() % (old.size() - 16);
    newFile.insert(newFile.end(), old.begin() + static_cast<ptrdiff_t>(from),
                   old.begin() + static_cast<ptrdiff_t>(from + 4 + random() % 8));
  }
  const PackRun run = Pack(old, newFile);
  ASSERT_TRUE(run.ok);
  // Where each buffer must go out: the tokens taken by then, from the groups.
  std::vector<size_t> tokensAtWrite;
  size_t tokens = 0;
  size_t exactEnds = 0;
  for (size_t at = 0, sent = 0; at < run.stream.size();) {
    const uint8_t flags = run.stream[at++];
    for (int bit = 0; bit < 8 && at < run.stream.size(); ++bit, ++tokens) {
      at += (flags >> bit & 1) != 0 ? 1 : kCopyRefSize;
    }
    if (at % kOutBufferSize == 0) ++exactEnds;
    for (; at > sent + kOutBufferSize; sent += kOutBufferSize) tokensAtWrite.push_back(tokens);
  }
  ASSERT_GT(exactEnds, 0u) << "no group ends at a multiple of 4,096 bytes";
  // Where they went out: the progress lines, one a token, written before.
  std::vector<size_t> linesAtWrite;
  size_t lines = 0;
  for (const LoggedCall& call : RunLog()) {
    if (call.call != Call::kWrite) continue;
    if (call.handle == 2) ++lines;
    if (call.handle == run.out) linesAtWrite.push_back(lines);
  }
  ASSERT_EQ(lines, tokens);
  ASSERT_EQ(linesAtWrite.size(), (run.stream.size() + kOutBufferSize - 1) / kOutBufferSize);
  linesAtWrite.pop_back();  // the final flush, after the last token
  EXPECT_EQ(linesAtWrite, tokensAtWrite);
}

// The calls of the run from the failing one on: the failing call must be the
// last that reads or writes anything.
void ExpectNothingAfter(const std::vector<LoggedCall>& log, Call call, DosHandle handle, int nth) {
  size_t failing = log.size();
  int seen = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].call == call && log[i].handle == handle && seen++ == nth) failing = i;
  }
  ASSERT_LT(failing, log.size()) << "the failing call was not made";
  for (size_t i = failing + 1; i < log.size(); ++i) {
    EXPECT_NE(log[i].call, Call::kWrite) << "a write after the failure, handle " << log[i].handle;
    EXPECT_NE(log[i].call, Call::kRead) << "a read after the failure";
  }
}

TEST_F(PackerTest, AFailedReadOrWriteEndsTheRunAtOnce) {
  struct Case {
    const char* what;
    Call call;
    bool onWorkFile;
    int skip;
    uint16_t error;  // 0: a short count instead
    uint32_t shortCount;
    size_t streamLeft;  // bytes in the work file afterwards
  };
  const Case cases[] = {
      {"the second buffer write fails", Call::kWrite, true, 1, kDosGeneralFailure, 0, 4096},
      {"the second buffer write is short", Call::kWrite, true, 1, 0, 1000, 5096},
      {"the final flush fails", Call::kWrite, true, 10, kDosGeneralFailure, 0, 10 * 4096},
      {"the first read fails", Call::kRead, false, 0, kDosGeneralFailure, 0, 0},
      {"the first read is short", Call::kRead, false, 0, 0, 30000, 0},
      {"the refill is short", Call::kRead, false, 1, 0, 100, 4 * 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PackRun run =
        Pack(Bytes(20000, 0), NonZero(40000, 8), {}, {},
             [&](FaultHost& host, DosHandle in, DosHandle out) {
               host.Arm(Fault{c.call, c.skip, c.error, c.shortCount, c.onWorkFile ? out : in, 1});
             });
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.stream.size(), c.streamLeft);
    ExpectNothingAfter(RunLog(), c.call, c.onWorkFile ? run.out : run.in, c.skip);
  }
}

TEST_F(PackerTest, ANewFileShorterThanItsSizeFails) {
  const PackRun run = Pack(Bytes(100, 0), NonZero(100, 9), {}, 110);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.reads, (std::vector<uint32_t>{110}));
  EXPECT_TRUE(run.writes.empty());
  EXPECT_TRUE(Progress().empty());
}

// The caller's table memory serves one call: every block it gave is back
// before PackFile ends, however it ends (the state may outlive the memory),
// and the
// stream is the one packed on the heap; with --smallest too, whose keyed
// positions of an old file of few byte values come from it as well.
TEST(PackFileTables, TheCallersMemoryIsBackBeforeTheCallReturns) {
  class CountingTables final : public TableMemory {
   public:
    void* Allocate(size_t bytes, size_t alignment) override {
      ++blocks;
      ++live;
      return HeapTableMemory().Allocate(bytes, alignment);
    }
    void Release(void* pointer, size_t bytes, size_t alignment) override {
      --live;
      HeapTableMemory().Release(pointer, bytes, alignment);
    }
    int blocks = 0;
    int live = 0;
  };
  std::mt19937 random(9);
  Bytes old(50000);
  for (uint8_t& b : old) b = static_cast<uint8_t>('a' + random() % 4);
  Bytes fresh(old.begin() + 100, old.begin() + 30000);
  for (size_t i = 0; i < fresh.size(); i += 301) fresh[i] = 'z';
  for (const bool smallest : {false, true}) {
    SCOPED_TRACE(smallest ? "smallest" : "default");
    Bytes streams[2];
    auto state = std::make_unique<PackerState>();
    for (int run = 0; run < 2; ++run) {
      CountingTables tables;
      MemorySource in(fresh.data(), fresh.size());
      testing::MemorySink out;
      const PackResult result =
          PackFile(*state, old.data(), static_cast<uint32_t>(old.size()), in,
                   static_cast<uint32_t>(fresh.size()), out,
                   {.smallest = smallest, .tables = run == 0 ? &tables : nullptr});
      ASSERT_EQ(result.status, PackStatus::kPacked);
      EXPECT_EQ(tables.live, 0);
      EXPECT_EQ(tables.blocks, run == 0 ? (smallest ? 2 : 1) : 0);
      streams[run] = out.bytes;
    }
    EXPECT_EQ(streams[0], streams[1]);
  }
  // A progress that ends the program by an exception, as a break does: the
  // blocks are back as the exception leaves PackFile.
  class EndingProgress final : public PackProgress {
   public:
    bool Told(const PackCounts& counts) override {
      if (counts.literals + counts.copies == 100) throw 255;
      return true;
    }
    bool EveryToken() const override { return true; }
  };
  CountingTables tables;
  EndingProgress progress;
  auto state = std::make_unique<PackerState>();
  MemorySource in(fresh.data(), fresh.size());
  testing::MemorySink out;
  EXPECT_THROW(PackFile(*state, old.data(), static_cast<uint32_t>(old.size()), in,
                        static_cast<uint32_t>(fresh.size()), out,
                        {.tables = &tables, .progress = &progress}),
               int);
  EXPECT_EQ(tables.blocks, 1);
  EXPECT_EQ(tables.live, 0);
}

}  // namespace
}  // namespace kivot
