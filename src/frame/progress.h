// The progress line of command C on handle 2: CR, then the literal and the
// copy counts after the last token told, "(nnnn)-(nnnn)", written at most 20
// times a second (always for the first and the last token), with a break
// noticed at every token.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "pack/pack_progress.h"

namespace kivot {

inline constexpr size_t kProgressLineSize = 14;

class ProgressLine final : public PackProgress {
 public:
  bool Told(const PackCounts& counts) override;
  bool EveryToken() const override;
  // The break flag: a break is noticed at its token.
  const volatile std::sig_atomic_t* Alert() const override;
  // Writes the line when it holds a count not yet shown, so that after a
  // failure the screen shows the count of the last token, as it would had
  // every line been written.
  void Flush();

 private:
  void Write();

  PackCounts counts_;        // as last told
  uint32_t toldTokens_ = 0;  // counts_'s literals and copies
  bool written_ = false;     // in this run
  bool pending_ = false;     // the line holds a count not yet written
  // A look at the clock costs about as much as a token of literal-heavy
  // input; 256 tokens take well under the 50 ms between lines.
  static constexpr uint32_t kTokensPerClockLook = 256;
  uint32_t tokensUntilClock_ = kTokensPerClockLook;
  std::chrono::steady_clock::time_point lastWrite_;
};

// The line of the counts: CR, "(", the literal count, ")-(", the copy count,
// ")"; a count as the four decimal digits of its value modulo 10000, or four
// blanks while it is 0 (the DOS screen showed the bytes of value 0 that the
// line held until then as blanks).
void FormatProgressLine(const PackCounts& counts, uint8_t (&line)[kProgressLineSize]);

// On, the line is written after every token, as tests that follow the counts
// line by line need.
void SetProgressEveryToken(bool on);

}  // namespace kivot
