// The codec's output kept in memory, with the size of every write, for the
// tests of the packer.
#pragma once

#include <cstdint>
#include <vector>

#include "format/byte_stream.h"

namespace kivot::testing {

class MemorySink final : public ByteSink {
 public:
  bool Write(const uint8_t* from, uint16_t count) override {
    bytes.insert(bytes.end(), from, from + count);
    writes.push_back(count);
    return true;
  }
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> writes;
};

}  // namespace kivot::testing
