#include "mcp/service/stop_signal.h"

#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

namespace mivra {
namespace {

bool readable_within(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) == 1;
}

TEST(StopSignal, WakesAPollingThreadOnceRaised) {
  auto made = StopSignal::create();
  ASSERT_TRUE(made.ok()) << made.error();
  const std::shared_ptr<StopSignal> signal = made.value();
  EXPECT_FALSE(signal->stopped());
  EXPECT_FALSE(readable_within(signal->wait_fd(), 20));

  bool woke = false;
  std::thread waiter([&] { woke = readable_within(signal->wait_fd(), 10000); });
  signal->stop();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(signal->stopped());
  signal->stop();  // a second stop changes nothing
  EXPECT_TRUE(readable_within(signal->wait_fd(), 0));
}

}  // namespace
}  // namespace mivra
