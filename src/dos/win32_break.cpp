// Breaks on Windows: Ctrl-C and Ctrl-Break reach a console control handler,
// which sets the break flag and nothing else; the run notices it at its next
// DOS call and ends with 255 through the exit chain, as a signal does on a
// POSIX host. The console's closing, a log-off and a shut-down (SIGHUP's
// kin) set the flag too; as the system ends the process once the handler
// returns, the handler then waits, so that the program's own thread can run
// the exit chain and end the process first.
#include <windows.h>

#include "dos/host.h"

namespace kivot {

namespace {

// Windows gives a closing console five seconds before it ends the process.
constexpr DWORD kClosingGraceMs = 4500;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  BreakPending = 1;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  Sleep(kClosingGraceMs);
  return TRUE;
}

}  // namespace

// Once: a handler listed twice would be called twice.
void InstallBreakHandlers() {
  static const bool installed = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
  (void)installed;
}

namespace {
// As early as a program of ours can get, long before main.
[[gnu::constructor(101)]] void InstallBreakHandlersEarly() { InstallBreakHandlers(); }
}  // namespace

}  // namespace kivot
