// Where the codec takes bytes from and puts them: the packer reads the new
// file from a source and writes the token stream to a sink, the decoder the
// other way round. The caller binds them to files, to memory or to anything
// else; the codec itself does no I/O.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kivot {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `count` bytes into `into`: fewer only at the end of the source.
  // False on a failure.
  virtual bool Read(uint8_t* into, uint16_t count, uint16_t& done) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // All `count` bytes, or false (a failure, or a full disk).
  virtual bool Write(const uint8_t* from, uint16_t count) = 0;
};

// Bytes in memory as a source; they must outlive it.
class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  bool Read(uint8_t* into, uint16_t count, uint16_t& done) override {
    done = static_cast<uint16_t>(std::min<size_t>(count, size_ - at_));
    if (done != 0) std::memcpy(into, bytes_ + at_, done);
    at_ += done;
    return true;
  }
  // How many bytes have been read.
  size_t Position() const { return at_; }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace kivot
