// Breaks on a POSIX host: SIGINT, SIGTERM and SIGHUP set the break flag and
// nothing else.
#include <signal.h>

#include <csignal>

#include "dos/host.h"

namespace kivot {

namespace {
extern "C" void OnBreakSignal(int) { BreakPending = 1; }
}  // namespace

// Installed before main runs and again by StartHost; a break signal that the
// starting process inherited as blocked is let through here, so it still ends
// the run with 255 rather than staying pending.
void InstallBreakHandlers() {
  struct sigaction action {};
  action.sa_handler = OnBreakSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR
  sigset_t breaks;
  sigemptyset(&breaks);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &action, nullptr);
    sigaddset(&breaks, signal);
  }
  sigprocmask(SIG_UNBLOCK, &breaks, nullptr);
}

namespace {
// The earliest point a program of ours can reach: before the C++ runtime's
// own start-up and long before main.
[[gnu::constructor(101)]] void InstallBreakHandlersEarly() { InstallBreakHandlers(); }
}  // namespace

}  // namespace kivot
