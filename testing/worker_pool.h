#pragma once
// Threads for a test server's connections: each job runs on a thread that an earlier job left
// idle, and a new thread starts only when every thread is busy. A server thus pays for starting
// threads only up to the most connections it ever had open at once, however many it serves.
// Jobs may block as long as they need.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mivra::testing {

class WorkerPool {
 public:
  WorkerPool() = default;
  // Runs the jobs still queued, waits for every job to end and joins the threads. The owner makes
  // its jobs end (and stops calling run()) first.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run(std::function<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mivra::testing
