#pragma once
// Threads for a test server's connections: each job runs on a thread that an earlier job left
// idle, and a new thread starts only when every thread is busy. A server thus pays for starting
// threads only up to the most connections it ever had open at once, however many it serves.
// Jobs may block as long as they need. A pool can also have threads started up front, in the
// background, for a server that expects a burst of connections right after it starts listening.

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
  // Starts `ready` threads on a thread of its own, so that the owner goes on at once and a burst of
  // up to `ready` jobs later finds threads already waiting instead of starting one per job.
  explicit WorkerPool(std::size_t ready);
  // Runs the jobs still queued, waits for every job to end and joins the threads. The owner makes
  // its jobs end (and stops calling run()) first.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run(std::function<void()> job);

 private:
  // `promised`: started up front, one of the pending threads.
  void work(bool promised);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  // Threads the starter has yet to start: each takes a queued job as soon as it runs.
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread starter_;
  std::vector<std::thread> started_;  // the starter's threads, touched only by the starter
};

}  // namespace mivra::testing
