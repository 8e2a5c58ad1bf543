/*
 * Holds Crc16 to fixed table entries, to the check value BB3Dh of the digits 1 to 9 and to the sum
 * Crc16Arc gives. The last test reads the same digits through ReadDosFileCrc, which must carry the
 * sum along and end at the same value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "files/dos_file.h"
#include "files/old_file_image.h"
#include "support/fault_host.h"
#include "support/process.h"
#include "support/qvf_bytes.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::Crc16Arc;
using testing::ScopedFaultHost;
using testing::ScratchDir;

TEST(Crc16Table, KnownEntries) {
  EXPECT_EQ(Crc16Table[0], 0x0000);
  EXPECT_EQ(Crc16Table[1], 0xC0C1);
  EXPECT_EQ(Crc16Table[2], 0xC181);
  EXPECT_EQ(Crc16Table[3], 0x0140);
  EXPECT_EQ(Crc16Table[255], 0x4040);
}

TEST(Crc16, CheckValueOfTheNineDigits) { EXPECT_EQ(Crc16(0, "123456789", 9), 0xBB3D); }

TEST(Crc16, CountZeroChangesNothing) {
  for (uint16_t start : {0x0000, 0x1234, 0xFFFF}) EXPECT_EQ(Crc16(start, "xyz", 0), start);
}

TEST(Crc16, PiecesAddUpToTheWhole) {
  std::string bytes;
  // 131 is odd, so the low byte takes all 256 values before it repeats; the 1000 bytes hold each
  // value at least three times.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);
  uint16_t crc = Crc16(0, bytes.data(), 1);
  crc = Crc16(crc, bytes.data() + 1, 600);
  crc = Crc16(crc, bytes.data() + 601, bytes.size() - 601);
  EXPECT_EQ(crc, Crc16Arc(bytes));
}

// Only the bytes actually read are counted, not the rest of the buffer.
TEST(ReadDosFileCrc, CountsOnlyTheBytesRead) {
  ScratchDir dir;
  ScopedFaultHost host;
  testing::WriteFile(dir / "DIGITS", "123456789");
  InitFileLayer();
  DosFile file;
  ASSERT_TRUE(OpenDosFile(file, "I", (dir / "DIGITS").string()));
  char buffer[100];
  std::memset(buffer, 'Z', sizeof buffer);
  uint16_t crc = 0;
  EXPECT_EQ(ReadDosFileCrc(file, buffer, sizeof buffer, crc), 9);
  EXPECT_EQ(crc, 0xBB3D);
  // At the end of the file the read gives 0, and the sum must stay as it was.
  EXPECT_EQ(ReadDosFileCrc(file, buffer, sizeof buffer, crc), 0);
  EXPECT_EQ(crc, 0xBB3D);
  CloseDosFile(file);
}

}  // namespace
}  // namespace kivot
