#include "frame/ask.h"

#include <string>

#include "base/messages.h"
#include "base/text.h"
#include "dos/host.h"
#include "files/exit_chain.h"
#include "frame/console.h"

namespace kivot {
namespace {
constexpr uint8_t kCtrlC = 0x03;
constexpr uint8_t kEsc = 0x1B;
}  // namespace

bool AnswerYes = false;

std::optional<uint8_t> ReadRawKey() {
  uint8_t key = 0;
  if (!Dos().ReadRawKey(key)) return std::nullopt;
  return key;
}

bool AskYesNo(std::string_view prompt) {
  std::string question = Cut(std::string(prompt) + " [Y/N]");
  WriteStatus(question);
  uint8_t key = 'Y';
  if (AnswerYes) {
    // The answer stays in a log of the run, before the wipe.
    WriteStatus("Y");
    question += 'Y';
  }
  while (!AnswerYes) {
    const std::optional<uint8_t> read = ReadRawKey();
    key = read.has_value() ? static_cast<uint8_t>(UpperCaseSjis(std::string(1, *read))[0]) : 'N';
    if (key == 'Y' || key == 'N' || key == kEsc || key == kCtrlC) break;
  }
  const size_t n = question.size();
  // One request of 3n characters, not cut: the whole question is wiped.
  WriteRequest(StatusStream, std::string(n, '\b') + std::string(n, ' ') + std::string(n, '\b'),
               false);
  if (key == kCtrlC) FatalError(kMsgAborted, "");
  return key == 'Y';
}

}  // namespace kivot
