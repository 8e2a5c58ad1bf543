#include "frame/progress.h"

#include <algorithm>

#include "dos/host.h"
#include "frame/console.h"

namespace kivot {
namespace {

constexpr std::chrono::milliseconds kProgressInterval{50};
bool gProgressEveryToken = false;

}  // namespace

// Writing the line costs more than finding a token: it is rewritten at most
// 20 times a second (the clock is read every kTokensPerClockLook tokens).
bool ProgressLine::Token(const uint8_t* line, bool last) {
  line_ = line;
  CheckBreak();
  if (!gProgressEveryToken && !last && written_) {
    pending_ = true;
    if (--tokensUntilClock_ != 0) return true;
    tokensUntilClock_ = kTokensPerClockLook;
    if (std::chrono::steady_clock::now() - lastWrite_ < kProgressInterval) return true;
  }
  Write(line);
  lastWrite_ = std::chrono::steady_clock::now();
  return true;
}

// Tokens told together (never the run's first or last: those come by
// themselves) count as many towards the next look at the clock.
bool ProgressLine::TakesRuns() const { return !gProgressEveryToken; }

bool ProgressLine::Tokens(const uint8_t* line, uint32_t count) {
  line_ = line;
  CheckBreak();
  pending_ = true;
  if (count < tokensUntilClock_) {
    tokensUntilClock_ -= count;
    return true;
  }
  tokensUntilClock_ = kTokensPerClockLook;
  if (std::chrono::steady_clock::now() - lastWrite_ < kProgressInterval) return true;
  Write(line);
  lastWrite_ = std::chrono::steady_clock::now();
  return true;
}

const volatile std::sig_atomic_t* ProgressLine::Alert() const { return &BreakPending; }

void ProgressLine::Flush() {
  if (pending_) Write(line_);
}

// A count that has not changed yet holds bytes of value 0, which the DOS
// screen showed as blanks: they go out as blanks, so a log holds no NUL and a
// terminal that skips them does not shift the line.
void ProgressLine::Write(const uint8_t* line) {
  uint8_t shown[kProgressLineSize];
  std::replace_copy(line, line + kProgressLineSize, shown, uint8_t{0}, uint8_t{' '});
  uint16_t written = 0;
  pending_ = false;
  written_ = true;
  if (Dos().Write(2, shown, kProgressLineSize, written) == kDosOk) NoteStatusBytes(shown, written);
}

void SetProgressEveryToken(bool on) { gProgressEveryToken = on; }

}  // namespace kivot
