/*
 * Cuts, scans and upper-cases byte strings that may hold double-byte or UTF-8 characters.
 * SkipsSjisTrailBytes judges a string as a whole, and its answer decides whether a scan steps by
 * SjisCharLength; CutWhole takes that answer from its caller, while UpperCaseSjis asks for itself.
 * Cut counts bare bytes and may split a character.
 */
#include "base/text.h"

namespace kivot {

std::string Cut(std::string_view text, size_t capacity) {
  return std::string(text.substr(0, capacity));
}

size_t SjisCharLength(std::string_view text, size_t i) {
  const bool pair = i + 1 < text.size() && IsSjisLead(static_cast<uint8_t>(text[i])) &&
                    IsSjisTrail(static_cast<uint8_t>(text[i + 1]));
  return pair ? 2 : 1;
}

bool SkipsSjisTrailBytes(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    const auto lead = static_cast<uint8_t>(name[i]);
    size_t length;
    uint32_t lowest;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, lowest = 0x10000;
    } else {
      return true;
    }
    if (i + length > name.size()) return true;
    // The mask keeps the lead byte's payload bits: for C3 A9, C3h & 1Fh is 3, and the loop makes
    // it E9h.
    uint32_t code = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(name[i + k]);
      if ((next & 0xC0) != 0x80) return true;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and codes past 10FFFFh are not UTF-8: C0 AF decodes to 2Fh, below
    // 80h.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return true;
    i += length;
  }
  return false;
}

std::string CutWhole(std::string_view text, size_t capacity, bool sjis) {
  size_t end = 0;
  while (end < text.size()) {
    size_t length = 1;
    if (sjis) {
      length = SjisCharLength(text, end);
    } else {
      const auto lead = static_cast<uint8_t>(text[end]);
      length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    }
    // With capacity 8, three 3-byte characters end at 6 bytes.
    if (end + length > capacity) break;
    end += length;
  }
  return std::string(text.substr(0, end));
}

std::string UpperCaseSjis(std::string_view text) {
  std::string result(text);
  const bool sjis = SkipsSjisTrailBytes(text);
  for (size_t i = 0; i < result.size();) {
    const size_t length = sjis ? SjisCharLength(text, i) : 1;
    const auto byte = static_cast<uint8_t>(result[i]);
    // A trail byte may equal a letter, as 61h in 83 61, so only one-byte characters change.
    if (length == 1 && byte >= 'a' && byte <= 'z') {
      result[i] = static_cast<char>(byte - ('a' - 'A'));
    }
    i += length;
  }
  return result;
}

std::string RepeatChar(uint8_t count, char c) { return std::string(count, c); }

}  // namespace kivot
