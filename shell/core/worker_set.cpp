#include "shell/core/worker_set.h"

#include <thread>

namespace mivra::shell {

WorkerSet::~WorkerSet() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void WorkerSet::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  std::thread([this, task = std::move(task)]() mutable {
    {
      // The task and everything it holds are gone before the set counts it out.
      const std::function<void()> run = std::move(task);
      run();
    }
    std::lock_guard done(mutex_);
    --running_;
    idle_.notify_all();
  }).detach();
  // Counted under the same lock the thread needs to count itself out.
  ++running_;
}

bool WorkerSet::join_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

}  // namespace mivra::shell
