// The yes-or-no question asked before an existing file is overwritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivot {

// Shows the prompt with " [Y/N]", reads single keys until Y, N, Esc or Ctrl-C
// comes, wipes the question and answers. Ctrl-C ends the program with message
// 34. No terminal, or nothing to read, answers no. With AnswerYes set, the
// question is shown with the answer Y after it, wiped, and answered yes
// without a key.
bool AskYesNo(std::string_view prompt);

// Set by --yes on the command line: every question is answered yes, for a
// script that means to replace what stands under a name.
extern bool AnswerYes;

// One byte from the terminal behind handle 2, read in raw mode.
std::optional<uint8_t> ReadRawKey();

}  // namespace kivot
