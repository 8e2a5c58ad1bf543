#include "pack/packer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/crc16.h"
#include "format/byte_stream.h"
#include "pack/find_match.h"
#include "pack/pack_progress.h"
#include "pack/smallest_parse.h"
#include "pack/suffix_finder.h"
#include "pack/table_memory.h"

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

// A group opens with its FlagByte, no bit set.
void OpenGroup(PackerState& p) {
  p.GroupAt = p.OutCount;
  p.OutBuffer[p.OutCount] = 0;
  p.OutCount = static_cast<uint16_t>(p.OutCount + 1);
  p.GroupTokens = 0;
}

bool StartPacking(PackerState& p, PackStatus& status) {
  p.Literals = 0;
  p.Copies = 0;
  p.TokensUntold = 0;
  p.SearchSize = std::min(p.OldSize, kCopyPositionLimit);
  p.MaxMatch = static_cast<uint16_t>(std::min<uint32_t>(p.SearchSize, kMaxCopyLength));
  uint16_t count = kInputWindowSize;
  p.InputEnded = p.InRemaining < kInputWindowSize;
  if (p.InputEnded) count = static_cast<uint16_t>(p.InRemaining);
  p.WindowAvail = count;
  if (!ReadExactly(p, p.InputWindow, count, status)) return false;
  LimitMaxMatch(p);
  p.OutCount = 0;
  OpenGroup(p);
  p.Cursor = 0;
  return true;
}

// The packing loop keeps what a token changes in locals (a byte stored
// through a pointer could otherwise be any field of the state, and every
// field would be loaded again after it) and puts it back into the state
// before a step that reads it there; none of the loop's helpers that are not
// inlined sees the locals themselves. A field with a name beside it stands
// for that field of the state.
struct Loop {
  uint32_t at = 0;      // the cursor's position in the new file
  uint32_t cursor = 0;  // Cursor
  uint32_t avail = 0;   // WindowAvail
  uint32_t maxMatch = 0;
  uint32_t fill = 0;      // OutCount
  uint32_t groupAt = 0;   // GroupAt
  uint32_t tokens = 0;    // GroupTokens
  uint32_t flags = 0;     // the open group's FlagByte
  uint32_t literals = 0;  // Literals
  uint32_t copies = 0;    // Copies
  uint32_t untold = 0;    // TokensUntold
  // After a failure: the new-file bytes of the tokens counted.
  uint32_t reached = 0;
  // The progress hears of the untold tokens once there are this many, or
  // once its alert is set.
  uint32_t tellAt = UINT32_MAX;
  const volatile std::sig_atomic_t* alert = nullptr;
  // Of the positions [hitsAt, hitsAt + hitsCount), those the finder may make
  // copies (bit i for hitsAt + i): the others are literals.
  uint64_t hits = 0;
  uint32_t hitsAt = 0;
  uint32_t hitsCount = 0;
};

// A plan of the smallest stream: the longest match at each position, and
// whether the token there is that match.
struct Plan {
  const std::vector<LongestMatch>& longest;
  const CopyChoices& copyAt;
};

[[gnu::always_inline]] inline void StoreWindow(PackerState& p, const Loop& l) {
  p.Cursor = static_cast<uint16_t>(l.cursor);
  p.WindowAvail = static_cast<uint16_t>(l.avail);
  p.MaxMatch = static_cast<uint16_t>(l.maxMatch);
}

[[gnu::always_inline]] inline void StoreOutput(PackerState& p, const Loop& l) {
  p.OutBuffer[l.groupAt] = static_cast<uint8_t>(l.flags);
  p.OutCount = static_cast<uint16_t>(l.fill);
  p.GroupAt = static_cast<uint16_t>(l.groupAt);
  p.GroupTokens = static_cast<uint8_t>(l.tokens);
}

[[gnu::always_inline]] inline void StoreCounts(PackerState& p, const Loop& l) {
  p.Literals = l.literals;
  p.Copies = l.copies;
  p.TokensUntold = l.untold;
}

