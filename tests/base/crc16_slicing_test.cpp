#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "files/old_file_image.h"

namespace kivot {
namespace {

// The byte-by-byte table step: the definition the word-wise Crc16 follows.
uint16_t Crc16ByteByByte(uint16_t crc, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = Crc16Table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Every length around the 16-byte steps, from every start value class, on
// random and extreme bytes, and pieces fed one after another.
TEST(Crc16SlicingTest, MatchesTheTableStepForEveryLengthAndSplit) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> ones(64, 0xFF), zeros(64, 0);
  for (const uint16_t start : {0x0000, 0xFFFF, 0x1234, 0x8001}) {
    for (size_t length = 0; length <= 40; ++length) {
      for (const std::vector<uint8_t>* source : {&data, &ones, &zeros}) {
        EXPECT_EQ(Crc16(start, source->data(), length),
                  Crc16ByteByByte(start, source->data(), length))
            << "start " << start << " length " << length;
      }
    }
  }
  for (size_t split = 0; split <= data.size(); split += 37) {
    const uint16_t head = Crc16(0, data.data(), split);
    EXPECT_EQ(Crc16(head, data.data() + split, data.size() - split),
              Crc16ByteByByte(0, data.data(), data.size()));
  }
  // The check value of CRC-16/ARC.
  const char* check = "123456789";
  EXPECT_EQ(Crc16(0, check, 9), 0xBB3D);
}

// Where the processor can, long pieces are folded 64 bytes at a time: every
// length around the threshold and the 64- and 16-byte steps, every start
// value class, starts at every offset in a word, random and extreme bytes.
TEST(Crc16SlicingTest, FoldedPiecesMatchTheTableStep) {
  std::mt19937 rng(13);
  std::vector<uint8_t> data(800 + 16);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> ones(data.size(), 0xFF), zeros(data.size(), 0);
  for (const uint16_t start : {0x0000, 0xFFFF, 0x1234, 0x8001}) {
    for (size_t length = kFoldFrom - 20; length <= 800; ++length) {
      for (const std::vector<uint8_t>* source : {&data, &ones, &zeros}) {
        const size_t offset = length % 16;
        EXPECT_EQ(Crc16(start, source->data() + offset, length),
                  Crc16ByteByByte(start, source->data() + offset, length))
            << "start " << start << " length " << length << " offset " << offset;
      }
    }
  }
}

TEST(Crc16SlicingTest, BlocksTakenInOrderGiveTheWhole) {
  std::vector<uint8_t> data(65536 + 5);
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  uint16_t crc = Crc16(0, data.data(), 4096);
  crc = Crc16(crc, data.data() + 4096, 3);
  crc = Crc16(crc, data.data() + 4099, data.size() - 4099);
  EXPECT_EQ(crc, Crc16ByteByByte(0, data.data(), data.size()));
}

}  // namespace
}  // namespace kivot
