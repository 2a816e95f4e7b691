#pragma once
// The agent-service tests' world: an app data directory, the shared desktop state and a `HostEnv`
// on them, and a server control that records what it was asked and plays the server's part in
// the runtime.

#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_settings.h"
#include "mcp/service/host_env.h"
#include "mcp/service/runtime.h"
#include "mcp/service/server_control.h"
#include "testing/fake_app_context.h"
#include "testing/scripted_command_runner.h"
#include "testing/scripted_lookup.h"
#include "testing/temp_dir.h"

namespace mivra::mcp_test {

// Binds nothing. A start records the port asked for and marks the runtime listening on it (on
// `picked_port` when 0 is asked for), or answers `refusal` when one is set; a stop clears it.
class FakeServerControl final : public McpServerControl {
 public:
  Result<std::uint16_t> start(const HostEnv& env, std::uint16_t port) override {
    before_start();
    std::lock_guard lock(mutex_);
    starts_.push_back(port);
    const std::shared_ptr<McpRuntime> runtime = env.runtime();
    runtime->server_port.set(std::nullopt);  // a start first stops the running server
    if (refusal) return Error{*refusal};
    const std::uint16_t bound = port == 0 ? picked_port : port;
    runtime->server_port.set(bound);
    return bound;
  }
  void stop(McpRuntime& runtime) override {
    std::lock_guard lock(mutex_);
    ++stops_;
    runtime.server_port.set(std::nullopt);
  }
  bool wait_for_requests(std::chrono::milliseconds) override { return true; }

  std::vector<std::uint16_t> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

  std::optional<std::string> refusal;
  std::uint16_t picked_port = 45678;
  std::function<void()> before_start = [] {};  // runs first in each start, outside the lock

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> starts_;
  int stops_ = 0;
};

struct AgentWorld {
  std::filesystem::path data_dir() const { return root.path() / "data"; }
  McpRuntime& runtime() const { return *env.runtime(); }

  // Engine settings whose system commands go to a scripted runner, never to the real system;
  // node names resolve to a public test address without a query.
  EngineSettings engine_settings() {
    EngineSettings settings(commands, TunHelperSite{root.path() / "no-helper", commands});
    settings.server_lookup = testing::scripted_lookup();
    return settings;
  }

  testing::TempDir root;
  testing::FakeAppContext app{data_dir(), root.path() / "resources"};
  HostEnv env{&app, data_dir(), std::make_shared<DesktopStateInner>()};
  testing::ScriptedCommandRunner commands;
  EngineSettings engine = engine_settings();
};

}  // namespace mivra::mcp_test
