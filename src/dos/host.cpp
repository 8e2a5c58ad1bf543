#include "dos/host.h"

#include <csignal>

namespace kivot {

volatile std::sig_atomic_t BreakPending = 0;

namespace {

DosHost* gHost = nullptr;
bool gBreakChecks = true;
bool gBreaksHeld = false;

}  // namespace

DosHost& Dos() { return gHost != nullptr ? *gHost : SystemDosHost(); }

void SetDosHost(DosHost* host) { gHost = host; }

void DosTerminate(int code) { throw ProgramEnd{code}; }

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
