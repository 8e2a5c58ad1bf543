/*
 * Turns the raw bytes of a QVF header into a HeaderInfo. IsSoundHeaderBlock has to accept the
 * block first, since ParseQvfHeader takes the header's extent from the HeaderLength byte and reads
 * the MethodId without a length test of its own. ParseQvfHeader then tests the method, steps over
 * the two variable-length names, and fills the result only once the fields are known to fit.
 */
#include "unpack/header_parse.h"

#include "base/messages.h"
#include "base/split_path.h"
#include "base/text.h"
#include "format/qvf_format.h"

namespace kivot {

bool IsSoundHeaderBlock(const uint8_t* block, size_t available) {
  if (available < 1) return false;
  const uint8_t headerLength = block[kOffHeaderLength];
  // 255 would ask for (255 + 1) mod 256 = 0 bytes and compare a HeaderSum that
  // was never read: not a header.
  if (headerLength == 255) return false;
  if (available < headerLength + 2u) return false;
  if (headerLength < kMinHeaderLength) return false;
  return HeaderSum(block, headerLength) == block[kOffHeaderSum];
}

uint8_t ParseMethodId(std::string_view id) {
  if (id == "-lzs-") return 1;
  if (id.size() != kMethodIdLength || id.substr(0, 3) != "-lz") return 0;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (!isDigit(id[3])) return 0;
  const auto d = static_cast<uint8_t>(id[3] - '0');
  // Two digits count as well: "-lz06" gives 10 * 0 + 6 = 6, the same number as "-lz6-".
  if (isDigit(id[4])) return static_cast<uint8_t>(10 * d + (id[4] - '0'));
  if (id[4] == '-') return d;
  return 0;
}

std::string PlainStoredName(std::string_view stored, char delimiter) {
  const PathParts parts = SplitPath(stored, delimiter);
  const std::string plain = parts.baseName + parts.extension;
  const size_t separator = plain.rfind('/');
  return separator == std::string::npos ? plain : plain.substr(separator + 1);
}

uint8_t ParseQvfHeader(const uint8_t* buffer, char delimiter, HeaderInfo& header) {
  const std::string_view method(reinterpret_cast<const char*>(buffer + kOffMethodId),
                                kMethodIdLength);
  // Tested before the layout, so a file of another method gets its own message even where its
  // fields lie elsewhere.
  if (ParseMethodId(method) != kMethodNumber) return kMsgNewType;
  // The names must leave every field inside the header's own bytes.
  const size_t headerBytes = buffer[kOffHeaderLength] + 2u;
  if (kOffNewName + 1 > headerBytes) return kMsgNotQvfFile;
  const size_t n = buffer[kOffNewName];
  const size_t tail = kOffNewName + 1 + n;
  // Covers the checksums and OldSize too: they lie between the new name and this length byte.
  if (tail + kRelOldName + 1 > headerBytes) return kMsgNotQvfFile;
  const size_t m = buffer[tail + kRelOldName];
  if (tail + kRelOldName + 1 + m > headerBytes || m > kStoredOldNameCapacity) {
    return kMsgNotQvfFile;
  }

  const auto text = [&](size_t at, size_t length) {
    return std::string(reinterpret_cast<const char*>(buffer + at), length);
  };
  // Folders go before the cut; the other way round, a long folder could use up the capacity and
  // lose the name.
  header.StoredNewName =
      Cut(PlainStoredName(text(kOffNewName + 1, n), delimiter), kStoredNameCapacity);
  header.NewAttr = GetU16(buffer + kOffNewAttr);
  header.NewSize = static_cast<int32_t>(GetU32(buffer + kOffNewSize));
  header.NewTime = GetU32(buffer + kOffNewTime);
  header.PackedSize = GetU32(buffer + kOffPackedSize);
  header.NewCrc = GetU16(buffer + tail + kRelNewCrc);
  header.OldCrc = GetU16(buffer + tail + kRelOldCrc);
  header.OldSize = static_cast<int32_t>(GetU32(buffer + tail + kRelOldSize));
  // Kept as the header holds it, folders included; only the new name is made plain here.
  header.StoredOldName = text(tail + kRelOldName + 1, m);
  return 0;
}

}  // namespace kivot
