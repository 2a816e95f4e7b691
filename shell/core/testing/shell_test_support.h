#pragma once
// The shell's test world: the engine's loopback world (sing-box stand-in, check server, SOCKS5
// upstream, scripted networksetup) under a dispatcher whose window, tray, login item and event
// loop are fakes that remember what was asked of them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/system_proxy.h"
#include "engine/testing/engine_test_support.h"
#include "shell/core/agent_service.h"
#include "shell/core/dispatcher.h"
#include "shell/core/shell_services.h"
#include "testing/refusing_lookup.h"
#include "testing/scripted_command_runner.h"

namespace mivra::shell::testing {

// A window on one monitor whose physical pixels are `scale` times its logical points.
class FakeWindow final : public ShellWindow {
 public:
  Status minimize() override { return record("minimize"); }
  Status hide() override { return record("hide"); }
  Status set_min_size(LogicalSize size) override {
    min_size = size;
    return Status::success();
  }
  Status set_max_size(std::optional<LogicalSize> size) override {
    max_size = size;
    return Status::success();
  }
  Status set_always_on_top(bool on_top) override {
    always_on_top = on_top;
    return Status::success();
  }
  Status set_size(LogicalSize size) override {
    if (resize_error) return Error{*resize_error};
    this->size = size;
    return Status::success();
  }
  Result<PhysicalPosition> outer_position() const override {
    if (!position) return Error{"no position"};
    return *position;
  }
  Result<PhysicalSize> outer_size() const override {
    return PhysicalSize{size.width * scale, size.height * scale};
  }
  Status set_position(PhysicalPosition p) override {
    position = p;
    moves.push_back(p);
    return Status::success();
  }
  std::optional<MonitorArea> current_monitor() const override { return monitor; }

  std::optional<PhysicalPosition> position = PhysicalPosition{100, 200};
  LogicalSize size{380, 690};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool always_on_top = false;
  std::uint32_t scale = 1;
  std::optional<MonitorArea> monitor = MonitorArea{{0, 0}, {1920, 1080}};
  std::optional<std::string> resize_error;
  std::optional<std::string> call_error;  // answered by minimize and hide
  std::vector<PhysicalPosition> moves;
  std::vector<std::string> calls;

 private:
  Status record(std::string call) {
    calls.push_back(std::move(call));
    if (call_error) return Error{*call_error};
    return Status::success();
  }
};

class FakeTray final : public TrayMenu {
 public:
  void set_item_text(std::string_view item_id, std::string_view text) override {
    texts.emplace_back(item_id, text);
  }
  std::vector<std::pair<std::string, std::string>> texts;
};

class FakeLoginItem final : public LoginItem {
 public:
  bool enabled() const override { return on; }
  Status set_enabled(bool enabled) override {
    if (error) return Error{*error};
    on = enabled;
    return Status::success();
  }
  bool on = false;
  std::optional<std::string> error;
};

class FakeEventLoop final : public EventLoop {
 public:
  void request_exit(int code) override { exit_codes.push_back(code); }
  std::vector<int> exit_codes;
};

// Answers every command with what it received; `before_answer` runs first in each call.
class RecordingAgentService final : public AgentService {
 public:
  std::function<void()> before_answer = [] {};
  std::vector<HostEnv> envs;

  int stops = 0;
  bool requests_end = true;  // what `wait_for_requests` answers

