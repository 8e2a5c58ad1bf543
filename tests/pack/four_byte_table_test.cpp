#include "pack/four_byte_table.h"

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

uint32_t FourAt(const Bytes& bytes, size_t at) {
  uint32_t four;
  std::memcpy(&four, bytes.data() + at, 4);
  return four;
}

// Old files of many strings (lines fill up), of text-like few, and of one
// short period.
std::vector<std::pair<std::string, Bytes>> OldFiles() {
  std::mt19937 rng(5);
  std::vector<std::pair<std::string, Bytes>> files;
  Bytes random(262144);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  files.emplace_back("random", random);
  Bytes letters(50000);
  for (uint8_t& b : letters) b = static_cast<uint8_t>('a' + rng() % 6);
  files.emplace_back("six letters", letters);
  Bytes periodic(3000);
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<uint8_t>("abcab"[i % 5]);
  files.emplace_back("period 5", periodic);
  files.emplace_back("4 bytes", Bytes{1, 2, 3, 4});
  return files;
}

// Each string of the old file: its entry gives its lowest position and its
// range of the order, unless its line is full; a string the old file lacks
// has no entry; a five-byte string it has always passes the filter.
TEST(FourByteTable, EntriesTellEachStringExactly) {
  for (const auto& [name, old] : OldFiles()) {
    SCOPED_TRACE(name);
    const auto size = static_cast<uint32_t>(old.size());
    std::vector<uint32_t> order;
    BuildSuffixArray(old.data(), size, order);
    FourByteTable table;
    ASSERT_FALSE(table.Built());
    table.Build(old.data(), size, order.data());
    ASSERT_TRUE(table.Built());
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> strings;  // lowest, count
    for (uint32_t p = 0; p + 4 <= size; ++p) {
      auto [at, added] = strings.try_emplace(FourAt(old, p), p, 0);
      ++at->second.second;
    }
    size_t answered = 0;
    for (const auto& [four, seen] : strings) {
      uint32_t line = 0;
      const uint64_t entry = table.Find(four, line);
      if (entry == 0) {
        ASSERT_TRUE(table.LineFull(line)) << std::hex << four;
        continue;
      }
      ++answered;
      ASSERT_EQ(FourByteTable::Lowest(entry), seen.first) << std::hex << four;
      const uint32_t count = table.Count(entry);
      ASSERT_TRUE(count == seen.second || (count == table.CountLimit() && seen.second >= count));
      for (uint32_t i = FourByteTable::From(entry); i < FourByteTable::From(entry) + count; ++i) {
        ASSERT_EQ(FourAt(old, order[i]), four);
      }
    }
    // Lines hold eight strings each: a full image fills many of them.
    EXPECT_GT(answered, strings.size() / 3);
    std::mt19937 rng(6);
    for (int i = 0; i < 20000; ++i) {
      const auto four = static_cast<uint32_t>(rng());
      if (strings.count(four) != 0) continue;
      uint32_t line = 0;
      ASSERT_EQ(table.Find(four, line), 0u) << std::hex << four;
    }
    for (uint32_t p = 0; p + 5 <= size; ++p) {
      ASSERT_TRUE(table.MayHoldFive(FourAt(old, p), old[p + 4])) << "position " << p;
    }
    table.Clear();
    EXPECT_FALSE(table.Built());
  }
}

}  // namespace
}  // namespace kivot
