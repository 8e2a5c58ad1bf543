/*
 * Serves table blocks from the global operator new and delete, through one shared object made on
 * first use.
 */
#include "pack/table_memory.h"

#include <new>

namespace kivot {
namespace {

class HeapTables final : public TableMemory {
 public:
  void* Allocate(size_t bytes, size_t alignment) override {
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return ::operator new (bytes, std::align_val_t{alignment});
    }
    return ::operator new(bytes);
  }
  // Unsized: not every compiler offers the sized forms by default.
  void Release(void* pointer, size_t bytes, size_t alignment) override {
    (void)bytes;
    // Must take the same branch as Allocate did: a block from the aligned operator new may only go
    // to the aligned delete.
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete (pointer, std::align_val_t{alignment});
    } else {
      ::operator delete(pointer);
    }
  }
};

}  // namespace

TableMemory& HeapTableMemory() {
  static HeapTables heap;
  return heap;
}

}  // namespace kivot
