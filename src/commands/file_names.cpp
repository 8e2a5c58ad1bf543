/*
 * Defines the six shared name strings, each empty until assigned.
 */
#include "commands/file_names.h"

namespace kivot {

std::string QvfFName;
std::string OldFName;
std::string NewFName;
std::string QvfSpelling;
std::string OldSpelling;
std::string NewSpelling;

}  // namespace kivot
