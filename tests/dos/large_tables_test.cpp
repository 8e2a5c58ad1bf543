// The host's memory for the packer's large tables: blocks of every size that
// hold what is written to them, a finder whose tables live there that finds
// what the scan finds, and on Linux the large blocks on huge-page bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "commands/old_file.h"
#include "dos/host.h"
#include "format/qvf_format.h"
#include "pack/find_match.h"
#include "pack/suffix_finder.h"

namespace kivot {
namespace {

TEST(LargeTablesTest, BlocksOfEverySizeHoldTheirBytes) {
  std::pmr::memory_resource& memory = Dos().LargeTables();
  // Small ones from the heap, the finder's block for a whole image (just under
  // a huge page), and ones of more than one huge page.
  const size_t sizes[] = {64,
                          4096,
                          (size_t{1} << 20) + 3,
                          (size_t{2} << 20) - 8,
                          (size_t{2} << 20) + 1,
                          size_t{5} << 20};
  std::vector<void*> blocks;
  for (const size_t size : sizes) {
    auto* const block = static_cast<uint8_t*>(memory.allocate(size, alignof(uint64_t)));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(uint64_t), 0u);
#if defined(__linux__)
    if (size >= (size_t{3} << 19)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (size_t{2} << 20), 0u) << size;
    }
#endif
    std::memset(block, static_cast<int>(size % 251), size);
    blocks.push_back(block);
  }
  // Every block kept its own bytes while the others were written.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto* const block = static_cast<const uint8_t*>(blocks[i]);
    const auto value = static_cast<uint8_t>(sizes[i] % 251);
    EXPECT_EQ(block[0], value);
    EXPECT_EQ(block[sizes[i] / 2], value);
    EXPECT_EQ(block[sizes[i] - 1], value);
    memory.deallocate(blocks[i], sizes[i], alignof(uint64_t));
  }
}

TEST(LargeTablesTest, FinderOnTheHostsMemoryMatchesTheScan) {
  // A whole image of text-like bytes, prepared twice on one finder.
  std::mt19937_64 rng(2026);
  std::vector<uint8_t> old(262144);
  for (auto& b : old) b = static_cast<uint8_t>('a' + rng() % 6);
  std::vector<uint8_t> fresh(old.begin() + 1000, old.begin() + 40000);
  for (size_t i = 0; i < fresh.size(); i += 97) fresh[i] = static_cast<uint8_t>(rng());
  HostTableMemory tables;
  SuffixMatchFinder finder;
  finder.UseTableMemory(tables);
  ScanMatchFinder scan;
  scan.Prepare(old.data(), static_cast<uint32_t>(old.size()));
  for (int round = 0; round < 2; ++round) {
    finder.Prepare(old.data(), static_cast<uint32_t>(old.size()));
    for (size_t at = 0; at + kMaxCopyLength < fresh.size(); at += 1999) {
      const Match want = scan.Find(fresh.data() + at, kMaxCopyLength);
      const Match got = finder.Find(fresh.data() + at, kMaxCopyLength);
      EXPECT_EQ(got.length, want.length) << "cursor " << at;
      if (want.length > 1) {
        EXPECT_EQ(got.position, want.position) << "cursor " << at;
      }
    }
  }
}

}  // namespace
}  // namespace kivot
