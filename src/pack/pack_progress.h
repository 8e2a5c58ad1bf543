// What the packer tells of its tokens as it goes, and how its caller stops
// it: the counts after a token, the caller's to show (the program's progress
// line is frame/progress.h).
#pragma once

#include <csignal>
#include <cstdint>

namespace kivot {

struct PackCounts {
  uint32_t literals = 0;  // literal tokens so far
  uint32_t copies = 0;    // copy tokens so far
  uint32_t done = 0;      // new-file bytes encoded so far
  bool last = false;      // this is the run's last token
};

class PackProgress {
 public:
  virtual ~PackProgress() = default;
  // The counts after a token; false stops the run (PackStatus::kStopped).
  virtual bool Told(const PackCounts& counts) = 0;
  // True: every token is told by itself. Else the first and the last token are told by
  // themselves and those between in runs of up to 256 (at once when *Alert() is set).
  virtual bool EveryToken() const { return false; }
  virtual const volatile std::sig_atomic_t* Alert() const { return nullptr; }
};

}  // namespace kivot
