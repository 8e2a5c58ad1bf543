#include "frame/progress.h"

#include "dos/host.h"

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

void ProgressLine::Flush() {
  if (pending_) Write(line_);
}

void ProgressLine::Write(const uint8_t* line) {
  uint16_t ignored = 0;
  pending_ = false;
  written_ = true;
  Dos().Write(2, line, kProgressLineSize, ignored);
}

void SetProgressEveryToken(bool on) { gProgressEveryToken = on; }

}  // namespace kivot
