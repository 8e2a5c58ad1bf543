// The old file of a run, loaded into the image and recorded as a QVF file
// records it; and the host's memory for the finder's large tables.
#pragma once

#include <cstddef>

#include "dos/host.h"
#include "files/old_file_image.h"
#include "format/qvf_format.h"
#include "pack/table_memory.h"
#include "steps/qvf_steps.h"

namespace kivot {

// Loads OldFName (spelled OldSpelling) into the image and records it.
OldFileRecord LoadOldFileRecord(OldFileImage& image);
// The same for a QVF file's header, whose old file it must be: ends the
// program with 41 or 42, naming OldFName, when it is not.
OldFileRecord LoadFittingOldFile(OldFileImage& image, const HeaderInfo& header);

// The finder's large tables in the host's memory for them.
class HostTableMemory final : public TableMemory {
 public:
  void* Allocate(size_t bytes, size_t alignment) override {
    return Dos().LargeTables().allocate(bytes, alignment);
  }
  void Release(void* pointer, size_t bytes, size_t alignment) override {
    Dos().LargeTables().deallocate(pointer, bytes, alignment);
  }
};

}  // namespace kivot
