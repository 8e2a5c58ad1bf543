// A host that hands every call to another one: the base of hosts that change
// a few calls (tests, fuzz targets) and leave the rest to the real host.
// Copy is the exception: it stays the base's, made of this host's Read and
// Write, so that a host that changes those changes the copy with them.
#pragma once

#include <string>

#include "dos/host.h"

namespace kivot {

// Each override passes its arguments on unchanged and returns the inner host's result as it is, so
// a derived class needs to override only the calls it changes. A change made there is seen by
// callers of this object alone: when the inner host calls one of its own methods, that call does
// not come back through the derived class. A new pure virtual method in DosHost needs a forwarder
// here too, or this class becomes abstract.
class ForwardingHost : public DosHost {
 public:
  // Keeps a reference and does not own the host, so `inner` must outlive this object.
  explicit ForwardingHost(DosHost& inner) : inner_(inner) {}

  // The inner host fills `handle` directly. The number is its own and has meaning only there, so
  // later calls with it must reach the same inner host.
  uint16_t Open(DirHandle dir, const std::string& name, DosHandle& handle) override {
    return inner_.Open(dir, name, handle);
  }
  uint16_t Create(DirHandle dir, const std::string& name, DosHandle& handle) override {
    return inner_.Create(dir, name, handle);
  }
  // Forwarded apart from Create: a derived class that makes Create fail leaves this call and
  // CreateTemporary working unless it overrides them as well.
  uint16_t CreateLocked(DirHandle dir, const std::string& name, bool wait,
                        DosHandle& handle) override {
    return inner_.CreateLocked(dir, name, wait, handle);
  }
  uint16_t CreateTemporary(DirHandle dir, const std::string& directory, std::string& name,
                           DosHandle& handle) override {
    return inner_.CreateTemporary(dir, directory, name, handle);
  }
  uint16_t Replace(DirHandle dir, DosHandle handle, const std::string& from, const std::string& to,
                   bool overReadOnly) override {
    return inner_.Replace(dir, handle, from, to, overReadOnly);
  }
  uint16_t TakeAccess(DosHandle handle, DirHandle dir, const std::string& name) override {
    return inner_.TakeAccess(handle, dir, name);
  }
  uint16_t Link(const std::string& oldName, const std::string& newName) override {
    return inner_.Link(oldName, newName);
  }
  uint16_t IdentifyHandle(DosHandle handle, FileIdentity& identity) override {
    return inner_.IdentifyHandle(handle, identity);
  }
  uint16_t IdentifyName(DirHandle dir, const std::string& name, FileIdentity& identity) override {
    return inner_.IdentifyName(dir, name, identity);
  }
  uint16_t Close(DosHandle handle) override { return inner_.Close(handle); }
  // The inherited Copy comes through here for each piece. A copy of 20000 bytes takes three pieces
  // of kCopyPiece (8192) when no write fails or falls short, so a derived class that counts reads
  // sees three.
  uint16_t Read(DosHandle handle, void* buffer, uint16_t count, uint16_t& done) override {
    return inner_.Read(handle, buffer, count, done);
  }
  // A derived class that reports fewer bytes in `done` than `count` also ends an inherited Copy at
  // that piece, as a full disk would.
  uint16_t Write(DosHandle handle, const void* buffer, uint16_t count, uint16_t& done) override {
    return inner_.Write(handle, buffer, count, done);
  }
  uint16_t Seek(DosHandle handle, int32_t offset, SeekFrom from, int64_t& position) override {
    return inner_.Seek(handle, offset, from, position);
  }
  uint16_t GetFileTime(DosHandle handle, uint32_t& dateTime) override {
    return inner_.GetFileTime(handle, dateTime);
  }
  uint16_t SetFileTime(DosHandle handle, uint32_t dateTime) override {
    return inner_.SetFileTime(handle, dateTime);
  }
  uint16_t Delete(DirHandle dir, const std::string& name) override {
    return inner_.Delete(dir, name);
  }
  uint16_t GetAttributes(DirHandle dir, const std::string& name, uint16_t& attr) override {
    return inner_.GetAttributes(dir, name, attr);
  }
  uint16_t SetAttributes(DosHandle handle, uint16_t attr) override {
    return inner_.SetAttributes(handle, attr);
  }
  uint16_t Rename(const std::string& oldName, const std::string& newName) override {
    return inner_.Rename(oldName, newName);
  }
  std::string DiskName(DirHandle dir, const std::string& name) override {
    return inner_.DiskName(dir, name);
  }
  std::string CurrentDirectory() override { return inner_.CurrentDirectory(); }
  // The directory handle comes from the inner host and goes back to it through CloseDirectory;
  // override both if either gives out handles of its own.
  DirHandle OpenCurrentDirectory() override { return inner_.OpenCurrentDirectory(); }
  void CloseDirectory(DirHandle dir) override { inner_.CloseDirectory(dir); }
  bool IsDevice(DosHandle handle) override { return inner_.IsDevice(handle); }
  bool SameTerminal(DosHandle first, DosHandle second) override {
    return inner_.SameTerminal(first, second);
  }
  bool ReadRawKey(uint8_t& key) override { return inner_.ReadRawKey(key); }
  char SwitchChar() override { return inner_.SwitchChar(); }
  uint8_t DosMajorVersion() override { return inner_.DosMajorVersion(); }
  uint8_t* AllocateImage(size_t bytes) override { return inner_.AllocateImage(bytes); }
  // Hands out the inner host's resource itself, so allocations and releases made through it bypass
  // this object.
  std::pmr::memory_resource& LargeTables() override { return inner_.LargeTables(); }
  uint32_t MemoryBytes() override { return inner_.MemoryBytes(); }
  MemoryLayout Memory() override { return inner_.Memory(); }

 protected:
  // Open to derived classes so that an override can do its own work and then call inner_ for the
  // real one; calling its own method by name instead would recurse.
  DosHost& inner_;
};

}  // namespace kivot
