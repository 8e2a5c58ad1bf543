// A host for in-process tests: every call goes to the real host unless a
// fault was armed for it, and every call is logged. Console writes (handles 1
// and 2) can be captured instead of reaching the real descriptors.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "dos/forwarding_host.h"
#include "dos/host.h"
#include "frame/progress.h"

namespace kivot::testing {

enum class Call {
  kOpen,
  kCreate,
  kCreateLocked,
  kCreateTemporary,
  kReplace,
  kClose,
  kRead,
  kWrite,
  kSeek,
  kGetFileTime,
  kSetFileTime,
  kDelete,
  kGetAttributes,
  kSetAttributes,
  kRename,
  kReadRawKey,
  kAllocateImage,
  kTakeAccess,
  kLink,
  kIdentifyHandle,
  kIdentifyName,
  kCopy,
};

struct LoggedCall {
  Call call;
  int handle = -1;     // the handle, where the call takes one
  std::string name;    // the name, where the call takes one
  uint32_t count = 0;  // bytes asked for (read, write)
  uint32_t done = 0;   // bytes moved
  uint16_t error = 0;
};

// Fails the call `call` once `skip` matching calls have passed: with `error`,
// or, when error is 0, with a count cut to `shortCount` (reads and writes).
// `handle` (or -1 for any) and `times` (-1 for every later call) narrow it.
// A copy has two handles: a fault for its source fails the reading side (an
// error, or a source that ends after `shortCount` bytes), one for its
// destination the writing side (an error, or a disk that takes only
// `shortCount` bytes); -1 stands for the source.
struct Fault {
  Call call;
  int skip = 0;
  uint16_t error = kDosGeneralFailure;
  uint32_t shortCount = 0;
  int handle = -1;
  int times = 1;
};

class FaultHost final : public ForwardingHost {
 public:
  FaultHost();
  ~FaultHost() override;
  FaultHost(const FaultHost&) = delete;
  FaultHost& operator=(const FaultHost&) = delete;

  void Arm(const Fault& fault) { faults_.push_back(fault); }
  void CaptureConsole(bool on) { captureConsole_ = on; }
  // Keys for ReadRawKey, in order; when none are left there is no key.
  void QueueKeys(const std::string& keys) { keys_.insert(keys_.end(), keys.begin(), keys.end()); }

  uint8_t version = 5;
  char switchChar = '-';
  bool failAllocation = false;
  bool consoleIsDevice = false;
  // Whether handles 1 and 2 are one terminal while the console is captured:
  // by default they are, as on DOS's one screen.
  bool consoleIsOneTerminal = true;
  uint32_t memoryBytes = 123456;

  std::string StdOut() const { return stdout_; }
  std::string StdErr() const { return stderr_; }
  // The write requests that reached a console handle, one entry per call.
  const std::vector<std::string>& ConsoleWrites(int handle) const {
    return handle == 1 ? stdoutWrites_ : stderrWrites_;
  }
  const std::vector<LoggedCall>& Log() const { return log_; }
  std::vector<LoggedCall> Calls(Call call, int handle = -1) const;

  uint16_t Open(DirHandle dir, const std::string& name, DosHandle& handle) override;
  uint16_t Create(DirHandle dir, const std::string& name, DosHandle& handle) override;
  uint16_t CreateLocked(DirHandle dir, const std::string& name, bool wait,
                        DosHandle& handle) override;
  uint16_t CreateTemporary(DirHandle dir, const std::string& directory, std::string& name,
                           DosHandle& handle) override;
  uint16_t Replace(DirHandle dir, DosHandle handle, const std::string& from, const std::string& to,
                   bool overReadOnly) override;
  uint16_t TakeAccess(DosHandle handle, DirHandle dir, const std::string& name) override;
  uint16_t Link(const std::string& oldName, const std::string& newName) override;
  uint16_t IdentifyHandle(DosHandle handle, FileIdentity& identity) override;
  uint16_t IdentifyName(DirHandle dir, const std::string& name, FileIdentity& identity) override;
  uint16_t Close(DosHandle handle) override;
  uint16_t Read(DosHandle handle, void* buffer, uint16_t count, uint16_t& done) override;
  uint16_t Write(DosHandle handle, const void* buffer, uint16_t count, uint16_t& done) override;
  // Made of this host's Read and Write, as the plain copy is, so that faults
  // armed for them meet the copy too, unless a fault is armed for the copy.
  uint16_t Copy(DosHandle from, DosHandle to, uint32_t count, CopyCounts& counts) override;
  uint16_t Seek(DosHandle handle, int32_t offset, SeekFrom from, int64_t& position) override;
  uint16_t GetFileTime(DosHandle handle, uint32_t& dateTime) override;
  uint16_t SetFileTime(DosHandle handle, uint32_t dateTime) override;
  uint16_t Delete(DirHandle dir, const std::string& name) override;
  uint16_t GetAttributes(DirHandle dir, const std::string& name, uint16_t& attr) override;
  uint16_t SetAttributes(DosHandle handle, uint16_t attr) override;
  uint16_t Rename(const std::string& oldName, const std::string& newName) override;
  bool IsDevice(DosHandle handle) override;
  bool SameTerminal(DosHandle first, DosHandle second) override;
  bool ReadRawKey(uint8_t& key) override;
  char SwitchChar() override { return switchChar; }
  uint8_t DosMajorVersion() override { return version; }
  uint8_t* AllocateImage(size_t bytes) override;
  uint32_t MemoryBytes() override { return memoryBytes; }

 private:
  // The armed fault that this call meets, if any.
  std::optional<Fault> Meet(Call call, int handle);
  uint16_t Logged(LoggedCall entry);

  // A full disk under a copy: the destination's writes take this many bytes
  // more, then none.
  int budgetHandle_ = -1;
  uint32_t writeBudget_ = 0;
  std::vector<Fault> faults_;
  std::vector<LoggedCall> log_;
  std::deque<uint8_t> keys_;
  bool captureConsole_ = true;
  std::string stdout_, stderr_;
  std::vector<std::string> stdoutWrites_, stderrWrites_;
};

// Installs a FaultHost for the scope of a test and puts the real host back.
// Meanwhile the packer writes its progress line after every token, so that
// tests can follow the counts line by line.
class ScopedFaultHost {
 public:
  ScopedFaultHost() {
    SetDosHost(&host_);
    ResetBreakState();
    SetProgressEveryToken(true);
  }
  ~ScopedFaultHost() {
    SetDosHost(nullptr);
    ResetBreakState();
    SetProgressEveryToken(false);
  }
  FaultHost& operator*() { return host_; }
  FaultHost* operator->() { return &host_; }

 private:
  FaultHost host_;
};

}  // namespace kivot::testing
