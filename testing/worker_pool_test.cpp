#include "testing/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <set>

namespace mivra::testing {
namespace {

using namespace std::chrono_literals;

// Jobs that each wait until `expected` of them are running at once (or give up after a while).
class Gathering {
 public:
  explicit Gathering(int expected) : expected_(expected) {}

  // True when every expected job arrived in time.
  bool arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_here_.notify_all();
    return all_here_.wait_for(lock, 5s, [this] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int arrived_ = 0;
  const int expected_;
};

std::size_t threads_of_this_process() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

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

TEST(WorkerPool, ABurstWithinTheReadyThreadsStartsNoThread) {
  constexpr int kReady = 6;
  const std::size_t before = threads_of_this_process();
  Gathering burst(kReady);
  std::atomic<int> together = 0;
  WorkerPool pool(kReady);
  // Queued at once, whether the ready threads have started yet or not.
  for (int i = 0; i < kReady; ++i) {
    pool.run([&] {
      if (burst.arrive()) ++together;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (together.load() < kReady && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(together.load(), kReady);
  // Pool threads last as long as the pool: only the thread that started the ready ones goes.
  while (threads_of_this_process() != before + kReady &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threads_of_this_process(), before + kReady);
}

TEST(WorkerPool, JobsQueuedWhileTheReadyThreadsStartAllRunTogether) {
  // More jobs than ready threads, queued at once: each must still get a thread of its own, whether
  // a ready thread has started yet or not.
  constexpr int kJobs = 10;
  std::atomic<int> together = 0;
  {
    Gathering burst(kJobs);
    WorkerPool pool(4);
    for (int i = 0; i < kJobs; ++i) {
      pool.run([&] {
        if (burst.arrive()) ++together;
      });
    }
  }
  EXPECT_EQ(together.load(), kJobs);
}

}  // namespace
}  // namespace mivra::testing
