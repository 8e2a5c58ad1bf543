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

TEST(UpdateCrc16, CheckValueOfTheNineDigits) {
  RunningCrc = 0;
  UpdateCrc16("123456789", 9);
  EXPECT_EQ(RunningCrc, 0xBB3D);
}

TEST(UpdateCrc16, CountZeroChangesNothing) {
  for (uint16_t start : {0x0000, 0x1234, 0xFFFF}) {
    RunningCrc = start;
    UpdateCrc16("xyz", 0);
    EXPECT_EQ(RunningCrc, start);
  }
}

TEST(UpdateCrc16, PiecesAddUpToTheWhole) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);
  RunningCrc = 0;
  UpdateCrc16(bytes.data(), 1);
  UpdateCrc16(bytes.data() + 1, 600);
  UpdateCrc16(bytes.data() + 601, bytes.size() - 601);
  EXPECT_EQ(RunningCrc, Crc16Arc(bytes));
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
  RunningCrc = 0;
  EXPECT_EQ(ReadDosFileCrc(file, buffer, sizeof buffer), 9);
  EXPECT_EQ(RunningCrc, 0xBB3D);
  EXPECT_EQ(ReadDosFileCrc(file, buffer, sizeof buffer), 0);
  EXPECT_EQ(RunningCrc, 0xBB3D);
  CloseDosFile(file);
}

}  // namespace
}  // namespace kivot
