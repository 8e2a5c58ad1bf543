#include "dos/host.h"

#include <csignal>

namespace kivot {
namespace {

DosHost* gHost = nullptr;
volatile std::sig_atomic_t gBreakPending = 0;
bool gBreakChecks = true;

extern "C" void OnBreakSignal(int) { gBreakPending = 1; }

}  // namespace

DosHost& Dos() { return gHost != nullptr ? *gHost : PosixDosHost(); }

void SetDosHost(DosHost* host) { gHost = host; }

void DosTerminate(int code) { throw ProgramEnd{code}; }

void InstallBreakSignals() {
  struct sigaction action {};
  action.sa_handler = OnBreakSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void CheckBreak() {
  if (gBreakPending != 0 && gBreakChecks) DosTerminate(kBreakExitCode);
}

void StopBreakChecks() { gBreakChecks = false; }

void ResetBreakState() {
  gBreakPending = 0;
  gBreakChecks = true;
}

}  // namespace kivot
