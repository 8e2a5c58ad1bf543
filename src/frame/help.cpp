/*
 * Writes the usage screen and the version line through StdOutStream. ShowHelp puts out message
 * texts in turn and, between two rules, a memory map joined from WriteMapField calls, whose
 * numbers pass through HexWord and HexByte. Only the last field ends the map's line, so the calls
 * must keep their order.
 */
#include "frame/help.h"

#include "base/messages.h"
#include "dos/host.h"
#include "frame/console.h"

namespace kivot {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr const char* kHostOptions[] = {
    "[OPTIONS]   --info QvfFName [OldFName]   what it holds; does OldFName fit",
    "            --yes <COMMAND> ...          Over write ? answered Y",
    "            --smallest c ...             the smallest QVF file",
    "            --version                    the version   (man kivot)",
};

// One field of the memory map: label, start and size in paragraphs.
void WriteMapField(bool first, uint8_t label, uint16_t start, uint16_t next, bool last) {
  // A field ends where the next one begins: start 1234 and next 1334 (hex) show as 1234(0100).
  const auto size = static_cast<uint16_t>(next - start);
  WriteStdOut((first ? "" : " ") + GetMessage(label) + HexWord(start) + "(" + HexWord(size) + ")",
              last);
}

}  // namespace

std::string HexByte(uint8_t value) { return {kHexDigits[value >> 4], kHexDigits[value & 0x0F]}; }

std::string HexWord(uint16_t value) {
  // The second cast drops the high byte: 0x12AB gives 12, then AB.
  return HexByte(static_cast<uint8_t>(value >> 8)) + HexByte(static_cast<uint8_t>(value));
}

void ShowHelp() {
  WriteStdOut(GetMessage(kMsgBanner), true);
  WriteStdOut(GetMessage(kMsgBannerNotice), true);
  WriteStdOut(GetMessage(kMsgBannerRule), true);
  WriteStdOut("", true);
  WriteStdOut("", true);
  WriteStdOut("   " + GetMessage(kMsgUsage), true);
  WriteStdOut("", true);
  WriteStdOut("   " + GetMessage(kMsgCommands), true);
  WriteStdOut("", true);
  WriteStdOut("", true);
  WriteStdOut(GetMessage(kMsgDoubleRule), true);
  // Read once, so that the end of one field and the start of the next come from the same values.
  const MemoryLayout memory = Dos().Memory();
  WriteMapField(true, kMsgPsp, memory.psp, memory.data, false);
  WriteMapField(false, kMsgData, memory.data, memory.stack, false);
  WriteMapField(false, kMsgStack, memory.stack, memory.over, false);
  WriteMapField(false, kMsgOver, memory.over, memory.heap, false);
  WriteMapField(false, kMsgHeap, memory.heap, memory.end, true);
  WriteStdOut(GetMessage(kMsgDoubleRule), true);
  WriteStdOut(GetMessage(kMsgTerms), true);
  // What a host adds to the commands, in the screen's own style.
  WriteStdOut("", true);
  for (const char* line : kHostOptions) WriteStdOut(line, true);
}

// lineEnd stays false: true would add CR LF behind the LF.
void ShowVersion() { WriteStdOut("kivot " KIVOT_VERSION "\n"); }

}  // namespace kivot
