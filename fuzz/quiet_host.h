// A host for the fuzz targets: the real host for files, with the console
// (handles 1 and 2) swallowed and no key to read, so a question is answered
// no. Reads from a chosen handle can be served from memory instead.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "dos/host.h"

namespace kivot::fuzz {

class QuietHost final : public DosHost {
 public:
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

  uint16_t Open(DirHandle dir, const std::string& name, DosHandle& handle) override {
    return real_.Open(dir, name, handle);
  }
  uint16_t Create(DirHandle dir, const std::string& name, DosHandle& handle) override {
    return real_.Create(dir, name, handle);
  }
  uint16_t CreateLocked(DirHandle dir, const std::string& name, DosHandle& handle) override {
    return real_.CreateLocked(dir, name, handle);
  }
  uint16_t CreateNew(DirHandle dir, const std::string& name, DosHandle& handle) override {
    return real_.CreateNew(dir, name, handle);
  }
  uint16_t Replace(DirHandle dir, const std::string& from, const std::string& to) override {
    return real_.Replace(dir, from, to);
  }
  uint16_t Close(DosHandle handle) override {
    if (handle == kMemoryIn || handle == kMemoryOut) return kDosOk;
    return real_.Close(handle);
  }
  uint16_t Read(DosHandle handle, void* buffer, uint16_t count, uint16_t& done) override {
    if (handle != kMemoryIn) return real_.Read(handle, buffer, count, done);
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
    if (handle != kMemoryOut) return real_.Write(handle, buffer, count, done);
    const size_t room = outLimit > written.size() ? outLimit - written.size() : 0;
    done = static_cast<uint16_t>(room < count ? room : count);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    written.insert(written.end(), bytes, bytes + done);
    return kDosOk;
  }
  uint16_t Seek(DosHandle handle, int32_t offset, SeekFrom from, int64_t& position) override {
    return real_.Seek(handle, offset, from, position);
  }
  uint16_t GetFileTime(DosHandle handle, uint32_t& dateTime) override {
    return real_.GetFileTime(handle, dateTime);
  }
  uint16_t SetFileTime(DosHandle handle, uint32_t dateTime) override {
    return real_.SetFileTime(handle, dateTime);
  }
  uint16_t Delete(DirHandle dir, const std::string& name) override {
    return real_.Delete(dir, name);
  }
  uint16_t GetAttributes(DirHandle dir, const std::string& name, uint16_t& attr) override {
    return real_.GetAttributes(dir, name, attr);
  }
  uint16_t SetAttributes(DirHandle dir, const std::string& name, uint16_t attr) override {
    return real_.SetAttributes(dir, name, attr);
  }
  uint16_t Rename(const std::string& oldName, const std::string& newName) override {
    return real_.Rename(oldName, newName);
  }
  std::string CurrentDirectory() override { return real_.CurrentDirectory(); }
  DirHandle OpenCurrentDirectory() override { return real_.OpenCurrentDirectory(); }
  void CloseDirectory(DirHandle dir) override { real_.CloseDirectory(dir); }
  bool IsDevice(DosHandle) override { return false; }
  bool ReadRawKey(uint8_t&) override { return false; }
  char SwitchChar() override { return '-'; }
  uint8_t DosMajorVersion() override { return 5; }
  uint8_t* AllocateImage(size_t bytes) override { return real_.AllocateImage(bytes); }
  uint32_t MemoryBytes() override { return 123456; }
  MemoryLayout Memory() override { return real_.Memory(); }

 private:
  DosHost& real_ = PosixDosHost();
};

}  // namespace kivot::fuzz
