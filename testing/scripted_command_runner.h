#pragma once
// A CommandRunner for tests: records every call and answers from a handler, so recorded output of
// the real tools drives the code under test without running anything.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace mivra::testing {

class ScriptedCommandRunner final : public CommandRunner {
 public:
  using Handler = std::function<Result<CommandOutput>(const CommandRequest&)>;

  ScriptedCommandRunner() = default;
  explicit ScriptedCommandRunner(Handler handler) : handler_(std::move(handler)) {}

  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  Result<CommandOutput> run(const CommandRequest& request) override {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(request);
      handler = handler_;
    }
    if (!handler) return Error{"no scripted answer for " + request.program.string()};
    return handler(request);
  }

  std::vector<CommandRequest> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // A finished command with the given exit code and output.
  static CommandOutput exited(int code, std::string out = {}, std::string err = {}) {
    CommandOutput output;
    output.status.code = code;
    output.stdout_text = std::move(out);
    output.stderr_text = std::move(err);
    return output;
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<CommandRequest> calls_;
};

}  // namespace mivra::testing
