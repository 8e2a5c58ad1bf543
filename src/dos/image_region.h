// The memory that holds the old-file image, taken zero-filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kivot {

// One region for the process: a later request (a second run in one process,
// as tests make) gets the same region back, zero-filled again. A failed
// allocation gives nullptr.
class ImageRegion {
 public:
  uint8_t* Take(size_t bytes) {
    if (region_ == nullptr || size_ < bytes) {
      std::free(region_);
      region_ = static_cast<uint8_t*>(std::calloc(bytes, 1));
      size_ = region_ != nullptr ? bytes : 0;
    } else {
      std::memset(region_, 0, bytes);
    }
    return region_;
  }

 private:
  uint8_t* region_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kivot
