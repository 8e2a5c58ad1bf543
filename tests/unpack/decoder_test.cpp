#include "unpack/decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dos/host.h"
#include "files/old_file_image.h"
#include "support/codec_on_handles.h"
#include "support/fault_host.h"
#include "support/process.h"
#include "support/qvf_bytes.h"

namespace kivot {
namespace {

using testing::Call;
using testing::Copy;
using testing::Fault;
using testing::Lit;
using testing::ScopedFaultHost;
using testing::ScratchDir;
using testing::Token;

constexpr uint32_t kBlock = kDecodeBufferSize;

// Old-file bytes that differ from their neighbours and from their places one
// unit further on.
std::string PatternedOld(size_t size) {
  std::string old(size, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    old[i] = static_cast<char>(state >> 16);
  }
  return old;
}

// Runs DecodeTokens on a stream file and an output file in a scratch folder,
// with the old file in the image.
class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_.assign(kImageSize, 0);
    fill_ = 0;
  }
  void TearDown() override {
    if (qvf_ != 0) SystemDosHost().Close(qvf_);
    if (out_ != 0) SystemDosHost().Close(out_);
  }

  void SetOld(const std::string& old) {
    std::memcpy(image_.data(), old.data(), std::min<size_t>(old.size(), kImageSize));
    fill_ = static_cast<uint32_t>(std::min<size_t>(old.size(), kImageSize));
  }

  // How many bytes the first packedSize bytes of a stream stand for: the
  // NewSize a header made with it gives.
  static uint32_t StandsFor(const std::string& bytes, uint32_t packedSize) {
    const size_t end = std::min<size_t>(bytes.size(), packedSize);
    uint32_t total = 0;
    for (size_t at = 0; at < end;) {
      const auto flags = static_cast<uint8_t>(bytes[at++]);
      for (int bit = 0; bit < 8 && at < end; ++bit) {
        if ((flags >> bit) & 1) {
          ++at;
          ++total;
        } else if (at + kCopyRefSize <= end) {
          total += DecodeCopyRef(reinterpret_cast<const uint8_t*>(bytes.data()) + at).length;
          at += kCopyRefSize;
        } else {
          at = end;
        }
      }
    }
    return total;
  }

  // `bytes` is what the QVF file holds from the stream on; packedSize may
  // differ from its length. NewSize is what the stream stands for unless given.
  bool Decode(const std::string& bytes, uint32_t packedSize, uint16_t crcBefore = 0,
              std::optional<uint32_t> newSize = std::nullopt) {
    testing::WriteFile(dir_ / "S", bytes);
    EXPECT_EQ(SystemDosHost().Open(kNoDirHandle, (dir_ / "S").string(), qvf_), kDosOk);
    EXPECT_EQ(SystemDosHost().Create(kNoDirHandle, (dir_ / "N").string(), out_), kDosOk);
    crc_ = crcBefore;
    logStart_ = host_->Log().size();
    return testing::DecodeHandles(qvf_, out_, image_.data(), fill_, packedSize,
                                  newSize.value_or(StandsFor(bytes, packedSize)), crc_);
  }
  bool Decode(const std::string& stream) {
    return Decode(stream, static_cast<uint32_t>(stream.size()));
  }

  std::string Output() const { return testing::ReadFile(dir_ / "N"); }
  std::vector<uint32_t> Counts(Call call, DosHandle handle) {
    // Only this run's calls: handles come back in later runs.
    std::vector<uint32_t> counts;
    const auto& log = host_->Log();
    for (size_t i = logStart_; i < log.size(); ++i) {
      if (log[i].call == call && log[i].handle == handle) counts.push_back(log[i].count);
    }
    return counts;
  }
  std::vector<uint32_t> Reads() { return Counts(Call::kRead, qvf_); }
  std::vector<uint32_t> Writes() { return Counts(Call::kWrite, out_); }

  ScratchDir dir_;
  ScopedFaultHost host_;
  // The old file's bytes, and how many of them it filled.
  std::vector<uint8_t> image_;
  uint32_t fill_ = 0;
  // The CRC-16 fed by the last decoding.
  uint16_t crc_ = 0;
  DosHandle qvf_ = 0;
  DosHandle out_ = 0;
  size_t logStart_ = 0;
};

TEST_F(DecoderTest, EmptyStream) {
  EXPECT_TRUE(Decode(""));
  EXPECT_EQ(Reads(), std::vector<uint32_t>{0});
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(crc_, 0);
  EXPECT_EQ(Output(), "");
}

