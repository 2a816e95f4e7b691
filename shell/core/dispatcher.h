#pragma once
// The page's command dispatcher. A call names a command and carries one JSON object of arguments;
// synchronous commands run on the caller's thread (the window shell's main thread) and answer
// before `dispatch` returns, asynchronous ones run on a worker thread of their own and answer
// from there. Argument errors, body errors and anything a body throws all become the call's error
// answer; nothing a page sends can end the process.

#include <chrono>
#include <functional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/core/shell_services.h"
#include "shell/core/window.h"
#include "shell/core/worker_set.h"

namespace mivra::shell {

class CommandDispatcher {
 public:
  // Called exactly once per call, on the caller's thread or on the worker.
  using Reply = std::function<void(Result<Json>)>;

  explicit CommandDispatcher(ShellServices& services) : services_(services) {}

  // False for a name that is not a command (answered "command <name> not found").
  bool dispatch(std::string_view name, const Json& args, ShellWindow& window, Reply reply);

  // Waits up to `limit` for the asynchronous commands still running; false when some remain.
  bool join_workers_for(std::chrono::milliseconds limit) { return workers_.join_for(limit); }

 private:
  ShellServices& services_;
  WorkerSet workers_;
};

}  // namespace mivra::shell
