// A host for the fuzz targets: the real host for files, with the console
// (handles 1 and 2) swallowed and no key to read, so a question is answered
// no. Reads from a chosen handle can be served from memory instead.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "dos/forwarding_host.h"

namespace kivot::fuzz {

class QuietHost final : public ForwardingHost {
 public:
  QuietHost() : ForwardingHost(PosixDosHost()) {}

  // A handle whose reads come from `bytes` and whose writes go to `written`,
  // without the real host.
  static constexpr DosHandle kMemoryIn = 60000;
  static constexpr DosHandle kMemoryOut = 60001;
  const uint8_t* inBytes = nullptr;
  size_t inSize = 0;
  size_t inPos = 0;
  std::vector<uint8_t> written;
  // A write to kMemoryOut beyond this many bytes in all comes up short.
  size_t outLimit = static_cast<size_t>(-1);

  uint16_t Close(DosHandle handle) override {
    if (handle == kMemoryIn || handle == kMemoryOut) return kDosOk;
    return inner_.Close(handle);
  }
  uint16_t Read(DosHandle handle, void* buffer, uint16_t count, uint16_t& done) override {
    if (handle != kMemoryIn) return inner_.Read(handle, buffer, count, done);
    const size_t left = inSize - inPos;
    done = static_cast<uint16_t>(left < count ? left : count);
    if (done != 0) std::memcpy(buffer, inBytes + inPos, done);
    inPos += done;
    return kDosOk;
  }
  uint16_t Write(DosHandle handle, const void* buffer, uint16_t count, uint16_t& done) override {
    if (handle == 1 || handle == 2) {
      done = count;
      return kDosOk;
    }
    if (handle != kMemoryOut) return inner_.Write(handle, buffer, count, done);
    const size_t room = outLimit > written.size() ? outLimit - written.size() : 0;
    done = static_cast<uint16_t>(room < count ? room : count);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    written.insert(written.end(), bytes, bytes + done);
    return kDosOk;
  }
  bool IsDevice(DosHandle) override { return false; }
  bool ReadRawKey(uint8_t&) override { return false; }
  char SwitchChar() override { return '-'; }
  uint8_t DosMajorVersion() override { return 5; }
  uint32_t MemoryBytes() override { return 123456; }
};

}  // namespace kivot::fuzz
