#pragma once

#include <string>
#include <string_view>

namespace kivot {

// Command X: rebuilds the new file from QvfFName and the old file, checks it
// and gives it back its date, time and attributes.
void ExtractCommand();

// The part of a stored name that may be used: its base name and extension,
// never a drive or directory.
std::string PlainStoredName(std::string_view stored);

}  // namespace kivot
