/*
 * Checks bytes for strict UTF-8, stepping from sequence to sequence by the length each lead byte
 * gives.
 */
#include "dos/host_text.h"

#include <cstddef>
#include <cstdint>

namespace kivot {

size_t Utf8Length(uint8_t lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 could lead only overlong forms, so they fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    const size_t length = Utf8Length(lead);
    // Comes before the continuation bytes are read, which keeps the index in range: E3 81 at the
    // end needs 3 bytes and fails.
    if (length == 0 || i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if (!IsUtf8Continuation(static_cast<uint8_t>(bytes[i + k]))) return false;
    }
    const auto second = static_cast<uint8_t>(length > 1 ? bytes[i + 1] : 0);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace kivot
