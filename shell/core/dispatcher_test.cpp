#include "shell/core/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "shell/core/testing/shell_test_support.h"

namespace mivra::shell {
namespace {

using testing::RecordingAgentService;
using testing::ShellWorld;

const Json kPermissions = {{"allowConnect", true},
                           {"allowSwitchNode", false},
                           {"allowAddProxyRules", true},
                           {"allowAddDirectRules", false},
                           {"allowDisconnect", false}};

// Valid arguments for each agent-service and routing command.
const std::vector<std::pair<std::string, Json>>& agent_calls() {
  static const std::vector<std::pair<std::string, Json>> calls = {
      {"get_mcp_state", Json::object()},
      {"set_mcp_enabled", {{"enabled", true}, {"port", 40000}}},
      {"create_mcp_agent",
       {{"name", "cli"},
        {"clientType", "claude_code"},
        {"scopes", {"read"}},
        {"permissions", kPermissions}}},
      {"update_mcp_agent",
       {{"agentId", "a1"}, {"scopes", Json::array()}, {"permissions", kPermissions}}},
      {"revoke_mcp_agent", {{"agentId", "a1"}}},
      {"resolve_mcp_confirmation", {{"confirmationId", "c1"}, {"approve", true}}},
      {"preview_custom_routing",
       {{"operation", "add"}, {"rules", Json::array({{{"value", "x"}}})}}},
      {"apply_custom_routing", {{"planId", "p1"}}},
      {"rollback_custom_routing", Json::object()},
      {"remove_custom_rule", {{"ruleId", "r1"}}},
  };
  return calls;
}

TEST(Dispatcher, AnUnknownNameIsNotHandled) {
  ShellWorld world;
  for (std::string_view name : {"Connect", "connect_vpn", "", "get_session "}) {
    std::optional<Result<Json>> answer;
    EXPECT_FALSE(world.dispatcher.dispatch(name, Json::object(), world.window,
                                           [&](Result<Json> r) { answer = std::move(r); }));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), "command " + std::string(name) + " not found");
  }
}

TEST(Dispatcher, SyncCommandsAnswerOnTheCallersThreadAsyncOnesOnAWorker) {
  RecordingAgentService agents;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  agents.before_answer = [released] { released.wait(); };
  ShellWorld world(agents);

  std::optional<std::thread::id> sync_thread;
  EXPECT_TRUE(
      world.dispatcher.dispatch("get_startup_enabled", Json::object(), world.window,
                                [&](Result<Json>) { sync_thread = std::this_thread::get_id(); }));
  EXPECT_EQ(sync_thread, std::this_thread::get_id());  // answered before dispatch returned

  std::promise<std::pair<std::thread::id, Result<Json>>> answered;
  EXPECT_TRUE(
      world.dispatcher.dispatch("get_mcp_state", Json::object(), world.window, [&](Result<Json> r) {
        answered.set_value({std::this_thread::get_id(), std::move(r)});
      }));
  auto answer = answered.get_future();
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  const auto [thread, result] = answer.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(result.value(), (Json{{"command", "state"}}));
  EXPECT_TRUE(world.dispatcher.join_workers_for(std::chrono::seconds(10)));
}

TEST(Dispatcher, ArgumentErrorsStopTheCallBeforeTheBody) {
  RecordingAgentService agents;
  ShellWorld world(agents);
  EXPECT_EQ(world.call("set_startup_enabled", {{"enabled", "yes"}}).error(),
            "invalid args `enabled` for command `set_startup_enabled`: expected bool");
  EXPECT_FALSE(world.login_item.on);
  EXPECT_EQ(world.call("revoke_mcp_agent", {{"agentId", nullptr}}).error(),
            "invalid args `agentId` for command `revoke_mcp_agent`: missing");
  EXPECT_TRUE(agents.envs.empty());
}

TEST(Dispatcher, AnExceptionInABodyIsTheCallsErrorAndTheNextCallRuns) {
  RecordingAgentService agents;
  ShellWorld world(agents);
  agents.before_answer = [] { throw std::runtime_error("policy file vanished"); };
  EXPECT_EQ(world.call("get_mcp_state").error(),
            "command `get_mcp_state` failed: policy file vanished");
  agents.before_answer = [] { throw 42; };
  EXPECT_EQ(world.call("apply_custom_routing", {{"planId", "p"}}).error(),
            "command `apply_custom_routing` failed: unknown error");

  class ThrowingLoginItem final : public LoginItem {
   public:
    bool enabled() const override { throw std::bad_alloc(); }
    Status set_enabled(bool) override { return Status::success(); }
  } throwing;
  ShellServices services{world.engine.app,
                         world.services.state,
                         world.event_loop,
                         world.tray,
                         throwing,
                         agents,
                         world.services.settings,
                         {}};
  CommandDispatcher dispatcher(services);
  std::optional<Result<Json>> answer;
  dispatcher.dispatch("get_startup_enabled", Json::object(), world.window,
                      [&](Result<Json> r) { answer = std::move(r); });
  EXPECT_EQ(answer->error(), "command `get_startup_enabled` failed: std::bad_alloc");

  agents.before_answer = [] {};
  EXPECT_TRUE(world.call("get_mcp_state").ok());
}

TEST(Dispatcher, AgentCommandsReachTheServiceWithTheirArgumentsAndAHostEnv) {
  RecordingAgentService agents;
  ShellWorld world(agents);
  // The service echoes what it received; arguments left out arrive as absent.
  std::map<std::string, Json> expected;
  for (const auto& [name, args] : agent_calls()) expected[name] = args;
  expected["get_mcp_state"] = {{"command", "state"}};
  expected["preview_custom_routing"]["smartSplit"] = "absent";
  expected["rollback_custom_routing"]["snapshotId"] = "absent";
  for (const auto& [name, args] : agent_calls())
    EXPECT_EQ(world.ok(name, args), expected.at(name)) << name;
  EXPECT_EQ(world.ok("rollback_custom_routing", {{"snapshotId", "s2"}}),
            (Json{{"snapshotId", "s2"}}));
  EXPECT_EQ(world
                .ok("preview_custom_routing",
                    {{"operation", "remove"}, {"rules", Json::array()}, {"smartSplit", false}})
                .at("smartSplit"),
            false);
  EXPECT_EQ(world.ok("set_mcp_enabled", {{"enabled", false}, {"port", nullptr}}).at("port"),
            "absent");
  for (const HostEnv& env : agents.envs) {
    EXPECT_EQ(env.app, &world.engine.app);
    EXPECT_EQ(env.data_dir, world.engine.data_dir());
    EXPECT_EQ(env.state, world.services.state);
  }
}

TEST(Dispatcher, AHostEnvThatCannotBeMadeIsTheAnswer) {
  RecordingAgentService agents;
  ShellWorld world(agents);
  ASSERT_TRUE(write_file(world.engine.data_dir() / "file", "").ok());
  mivra::testing::FakeAppContext homeless(world.engine.data_dir() / "file/data",
                                          world.engine.resource_dir());
  ShellServices services{homeless,
                         world.services.state,
                         world.event_loop,
                         world.tray,
                         world.login_item,
                         agents,
                         world.services.settings,
                         {}};
  CommandDispatcher dispatcher(services);
  std::promise<Result<Json>> answered;
  dispatcher.dispatch("get_mcp_state", Json::object(), world.window,
                      [&](Result<Json> r) { answered.set_value(std::move(r)); });
  EXPECT_EQ(answered.get_future().get().error(), "Not a directory (os error 20)");
  EXPECT_TRUE(agents.envs.empty());
}

}  // namespace
}  // namespace mivra::shell
