// The progress line of command C on handle 2: the packer's line after every
// token, written at most 20 times a second (always for the first and the last
// token), with a break noticed at every token.
#pragma once

#include <chrono>
#include <cstdint>

#include "pack/packer.h"

namespace kivot {

class ProgressLine final : public PackProgress {
 public:
  bool Token(const uint8_t* line, bool last) override;
  bool TakesRuns() const override;
  bool Tokens(const uint8_t* line, uint32_t count) override;
  // The break flag: a break is noticed at its token.
  const volatile std::sig_atomic_t* Alert() const override;
  // Writes the line when it holds a count not yet shown, so that after a
  // failure the screen shows the count of the last token, as it would had
  // every line been written.
  void Flush();

 private:
  void Write(const uint8_t* line);

  const uint8_t* line_ = nullptr;
  bool written_ = false;  // in this run
  bool pending_ = false;  // the line holds a count not yet written
  // A look at the clock costs about as much as a token of literal-heavy
  // input; 256 tokens take well under the 50 ms between lines.
  static constexpr uint32_t kTokensPerClockLook = 256;
  uint32_t tokensUntilClock_ = kTokensPerClockLook;
  std::chrono::steady_clock::time_point lastWrite_;
};

// On, the line is written after every token, as tests that follow the counts
// line by line need.
void SetProgressEveryToken(bool on);

}  // namespace kivot
