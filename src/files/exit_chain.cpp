#include "files/exit_chain.h"

#include <cstdio>
#include <vector>

#include "base/messages.h"
#include "base/text.h"
#include "dos/host.h"

namespace kivot {

std::string FinalMessage;
int ExitCode = 0;

namespace {
std::vector<ExitProc> gExitChain;
}  // namespace

void InstallExitProc(ExitProc procedure) { gExitChain.push_back(procedure); }

void RunExitChain(int exitCode) {
  StopBreakChecks();
  ExitCode = exitCode;
  while (!gExitChain.empty()) {
    const ExitProc procedure = gExitChain.back();
    gExitChain.pop_back();
    procedure();
  }
}

void FatalError(uint8_t number, std::string_view subject) {
  std::string message = "\r\n";
  if (!subject.empty()) message += std::string(subject) + "    ";
  message += GetMessage(number) + "(" + std::to_string(number) + ")";
  FinalMessage = Cut(message);
  DosTerminate(number);
}

void CheckDosVersion() {
  if (Dos().DosMajorVersion() < 2) FatalError(kMsgDosVersion, "");
}

void OutOfMemory(uint16_t /*requested*/) {
  char amount[16];
  std::snprintf(amount, sizeof amount, "%6u", static_cast<unsigned>(DosMemoryBytes()));
  FatalError(kMsgNotEnoughMemory, Cut(amount, 6));
}

uint32_t DosMemoryBytes() { return Dos().MemoryBytes(); }

}  // namespace kivot
