#include "dos/host.h"

#include <signal.h>

#include <csignal>

namespace kivot {

volatile std::sig_atomic_t BreakPending = 0;

namespace {

DosHost* gHost = nullptr;
bool gBreakChecks = true;
bool gBreaksHeld = false;

extern "C" void OnBreakSignal(int) { BreakPending = 1; }

}  // namespace

DosHost& Dos() { return gHost != nullptr ? *gHost : PosixDosHost(); }

void SetDosHost(DosHost* host) { gHost = host; }

void DosTerminate(int code) { throw ProgramEnd{code}; }

// Installed before main runs and again by StartHost; a break signal that the
// starting process inherited as blocked is let through here, so it still ends
// the run with 255 rather than staying pending.
void InstallBreakSignals() {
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
[[gnu::constructor(101)]] void InstallBreakSignalsEarly() { InstallBreakSignals(); }
}  // namespace

// A break that comes while breaks are held, or once the exit chain has begun,
// stays pending.
void ActOnBreak() {
  if (gBreakChecks && !gBreaksHeld) DosTerminate(kBreakExitCode);
}

void StopBreakChecks() { gBreakChecks = false; }

void HoldBreaks() { gBreaksHeld = true; }

void HonourBreaks() {
  gBreaksHeld = false;
  CheckBreak();
}

void ResetBreakState() {
  BreakPending = 0;
  gBreakChecks = true;
  gBreaksHeld = false;
}

}  // namespace kivot
