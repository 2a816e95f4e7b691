#include "mcp/service/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

namespace mivra {

Result<std::shared_ptr<StopSignal>> StopSignal::create() {
  int ends[2];
  if (::pipe(ends) != 0) return Error{last_os_error_text()};
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  for (const int fd : ends) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Error{last_os_error_text()};
  }
  return std::shared_ptr<StopSignal>(new StopSignal(std::move(read_end), std::move(write_end)));
}

void StopSignal::stop() {
  if (!stopped_.exchange(true)) write_end_.reset();
  std::lock_guard lock(waiter_mutex_);
  if (!waiter_.joinable()) return;
  // The waiter itself may drop the last reference; it cannot wait for its own end.
  if (waiter_.get_id() == std::this_thread::get_id()) {
    waiter_.detach();
  } else {
    waiter_.join();
  }
}

void StopSignal::attach(std::thread waiter) {
  std::lock_guard lock(waiter_mutex_);
  waiter_ = std::move(waiter);
}

}  // namespace mivra
