// Where the codec takes bytes from and puts them: the packer reads the new
// file from a source and writes the token stream to a sink, the decoder the
// other way round. The caller binds them to files, to memory or to anything
// else; the codec itself does no I/O.
#pragma once

#include <cstdint>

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

}  // namespace kivot
