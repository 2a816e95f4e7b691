#include "engine/rule_refresh.h"

#include <algorithm>
#include <utility>

namespace mivra {

void RuleRefresh::start_if_due(const AppContext* app, const fs::path& data_dir,
                               const RuleUpdaterSettings& settings, const Now& now) {
  std::lock_guard start(start_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (running_ || now() < next_try_) return;
    running_ = true;
  }
  if (worker_.joinable()) worker_.join();  // the previous refresh has finished
  worker_ = std::jthread([this, app, data_dir, settings, now](std::stop_token stop) {
    (void)update_rule_sets(app, data_dir, false, settings, stop);
    finish(rule_sets_fresh(data_dir), now());
  });
}

void RuleRefresh::finish(bool fresh, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  running_ = false;
  if (fresh) {
    next_try_ = {};
    back_off_ = kFirstBackOff;
    return;
  }
  next_try_ = now + back_off_;
  back_off_ = std::min<Clock::duration>(back_off_ * 2, kLongestBackOff);
}

void RuleRefresh::wait() {
  std::lock_guard start(start_mutex_);
  if (worker_.joinable()) worker_.join();
}

void RuleRefresh::stop() {
  std::lock_guard start(start_mutex_);
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

}  // namespace mivra
