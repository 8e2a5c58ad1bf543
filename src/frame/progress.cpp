/*
 * Throttles and writes the progress line. Told stores the counts, checks for a break and then
 * either calls Write or leaves the line pending for a later Told or Flush. Write goes straight to
 * handle 2, past the StatusStream's buffer, so it has to report its bytes through NoteStatusBytes
 * itself.
 */
#include "frame/progress.h"

#include "dos/host.h"
#include "frame/console.h"

namespace kivot {
namespace {

constexpr std::chrono::milliseconds kProgressInterval{50};
bool gProgressEveryToken = false;

void WriteCount(uint32_t count, uint8_t* at) {
  // Tested before the modulo, so 10000 shows as 0000, not as blanks.
  if (count == 0) {
    at[0] = at[1] = at[2] = at[3] = ' ';
    return;
  }
  count %= 10000;
  at[0] = static_cast<uint8_t>('0' + count / 1000);
  at[1] = static_cast<uint8_t>('0' + count / 100 % 10);
  at[2] = static_cast<uint8_t>('0' + count / 10 % 10);
  at[3] = static_cast<uint8_t>('0' + count % 10);
}

}  // namespace

void FormatProgressLine(const PackCounts& counts, uint8_t (&line)[kProgressLineSize]) {
  line[0] = '\r', line[1] = '(', line[6] = ')', line[7] = '-', line[8] = '(', line[13] = ')';
  WriteCount(counts.literals, line + 2);
  WriteCount(counts.copies, line + 9);
}

// Writing the line costs more than finding a token: it is rewritten at most
// 20 times a second, the clock read every kTokensPerClockLook tokens (tokens
// told together count as many).
bool ProgressLine::Told(const PackCounts& counts) {
  const uint32_t tokens = counts.literals + counts.copies;
  const uint32_t count = tokens - toldTokens_;
  toldTokens_ = tokens;
  counts_ = counts;
  CheckBreak();
  if (!gProgressEveryToken && !counts.last && written_) {
    pending_ = true;
    // With 256 left, 100 tokens leave 156; 200 more reach the limit, and the clock is read.
    if (count < tokensUntilClock_) {
      tokensUntilClock_ -= count;
      return true;
    }
    tokensUntilClock_ = kTokensPerClockLook;
    if (std::chrono::steady_clock::now() - lastWrite_ < kProgressInterval) return true;
  }
  Write();
  // Taken after the write, so that the time spent writing does not use up the interval.
  lastWrite_ = std::chrono::steady_clock::now();
  return true;
}

bool ProgressLine::EveryToken() const { return gProgressEveryToken; }

const volatile std::sig_atomic_t* ProgressLine::Alert() const { return &BreakPending; }

void ProgressLine::Flush() {
  if (pending_) Write();
}

void ProgressLine::Write() {
  uint8_t shown[kProgressLineSize];
  FormatProgressLine(counts_, shown);
  uint16_t written = 0;
  // Cleared whatever the outcome: Flush does not retry a failed write.
  pending_ = false;
  written_ = true;
  if (Dos().Write(2, shown, kProgressLineSize, written) == kDosOk) NoteStatusBytes(shown, written);
}

void SetProgressEveryToken(bool on) { gProgressEveryToken = on; }

}  // namespace kivot
