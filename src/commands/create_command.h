#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/old_file_image.h"
#include "format/qvf_format.h"
#include "pack/find_match.h"

namespace kivot {

// Command C: the QVF file of OldFName and NewFName, written as QvfFName.
void CreateCommand(OldFileImage& image);
// Puts another finder in place of the packer's own indexed one (the reference
// build uses the exhaustive scan); nullptr restores it.
void SetCreateMatchFinder(MatchFinder* finder);
// Makes C write the smallest token stream the format can hold in place of the
// longest match at every token (--smallest); false restores the default.
void SetCreateSmallest(bool smallest);

// Lays out the header from `header`, the new file's CRC-16 and the two file
// names (without their folders) into `qvfHeader` (kMaxHeaderBytes long) and
// returns its length; raises `archiveTime`, the date and time the QVF file
// gets at the end, to the new file's.
size_t BuildQvfHeader(const HeaderInfo& header, std::string_view oldFName,
                      std::string_view newFName, uint16_t newCrc, uint8_t* qvfHeader,
                      uint32_t& archiveTime);

// The ratio field: PackedSize as a percentage of NewSize, rounded half up,
// right-aligned in three characters.
std::string RatioText(uint32_t packedSize, uint32_t newSize);

}  // namespace kivot
