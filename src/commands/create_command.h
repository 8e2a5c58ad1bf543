#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/old_file_image.h"
#include "format/qvf_format.h"
#include "pack/find_match.h"

namespace kivot {

// How command C packs, as the run was asked to.
struct CreateOptions {
  // The smallest token stream the format can hold in place of the longest
  // match at every token (--smallest).
  bool smallest = false;
  // Another finder in place of the packer's own indexed one (the reference
  // build gives the exhaustive scan); nullptr: the packer's own.
  MatchFinder* finder = nullptr;
};

// Command C: the QVF file of OldFName and NewFName, written as QvfFName.
void CreateCommand(OldFileImage& image, const CreateOptions& options = {});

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