// Refills the window from the state's Cursor and WindowAvail: the unconsumed
// tail moves to the front, the file fills the rest.
bool Refill(PackerState& p, PackStatus& status) {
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

// Moves the cursor on by `length` and refills the window when fewer than
// MaxMatch bytes are left in it, unless the input has ended.
[[gnu::always_inline]] inline bool AdvanceInput(PackerState& p, Loop& l, uint32_t length,
                                                PackStatus& status) {
  l.cursor += length;
  l.avail -= length;
  l.at += length;
  if (l.avail >= l.maxMatch && l.avail != 0) return true;
  if (p.InputEnded) {
    l.maxMatch = l.avail;
    return true;
  }
  StoreWindow(p, l);
  if (!Refill(p, status)) return false;
  l.cursor = p.Cursor;
  l.avail = p.WindowAvail;
  l.maxMatch = p.MaxMatch;
  return true;
}

// Closes the group of the state's OutCount after its eighth token: a buffer
// filled past its size writes its first kOutBufferSize bytes (at most a
// group's bytes lie behind them, which move to the front), as if the group
// had been added byte by byte. Then the next group opens. Returns the new
// OutCount, or 0 when the write failed.
uint32_t CloseFullGroup(PackerState& p) {
  if (!WriteOut(p, kOutBufferSize)) return 0;
  p.OutCount = static_cast<uint16_t>(p.OutCount - kOutBufferSize);
  std::memcpy(p.OutBuffer, p.OutBuffer + kOutBufferSize, kMaxGroupBytes);
  OpenGroup(p);
  return p.OutCount;
}

[[gnu::always_inline]] inline bool CloseGroup(PackerState& p, Loop& l) {
  uint8_t* const out = p.OutBuffer;
  out[l.groupAt] = static_cast<uint8_t>(l.flags);
  if (l.fill > kOutBufferSize) {
    p.OutCount = static_cast<uint16_t>(l.fill);
    l.fill = CloseFullGroup(p);
    if (l.fill == 0) return false;
  } else {
    out[l.fill] = 0;
    ++l.fill;
  }
  l.groupAt = l.fill - 1;
  l.tokens = 0;
  l.flags = 0;
  return true;
}

[[gnu::always_inline]] inline bool EmitToken(PackerState& p, Loop& l, Match match) {
  uint8_t* const out = p.OutBuffer;
  if (match.length == 1) {
    l.flags |= 1u << l.tokens;
    out[l.fill] = p.InputWindow[l.cursor];
    ++l.fill;
  } else {
    EncodeCopyRef(CopyRef{match.position, match.length}, out + l.fill);
    l.fill += kCopyRefSize;
  }
  return ++l.tokens != kTokensPerGroup || CloseGroup(p, l);
}

// `count` literals from the cursor, a group's free places at a time; `taken`
// tells how many went in before a write failed.
[[gnu::always_inline]] inline bool EmitLiterals(PackerState& p, Loop& l, uint32_t count,
                                                uint32_t& taken) {
  uint8_t* const out = p.OutBuffer;
  const uint8_t* const from = p.InputWindow + l.cursor;
  if (count <= kTokensPerGroup) {
    // At most one group closes: without a branch on where, the literals
    // before and after the next FlagByte written whole, eight bytes each
    // (what lies past them is written over by the tokens that follow).
    const uint32_t first = std::min<uint32_t>(count, kTokensPerGroup - l.tokens);
    const uint32_t rest = count - first;
    const uint32_t next = l.fill + first;  // the next FlagByte, when the group closes
    const bool closes = l.tokens + count >= kTokensPerGroup;
    if (!closes || next <= kOutBufferSize) {
      std::memcpy(out + l.fill, from, 8);
      std::memcpy(out + next + 1, from + first, 8);
      l.flags |= ((1u << first) - 1) << l.tokens;
      out[l.groupAt] = static_cast<uint8_t>(l.flags);
      l.groupAt = closes ? next : l.groupAt;
      l.fill = closes ? next + 1 + rest : next;
      l.flags = closes ? (1u << rest) - 1 : l.flags;
      l.tokens = closes ? rest : l.tokens + count;
      taken = count;
      return true;
    }
  }
  for (taken = 0; taken < count;) {
    const uint32_t n = std::min<uint32_t>(count - taken, kTokensPerGroup - l.tokens);
    std::memcpy(out + l.fill, from + taken, 8);
    l.flags |= ((1u << n) - 1) << l.tokens;
    l.fill += n;
    l.tokens += n;
    taken += n;
    if (l.tokens == kTokensPerGroup && !CloseGroup(p, l)) return false;
  }
  return true;
}

// The last group, unless it holds no token, and what the buffer holds.
bool FinishOutput(PackerState& p) {
  if (p.GroupTokens == 0) p.OutCount = static_cast<uint16_t>(p.OutCount - 1);
  if (p.OutCount > kOutBufferSize) {
    if (!WriteOut(p, kOutBufferSize)) return false;
    p.OutCount = static_cast<uint16_t>(p.OutCount - kOutBufferSize);
    std::memcpy(p.OutBuffer, p.OutBuffer + kOutBufferSize, kMaxGroupBytes);
  }
  return p.OutCount == 0 || WriteOut(p, p.OutCount);
}

// A progress that takes runs hears of the tokens in between the first and
// the last this many at a time, and at once when its alert is set, so that
// a break is noticed at its token.
constexpr uint32_t kTokensPerTelling = 256;

// Read where the progress has no alert.
constexpr std::sig_atomic_t kNoAlert = 0;

[[gnu::always_inline]] inline bool Tell(PackProgress& progress, uint32_t literals, uint32_t copies,
                                        uint32_t done, bool last) {
  return progress.Told(PackCounts{literals, copies, done, last});
}

// Tells the progress of the untold tokens, all counted and ending at `done`,
// once there are enough of them or the alert is set.
[[gnu::always_inline]] inline bool TellTokens(PackerState& p, Loop& l, uint32_t done) {
  if (l.untold < l.tellAt && *l.alert == 0) return true;
  if (p.Progress == nullptr) return true;
  l.untold = 0;
  return Tell(*p.Progress, l.literals, l.copies, done, false);
}

// Counts the token of `length` at the cursor: a progress that takes runs
// hears of the first and the last by themselves and of the others in
// batches, any other of every token by itself.
[[gnu::always_inline]] inline bool ShowProgress(PackerState& p, Loop& l, uint16_t length,
                                                bool runs) {
  const bool last = length == l.avail && p.InRemaining == 0;
  if ((runs && l.at != 0 && !last) || p.Progress == nullptr) {
    ++(length == 1 ? l.literals : l.copies);
    ++l.untold;
    return TellTokens(p, l, l.at + length);
  }
  // The untold tokens first, then this one by itself.
  if (l.untold != 0) {
    l.untold = 0;
    if (!Tell(*p.Progress, l.literals, l.copies, l.at, false)) return false;
  }
  ++(length == 1 ? l.literals : l.copies);
  return Tell(*p.Progress, l.literals, l.copies, l.at + length, last);
}

// The steps below that ask the finder take it as a `Finder`, MatchFinder or
// the final SuffixMatchFinder, which the packer's own finder is: a call
// through the final class goes straight to the function.

// The candidates of up to 64 positions from the cursor plus `ahead`: those
// with four valid bytes in the window.
template <typename Finder>
[[gnu::always_inline]] inline void FindCandidates(PackerState& p, Loop& l, Finder& finder,
                                                  uint32_t ahead) {
  const uint32_t valid = l.avail - ahead;
  const uint32_t count = valid < kMinCopyLength ? 0 : std::min<uint32_t>(64, valid - 3);
  l.hits = finder.Candidates(p.InputWindow + l.cursor + ahead, count);
  l.hitsAt = l.at + ahead;
  l.hitsCount = count;
}

// The token at the cursor. With a plan, the plan's token: no search. Without
// one, a position that is no candidate needs no search.
template <bool kPlanned, typename Finder>
[[gnu::always_inline]] inline Match FindMatch(PackerState& p, const Loop& l, Finder& finder,
                                              const Plan& plan) {
  const uint8_t* const cursor = p.InputWindow + l.cursor;
  const auto maxMatch = static_cast<uint16_t>(l.maxMatch);
  if (kPlanned) {
    if (!plan.copyAt.Copy(l.at)) return Match{1, 0};
    const LongestMatch longest = plan.longest[l.at];
    return Match{std::min(maxMatch, longest.Length()), longest.Position()};
  }
  const uint32_t offset = l.at - l.hitsAt;
  if (offset < l.hitsCount && (l.hits >> offset & 1) == 0) return Match{1, 0};
  return finder.Find(cursor, maxMatch);
}

// After a token, the literals that the finder can tell at once go as one
// run: as many as keep every cursor of the run at MaxMatch valid bytes, so
// that only the run's last may refill the window, as its own token would.
// With a plan, the run is the positions the plan makes literals.
// `literal` tells whether the token before was one: after a copy, a cursor
// past the candidates known goes to the finder by itself (where copies
// follow copies, a word of candidates would be found for one).
template <bool kPlanned, typename Finder>
[[gnu::always_inline]] inline bool PackLiteralRun(PackerState& p, Loop& l, Finder& finder,
                                                  const Plan& plan, bool literal,
                                                  PackStatus& status) {
  if (l.maxMatch < kMinCopyLength || l.avail <= l.maxMatch) return true;
  const uint32_t limit = l.avail - l.maxMatch + 1;
  uint32_t count = 0;
  if (kPlanned) {
    count = plan.copyAt.Literals(l.at, limit);
  } else {
    // Up to the next candidate, through as many words of them as it takes.
    while (count < limit) {
      uint32_t offset = l.at + count - l.hitsAt;
      if (offset >= l.hitsCount) {
        if (count == 0 && !literal) return true;
        FindCandidates(p, l, finder, count);
        offset = 0;
      }
      const uint64_t ahead = l.hits >> offset;
      const uint32_t clear =
          ahead == 0 ? l.hitsCount - offset : static_cast<uint32_t>(std::countr_zero(ahead));
      count = std::min(limit, count + clear);
      if (ahead != 0) break;
    }
  }
  if (count == 0) return true;
  uint32_t taken = 0;
  if (!EmitLiterals(p, l, count, taken)) {
    // The counts hold the literal that closed the group of the failed write.
    l.literals += taken;
    l.untold += taken;
    l.reached = l.at + taken;
    status = PackStatus::kWriteFailed;
    return false;
  }
  l.literals += count;
  l.untold += count;
  if (!TellTokens(p, l, l.at + count)) {
    status = PackStatus::kStopped;
    return false;
  }
  if (!AdvanceInput(p, l, count, status)) {
    l.reached = l.at;
    return false;
  }
  return true;
}

// The token loop, with and without a plan of the smallest stream, so that
// the default packing pays nothing for it at every token.
template <bool kPlanned, typename Finder>
[[gnu::always_inline]] inline PackStatus PackTokens(PackerState& p, Loop& l, Finder& finder,
                                                    const Plan& plan) {
  PackStatus status = PackStatus::kPacked;
  const bool runs = p.Progress == nullptr || !p.Progress->EveryToken();
  while (l.avail != 0) {
    const Match match = FindMatch<kPlanned>(p, l, finder, plan);
    if (!ShowProgress(p, l, match.length, runs)) return PackStatus::kStopped;
    if (!EmitToken(p, l, match)) {
      l.reached = l.at + match.length;
      return PackStatus::kWriteFailed;
    }
    if (!AdvanceInput(p, l, match.length, status)) {
      l.reached = l.at;
      return status;
    }
    if (runs && !PackLiteralRun<kPlanned>(p, l, finder, plan, match.length == 1, status)) {
      return status;
    }
  }
  return status;
}

// However the run ends, the counts hold every token taken; after a failure
// the progress hears of those it has not heard of.
// Not inlined into PackFile: the token loop keeps its locals in registers.
template <bool kPlanned, typename Finder>
[[gnu::noinline]] PackStatus RunPacking(PackerState& p, Finder& finder,
                                        const std::vector<LongestMatch>& longest,
                                        const CopyChoices& copyAt) {
  PackStatus status = PackStatus::kPacked;
  if (!StartPacking(p, status)) return status;
  Loop l;
  l.cursor = p.Cursor;
  l.avail = p.WindowAvail;
  l.maxMatch = p.MaxMatch;
  l.fill = p.OutCount;
  l.groupAt = p.GroupAt;
  if (p.Progress != nullptr) l.tellAt = kTokensPerTelling;
  const volatile std::sig_atomic_t* const alert =
      p.Progress != nullptr ? p.Progress->Alert() : nullptr;
  l.alert = alert != nullptr ? alert : &kNoAlert;
  status = PackTokens<kPlanned>(p, l, finder, Plan{longest, copyAt});
  StoreOutput(p, l);
  StoreCounts(p, l);
  if (status == PackStatus::kPacked && !FinishOutput(p)) status = PackStatus::kWriteFailed;
  if (status != PackStatus::kPacked && status != PackStatus::kStopped && p.Progress != nullptr &&
      p.TokensUntold != 0) {
    p.TokensUntold = 0;
    p.Progress->Told(PackCounts{p.Literals, p.Copies, l.reached, false});
  }
  return status;
}

// Reads the whole new file into `fresh` and plans the smallest stream of it
// into `longest` and `copyAt`. The bytes are not counted as read: the pass
// that follows reads them again from memory.
template <typename Finder>
PackStatus PlanSmallest(PackerState& p, Finder& finder, std::vector<uint8_t>& fresh,
                        std::vector<LongestMatch>& longest, CopyChoices& copyAt) {
  fresh.resize(p.InRemaining);
  for (size_t done = 0; done < fresh.size();) {
    const auto count =
        static_cast<uint16_t>(std::min<size_t>(kInputWindowSize, fresh.size() - done));
    uint16_t got = 0;
    if (!p.In->Read(fresh.data() + done, count, got)) return PackStatus::kReadFailed;
    if (got != count) return PackStatus::kInputShort;
    done += got;
  }
  LongestMatches(finder, p.Old, std::min(p.OldSize, kCopyPositionLimit), fresh.data(),
                 static_cast<uint32_t>(fresh.size()), longest);
  ChooseSmallest(longest, copyAt);
  return PackStatus::kPacked;
}

// The run with `finder`, the state's own indexed finder or one given: a call
// through the final SuffixMatchFinder goes straight to the function.
template <typename Finder>
PackResult PackWith(PackerState& packer, Finder& finder, uint32_t newSize, bool smallest) {
  finder.Prepare(packer.Old, std::min(packer.OldSize, kCopyPositionLimit));
  finder.ExpectInput(newSize);
  PackResult result;
  std::vector<uint8_t> fresh;
  std::vector<LongestMatch> longest;
  CopyChoices copyAt;
  std::unique_ptr<MemorySource> memory;
  ByteSource* const in = packer.In;
  if (smallest) {
    result.status = PlanSmallest(packer, finder, fresh, longest, copyAt);
    memory = std::make_unique<MemorySource>(fresh.data(), fresh.size());
    packer.In = memory.get();
  }
  if (result.status == PackStatus::kPacked) {
    result.status = copyAt.empty() ? RunPacking<false>(packer, finder, longest, copyAt)
                                   : RunPacking<true>(packer, finder, longest, copyAt);
  }
  packer.In = in;
  result.newCrc = packer.RunningCrc;
  result.packedSize = packer.OutTotal;
  return result;
}

}  // namespace

