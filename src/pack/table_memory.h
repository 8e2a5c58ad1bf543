// Where the indexed finder's large tables live (its groups and filter, about
// 8 bytes per old-file byte in one block, and the keyed positions of the
// longest-match engine): a host can give them in huge pages, which cost a
// page fault each instead of one per 4 KB. The packer needs no more of an
// allocator than these two calls.
#pragma once

#include <cstddef>

namespace kivot {

class TableMemory {
 public:
  virtual ~TableMemory() = default;
  // A block of `bytes` at a multiple of `alignment` (a power of two); it
  // fails as operator new does.
  virtual void* Allocate(size_t bytes, size_t alignment) = 0;
  // Gives back a block of Allocate, with the same size and alignment.
  virtual void Release(void* pointer, size_t bytes, size_t alignment) = 0;
};

// The default: operator new and delete.
TableMemory& HeapTableMemory();

}  // namespace kivot
