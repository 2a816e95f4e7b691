#include "testing/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

namespace mivra::testing {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ABlockedJobNeverHoldsUpTheNext) {
  std::promise<void> second_ran;
  std::future<void> second = second_ran.get_future();
  std::promise<bool> first_saw_second;
  WorkerPool pool;
  // One idle thread to start with: the two jobs below still need a thread each.
  std::promise<void> warmed;
  pool.run([&] { warmed.set_value(); });
  warmed.get_future().get();
  std::this_thread::sleep_for(5ms);
  pool.run([&] { first_saw_second.set_value(second.wait_for(5s) == std::future_status::ready); });
  pool.run([&] { second_ran.set_value(); });
  EXPECT_TRUE(first_saw_second.get_future().get());
}

TEST(WorkerPool, StoppingWaitsForEveryJobQueuedOrRunning) {
  std::atomic<int> finished = 0;
  {
    WorkerPool pool;
    for (int i = 0; i < 40; ++i) {
      pool.run([&] {
        std::this_thread::sleep_for(2ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished.load(), 40);
}

TEST(WorkerPool, JobsOneAfterAnotherReuseThreads) {
  constexpr int kJobs = 20;
  std::set<std::thread::id> threads;
  WorkerPool pool;
  for (int i = 0; i < kJobs; ++i) {
    std::promise<std::thread::id> ran;
    pool.run([&ran] { ran.set_value(std::this_thread::get_id()); });
    threads.insert(ran.get_future().get());
    // The job's thread goes back to waiting right after the job.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(threads.size(), static_cast<std::size_t>(kJobs) / 2);
}

}  // namespace
}  // namespace mivra::testing
