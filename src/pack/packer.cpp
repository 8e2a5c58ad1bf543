#include "pack/packer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/crc16.h"
#include "pack/smallest_parse.h"

namespace kivot {
namespace {

// The steps of one token are inlined into the packing loop: a call each would
// cost as much as the work of a literal.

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

// The four digits, thousands first, written as one word.
void WriteDigits(uint8_t* at, uint16_t value) {
  const uint8_t digits[4] = {
      static_cast<uint8_t>('0' + (value >> 12)), static_cast<uint8_t>('0' + (value >> 8 & 0x0F)),
      static_cast<uint8_t>('0' + (value >> 4 & 0x0F)), static_cast<uint8_t>('0' + (value & 0x0F))};
  std::memcpy(at, digits, 4);
}

bool StartPacking(PackerState& p, PackStatus& status) {
  p.LiteralCount = 0;
  p.CopyCount = 0;
  p.LiteralsUncounted = 0;
  p.CopiesUncounted = 0;
  p.TokensUntold = 0;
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
  p.HitsCount = 0;
  return true;
}

// The candidates of up to 64 positions from `at`, the cursor's position in
// the new file plus `ahead`: those with four valid bytes in the window.
void FindCandidates(PackerState& p, uint32_t at, uint32_t ahead) {
  const uint32_t valid = p.WindowAvail - ahead;
  const uint32_t count = valid < kMinCopyLength ? 0 : std::min<uint32_t>(64, valid - 3);
  p.Hits = p.Finder->Candidates(p.InputWindow + p.Cursor + ahead, count);
  p.HitsAt = at + ahead;
  p.HitsCount = count;
}

// `at` is the cursor's position in the new file; with a plan, a position the
// plan makes a literal needs no search, and a copy's search may stop at the
// length planned, the longest: the first match of that length is the same.
// Without one, a position that is no candidate needs no search.
template <bool kPlanned>
[[gnu::always_inline]] inline uint16_t FindMatch(PackerState& p, uint32_t at) {
  if (!kPlanned && at - p.HitsAt < p.HitsCount && (p.Hits >> (at - p.HitsAt) & 1) == 0) {
    p.Best = Match{1, 0};
    return 1;
  }
  if (kPlanned) {
    if (!p.CopyAt[at]) {
      p.Best = Match{1, 0};
      return 1;
    }
    p.Best = p.Finder->Find(p.InputWindow + p.Cursor, std::min(p.MaxMatch, p.CopyLength[at]));
    return p.Best.length;
  }
  p.Best = p.Finder->Find(p.InputWindow + p.Cursor, p.MaxMatch);
  return p.Best.length;
}

bool FlushGroup(PackerState& p) {
  if (p.OutCount + p.Group.fill <= kOutBufferSize) {
    // The whole group fits without a write.
    std::memcpy(p.OutBuffer + p.OutCount, p.Group.bytes, kMaxGroupBytes);
    p.OutCount = static_cast<uint16_t>(p.OutCount + p.Group.fill);
    p.Group.Reset();
    return true;
  }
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

[[gnu::always_inline]] inline bool EmitToken(PackerState& p, uint16_t length) {
  const bool closed = length == 1 ? p.Group.AddLiteral(p.InputWindow[p.Cursor])
                                  : p.Group.AddCopy(CopyRef{p.Best.position, length});
  return !closed || FlushGroup(p);
}

[[gnu::always_inline]] inline bool AdvanceInput(PackerState& p, uint16_t length,
                                                PackStatus& status) {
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

// Brings the counts and the line up to date with the tokens counted since.
void CountTokens(PackerState& p) {
  if (p.LiteralsUncounted != 0) {
    p.LiteralCount = AddPackedDecimal(p.LiteralCount, p.LiteralsUncounted);
    WriteDigits(p.ProgressLine + 2, p.LiteralCount);
    p.LiteralsUncounted = 0;
  }
  if (p.CopiesUncounted != 0) {
    p.CopyCount = AddPackedDecimal(p.CopyCount, p.CopiesUncounted);
    WriteDigits(p.ProgressLine + 9, p.CopyCount);
    p.CopiesUncounted = 0;
  }
}

// A progress that takes runs hears of the tokens in between the first and
// the last this many at a time (a break is noticed as soon).
constexpr uint32_t kTokensPerTelling = 64;

// Tells the progress of the tokens not yet told, once there are enough of
// them.
bool TellUntold(PackerState& p) {
  CountTokens(p);
  const uint32_t count = p.TokensUntold;
  p.TokensUntold = 0;
  return count == 0 || p.Progress->Tokens(p.ProgressLine, count);
}

[[gnu::always_inline]] inline bool Alerted(const PackerState& p) {
  return p.Alert != nullptr && *p.Alert != 0;
}

[[gnu::always_inline]] inline bool TellTokens(PackerState& p) {
  if ((p.TokensUntold < kTokensPerTelling && !Alerted(p)) || p.Progress == nullptr) return true;
  return TellUntold(p);
}

// `at` is the token's position in the new file. Each token is counted; a
// progress that takes runs hears of the first and the last by themselves and
// of the others in batches, any other of every token with its line.
[[gnu::always_inline]] inline bool ShowProgress(PackerState& p, uint16_t length, uint32_t at,
                                                bool runs) {
  const bool last = length == p.WindowAvail && p.InRemaining == 0;
  if (runs && at != 0 && !last) {
    ++(length == 1 ? p.LiteralsUncounted : p.CopiesUncounted);
    ++p.TokensUntold;
    return TellTokens(p);
  }
  if (p.Progress != nullptr && !TellUntold(p)) return false;
  ++(length == 1 ? p.LiteralsUncounted : p.CopiesUncounted);
  CountTokens(p);
  return p.Progress == nullptr || p.Progress->Token(p.ProgressLine, last);
}

// After a token, the literals that the finder can tell at once go as one
// run: as many as keep every cursor of the run at MaxMatch valid bytes (so
// that only the run's last may refill the window, as its own token would) and
// fit in the output buffer without a write (so that a failing write comes
// after the same tokens as ever). The run's count is shown once.
constexpr uint32_t kGroupLiterals = 8;
constexpr uint32_t kLiteralGroupBytes = 1 + kGroupLiterals;

// `at` is the cursor's position in the new file; with a plan, the run is the
// positions the plan makes literals.
template <bool kPlanned>
bool PackLiteralRun(PackerState& p, uint32_t& at, PackStatus& status) {
  if (p.MaxMatch < kMinCopyLength || p.WindowAvail <= p.MaxMatch) return true;
  const uint32_t room = kOutBufferSize - p.OutCount;
  if (room <= kMaxGroupBytes + kLiteralGroupBytes) return true;
  const uint32_t limit =
      std::min<uint32_t>(p.WindowAvail - p.MaxMatch + 1,
                         (room - kMaxGroupBytes) / kLiteralGroupBytes * kGroupLiterals);
  const uint8_t* from = p.InputWindow + p.Cursor;
  uint32_t count = 0;
  if (kPlanned) {
    while (count < limit && !p.CopyAt[at + count]) ++count;
  } else {
    // Up to the next candidate, through as many words of them as it takes.
    while (count < limit) {
      uint32_t offset = at + count - p.HitsAt;
      if (offset >= p.HitsCount) {
        FindCandidates(p, at, count);
        offset = 0;
      }
      const uint64_t ahead = p.Hits >> offset;
      const uint32_t clear =
          ahead == 0 ? p.HitsCount - offset : static_cast<uint32_t>(std::countr_zero(ahead));
      count = std::min(limit, count + clear);
      if (ahead != 0) break;
    }
  }
  if (count == 0) return true;
  at += count;
  p.LiteralsUncounted += count;
  p.TokensUntold += count;
  if (!TellTokens(p)) {
    status = PackStatus::kStopped;
    return false;
  }
  uint32_t left = count;
  while (left != 0) {
    if (!p.Group.IsOpen() && left >= kGroupLiterals) {
      // A whole group of literals: its flag byte has all bits set.
      uint8_t* to = p.OutBuffer + p.OutCount;
      to[0] = 0xFF;
      std::memcpy(to + 1, from, kGroupLiterals);
      p.OutCount = static_cast<uint16_t>(p.OutCount + kLiteralGroupBytes);
      from += kGroupLiterals;
      left -= kGroupLiterals;
      continue;
    }
    const uint32_t taken = p.Group.AddLiterals(from, left);
    from += taken;
    left -= taken;
    if (p.Group.IsClosed()) FlushGroup(p);  // fits: no write
  }
  p.Cursor = static_cast<uint16_t>(p.Cursor + count - 1);
  p.WindowAvail = static_cast<uint16_t>(p.WindowAvail - (count - 1));
  return AdvanceInput(p, 1, status);
}

// Two loops, with and without a plan of the smallest stream, so that the
// default packing pays nothing for it at every token.
template <bool kPlanned>
PackStatus PackTokens(PackerState& p) {
  PackStatus status = PackStatus::kPacked;
  if (!StartPacking(p, status)) return status;
  const bool runs = p.Progress == nullptr || p.Progress->TakesRuns();
  for (uint32_t at = 0; p.WindowAvail != 0;) {
    const uint16_t length = FindMatch<kPlanned>(p, at);
    if (!ShowProgress(p, length, at, runs)) return PackStatus::kStopped;
    if (!EmitToken(p, length)) return PackStatus::kWriteFailed;
    if (!AdvanceInput(p, length, status)) return status;
    at += length;
    if (runs && !PackLiteralRun<kPlanned>(p, at, status)) return status;
  }
  if (p.Group.IsOpen() && !FlushGroup(p)) return PackStatus::kWriteFailed;
  if (p.OutCount != 0 && !WriteOut(p, p.OutCount)) return PackStatus::kWriteFailed;
  return PackStatus::kPacked;
}

// However the run ends, the line holds the count of every token taken.
template <bool kPlanned>
PackStatus RunPacking(PackerState& p) {
  const PackStatus status = PackTokens<kPlanned>(p);
  CountTokens(p);
  return status;
}

// Reads the whole new file into `fresh` and plans the smallest stream of it
// into p.CopyAt. The bytes are not counted as read: the pass that follows
// reads them again from memory.
PackStatus PlanSmallest(PackerState& p, std::vector<uint8_t>& fresh) {
  fresh.resize(p.InRemaining);
  for (size_t done = 0; done < fresh.size();) {
    const auto count =
        static_cast<uint16_t>(std::min<size_t>(kInputWindowSize, fresh.size() - done));
    uint16_t got = 0;
    if (!p.In->Read(fresh.data() + done, count, got)) return PackStatus::kReadFailed;
    if (got != count) return PackStatus::kInputShort;
    done += got;
  }
  LongestMatchLengths(*p.Finder, p.Old, std::min(p.OldSize, kCopyPositionLimit), fresh.data(),
                      static_cast<uint32_t>(fresh.size()), p.CopyLength);
  ChooseSmallest(p.CopyLength, p.CopyAt);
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
  packer.CopyAt.clear();
  packer.Alert = progress != nullptr ? progress->Alert() : nullptr;
  packer.Finder->Prepare(old, std::min(oldSize, kCopyPositionLimit));
  packer.Finder->ExpectInput(newSize);
  PackResult result;
  std::vector<uint8_t> fresh;
  std::unique_ptr<MemorySource> memory;
  if (packer.Smallest) {
    result.status = PlanSmallest(packer, fresh);
    memory = std::make_unique<MemorySource>(fresh.data(), fresh.size());
    packer.In = memory.get();
  }
  if (result.status == PackStatus::kPacked) {
    result.status = packer.CopyAt.empty() ? RunPacking<false>(packer) : RunPacking<true>(packer);
  }
  packer.In = &in;
  packer.CopyAt.clear();
  packer.CopyLength.clear();
  result.newCrc = packer.RunningCrc;
  result.packedSize = packer.OutTotal;
  return result;
}

}  // namespace kivot
