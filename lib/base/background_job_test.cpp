#include "base/background_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mivra {
namespace {

// A door the job waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(BackgroundJob, RunsTheJobOnAnotherThreadAndWaitWaitsForIt) {
  BackgroundJob job;
  std::atomic<bool> done{false};
  std::thread::id ran_on;
  ASSERT_TRUE(job.start([&] {
    ran_on = std::this_thread::get_id();
    done = true;
  }));
  job.wait();
  EXPECT_TRUE(done.load());
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(BackgroundJob, AJobAskedForWhileOneRunsIsDroppedAndALaterOneRuns) {
  BackgroundJob job;
  Gate gate;
  std::atomic<int> runs{0};
  ASSERT_TRUE(job.start([&] {
    gate.pass();
    ++runs;
  }));
  EXPECT_FALSE(job.start([&] { runs += 100; }));
  gate.open();
  job.wait();
  EXPECT_EQ(runs.load(), 1);

  ASSERT_TRUE(job.start([&] { ++runs; }));
  job.wait();
  EXPECT_EQ(runs.load(), 2);
}

TEST(BackgroundJob, TheDestructorWaitsForTheRunningJob) {
  std::atomic<bool> finished{false};
  Gate gate;
  std::thread opener;
  {
    BackgroundJob job;
    ASSERT_TRUE(job.start([&] {
      gate.pass();
      finished = true;
    }));
    opener = std::thread([&] { gate.open(); });
  }
  EXPECT_TRUE(finished.load());
  opener.join();
}

// Callers on many threads at once: one job body runs at a time, and each start that answered
// true ran its job exactly once.
TEST(BackgroundJob, ConcurrentStartsRunOneJobAtATime) {
  BackgroundJob job;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> started{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        const bool accepted = job.start([&] {
          const int now = ++inside;
          int seen = most_inside.load();
          while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          --inside;
          ++ran;
        });
        if (accepted) ++started;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  job.wait();
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(ran.load(), started.load());
  EXPECT_GE(started.load(), 1);
}

}  // namespace
}  // namespace mivra
