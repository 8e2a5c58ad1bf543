#include "pack/packer.h"

#include <algorithm>
#include <cstring>

#include "base/crc16.h"

namespace kivot {
namespace {

bool ReadExactly(PackerState& p, uint8_t* into, uint16_t count, PackStatus& status) {
  uint16_t done = 0;
  const bool read = p.In->Read(into, count, done);
  if (!read || done != count) {
    status = read ? PackStatus::kInputShort : PackStatus::kReadFailed;
    return false;
  }
  p.InRemaining -= done;
  p.RunningCrc = Crc16(p.RunningCrc, into, done);
  return true;
}

bool WriteOut(PackerState& p, uint16_t count) {
  if (!p.Out->Write(p.OutBuffer, count)) return false;
  p.OutTotal += count;
  return true;
}

void LimitMaxMatch(PackerState& p) {
  if (p.WindowAvail < p.MaxMatch) p.MaxMatch = p.WindowAvail;
}

void WriteDigits(uint8_t* at, uint16_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>('0' + ((value >> (12 - 4 * i)) & 0x0F));
}

bool StartPacking(PackerState& p, PackStatus& status) {
  p.LiteralCount = 0;
  p.CopyCount = 0;
  uint8_t* line = p.ProgressLine;
  line[0] = '\r', line[1] = '(', line[6] = ')', line[7] = '-', line[8] = '(', line[13] = ')';
  p.SearchSize = std::min(p.OldSize, kCopyPositionLimit);
  p.MaxMatch = static_cast<uint16_t>(std::min<uint32_t>(p.SearchSize, kMaxCopyLength));
  uint16_t count = kInputWindowSize;
  p.InputEnded = p.InRemaining < kInputWindowSize;
  if (p.InputEnded) count = static_cast<uint16_t>(p.InRemaining);
  p.WindowAvail = count;
  if (!ReadExactly(p, p.InputWindow, count, status)) return false;
  LimitMaxMatch(p);
  p.Group.Reset();
  p.OutCount = 0;
  p.Cursor = 0;
  return true;
}

uint16_t FindMatch(PackerState& p) {
  p.Best = p.Finder->Find(p.InputWindow + p.Cursor, p.MaxMatch);
  return p.Best.length;
}

bool FlushGroup(PackerState& p) {
  for (uint8_t i = 0; i < p.Group.fill; ++i) {
    if (p.OutCount == kOutBufferSize) {
      if (!WriteOut(p, kOutBufferSize)) return false;
      p.OutCount = 0;
    }
    p.OutBuffer[p.OutCount++] = p.Group.bytes[i];
  }
  p.Group.Reset();
  return true;
}

bool EmitToken(PackerState& p, uint16_t length) {
  const bool closed = length == 1 ? p.Group.AddLiteral(p.InputWindow[p.Cursor])
                                  : p.Group.AddCopy(CopyRef{p.Best.position, length});
  return !closed || FlushGroup(p);
}

bool AdvanceInput(PackerState& p, uint16_t length, PackStatus& status) {
  p.Cursor = static_cast<uint16_t>(p.Cursor + length);
  p.WindowAvail = static_cast<uint16_t>(p.WindowAvail - length);
  if (p.WindowAvail >= p.MaxMatch && p.WindowAvail != 0) return true;
  if (p.InputEnded) {
    p.MaxMatch = p.WindowAvail;
    return true;
  }
  // Refill: the unconsumed tail moves to the front, the file fills the rest.
  std::memmove(p.InputWindow, p.InputWindow + p.Cursor, p.WindowAvail);
  uint16_t count = static_cast<uint16_t>(kInputWindowSize - p.WindowAvail);
  if (p.InRemaining < count) {
    count = static_cast<uint16_t>(p.InRemaining);
    p.InputEnded = true;
  }
  const uint16_t kept = p.WindowAvail;
  p.WindowAvail = static_cast<uint16_t>(p.WindowAvail + count);
  if (!ReadExactly(p, p.InputWindow + kept, count, status)) return false;
  p.Cursor = 0;
  LimitMaxMatch(p);
  return true;
}

bool ShowProgress(PackerState& p, uint16_t length) {
  if (length == 1) {
    p.LiteralCount = IncrementPackedDecimal(p.LiteralCount);
    WriteDigits(p.ProgressLine + 2, p.LiteralCount);
  } else {
    p.CopyCount = IncrementPackedDecimal(p.CopyCount);
    WriteDigits(p.ProgressLine + 9, p.CopyCount);
  }
  if (p.Progress == nullptr) return true;
  const bool last = length == p.WindowAvail && p.InRemaining == 0;
  return p.Progress->Token(p.ProgressLine, last);
}

PackStatus RunPacking(PackerState& p) {
  PackStatus status = PackStatus::kPacked;
  if (!StartPacking(p, status)) return status;
  p.Finder->Prepare(p.Old, p.SearchSize);
  while (p.WindowAvail != 0) {
    const uint16_t length = FindMatch(p);
    if (!ShowProgress(p, length)) return PackStatus::kStopped;
    if (!EmitToken(p, length)) return PackStatus::kWriteFailed;
    if (!AdvanceInput(p, length, status)) return status;
  }
  if (p.Group.IsOpen() && !FlushGroup(p)) return PackStatus::kWriteFailed;
  if (p.OutCount != 0 && !WriteOut(p, p.OutCount)) return PackStatus::kWriteFailed;
  return PackStatus::kPacked;
}

}  // namespace

PackResult PackFile(PackerState& packer, const uint8_t* old, uint32_t oldSize, ByteSource& in,
                    uint32_t newSize, ByteSink& out, PackProgress* progress, MatchFinder* finder) {
  packer.In = &in;
  packer.Out = &out;
  packer.Progress = progress;
  packer.Old = old;
  packer.OldSize = oldSize;
  packer.InRemaining = newSize;
  packer.OutTotal = 0;
  packer.Finder = finder != nullptr ? finder : &packer.OwnFinder;
  PackResult result;
  result.status = RunPacking(packer);
  result.newCrc = packer.RunningCrc;
  result.packedSize = packer.OutTotal;
  return result;
}

}  // namespace kivot
