/*
 * Fills the caller's buffer with a complete QVF header: the fixed fields first, then those whose
 * offsets move with the new name, and last the length and the sum, which depend on the rest.
 */
#include "format/qvf_format.h"

#include <cassert>
#include <cstring>

namespace kivot {

uint8_t HeaderSum(const uint8_t* header, size_t headerLength) {
  uint8_t sum = 0;
  // Starts behind the length and sum bytes, so neither counts in the sum.
  for (size_t i = 2; i < headerLength + 2; ++i) sum = static_cast<uint8_t>(sum + header[i]);
  return sum;
}

size_t WriteQvfHeader(const HeaderInfo& info, std::string_view newName, std::string_view oldName,
                      uint16_t newCrc, uint8_t* out) {
  assert(newName.size() <= kStoredNameCapacity && oldName.size() <= kStoredNameCapacity);
  std::memcpy(out + kOffMethodId, kMethodId, kMethodIdLength);
  PutU32(out + kOffPackedSize, info.PackedSize);
  PutU32(out + kOffNewSize, static_cast<uint32_t>(info.NewSize));
  PutU32(out + kOffNewTime, info.NewTime);
  PutU16(out + kOffNewAttr, info.NewAttr);
  out[kOffNewName] = static_cast<uint8_t>(newName.size());
  std::memcpy(out + kOffNewName + 1, newName.data(), newName.size());
  // With a 5-character new name, tail is out + 27 and the old name's length byte lands at offset
  // 35.
  uint8_t* tail = out + kOffNewName + 1 + newName.size();
  PutU16(tail + kRelNewCrc, newCrc);
  PutU16(tail + kRelOldCrc, info.OldCrc);
  PutU32(tail + kRelOldSize, static_cast<uint32_t>(info.OldSize));
  tail[kRelOldName] = static_cast<uint8_t>(oldName.size());
  std::memcpy(tail + kRelOldName + 1, oldName.data(), oldName.size());
  // Two 12-character names give 29 + 24 = 53, which fits the length byte.
  const size_t headerLength = kHeaderFixedLength + newName.size() + oldName.size();
  out[kOffHeaderLength] = static_cast<uint8_t>(headerLength);
  out[kOffHeaderSum] = HeaderSum(out, headerLength);
  return headerLength + 2;
}

}  // namespace kivot
