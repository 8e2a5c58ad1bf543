// The numbered texts of the program. Message numbers are also the exit codes
// of fatal errors, so the numbering is part of the program's interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivot {

enum Message : uint8_t {
  kMsgBanner = 0,
  kMsgBannerNotice = 1,
  kMsgBannerRule = 2,
  kMsgUsage = 3,
  kMsgCommands = 4,
  kMsgDoubleRule = 5,
  kMsgTerms = 6,
  kMsgPsp = 7,
  kMsgData = 8,
  kMsgStack = 9,
  kMsgOver = 10,
  kMsgHeap = 11,
  kMsgTitle = 12,
  kMsgExtracting = 13,
  kMsgUnpacking = 14,
  kMsgPacking = 15,
  kMsgDone = 16,
  kMsgOverWrite = 17,
  kMsgBadQvfName = 18,
  kMsgBadCommand = 19,
  kMsgBadFileName = 20,
  kMsgDoesNotExist = 21,
  kMsgErrorUnpacking = 22,
  kMsgBadName = 23,
  kMsgErrorOpen = 24,
  kMsgErrorCreate = 25,
  kMsgErrorClose = 26,
  kMsgErrorDelete = 27,
  kMsgErrorRename = 28,
  kMsgErrorSeeking = 29,
  kMsgErrorWriting = 30,
  kMsgErrorReading = 31,
  kMsgBadCommandLine = 32,
  kMsgNotEnoughMemory = 33,
  kMsgAborted = 34,
  kMsgDosVersion = 35,
  kMsgNewType = 36,
  kMsgDiskFull = 37,
  kMsgFileNotFound = 38,
  kMsgTooManyFiles = 39,
  kMsgNotQvfFile = 40,
  kMsgBadOldSize = 41,
  kMsgBadOldCrc = 42,
};

inline constexpr int kMessageCount = 43;

// The text of entry `number` as a scan of the block; empty past the table.
std::string GetMessage(uint8_t number);

// The whole block, end mark included.
std::string_view MessageTable();

}  // namespace kivot