TEST_F(DecoderTest, WorkedExample) {
  SetOld("HELLO, OLD WORLD");
  const std::string stream("\x0E\x00\x00\x00\x03\x4E\x45\x57\x0A\x00\x00\x02", 12);
  // The EndByte behind the stream is never read.
  EXPECT_TRUE(Decode(stream + std::string(1, '\0'), 12));
  EXPECT_EQ(Reads(), std::vector<uint32_t>{12});
  EXPECT_EQ(Writes(), std::vector<uint32_t>{16});
  EXPECT_EQ(Output(), "HELLO, NEW WORLD");
  EXPECT_EQ(crc_, 0x67FF);
}

TEST_F(DecoderTest, LiteralsAroundACopy) {
  std::string old(2048, '.');
  old.replace(1024, 8, "ABCDEFGH");
  SetOld(old);
  EXPECT_TRUE(Decode(std::string("\x05X\x00\x04\x00\x04Y", 7)));
  EXPECT_EQ(Output(), "XABCDEFGHY");
  EXPECT_EQ(crc_, testing::Crc16Arc("XABCDEFGHY"));
}

// A stream that ends inside a token ends like any other; the cut token adds
// nothing.
TEST_F(DecoderTest, StreamCutInsideATokenEndsQuietly) {
  SetOld(PatternedOld(4096));
  const struct {
    const char* what;
    std::string stream;
    std::string out;
  } cases[] = {
      {"FlagByte and half a CopyRef", std::string("\x00\x00\x04", 3), ""},
      {"FlagByte alone", std::string("\x00", 1), ""},
      {"literal announced, none there",
       std::string("\x03"
                   "A",
                   2),
       "A"},
      {"three bytes of a second CopyRef",
       std::string("\x01"
                   "Z\x00\x00\x00",
                   5),
       "Z"},
      {"full group, no next FlagByte",
       std::string("\xFF"
                   "ABCDEFGH",
                   9),
       "ABCDEFGH"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Decode(c.stream)) << c.what;
    EXPECT_EQ(Output(), c.out) << c.what;
    EXPECT_EQ(crc_, testing::Crc16Arc(c.out)) << c.what;
    if (c.out.empty()) {
      EXPECT_TRUE(Writes().empty()) << c.what;
    }
    TearDown();
    qvf_ = out_ = 0;
  }
}

// One write per 4 KB of output; a full buffer is written when the next byte
// comes or at the end.
TEST_F(DecoderTest, OutputIsWrittenInBlocks) {
  const std::string old = PatternedOld(20000);
  SetOld(old);
  const struct {
    size_t size;
    std::vector<uint32_t> writes;
  } cases[] = {
      {9390, {kBlock, kBlock, 1198}},
      {8192, {kBlock, kBlock}},
      {4096, {kBlock}},
      {4097, {kBlock, 1}},
      {1, {1}},
  };
  for (const auto& c : cases) {
    // Copies of odd lengths, literals between them, so that a buffer fills in
    // the middle of a copy and of a group.
    std::vector<Token> tokens;
    size_t made = 0;
    for (uint32_t k = 0; made < c.size; ++k) {
      const size_t left = c.size - made;
      if (k % 3 == 0 || left < 4) {
        tokens.push_back(Lit(static_cast<uint8_t>('a' + k % 26)));
        made += 1;
      } else {
        const uint32_t length = static_cast<uint32_t>(std::min<size_t>(left, 700 + 37 * k));
        tokens.push_back(Copy((k * 997) % 10000, length));
        made += length;
      }
    }
    const std::string expected = testing::ExpandTokens(tokens, old);
    ASSERT_EQ(expected.size(), c.size);
    EXPECT_TRUE(Decode(testing::TokenStreamBytes(tokens))) << c.size;
    EXPECT_EQ(Writes(), c.writes) << c.size;
    EXPECT_EQ(Output(), expected) << c.size;
    EXPECT_EQ(crc_, testing::Crc16Arc(expected)) << c.size;
    TearDown();
    qvf_ = out_ = 0;
  }
}

