#pragma once
// The rule-set refresh of smart-split connects, run beside them: a connect uses the rule files on
// disk at once and never waits on the rule hosts. At most one refresh runs at a time; one that
// leaves the rule sets stale (the hosts failed or did not answer) holds the next back for a
// while, twice as long after each further failure, up to a day. The page's forced update does
// not go through here.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "profile/app_context.h"
#include "profile/rules.h"

namespace mivra {

namespace fs = std::filesystem;

class RuleRefresh {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr Clock::duration kFirstBackOff = std::chrono::minutes(10);
  static constexpr Clock::duration kLongestBackOff = std::chrono::seconds(kRulesFreshSeconds);

  RuleRefresh() = default;
  RuleRefresh(const RuleRefresh&) = delete;
  RuleRefresh& operator=(const RuleRefresh&) = delete;
  ~RuleRefresh() { stop(); }

  // Starts a refresh that is not forced, unless one runs or the back-off has not passed. `app`
  // must outlive the refresh (`stop` ends it).
  void start_if_due(const AppContext* app, const fs::path& data_dir,
                    const RuleUpdaterSettings& settings, const Now& now);
  // Waits for a running refresh to end.
  void wait();
  // Asks a running refresh to stop (its download ends at once) and waits for it.
  void stop();

 private:
  void finish(bool fresh, Clock::time_point now);

  std::mutex mutex_;  // the fields below it, shared with the refresh's thread
  bool running_ = false;
  Clock::time_point next_try_{};
  Clock::duration back_off_ = kFirstBackOff;
  std::mutex start_mutex_;  // the refresh's thread itself, touched only by the callers
  std::jthread worker_;
};

}  // namespace mivra
