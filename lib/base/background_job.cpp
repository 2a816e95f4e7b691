#include "base/background_job.h"

#include <utility>

namespace mivra {

bool BackgroundJob::start(std::function<void()> job) {
  std::thread finished;
  {
    std::lock_guard lock(mutex_);
    if (running_) return false;
    finished = std::move(worker_);
    running_ = true;
    try {
      worker_ = std::thread([this, job = std::move(job)] {
        job();
        std::lock_guard done(mutex_);
        running_ = false;
      });
    } catch (...) {
      running_ = false;
      if (finished.joinable()) finished.join();
      throw;
    }
  }
  // The previous job has left its body; only its thread's end remains.
  if (finished.joinable()) finished.join();
  return true;
}

void BackgroundJob::wait() {
  std::thread running;
  {
    std::lock_guard lock(mutex_);
    running = std::move(worker_);
  }
  if (running.joinable()) running.join();
}

}  // namespace mivra
