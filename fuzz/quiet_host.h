// A host for the fuzz targets: the real host for files, with the console
// (handles 1 and 2) swallowed and no key to read, so a question is answered
// no.
#pragma once

#include <signal.h>

#include <csignal>
#include <string>

#include "dos/forwarding_host.h"

namespace kivot::fuzz {

class QuietHost final : public ForwardingHost {
 public:
  QuietHost() : ForwardingHost(PosixDosHost()) {}

  uint16_t Write(DosHandle handle, const void* buffer, uint16_t count, uint16_t& done) override {
    if (handle == 1 || handle == 2) {
      done = count;
      return kDosOk;
    }
    return inner_.Write(handle, buffer, count, done);
  }
  bool IsDevice(DosHandle) override { return false; }
  bool ReadRawKey(uint8_t&) override { return false; }
  char SwitchChar() override { return '-'; }
  uint8_t DosMajorVersion() override { return 5; }
  uint32_t MemoryBytes() override { return 123456; }
};

// The program takes every signal that would end it for a break, from before
// main on. libFuzzer leaves a handler it finds in place, and it times inputs
// with SIGALRM and stops its workers with SIGUSR1, SIGUSR2, SIGINT and
// SIGTERM: those go back to their defaults before its own handlers come, so
// that no timer of the fuzzer's reaches an input as a break.
inline const bool kFuzzerSignalsFree = [] {
  for (int signal : {SIGALRM, SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) std::signal(signal, SIG_DFL);
  return true;
}();

}  // namespace kivot::fuzz
