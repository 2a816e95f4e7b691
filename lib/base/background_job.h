#pragma once
// One job at a time on a thread of its own, for work its callers must not wait for (they may be
// the window's thread, or hold a lock the job takes). A job asked for while one runs is dropped:
// the running one does the same work. The destructor and `wait` wait for the running job.

#include <functional>
#include <mutex>
#include <thread>

namespace mivra {

class BackgroundJob {
 public:
  BackgroundJob() = default;
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;
  ~BackgroundJob() { wait(); }

  // Starts `job` unless one runs; false when it was dropped. A thread that cannot be started is
  // the system_error of std::thread.
  bool start(std::function<void()> job);
  // Waits for the running job, if any.
  void wait();

 private:
  std::mutex mutex_;
  bool running_ = false;
  std::thread worker_;
};

}  // namespace mivra