// One read per 4 KB of stream; a stream of whole blocks ends with a read of 0.
TEST_F(DecoderTest, StreamIsReadInBlocks) {
  const struct {
    size_t packed;
    std::vector<uint32_t> reads;
  } cases[] = {
      {4096, {kBlock, 0}},
      {8192, {kBlock, kBlock, 0}},
      {4097, {kBlock, 1}},
      {9000, {kBlock, kBlock, 808}},
  };
  for (const auto& c : cases) {
    // Groups of eight literals: nine bytes each, so tokens straddle the blocks.
    std::string stream;
    std::string expected;
    while (stream.size() < c.packed) {
      if (stream.size() % 9 == 0) {
        stream += '\xFF';
      } else {
        const char byte = static_cast<char>('A' + stream.size() % 23);
        stream += byte;
        expected += byte;
      }
    }
    EXPECT_TRUE(Decode(stream + "tail", static_cast<uint32_t>(c.packed))) << c.packed;
    EXPECT_EQ(Reads(), c.reads) << c.packed;
    EXPECT_EQ(Output(), expected) << c.packed;
    TearDown();
    qvf_ = out_ = 0;
  }
}

TEST_F(DecoderTest, ShortQvfFileFailsWithoutWritingTheBuffer) {
  std::string stream;
  for (int group = 0; group < 1000; ++group) stream += std::string("\xFF") + "ABCDEFGH";
  // 9,000 bytes promised, 6,000 there: the second read comes up short with
  // about 3,600 rebuilt bytes still in the buffer.
  EXPECT_FALSE(Decode(stream.substr(0, 6000), 9000));
  EXPECT_EQ(Reads(), (std::vector<uint32_t>{kBlock, kBlock}));
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(Output(), "");
}

TEST_F(DecoderTest, ReadErrorFails) {
  SetOld(PatternedOld(100));
  host_->Arm(Fault{Call::kRead, 0, kDosGeneralFailure});
  EXPECT_FALSE(Decode(testing::TokenStreamBytes({Copy(0, 50)})));
  EXPECT_TRUE(Writes().empty());
}

TEST_F(DecoderTest, RefusedWritesFail) {
  const std::string old = PatternedOld(20000);
  SetOld(old);
  // 10,000 bytes of output: blocks of 4,096, 4,096 and 1,808.
  const std::vector<Token> tokens = {Copy(0, 5000), Copy(7000, 5000)};
  const std::string expected = testing::ExpandTokens(tokens, old);
  const struct {
    const char* what;
    Fault fault;
    uint16_t crcAfter;
  } cases[] = {
      {"first block refused", Fault{Call::kWrite, 0, kDosAccessDenied}, 0x1234},
      {"first block short (disk full)", Fault{Call::kWrite, 0, 0, 100}, 0x1234},
      {"second block refused", Fault{Call::kWrite, 1, kDosAccessDenied},
       Crc16(0x1234, expected.data(), kBlock)},
      {"last block short", Fault{Call::kWrite, 2, 0, 1807},
       Crc16(0x1234, expected.data(), 2 * kBlock)},
  };
  for (const auto& c : cases) {
    host_->Arm(c.fault);
    EXPECT_FALSE(Decode(testing::TokenStreamBytes(tokens),
                        static_cast<uint32_t>(testing::TokenStreamBytes(tokens).size()), 0x1234))
        << c.what;
    EXPECT_EQ(crc_, c.crcAfter) << c.what;
    // Nothing more is read or written after the failure.
    EXPECT_EQ(Writes().size(), c.fault.skip + 1u) << c.what;
    TearDown();
    qvf_ = out_ = 0;
  }
}

TEST_F(DecoderTest, CopiesCrossSixtyFourKilobyteUnits) {
  const std::string old = PatternedOld(kImageSize);
  SetOld(old);
  const std::vector<Token> tokens = {Copy(65530, 30), Copy(131070, 10), Copy(196600, 16387),
                                     Copy(262144 - 4, 4), Copy(0, 4)};
  const std::string stream = testing::TokenStreamBytes(tokens);
  // Position bits 17 and 16 travel in the top of byte 2.
  EXPECT_EQ(stream.substr(1, 4), std::string("\xFA\xFF\x00\x1A", 4));
  EXPECT_EQ(stream.substr(5, 4), std::string("\xFE\xFF\x40\x06", 4));
  EXPECT_TRUE(Decode(stream));
  const std::string out = Output();
  EXPECT_EQ(out, testing::ExpandTokens(tokens, old));
  EXPECT_EQ(out.substr(0, 30), old.substr(65530, 30));
  EXPECT_EQ(out[5], old[65535]);
  EXPECT_EQ(out.substr(30, 10), old.substr(131070, 10));
  EXPECT_EQ(out[31], old[131071]);
}

