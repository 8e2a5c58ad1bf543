/*
 * Checks FiveByteTable against a plain map built from the same bytes, for three inputs from random
 * data down to a single string. The suffix order comes first, because Build takes it along with
 * the bytes. Strings from the map must then be found with matching answers, and random strings
 * outside it must not be found.
 */
#include "pack/five_byte_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pack/suffix_array.h"

namespace kivot {
namespace {

using Bytes = std::vector<uint8_t>;

// Starting from zero keeps the upper three bytes clear, so equal strings give equal keys. On a
// little-endian machine 9, 8, 7, 6, 5 reads as 0x0506070809. The caller keeps at + 5 within the
// bytes.
uint64_t FiveAt(const Bytes& bytes, size_t at) {
  uint64_t five = 0;
  std::memcpy(&five, bytes.data() + at, 5);
  return five;
}

// Each five-byte string of the old file: its entry gives its lowest position
// and takes every byte that follows it there, unless its line is full; a
// string the old file lacks has no entry.
TEST(FiveByteTable, EntriesTellEachStringAndItsFollowers) {
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, Bytes>> files;
  Bytes random(262144);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  files.emplace_back("random", random);
  Bytes letters(60000);
  for (uint8_t& b : letters) b = static_cast<uint8_t>('a' + rng() % 4);
  files.emplace_back("four letters", letters);
  files.emplace_back("5 bytes", Bytes{9, 8, 7, 6, 5});
  for (const auto& [name, old] : files) {
    SCOPED_TRACE(name);
    const auto size = static_cast<uint32_t>(old.size());
    std::vector<uint32_t> order;
    BuildSuffixArray(old.data(), size, order);
    FiveByteTable table;
    table.Build(old.data(), size, order.data());
    ASSERT_TRUE(table.Built());
    struct Seen {
      uint32_t lowest;
      std::vector<uint8_t> followers;
    };
    std::map<uint64_t, Seen> strings;
    for (uint32_t p = 0; p + 5 <= size; ++p) {
      // Positions rise, so the first insertion holds the lowest one; a repeat leaves it alone.
      Seen& seen = strings.try_emplace(FiveAt(old, p), Seen{p, {}}).first->second;
      // The string that ends the file has no follower.
      if (p + 5 < size) seen.followers.push_back(old[p + 5]);
    }
    for (const auto& [five, seen] : strings) {
      // 0x0506070809 splits into 0x06070809 and 5.
      const auto four = static_cast<uint32_t>(five);
      const auto fifth = static_cast<uint8_t>(five >> 32);
      uint32_t line = 0;
      const uint64_t entry = table.Find(four, fifth, line);
      if (entry == 0) {
        ASSERT_TRUE(table.LineFull(line)) << std::hex << five;
        continue;
      }
      ASSERT_EQ(FiveByteTable::Lowest(entry), seen.lowest) << std::hex << five;
      for (const uint8_t next : seen.followers) ASSERT_TRUE(FiveByteTable::Follows(entry, next));
    }
    for (int i = 0; i < 20000; ++i) {
      // The shift binds before the or: one draw fills the low 32 bits, the other bits 32 to 39, as
      // in FiveAt.
      const uint64_t five = rng() | uint64_t{rng() % 256} << 32;
      if (strings.count(five) != 0) continue;
      uint32_t line = 0;
      ASSERT_EQ(table.Find(static_cast<uint32_t>(five), static_cast<uint8_t>(five >> 32), line),
                0u);
    }
  }
}

}  // namespace
}  // namespace kivot
