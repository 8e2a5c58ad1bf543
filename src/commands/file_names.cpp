/*
 * Defines the three shared file names, which all start out empty.
 */
#include "commands/file_names.h"

namespace kivot {

std::string QvfFName;
std::string OldFName;
std::string NewFName;

}  // namespace kivot
