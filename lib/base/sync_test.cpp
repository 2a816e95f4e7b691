#include "base/sync.h"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <vector>

namespace mivra {
namespace {

using namespace std::chrono_literals;

TEST(OperationLock, WaitersAreAdmittedInArrivalOrder) {
  OperationLock lock;
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::jthread> threads;
  {
    auto held = lock.lock();
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto guard = lock.lock();
        std::lock_guard g(order_mutex);
        order.push_back(i);
      });
      // Each thread takes its ticket before the next one starts.
      while (lock.queued() != static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
    }
  }
  threads.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(OperationLock, ATimedWaiterGivesUpAndTheQueueBehindItMovesOn) {
  OperationLock lock;
  std::vector<int> order;
  std::mutex order_mutex;
  auto record = [&](int i) {
    std::lock_guard g(order_mutex);
    order.push_back(i);
  };
  std::optional<OperationLock::Guard> held = lock.lock();
  std::jthread patient([&] {
    auto guard = lock.lock();
    record(1);
  });
  while (lock.queued() != 2) std::this_thread::yield();
  std::jthread timed([&] {
    if (lock.try_lock_for(30ms)) record(99);
  });
  while (lock.queued() != 3) std::this_thread::yield();
  std::jthread last([&] {
    auto guard = lock.lock();
    record(3);
  });
  timed.join();  // gave up while the first guard was still held
  held.reset();
  patient.join();
  last.join();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(lock.queued(), 0u);
}

TEST(OperationLock, ATimedWaiterGetsATurnThatComesInTime) {
  OperationLock lock;
  std::optional<OperationLock::Guard> held = lock.lock();
  std::jthread releaser([&] {
    std::this_thread::sleep_for(20ms);
    held.reset();
  });
  auto guard = lock.try_lock_for(10s);
  EXPECT_TRUE(guard.has_value());
  EXPECT_FALSE(lock.try_lock_for(10ms).has_value());
}

TEST(CancelEpoch, NotifyWakesArmedWaitersAtOnce) {
  CancelEpoch cancel;
  const auto token = cancel.arm();
  std::atomic<bool> woke{false};
  std::jthread waiter([&] { woke = cancel.wait_for(token, 10s); });
  std::this_thread::sleep_for(20ms);
  cancel.notify_all();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(cancel.cancelled_since(token));
}

TEST(CancelEpoch, NotifyBeforeWaitIsNotLost) {
  CancelEpoch cancel;
  const auto token = cancel.arm();
  cancel.notify_all();
  EXPECT_TRUE(cancel.wait_for(token, 10s));
  const auto fresh = cancel.arm();
  EXPECT_FALSE(cancel.wait_for(fresh, 10ms));
  EXPECT_FALSE(cancel.cancelled_since(fresh));
}

}  // namespace
}  // namespace mivra
