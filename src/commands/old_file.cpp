#include "commands/old_file.h"

#include "commands/file_names.h"
#include "files/exit_chain.h"

namespace kivot {

OldFileRecord LoadOldFileRecord(OldFileImage& image) {
  int32_t size = 0;
  LoadOldFile(OldFName, image, size, OldSpelling);
  OldFileRecord record;
  // The loaded file's size and fill are what the format holds: no failure.
  RecordOldFile(image.Bytes, image.Fill, static_cast<uint32_t>(size), record);
  return record;
}

OldFileRecord LoadFittingOldFile(OldFileImage& image, const HeaderInfo& header) {
  const OldFileRecord record = LoadOldFileRecord(image);
  const uint8_t fits = CheckOldFile(header, record);
  if (fits != 0) FatalError(fits, OldFName);
  return record;
}

}  // namespace kivot
