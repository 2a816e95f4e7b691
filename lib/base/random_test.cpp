#include "base/random.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/os_error.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;

TEST(RandomSource, FillsTheWholeBufferFromTheSource) {
  testing::TempDir dir;
  const fs::path source = dir.path() / "bytes";
  std::ofstream(source) << "0123456789abcdefghijklmnopqrstuvwxyz";
  std::array<std::uint8_t, 32> out{};
  EXPECT_FALSE(RandomSource(source).fill(out).has_value());
  EXPECT_EQ(std::string(out.begin(), out.end()), "0123456789abcdefghijklmnopqrstuv");
}

TEST(RandomSource, SystemSourceGivesDifferentBytesEachTime) {
  auto first = system_random().bytes<32>();
  auto second = system_random().bytes<32>();
  ASSERT_EQ(first.index(), 0u);
  ASSERT_EQ(second.index(), 0u);
  EXPECT_NE(std::get<0>(first), std::get<0>(second));
}

// A pipe that delivers the bytes a few at a time: every short read is followed by another.
TEST(RandomSource, ShortReadsAreRetriedUntilFull) {
  testing::TempDir dir;
  const fs::path fifo = dir.path() / "trickle";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    for (const char* chunk : {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh"}) {
      ASSERT_EQ(::write(fd, chunk, 4), 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
  });
  std::array<std::uint8_t, 32> out{};
  const auto failed = RandomSource(fifo).fill(out);
  writer.join();
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(std::string(out.begin(), out.end()), "aaaabbbbccccddddeeeeffffgggghhhh");
}

TEST(RandomSource, FailuresNameTheStepAndTheSystemsReason) {
  testing::TempDir dir;
  const fs::path short_file = dir.path() / "short";
  std::ofstream(short_file) << "only ten b";
  const struct {
    fs::path device;
    RandomSourceError::Step step;
    std::string os_text;
  } cases[] = {
      {dir.path() / "missing", RandomSourceError::Step::kOpen, os_error_text(ENOENT)},
      {short_file, RandomSourceError::Step::kRead, os_error_text(EIO)},
      {dir.path(), RandomSourceError::Step::kRead, os_error_text(EISDIR)},
  };
  for (const auto& c : cases) {
    auto drawn = RandomSource(c.device).bytes<32>();
    ASSERT_EQ(drawn.index(), 1u) << c.device;
    EXPECT_EQ(std::get<1>(drawn).step, c.step) << c.device;
    EXPECT_EQ(std::get<1>(drawn).os_text, c.os_text) << c.device;
  }
}

}  // namespace
}  // namespace mivra
