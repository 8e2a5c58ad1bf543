/*
 * Fetches the header in two reads, because its first byte tells how many more to ask for, and ends
 * the program if the block is unsound or cannot be parsed; QvfFile must already be open at its
 * start.
 */
#include "commands/header_reader.h"

#include "base/exit_chain.h"
#include "base/messages.h"
#include "commands/file_names.h"
#include "format/qvf_format.h"
#include "frame/console.h"
#include "unpack/header_parse.h"

namespace kivot {

bool ReadHeaderBlock(DosFile& file, uint8_t* buffer) {
  if (ReadDosFile(file, buffer, 1) != 1) return false;
  const uint8_t headerLength = buffer[kOffHeaderLength];
  // 255 would ask for (255 + 1) mod 256 = 0 bytes and compare a HeaderSum that
  // was never read: not a header.
  if (headerLength == 255) return false;
  // A HeaderLength of 5 asks for 6 more bytes, 7 in all; a short read reaches the check as a
  // smaller total.
  const uint16_t rest = static_cast<uint16_t>(headerLength + 1);
  const uint16_t got = ReadDosFile(file, buffer + 1, rest);
  return IsSoundHeaderBlock(buffer, 1u + got);
}

void ReadQvfHeader(HeaderInfo& header) {
  uint8_t buffer[kMaxHeaderBytes] = {};
  if (!ReadHeaderBlock(QvfFile, buffer)) FatalError(kMsgNotQvfFile, QvfFName);
  const uint8_t message = ParseQvfHeader(buffer, PathDelimiter, header);
  if (message == kMsgNewType) FatalError(kMsgNewType, "");
  if (message != 0) FatalError(message, QvfFName);
}

}  // namespace kivot