// Only the bytes the old file filled can be copied.
// NewSize bounds the output: a stream that stands for more fails before the
// first byte too many is written, one that stands for fewer fails at its end.
// Literals, copies, and the whole groups taken at once all count.
TEST_F(DecoderTest, NewSizeBoundsTheOutput) {
  SetOld(PatternedOld(20000));
  std::vector<Token> tokens;
  for (int i = 0; i < 40; ++i) tokens.push_back(Lit(static_cast<uint8_t>('a' + i % 26)));
  for (int i = 0; i < 30; ++i) tokens.push_back(Copy(static_cast<uint32_t>(i * 97), 1000));
  for (int i = 0; i < 20; ++i) tokens.push_back(Lit('z'));
  const std::string stream = testing::TokenStreamBytes(tokens);
  const uint32_t size = StandsFor(stream, static_cast<uint32_t>(stream.size()));
  ASSERT_EQ(size, 40u + 30u * 1000u + 20u);
  const struct {
    const char* what;
    uint32_t newSize;
    bool ok;
  } cases[] = {
      {"exact", size, true},          {"one short", size - 1, false},
      {"one over", size + 1, false},  {"inside the literals", 10, false},
      {"inside a copy", 4500, false}, {"none", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode(stream, static_cast<uint32_t>(stream.size()), 0, c.newSize), c.ok);
    EXPECT_LE(Output().size(), c.newSize);
    if (c.ok) {
      EXPECT_EQ(Output(), testing::ExpandTokens(tokens, PatternedOld(20000)));
    }
    TearDown();
    qvf_ = out_ = 0;
  }
}

// Groups of eight literals one after another are taken many at a time; the
// header's NewSize still ends them at its byte, with only whole blocks before
// it written, each of them the stream's.
TEST_F(DecoderTest, NewSizeBoundsARunOfLiterals) {
  std::vector<Token> tokens;
  for (int i = 0; i < 3 * static_cast<int>(kBlock) + 500; ++i) {
    tokens.push_back(Lit(static_cast<uint8_t>(i * 7 + i / 251)));
  }
  const std::string stream = testing::TokenStreamBytes(tokens);
  const std::string expected = testing::ExpandTokens(tokens, "");
  const auto size = static_cast<uint32_t>(expected.size());
  const struct {
    const char* what;
    uint32_t newSize;
    bool ok;
  } cases[] = {
      {"exact", size, true},
      {"one short", size - 1, false},
      {"one over", size + 1, false},
      {"inside the first group", 5, false},
      {"inside the second block", kBlock + 3001, false},
      {"at a block's end", 2 * kBlock, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode(stream, static_cast<uint32_t>(stream.size()), 0, c.newSize), c.ok);
    const std::string out = Output();
    EXPECT_LE(out.size(), c.newSize);
    EXPECT_TRUE(out == expected.substr(0, out.size()));
    if (c.ok) {
      EXPECT_EQ(out.size(), size);
    }
    for (const uint32_t count : Writes()) EXPECT_TRUE(count == kBlock || c.ok);
    TearDown();
    qvf_ = out_ = 0;
  }
}

