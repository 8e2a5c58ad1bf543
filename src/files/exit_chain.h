// The one way of giving up, and the chain of exit procedures that runs once at
// every end of the program, last installed first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivot {

// Filled only by FatalError; printed with a bell by the console at exit.
extern std::string FinalMessage;
// The code the process ends with, known to the exit procedures.
extern int ExitCode;

using ExitProc = void (*)();
void InstallExitProc(ExitProc procedure);
// Runs the installed procedures, last first, and empties the chain; the exit
// code the program ends with is ExitCode meanwhile. Breaks are off from here
// on.
void RunExitChain(int exitCode = 0);

[[noreturn]] void FatalError(uint8_t number, std::string_view subject);
void CheckDosVersion();
[[noreturn]] void OutOfMemory(uint16_t requested);
uint32_t DosMemoryBytes();

}  // namespace kivot
