#include "shell/core/page_keeper.h"

#include <algorithm>
#include <utility>

namespace mivra::shell {

std::chrono::milliseconds PageKeeper::renderer_ended(Clock::time_point now) {
  renderer_gone_ = true;
  restore_unsaid_ = true;
  if (std::exchange(close_waiting_, false)) close_window();
  bool mini = false;
  {
    std::lock_guard lock(forms_.lock);
    mini = forms_.mini_mode;
  }
  // The page's "always on top" comes back with it.
  if (mini) (void)set_mini_mode_window(window_, forms_, false, false, false);
  const bool ending_again = reloaded_at_ && now - *reloaded_at_ < kSettleTime;
  next_pause_ = ending_again ? std::clamp(next_pause_ * 2, kFirstPause, kLongestPause)
                             : std::chrono::milliseconds{0};
  return next_pause_;
}

void PageKeeper::reloading(Clock::time_point now) {
  renderer_gone_ = false;
  reloaded_at_ = now;
}

bool PageKeeper::page_listening() { return std::exchange(restore_unsaid_, false); }

bool PageKeeper::close_requested() {
  if (renderer_gone_) {
    close_window();
    return false;
  }
  close_waiting_ = true;
  return true;
}

void PageKeeper::close_request_taken() { close_waiting_ = false; }

void PageKeeper::close_answer_time_passed() {
  if (std::exchange(close_waiting_, false)) close_window();
}

void PageKeeper::close_window() { (void)window_.hide(); }

}  // namespace mivra::shell