// Long streams, whose groups are taken whole from the buffer, against the
// bytes the tokens stand for: literal runs of every length between copies
// short and long, copies whose last bytes are the old file's last, an old
// file too short for a whole piece, every FlagByte, and buffers that fill in
// the middle of any token. Blocks of 4 KB, and the CRC over them, as ever.
TEST_F(DecoderTest, GroupsTakenWholeGiveTheTokensBytes) {
  const struct {
    const char* what;
    size_t oldSize;
    uint32_t literalOdds;  // of 16, that a token is a literal
    uint32_t longest;      // copy length
  } cases[] = {
      {"literals and short copies", 20000, 11, 16},
      {"mostly literals", 20000, 15, 20},
      {"mostly copies", 20000, 2, 16},
      {"long copies too", 20000, 8, 3000},
      {"copies up to the old file's end", 40, 8, 40},
      {"an old file shorter than a piece", 9, 8, 9},
      {"literals only after the FlagBytes", 20000, 16, 16},
  };
  for (const auto& c : cases) {
    const uint32_t seed = static_cast<uint32_t>(c.oldSize * 31 + c.literalOdds * 7 + c.longest);
    SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
    // The old file's bytes alone, as a program that links the codec may hand
    // them over: nothing is there to read past them.
    const std::string old = PatternedOld(c.oldSize);
    image_ = std::vector<uint8_t>(old.begin(), old.end());
    fill_ = static_cast<uint32_t>(old.size());
    uint32_t state = seed;
    const auto next = [&state](uint32_t below) {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) % below;
    };
    std::vector<Token> tokens;
    for (uint32_t flags = 0; flags < 256; ++flags) {
      for (uint32_t bit = 0; bit < 8; ++bit) {
        if ((flags >> bit) & 1) {
          tokens.push_back(Lit(static_cast<uint8_t>(next(256))));
        } else {
          const uint32_t length = 4 + next(std::min<uint32_t>(c.longest, c.oldSize) - 3);
          // Half the copies end at the old file's last byte.
          const uint32_t position = next(2) == 0
                                        ? static_cast<uint32_t>(c.oldSize) - length
                                        : next(static_cast<uint32_t>(c.oldSize) - length + 1);
          tokens.push_back(Copy(position, length));
        }
      }
    }
    while (testing::ExpandTokens(tokens, old).size() < 5 * kBlock + 123) {
      if (next(16) < c.literalOdds) {
        tokens.push_back(Lit(static_cast<uint8_t>(next(256))));
      } else {
        const uint32_t length = 4 + next(std::min<uint32_t>(c.longest, c.oldSize) - 3);
        tokens.push_back(Copy(next(static_cast<uint32_t>(c.oldSize) - length + 1), length));
      }
    }
    const std::string expected = testing::ExpandTokens(tokens, old);
    EXPECT_TRUE(Decode(testing::TokenStreamBytes(tokens)));
    const std::vector<uint32_t> writes = Writes();
    ASSERT_FALSE(writes.empty());
    for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i], kBlock) << "write " << i;
    EXPECT_EQ(writes.back(), (expected.size() - 1) % kBlock + 1);
    EXPECT_TRUE(Output() == expected);
    EXPECT_EQ(crc_, testing::Crc16Arc(expected));
    TearDown();
    qvf_ = out_ = 0;
  }
}

// A copy past the old file's bytes in a group in the middle of a long stream
// fails there, with the blocks before it written and nothing of its group.
TEST_F(DecoderTest, BadCopyInsideALongStreamFails) {
  const std::string old = PatternedOld(1000);
  SetOld(old);
  const struct {
    const char* what;
    Token bad;
  } cases[] = {
      {"short, one byte past", Copy(1000 - 3, 4)},
      {"short, all past", Copy(5000, 8)},
      {"long, one byte past", Copy(1000 - 99, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Token> tokens;
    for (uint32_t k = 0; k < 3000; ++k) {
      tokens.push_back(k % 3 == 0 ? Copy((k * 37) % 900, 4 + k % 13)
                                  : Lit(static_cast<uint8_t>(k)));
    }
    const std::string before = testing::ExpandTokens(tokens, old);
    tokens.push_back(c.bad);
    for (uint32_t k = 0; k < 100; ++k) tokens.push_back(Lit('x'));
    EXPECT_FALSE(Decode(testing::TokenStreamBytes(tokens),
                        static_cast<uint32_t>(testing::TokenStreamBytes(tokens).size()), 0,
                        static_cast<uint32_t>(before.size() + 200)));
    const std::string written = Output();
    EXPECT_EQ(written.size() % kBlock, 0u);
    EXPECT_LE(written.size(), before.size());
    EXPECT_TRUE(written == before.substr(0, written.size()));
    EXPECT_EQ(crc_, testing::Crc16Arc(written));
    TearDown();
    qvf_ = out_ = 0;
  }
}

TEST_F(DecoderTest, CopyPastTheLoadedOldFileFails) {
  const struct {
    const char* what;
    size_t oldSize;
    Token copy;
    bool ok;
  } cases[] = {
      {"up to the last byte", 100, Copy(96, 4), true},
      {"one byte past", 100, Copy(97, 4), false},
      {"starts past", 100, Copy(100, 4), false},
      {"empty old file", 0, Copy(0, 4), false},
      {"the image's last byte", kImageSize, Copy(kImageSize - 16387, 16387), true},
      {"past the image", kImageSize, Copy(kImageSize - 16386, 16387), false},
      {"from the image's last byte", kImageSize, Copy(kImageSize - 1, 16387), false},
  };
  for (const auto& c : cases) {
    std::fill(image_.begin(), image_.end(), 0);
    SetOld(PatternedOld(c.oldSize));
    EXPECT_EQ(Decode(testing::TokenStreamBytes({Lit('a'), c.copy})), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_TRUE(Writes().empty()) << c.what;
    }
    TearDown();
    qvf_ = out_ = 0;
  }
}

}  // namespace
}  // namespace kivot
