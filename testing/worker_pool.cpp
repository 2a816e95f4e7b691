#include "testing/worker_pool.h"

#include <utility>

namespace mivra::testing {

WorkerPool::WorkerPool(std::size_t ready) : pending_(ready) {
  starter_ = std::thread([this, ready] {
    started_.reserve(ready);
    for (std::size_t i = 0; i < ready; ++i) started_.emplace_back([this] { work(true); });
  });
}

WorkerPool::~WorkerPool() {
  // The threads promised to queued jobs all start before the pool stops.
  if (starter_.joinable()) starter_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : started_) thread.join();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::run(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // Every queued job has an idle or a starting thread of its own, or this one starts a new thread.
  if (idle_ + pending_ >= jobs_.size()) {
    wake_.notify_one();
  } else {
    threads_.emplace_back([this] { work(false); });
  }
}

void WorkerPool::work(bool promised) {
  std::unique_lock lock(mutex_);
  if (promised) --pending_;
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is released before the thread waits again
    lock.lock();
  }
}

}  // namespace mivra::testing