PackerState::PackerState() = default;
PackerState::~PackerState() = default;

PackResult PackFile(PackerState& packer, const uint8_t* old, uint32_t oldSize, ByteSource& in,
                    uint32_t newSize, ByteSink& out, const PackOptions& options) {
  packer.In = &in;
  packer.Out = &out;
  packer.Progress = options.progress;
  packer.Old = old;
  packer.OldSize = oldSize;
  packer.InRemaining = newSize;
  packer.OutTotal = 0;
  if (options.finder != nullptr) {
    return PackWith(packer, *options.finder, newSize, options.smallest);
  }
  if (packer.OwnFinder == nullptr) packer.OwnFinder = std::make_unique<SuffixMatchFinder>();
  SuffixMatchFinder& finder = *packer.OwnFinder;
  if (options.tables == nullptr) {
    finder.UseTableMemory(HeapTableMemory());
    return PackWith(packer, finder, newSize, options.smallest);
  }
  // The caller's memory serves this call only: its blocks go back before the
  // call ends, however it ends (a progress may end the program by an
  // exception, which the caller's memory may not outlive).
  struct GiveBack {
    SuffixMatchFinder& finder;
    ~GiveBack() { finder.UseTableMemory(HeapTableMemory()); }
  };
  finder.UseTableMemory(*options.tables);
  const GiveBack giveBack{finder};
  return PackWith(packer, finder, newSize, options.smallest);
}

}  // namespace kivot
