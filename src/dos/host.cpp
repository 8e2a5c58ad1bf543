/*
 * Holds the host in force and the state that decides when a pending break ends the program, along
 * with the piecewise copy that hosts inherit. A break ends the program by throwing ProgramEnd, so
 * it unwinds through the callers.
 */
#include "dos/host.h"

#include <algorithm>
#include <csignal>

namespace kivot {

volatile std::sig_atomic_t BreakPending = 0;

namespace {

DosHost* gHost = nullptr;
bool gBreakChecks = true;
bool gBreaksHeld = false;

}  // namespace

uint16_t DosHost::Copy(DosHandle from, DosHandle to, uint32_t count, CopyCounts& counts) {
  counts = CopyCounts{};
  uint8_t buffer[kCopyPiece];
  for (;;) {
    const auto piece = static_cast<uint16_t>(std::min<uint32_t>(count, kCopyPiece));
    uint16_t got = 0;
    uint16_t put = 0;
    uint16_t error = Read(from, buffer, piece, got);
    if (error != kDosOk) return error;
    counts.read += got;
    error = Write(to, buffer, got, put);
    counts.written += put;
    if (error != kDosOk) {
      counts.writeFailed = true;
      return error;
    }
    // A full disk returns kDosOk too, so callers must compare the counts; 20000 bytes go as 8192,
    // 8192 and 3616.
    if (put != got || count <= kCopyPiece) return kDosOk;
    count -= kCopyPiece;
  }
}

DosHost& Dos() { return gHost != nullptr ? *gHost : SystemDosHost(); }

void SetDosHost(DosHost* host) { gHost = host; }

void DosTerminate(int code) { throw ProgramEnd{code}; }

// A break that comes while breaks are held, or once the exit chain has begun,
// stays pending.
void ActOnBreak() {
  if (gBreakChecks && !gBreaksHeld) DosTerminate(kBreakExitCode);
}

// BreakPending stays set after a break is acted on, so without this the next check would throw
// again.
void StopBreakChecks() { gBreakChecks = false; }

void HoldBreaks() { gBreaksHeld = true; }

void HonourBreaks() {
  // Must come before the check, or the waiting break would stay pending.
  gBreaksHeld = false;
  CheckBreak();
}

void ResetBreakState() {
  BreakPending = 0;
  gBreakChecks = true;
  gBreaksHeld = false;
}

}  // namespace kivot
