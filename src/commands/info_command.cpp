/*
 * Prints a QVF file's header as labelled lines, then tests an old file against it if one was
 * named. InfoCommand has the whole header in a HeaderInfo, and the file closed, before it shows
 * the first field, so a bad header ends the run with no field printed. The other functions only
 * turn the header's numbers into text.
 */
#include "commands/info_command.h"

#include <cstdio>

#include "base/messages.h"
#include "commands/file_names.h"
#include "commands/header_reader.h"
#include "commands/old_file.h"
#include "files/dos_file.h"
#include "files/exit_chain.h"
#include "format/qvf_format.h"
#include "frame/console.h"
#include "frame/help.h"
#include "steps/qvf_steps.h"

namespace kivot {
namespace {

// One field: its label in a column of its own, then the value.
void ShowField(const char* label, const std::string& value) {
  char column[20];
  // Pads the label to 15 characters so that the values line up; snprintf cuts a label longer than
  // 19 to fit the buffer.
  std::snprintf(column, sizeof column, "%-15s", label);
  WriteStdOut(column + value, true);
}

std::string Bytes(int64_t count) {
  std::string digits = std::to_string(count);
  // Works from the right, so positions still to come stay valid: 1234567 gets a comma at 4, then
  // at 1. The test for '-' keeps -123456 from becoming -,123,456.
  for (size_t at = digits.size(); at > 3 && digits[at - 4] != '-'; at -= 3) {
    digits.insert(at - 3, ",");
  }
  return digits + (count == 1 ? " byte" : " bytes");
}

std::string Crc(uint16_t crc) { return HexWord(crc) + "h"; }

std::string ShareOfNewFile(uint32_t packed, int32_t newSize) {
  // Returns before the division, which needs a size above 0.
  if (newSize <= 0) return Bytes(packed) + " (the new file is empty)";
  const double percent = static_cast<double>(packed) / newSize * 100.0;
  char text[64];
  std::snprintf(text, sizeof text, " (%.0f%% of the new file)", percent);
  return Bytes(packed) + text;
}

}  // namespace

std::string DosDateTimeText(uint32_t dateTime) {
  // 0x5A216000 splits into date 0x5A21 (year 45 from 1980, month 1, day 1) and time 0x6000, giving
  // 2025-01-01 12:00:00.
  const auto date = static_cast<uint16_t>(dateTime >> 16);
  const auto time = static_cast<uint16_t>(dateTime);
  const int month = (date >> 5) & 15;
  const int day = date & 31;
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (date >> 9),
                month == 0 ? 1 : month, day == 0 ? 1 : day, time >> 11, (time >> 5) & 63,
                (time & 31) * 2);
  return text;
}

std::string AttributeText(uint16_t attributes) {
  static const struct {
    uint16_t bit;
    const char* word;
  } kWords[] = {{0x01, "read-only"},    {0x02, "hidden"},    {0x04, "system"},
                {0x08, "volume label"}, {0x10, "directory"}, {0x20, "archive"}};
  std::string words;
  for (const auto& [bit, word] : kWords) {
    if ((attributes & bit) == 0) continue;
    words += (words.empty() ? "" : ", ") + std::string(word);
  }
  // Bits without a word still show in the number: 0x80 alone gives no bracketed list.
  return HexByte(static_cast<uint8_t>(attributes)) + "h" +
         (words.empty() ? "" : " (" + words + ")");
}

void InfoCommand(OldFileImage& image) {
  if (!OpenDosFile(QvfFile, "I", QvfFName, QvfSpelling)) FatalError(kMsgDoesNotExist, QvfFName);
  HeaderInfo header;
  ReadQvfHeader(header);
  CloseDosFile(QvfFile);
  ShowField("QVF file", QvfFName);
  ShowField("New file", header.StoredNewName);
  ShowField("New size", Bytes(header.NewSize));
  ShowField("New date", DosDateTimeText(header.NewTime));
  ShowField("Attributes", AttributeText(header.NewAttr));
  ShowField("New CRC-16", Crc(header.NewCrc));
  ShowField("Old file", header.StoredOldName);
  ShowField("Old size", Bytes(header.OldSize));
  ShowField("Old CRC-16", Crc(header.OldCrc) + " (of its first 262,144 bytes)");
  ShowField("Packed size", ShareOfNewFile(header.PackedSize, header.NewSize));
  ShowField("Dictionary",
            "the first 262,144 bytes of the old file; bytes past them come as literals");
  if (OldFName.empty()) return;
  // Does not return when the old file does not fit, so the line below needs no test.
  LoadFittingOldFile(image, header);
  ShowField("This old file", OldFName + " fits");
}

}  // namespace kivot
