#pragma once
// The threads of the asynchronous commands: each task runs on a thread of its own, and the set
// knows how many still run, so the exit sequence can wait for them with a time limit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace mivra::shell {

class WorkerSet {
 public:
  WorkerSet() = default;
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;
  // Waits for every task: a task may use what its owner owns.
  ~WorkerSet();

  // Starts `task` on a new thread. A thread that cannot be started is the system_error of
  // std::thread.
  void spawn(std::function<void()> task);
  // Waits up to `limit` for every task to end; false when some still run.
  bool join_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace mivra::shell
