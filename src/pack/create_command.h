#pragma once

#include <cstddef>
#include <cstdint>

#include "format/qvf_format.h"
#include "pack/find_match.h"

namespace kivot {

// Command C: the QVF file of OldFName and NewFName, written as QvfFName.
void CreateCommand();
// Puts another finder in place of the packer's own indexed one (the reference
// build uses the exhaustive scan); nullptr restores it.
void SetCreateMatchFinder(MatchFinder* finder);

// Lays out the header from Header, RunningCrc and the two file names into
// QvfHeader and updates ArchiveTime.
void BuildQvfHeader();

extern uint8_t QvfHeader[kMaxHeaderBytes];
extern size_t QvfHeaderBytes;
// The date and time given to the QVF file at the end.
extern uint32_t ArchiveTime;

// The ratio field: PackedSize as a percentage of NewSize, rounded half up,
// right-aligned in three characters.
std::string RatioText(uint32_t packedSize, uint32_t newSize);

}  // namespace kivot
