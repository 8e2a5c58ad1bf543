#pragma once

#include <string>
#include <string_view>

#include "files/old_file_image.h"

namespace kivot {

// Command X: rebuilds the new file from QvfFName and the old file, checks it
// and gives it back its date, time and attributes.
void ExtractCommand(OldFileImage& image);

}  // namespace kivot