  void start_if_enabled(const HostEnv& env) override { envs.push_back(env); }
  void stop() override { ++stops; }
  bool wait_for_requests(std::chrono::milliseconds) override { return requests_end; }
  Result<Json> get_mcp_state(const HostEnv& env) override {
    return seen(env, {{"command", "state"}});
  }
  Result<Json> set_mcp_enabled(const HostEnv& env, bool enabled,
                               std::optional<std::uint16_t> port) override {
    return seen(env, {{"enabled", enabled}, {"port", optional(port)}});
  }
  Result<Json> create_mcp_agent(const HostEnv& env, const std::string& name,
                                const std::string& client_type,
                                const std::vector<std::string>& scopes,
                                const Json& permissions) override {
    return seen(env, {{"name", name},
                      {"clientType", client_type},
                      {"scopes", scopes},
                      {"permissions", permissions}});
  }
  Result<Json> update_mcp_agent(const HostEnv& env, const std::string& agent_id,
                                const std::vector<std::string>& scopes,
                                const Json& permissions) override {
    return seen(env, {{"agentId", agent_id}, {"scopes", scopes}, {"permissions", permissions}});
  }
  Result<Json> revoke_mcp_agent(const HostEnv& env, const std::string& agent_id) override {
    return seen(env, {{"agentId", agent_id}});
  }
  Result<Json> resolve_mcp_confirmation(const HostEnv& env, const std::string& id,
                                        bool approve) override {
    return seen(env, {{"confirmationId", id}, {"approve", approve}});
  }
  Result<Json> preview_custom_routing(const HostEnv& env, const std::string& operation,
                                      const Json::array_t& rules,
                                      std::optional<bool> smart_split) override {
    return seen(
        env, {{"operation", operation}, {"rules", rules}, {"smartSplit", optional(smart_split)}});
  }
  Result<Json> apply_custom_routing(const HostEnv& env, const std::string& plan_id) override {
    return seen(env, {{"planId", plan_id}});
  }
  Result<Json> rollback_custom_routing(const HostEnv& env,
                                       const std::optional<std::string>& snapshot_id) override {
    return seen(env, {{"snapshotId", optional(snapshot_id)}});
  }
  Result<Json> remove_custom_rule(const HostEnv& env, const std::string& rule_id) override {
    return seen(env, {{"ruleId", rule_id}});
  }

 private:
  template <class T>
  static Json optional(const std::optional<T>& value) {
    return value ? Json(*value) : Json("absent");
  }
  Result<Json> seen(const HostEnv& env, Json args) {
    before_answer();
    std::lock_guard lock(mutex_);
    envs.push_back(env);
    return args;
  }
  std::mutex mutex_;
};

class ShellWorld {
 public:
  // Makes the agent service of a world from the world's engine (its settings, its stand-ins).
  using AgentServiceMaker =
      std::function<std::unique_ptr<AgentService>(engine_test::EngineWorld& engine)>;

  explicit ShellWorld(AgentService& agents) : services(services_over(agents)) {}
  ShellWorld() : ShellWorld(own_agents) {}
  explicit ShellWorld(const AgentServiceMaker& make_agents)
      : made_agents(make_agents(engine)), services(services_over(*made_agents)) {}

  // Points the desktop proxy at `port` from a forked copy of this world that is then killed before
  // it can clean up, as kill -9 leaves a connected program.
  void set_proxy_then_get_killed(std::uint16_t port) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      const Status set =
          SystemProxyPreparation(engine.app, port, services.settings.engine.system_proxy()).apply();
      if (set.ok()) ::raise(SIGKILL);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  // Dispatches a call and waits for its answer.
  Result<Json> call(std::string_view name, Json args = Json::object()) {
    auto answered = std::make_shared<std::promise<Result<Json>>>();
    auto answer = answered->get_future();
    dispatcher.dispatch(name, args, window, [answered](Result<Json> result) {
      answered->set_value(std::move(result));
    });
    return answer.get();
  }

  // The answer of a call that must succeed.
  Json ok(std::string_view name, Json args = Json::object()) {
    auto answer = call(name, std::move(args));
    EXPECT_TRUE(answer.ok()) << name << ": " << answer.error();
    return answer.ok() ? answer.value() : Json();
  }

  engine_test::EngineWorld engine;
  FakeWindow window;
  FakeTray tray;
  FakeLoginItem login_item;
  FakeEventLoop event_loop;
  RecordingAgentService own_agents;           // the agent service of a world given none
  std::unique_ptr<AgentService> made_agents;  // the one made for the world, if any
  mivra::testing::ScriptedCommandRunner tools;
  ShellServices services;
  CommandDispatcher dispatcher{services};

 private:
  ShellServices services_over(AgentService& agents) {
    return ShellServices{
        engine.app,
        std::make_shared<DesktopStateInner>(),
        event_loop,
        tray,
        login_item,
        agents,
        ShellSettings{
            engine.settings, {}, {}, tools, AgentEndpoints(mivra::testing::refusing_lookup)},
        {}};
  }
};

}  // namespace mivra::shell::testing
