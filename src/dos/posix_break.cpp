// Breaks on a POSIX host. Every signal that a program may catch and whose
// default action ends the process is a break, as Ctrl-C is on DOS: it sets the
// break flag and nothing else, and the next DOS call ends the run with 255
// through the exit chain (files closed, work file and temporary files
// deleted). Killed by the default action instead, a run would leave them
// behind. The breaks are
//   SIGINT, SIGTERM, SIGHUP, SIGQUIT (Ctrl-\),
//   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF (timers a user may aim at
//   us), SIGXCPU (a CPU time limit reached),
//   SIGPOLL where the host has it (Linux, where SIGIO is the same signal, and
//   the System V hosts), SIGPWR and SIGSTKFLT on Linux, and the real-time
//   signals SIGRTMIN to SIGRTMAX where the host has them.
// Not breaks:
//   - the faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP):
//     after one of them the program's own state is not to be trusted with a
//     clean-up, so they keep their default;
//   - SIGPIPE and SIGXFSZ, which StartHost ignores, so that a closed pipe or
//     a file size limit fails a write as a full disk does;
//   - SIGKILL and SIGSTOP, which no program can catch, and the signals whose
//     default is to do nothing or to stop (SIGCHLD, SIGURG, SIGWINCH, SIGCONT,
//     SIGTSTP, SIGTTIN, SIGTTOU);
//   - SIGIO on the BSDs and macOS (which have no SIGPOLL) and SIGPWR outside
//     Linux: there their default discards them.
// A signal that the parent left ignored (SIGHUP under nohup; SIGINT and
// SIGQUIT for a background job of a shell without job control) stays
// ignored: whoever started us asked for the run to go on through it.
#include <signal.h>

#include <csignal>

#include "dos/host.h"

namespace kivot {

namespace {

extern "C" void OnBreakSignal(int) { BreakPending = 1; }

// Calls `visit` for every signal that is a break unless left ignored.
template <typename Visit>
void ForEachBreakSignal(Visit visit) {
  for (const int signal :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU}) {
    visit(signal);
  }
#ifdef SIGPOLL
  visit(SIGPOLL);
#endif
#if defined(__linux__) && defined(SIGPWR)
  visit(SIGPWR);
#endif
#ifdef SIGSTKFLT
  visit(SIGSTKFLT);
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  // Those below SIGRTMIN belong to the C library's threads.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) visit(signal);
#endif
}

// The break signals not left ignored, decided at the first install from the
// dispositions the process started with; the second install finds our own
// handlers in place and keeps that choice.
bool gDecided = false;
sigset_t gCaught;

}  // namespace

// Installed before main runs and again by StartHost. A break signal that the
// starting process inherited as blocked is let through here, so it still ends
// the run with 255 rather than staying pending.
void InstallBreakHandlers() {
  if (!gDecided) {
    sigemptyset(&gCaught);
    ForEachBreakSignal([](int signal) {
      struct sigaction found {};
      if (sigaction(signal, nullptr, &found) != 0) return;
      const bool ignored = (found.sa_flags & SA_SIGINFO) == 0 && found.sa_handler == SIG_IGN;
      if (!ignored) sigaddset(&gCaught, signal);
    });
    gDecided = true;
  }
  struct sigaction action {};
  action.sa_handler = OnBreakSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR
  ForEachBreakSignal([&action](int signal) {
    if (sigismember(&gCaught, signal) == 1) sigaction(signal, &action, nullptr);
  });
  sigprocmask(SIG_UNBLOCK, &gCaught, nullptr);
}

namespace {
// The earliest point a program of ours can reach: before the C++ runtime's
// own start-up and long before main.
[[gnu::constructor(101)]] void InstallBreakHandlersEarly() { InstallBreakHandlers(); }
}  // namespace

}  // namespace kivot
