#include "pack/packer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "files/old_file_image.h"
#include "frame/console.h"
#include "pack/suffix_finder.h"

namespace kivot {

PackerState Packer;

namespace {

// Abandons a packing run from any depth; PackFile turns it into false.
struct PackAbandoned {};

void ReadExactly(uint8_t* into, uint16_t count) {
  uint16_t done = 0;
  if (Dos().Read(Packer.InHandle, into, count, done) != kDosOk || done != count) {
    throw PackAbandoned{};
  }
  Packer.InRemaining -= done;
  UpdateCrc16(into, done);
}

void WriteExactly(const uint8_t* from, uint16_t count) {
  uint16_t done = 0;
  if (Dos().Write(Packer.OutHandle, from, count, done) != kDosOk || done != count) {
    throw PackAbandoned{};
  }
}

constexpr std::chrono::milliseconds kProgressInterval{50};
bool gProgressEveryToken = false;
constexpr uint32_t kTokensPerClockLook = 32;
uint32_t gTokensUntilClock = kTokensPerClockLook;
bool gLineWritten = false;  // in this run
bool gLinePending = false;  // the line holds a count not yet written
std::chrono::steady_clock::time_point gLastLineWrite;

// A count that has not changed yet holds bytes of value 0, which the DOS
// screen showed as blanks: they go out as blanks, so a log holds no NUL and a
// terminal that skips them does not shift the line.
void WriteProgressLine() {
  uint8_t shown[kProgressLineSize];
  std::replace_copy(Packer.ProgressLine, Packer.ProgressLine + kProgressLineSize, shown, uint8_t{0},
                    uint8_t{' '});
  uint16_t ignored = 0;
  gLinePending = false;
  gLineWritten = true;
  if (Dos().Write(2, shown, kProgressLineSize, ignored) == kDosOk) NoteStatusBytes(shown, ignored);
}

void LimitMaxMatch() {
  if (Packer.WindowAvail < Packer.MaxMatch) Packer.MaxMatch = Packer.WindowAvail;
}

void WriteDigits(uint8_t* at, uint16_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>('0' + ((value >> (12 - 4 * i)) & 0x0F));
}

}  // namespace

uint16_t IncrementPackedDecimal(uint16_t value) {
  for (int shift = 0; shift < 16; shift += 4) {
    if (((value >> shift) & 0x0F) < 9) return static_cast<uint16_t>(value + (1 << shift));
    value = static_cast<uint16_t>(value & ~(0x0F << shift));
  }
  return value;
}

void StartPacking() {
  Packer.LiteralCount = 0;
  Packer.CopyCount = 0;
  uint8_t* line = Packer.ProgressLine;
  line[0] = '\r', line[1] = '(', line[6] = ')', line[7] = '-', line[8] = '(', line[13] = ')';
  Packer.SearchSize = std::min(Packer.OldSize, kImageSize);
  Packer.FullBlocks = static_cast<uint16_t>(Packer.SearchSize / kImageBlockSize);
  Packer.LastBlockLength = static_cast<uint16_t>(Packer.SearchSize % kImageBlockSize);
  Packer.MaxMatch = static_cast<uint16_t>(std::min<uint32_t>(Packer.SearchSize, kMaxCopyLength));
  uint16_t count = kInputWindowSize;
  Packer.InputEnded = Packer.InRemaining < kInputWindowSize;
  if (Packer.InputEnded) count = static_cast<uint16_t>(Packer.InRemaining);
  Packer.WindowAvail = count;
  ReadExactly(Packer.InputWindow, count);
  LimitMaxMatch();
  Packer.Group.Reset();
  Packer.OutCount = 0;
  Packer.Cursor = 0;
}

uint16_t FindMatch() {
  Packer.Best = Packer.Finder->Find(Packer.InputWindow + Packer.Cursor, Packer.MaxMatch);
  return Packer.Best.length;
}

void EmitToken(uint16_t length) {
  const bool closed = length == 1
                          ? Packer.Group.AddLiteral(Packer.InputWindow[Packer.Cursor])
                          : Packer.Group.AddCopy(CopyRef{Packer.Best.position, length});
  if (closed) FlushGroup();
}

void FlushGroup() {
  for (uint8_t i = 0; i < Packer.Group.fill; ++i) {
    if (Packer.OutCount == kOutBufferSize) {
      WriteExactly(Packer.OutBuffer, kOutBufferSize);
      Packer.OutCount = 0;
    }
    Packer.OutBuffer[Packer.OutCount++] = Packer.Group.bytes[i];
  }
  Packer.Group.Reset();
}

void AdvanceInput(uint16_t length) {
  Packer.Cursor = static_cast<uint16_t>(Packer.Cursor + length);
  Packer.WindowAvail = static_cast<uint16_t>(Packer.WindowAvail - length);
  if (Packer.WindowAvail >= Packer.MaxMatch && Packer.WindowAvail != 0) return;
  if (Packer.InputEnded) {
    Packer.MaxMatch = Packer.WindowAvail;
    return;
  }
  // Refill: the unconsumed tail moves to the front, the file fills the rest.
  std::memmove(Packer.InputWindow, Packer.InputWindow + Packer.Cursor, Packer.WindowAvail);
  uint16_t count = static_cast<uint16_t>(kInputWindowSize - Packer.WindowAvail);
  if (Packer.InRemaining < count) {
    count = static_cast<uint16_t>(Packer.InRemaining);
    Packer.InputEnded = true;
  }
  const uint16_t kept = Packer.WindowAvail;
  Packer.WindowAvail = static_cast<uint16_t>(Packer.WindowAvail + count);
  ReadExactly(Packer.InputWindow + kept, count);
  Packer.Cursor = 0;
  LimitMaxMatch();
}

void ShowProgress(uint16_t length) {
  if (length == 1) {
    Packer.LiteralCount = IncrementPackedDecimal(Packer.LiteralCount);
    WriteDigits(Packer.ProgressLine + 2, Packer.LiteralCount);
  } else {
    Packer.CopyCount = IncrementPackedDecimal(Packer.CopyCount);
    WriteDigits(Packer.ProgressLine + 9, Packer.CopyCount);
  }
  // Writing the line costs more than finding a token: it is rewritten at
  // most 20 times a second (the clock is read every kTokensPerClockLook
  // tokens), always for the first and the last token, and a break is still
  // noticed at every token.
  CheckBreak();
  const bool last = length == Packer.WindowAvail && Packer.InRemaining == 0;
  if (!gProgressEveryToken && !last && gLineWritten) {
    gLinePending = true;
    if (--gTokensUntilClock != 0) return;
    gTokensUntilClock = kTokensPerClockLook;
    if (std::chrono::steady_clock::now() - gLastLineWrite < kProgressInterval) return;
  }
  WriteProgressLine();
  gLastLineWrite = std::chrono::steady_clock::now();
}

bool PackFile(DosHandle inHandle, DosHandle outHandle, uint32_t oldSize, uint32_t newSize,
              MatchFinder& finder) {
  try {
    Packer.InHandle = inHandle;
    Packer.OutHandle = outHandle;
    Packer.OldSize = oldSize;
    Packer.InRemaining = newSize;
    Packer.Finder = &finder;
    gLineWritten = false;
    gLinePending = false;
    gTokensUntilClock = kTokensPerClockLook;
    StartPacking();
    finder.Prepare(OldFileImage, Packer.SearchSize);
    while (Packer.WindowAvail != 0) {
      const uint16_t length = FindMatch();
      ShowProgress(length);
      EmitToken(length);
      AdvanceInput(length);
    }
    if (Packer.Group.IsOpen()) FlushGroup();
    if (Packer.OutCount != 0) WriteExactly(Packer.OutBuffer, Packer.OutCount);
    return true;
  } catch (const PackAbandoned&) {
    // The screen shows the count of the last token, as it would had every
    // line been written.
    if (gLinePending) WriteProgressLine();
    return false;
  }
}

namespace {
MatchFinder* gDefaultFinder = nullptr;
}  // namespace

MatchFinder& DefaultMatchFinder() {
  static SuffixMatchFinder finder;
  return gDefaultFinder != nullptr ? *gDefaultFinder : finder;
}

void SetDefaultMatchFinder(MatchFinder* finder) { gDefaultFinder = finder; }

void SetProgressEveryToken(bool on) { gProgressEveryToken = on; }

bool PackFile(DosHandle inHandle, DosHandle outHandle, uint32_t oldSize, uint32_t newSize) {
  return PackFile(inHandle, outHandle, oldSize, newSize, DefaultMatchFinder());
}

}  // namespace kivot
