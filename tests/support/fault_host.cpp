/*
 * Stands between the tests and the real host: a call that can take a fault first asks Meet whether
 * an armed one applies, then either returns the fault's error or goes on to inner_, and is logged
 * on both paths. Tests arm faults and queue keys beforehand, and read the log and the captured
 * console text afterwards. Read, Write and Copy do more than pass or fail, because a fault with
 * error 0 shortens them; Copy also steers Write through budgetHandle_ and writeBudget_. ReadRawKey
 * and AllocateImage are logged as well, but a key queue and a flag decide their outcome.
 */
#include "support/fault_host.h"

#include <algorithm>
#include <cstring>

namespace kivot::testing {

FaultHost::FaultHost() : ForwardingHost(SystemDosHost()) {}
FaultHost::~FaultHost() = default;

// Returns copies in the order the calls were logged. A negative handle selects the calls on any
// handle, including those logged with -1.
std::vector<LoggedCall> FaultHost::Calls(Call call, int handle) const {
  std::vector<LoggedCall> found;
  for (const LoggedCall& entry : log_) {
    if (entry.call == call && (handle < 0 || entry.handle == handle)) found.push_back(entry);
  }
  return found;
}

// Searches in the order of arming, and the first fault that is ready wins; faults armed after it
// do not see the call, so their skip counts stay as they are. With skip 2 and times 1, the first
// two matching calls pass, the third gets the fault, and times 0 then retires it.
std::optional<Fault> FaultHost::Meet(Call call, int handle) {
  for (Fault& fault : faults_) {
    if (fault.call != call || fault.times == 0) continue;
    // Calls that work by name come here with handle -1, so a fault narrowed to a handle never
    // meets them.
    if (fault.handle >= 0 && fault.handle != handle) continue;
    if (fault.skip > 0) {
      --fault.skip;
      continue;
    }
    // A negative times is never counted down, which is what keeps such a fault armed for good.
    if (fault.times > 0) --fault.times;
    return fault;
  }
  return std::nullopt;
}

// Hands the entry's error back, so that one return statement both records a call and passes on its
// result.
uint16_t FaultHost::Logged(LoggedCall entry) {
  log_.push_back(entry);
  return entry.error;
}

// Returns from the method that uses it, before inner_ is reached: a faulted call has no effect on
// the disk and leaves the output parameters untouched.
#define KIVOT_FAULT_OR(call_, handle_, name_)                   \
  if (auto fault = Meet(call_, handle_)) {                      \
    return Logged({call_, handle_, name_, 0, 0, fault->error}); \
  }

uint16_t FaultHost::Open(DirHandle dir, const std::string& name, DosHandle& handle) {
  KIVOT_FAULT_OR(Call::kOpen, -1, name);
  const uint16_t error = inner_.Open(dir, name, handle);
  // The handle is logged only on success; a failed open is logged with -1, so a search of the log
  // by handle does not find it.
  return Logged({Call::kOpen, error == 0 ? handle : -1, name, 0, 0, error});
}

uint16_t FaultHost::Create(DirHandle dir, const std::string& name, DosHandle& handle) {
  KIVOT_FAULT_OR(Call::kCreate, -1, name);
  const uint16_t error = inner_.Create(dir, name, handle);
  return Logged({Call::kCreate, error == 0 ? handle : -1, name, 0, 0, error});
}

uint16_t FaultHost::CreateLocked(DirHandle dir, const std::string& name, bool wait,
                                 DosHandle& handle) {
  KIVOT_FAULT_OR(Call::kCreateLocked, -1, name);
  const uint16_t error = inner_.CreateLocked(dir, name, wait, handle);
  return Logged({Call::kCreateLocked, error == 0 ? handle : -1, name, 0, 0, error});
}

uint16_t FaultHost::CreateTemporary(DirHandle dir, const std::string& directory, std::string& name,
                                    DosHandle& handle) {
  // No temporary name exists yet at this point, so a faulted call is logged under the directory,
  // while one that reached inner_ is logged under the name it was given.
  KIVOT_FAULT_OR(Call::kCreateTemporary, -1, directory);
  const uint16_t error = inner_.CreateTemporary(dir, directory, name, handle);
  return Logged({Call::kCreateTemporary, error == 0 ? handle : -1, name, 0, 0, error});
}

uint16_t FaultHost::TakeAccess(DosHandle handle, DirHandle dir, const std::string& name) {
  KIVOT_FAULT_OR(Call::kTakeAccess, handle, name);
  return Logged({Call::kTakeAccess, handle, name, 0, 0, inner_.TakeAccess(handle, dir, name)});
}

uint16_t FaultHost::Link(const std::string& oldName, const std::string& newName) {
  KIVOT_FAULT_OR(Call::kLink, -1, newName);
  return Logged({Call::kLink, -1, newName, 0, 0, inner_.Link(oldName, newName)});
}

uint16_t FaultHost::IdentifyHandle(DosHandle handle, FileIdentity& identity) {
  KIVOT_FAULT_OR(Call::kIdentifyHandle, handle, "");
  return Logged({Call::kIdentifyHandle, handle, "", 0, 0, inner_.IdentifyHandle(handle, identity)});
}

uint16_t FaultHost::IdentifyName(DirHandle dir, const std::string& name, FileIdentity& identity) {
  KIVOT_FAULT_OR(Call::kIdentifyName, -1, name);
  return Logged({Call::kIdentifyName, -1, name, 0, 0, inner_.IdentifyName(dir, name, identity)});
}

uint16_t FaultHost::Replace(DirHandle dir, DosHandle handle, const std::string& from,
                            const std::string& to, bool overReadOnly) {
  // Logged under the new name and with handle -1 although the call takes a handle, so only a fault
  // armed for any handle meets it.
  KIVOT_FAULT_OR(Call::kReplace, -1, to);
  return Logged(
      {Call::kReplace, -1, to, 0, 0, inner_.Replace(dir, handle, from, to, overReadOnly)});
}

uint16_t FaultHost::Close(DosHandle handle) {
  KIVOT_FAULT_OR(Call::kClose, handle, "");
  return Logged({Call::kClose, handle, "", 0, 0, inner_.Close(handle)});
}

uint16_t FaultHost::Read(DosHandle handle, void* buffer, uint16_t count, uint16_t& done) {
  // Written out instead of using the macro, since done must be set to 0 on failure and error 0
  // stands for a short read. With count 512 and shortCount 100, inner_ is asked for 100 bytes,
  // while the log keeps 512 as the count and the bytes really read as done.
  if (auto fault = Meet(Call::kRead, handle)) {
    done = 0;
    if (fault->error == 0) {
      const uint16_t error =
          inner_.Read(handle, buffer,
                      static_cast<uint16_t>(std::min<uint32_t>(count, fault->shortCount)), done);
      return Logged({Call::kRead, handle, "", count, done, error});
    }
    return Logged({Call::kRead, handle, "", count, 0, fault->error});
  }
  const uint16_t error = inner_.Read(handle, buffer, count, done);
  return Logged({Call::kRead, handle, "", count, done, error});
}

uint16_t FaultHost::Write(DosHandle handle, const void* buffer, uint16_t count, uint16_t& done) {
  uint16_t limit = count;
  if (auto fault = Meet(Call::kWrite, handle)) {
    if (fault->error != 0) {
      done = 0;
      return Logged({Call::kWrite, handle, "", count, 0, fault->error});
    }
    // Compared as 32 bits because shortCount may exceed 65535; the result is at most count, so the
    // cast back loses nothing.
    limit = static_cast<uint16_t>(std::min<uint32_t>(count, fault->shortCount));
  }
  // Applies only while Copy has set a budget for this handle. A budget of 1000 met by writes of
  // 512 bytes lets through 512, then 488, then 0, each with no error of its own, as a disk that
  // fills up.
  if (static_cast<int>(handle) == budgetHandle_) {
    limit = static_cast<uint16_t>(std::min<uint32_t>(limit, writeBudget_));
    writeBudget_ -= limit;
  }
  // Captured text comes after the limits above, so a shortened write captures only the part that
  // was let through. Each request adds one entry to the list of writes, even an empty one when the
  // limit is 0.
  if (captureConsole_ && (handle == 1 || handle == 2)) {
    CheckBreak();  // as the real host's write does
    const std::string text(static_cast<const char*>(buffer), limit);
    (handle == 1 ? stdout_ : stderr_) += text;
    (handle == 1 ? stdoutWrites_ : stderrWrites_).push_back(text);
    done = limit;
    return Logged({Call::kWrite, handle, "", count, done, 0});
  }
  const uint16_t error = inner_.Write(handle, buffer, limit, done);
  return Logged({Call::kWrite, handle, "", count, done, error});
}

uint16_t FaultHost::Copy(DosHandle from, DosHandle to, uint32_t count, CopyCounts& counts) {
  // The source is asked first, and the destination only if no fault was met there. With no fault
  // at all onWrite stays true, so an ordinary copy is logged under its destination handle.
  std::optional<Fault> fault = Meet(Call::kCopy, from);
  const bool onWrite = !fault.has_value();
  if (onWrite) fault = Meet(Call::kCopy, to);
  const int handle = onWrite ? to : from;
  counts = CopyCounts{};
  if (fault && fault->error != 0) {
    counts.writeFailed = onWrite;
    return Logged({Call::kCopy, handle, "", count, 0, fault->error});
  }
  // A source that ends early is played by asking for less, so the log shows the shortened count.
  if (fault && !onWrite) count = std::min(count, fault->shortCount);
  // A full destination cannot be played by cutting count, since the copy must still try to write
  // the rest; the budget makes Write come up short instead.
  if (fault && onWrite) {
    budgetHandle_ = to;
    writeBudget_ = fault->shortCount;
  }
  // Calls the base version on this object, not inner_, so that the copy runs through the Read and
  // Write above and meets their faults and the budget.
  const uint16_t error = DosHost::Copy(from, to, count, counts);
  // Without this reset, later writes to the same handle would still be cut to what is left of the
  // budget.
  budgetHandle_ = -1;
  return Logged({Call::kCopy, handle, "", count, counts.written, error});
}

uint16_t FaultHost::Seek(DosHandle handle, int32_t offset, SeekFrom from, int64_t& position) {
  KIVOT_FAULT_OR(Call::kSeek, handle, "");
  return Logged({Call::kSeek, handle, "", 0, 0, inner_.Seek(handle, offset, from, position)});
}

uint16_t FaultHost::GetFileTime(DosHandle handle, uint32_t& dateTime) {
  KIVOT_FAULT_OR(Call::kGetFileTime, handle, "");
  return Logged({Call::kGetFileTime, handle, "", 0, 0, inner_.GetFileTime(handle, dateTime)});
}

uint16_t FaultHost::SetFileTime(DosHandle handle, uint32_t dateTime) {
  KIVOT_FAULT_OR(Call::kSetFileTime, handle, "");
  return Logged({Call::kSetFileTime, handle, "", 0, 0, inner_.SetFileTime(handle, dateTime)});
}

uint16_t FaultHost::Delete(DirHandle dir, const std::string& name) {
  KIVOT_FAULT_OR(Call::kDelete, -1, name);
  return Logged({Call::kDelete, -1, name, 0, 0, inner_.Delete(dir, name)});
}

uint16_t FaultHost::GetAttributes(DirHandle dir, const std::string& name, uint16_t& attr) {
  KIVOT_FAULT_OR(Call::kGetAttributes, -1, name);
  return Logged({Call::kGetAttributes, -1, name, 0, 0, inner_.GetAttributes(dir, name, attr)});
}

uint16_t FaultHost::SetAttributes(DosHandle handle, uint16_t attr) {
  KIVOT_FAULT_OR(Call::kSetAttributes, handle, "");
  return Logged({Call::kSetAttributes, handle, "", 0, 0, inner_.SetAttributes(handle, attr)});
}

uint16_t FaultHost::Rename(const std::string& oldName, const std::string& newName) {
  KIVOT_FAULT_OR(Call::kRename, -1, newName);
  return Logged({Call::kRename, -1, newName, 0, 0, inner_.Rename(oldName, newName)});
}

bool FaultHost::IsDevice(DosHandle handle) {
  // Covers handle 0 as well, although only writes to 1 and 2 are captured.
  if (captureConsole_ && handle <= 2) return consoleIsDevice;
  return inner_.IsDevice(handle);
}

bool FaultHost::SameTerminal(DosHandle first, DosHandle second) {
  if (captureConsole_ && first <= 2 && second <= 2) return consoleIsOneTerminal;
  return inner_.SameTerminal(first, second);
}

bool FaultHost::ReadRawKey(uint8_t& key) {
  CheckBreak();
  // An empty queue is not an error in the log: done is 0 instead of 1, and key is left as it was.
  log_.push_back({Call::kReadRawKey, 2, "", 1, keys_.empty() ? 0u : 1u, 0});
  if (keys_.empty()) return false;
  key = keys_.front();
  keys_.pop_front();
  return true;
}

uint8_t* FaultHost::AllocateImage(size_t bytes) {
  // Logged before the outcome is known, so a refused allocation has an entry too, with error 0.
  log_.push_back({Call::kAllocateImage, -1, "", static_cast<uint32_t>(bytes), 0, 0});
  return failAllocation ? nullptr : inner_.AllocateImage(bytes);
}

}  // namespace kivot::testing
