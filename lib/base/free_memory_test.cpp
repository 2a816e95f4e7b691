#include "base/free_memory.h"

#include <cstddef>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mivra {
namespace {

// Resident anonymous memory of this process, in KiB, as the kernel counts it.
long resident_anonymous_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Blocks small enough for the allocator's heap (large ones are mapped and unmapped on their own);
// keeping every 16th one alive leaves the freed ones in the middle of the heap, where freeing
// alone never gives pages back.
TEST(ReleaseFreeMemory, GivesBackPagesFreedInTheMiddleOfTheHeap) {
  constexpr std::size_t kBlock = 32 * 1024;
  constexpr std::size_t kBlocks = 2048;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique<char[]>(kBlock));
    blocks.back()[kBlock - 1] = 1;
  }
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % 16 != 15) blocks[i].reset();
  }
  const long before = resident_anonymous_kib();

  release_free_memory();

  const long after = resident_anonymous_kib();
  ASSERT_GT(before, 0);
  // 1,920 freed blocks of 32 KiB: most of their 60 MiB leaves the process.
  EXPECT_LT(after, before - 40 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace mivra
