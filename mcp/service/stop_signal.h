#pragma once
// The stop signal of a running agent server. `stop()` raises it once and for good; a thread that
// waits in poll() includes `wait_fd()` among its descriptors and wakes as soon as it is raised.
// The thread attached to the signal is waited for by `stop()`, so once it returns that thread has
// released everything it held (the server's listening socket).

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "base/unique_fd.h"

namespace mivra {

class StopSignal {
 public:
  static Result<std::shared_ptr<StopSignal>> create();

  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal() { stop(); }

  // Raises the signal and waits for the attached thread to end.
  void stop();
  // The thread that ends when the signal is raised.
  void attach(std::thread waiter);
  bool stopped() const { return stopped_.load(); }
  // Becomes readable (end of file) once the signal is raised.
  int wait_fd() const { return read_end_.get(); }

 private:
  StopSignal(UniqueFd read_end, UniqueFd write_end)
      : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}

  UniqueFd read_end_;
  UniqueFd write_end_;  // closed by `stop()`
  std::atomic<bool> stopped_{false};
  std::mutex waiter_mutex_;
  std::thread waiter_;
};

}  // namespace mivra
