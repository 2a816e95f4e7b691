#include "shell/core/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/files.h"
#include "engine/system_proxy.h"
#include "shell/core/testing/shell_test_support.h"
#include "testing/fake_sing_box/fake_sing_box.h"

namespace mivra::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingAgentService;
using testing::ShellWorld;

Json connect_args(const ShellWorld& world) {
  return {{"nodeId", "node-a"},
          {"smartSplit", false},
          {"token", "session-token"},
          {"nodes", {world.engine.node("node-a")}}};
}

void expect_nothing_left_running(ShellWorld& world) {
  EXPECT_FALSE(
      world.services.state->core_child.with([](auto& child) { return child.has_value(); }));
  EXPECT_EQ(world.services.state->active_mode.get(), std::nullopt);
  EXPECT_EQ(engine_test::child_pids(), std::vector<int>{});
  EXPECT_EQ(world.engine.networksetup.web_proxy(), std::nullopt);
  EXPECT_FALSE(fs::exists(world.engine.data_dir() / kProxyBackupFileName));
}

TEST(ShutDown, DuringADelayedConnectLeavesNoCoreAndTheProxyRestored) {
  RecordingAgentService agents;
  ShellWorld world(agents);
  // A first connection points the system proxy at the client.
  ASSERT_EQ(world.ok("connect", connect_args(world)).at("ok"), true);
  ASSERT_TRUE(world.engine.networksetup.web_proxy().has_value());
  // The next core takes ten seconds to listen.
  world.engine.control["run"] = {{"listen_delay_ms", 10000}};
  world.engine.write_control();
  Json slow = connect_args(world);
  slow["nodeId"] = "node-b";
  slow["nodes"] = {world.engine.node("node-a"), world.engine.node("node-b")};
  std::promise<Result<Json>> answered;
  world.dispatcher.dispatch("connect", slow, world.window,
                            [&](Result<Json> r) { answered.set_value(std::move(r)); });
  // It has started once the stand-in has recorded its second run.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (world.engine.run_configs().size() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second core never started";
    std::this_thread::sleep_for(10ms);
  }

  EXPECT_TRUE(shut_down(world.services, world.dispatcher));
  EXPECT_EQ(answered.get_future().get().value(),
            (Json{{"cancelled", true}, {"message", "已取消连接。"}, {"ok", false}}));
  EXPECT_EQ(agents.stops, 1);
  expect_nothing_left_running(world);
  // Nothing the cancelled connect started comes back later.
  std::this_thread::sleep_for(300ms);
  expect_nothing_left_running(world);
}

TEST(ShutDown, StopsTheCoreEvenWhileTheOperationLockStaysHeld) {
  ShellWorld world;
  ASSERT_EQ(world.ok("connect", connect_args(world)).at("ok"), true);
  const std::uint64_t generation = world.services.state->connect_generation.load();
  {
    // An administrator prompt of the helper installation holds the lock.
    const OperationLock::Guard prompt = world.services.state->operation_lock.lock();
    EXPECT_TRUE(shut_down(world.services, world.dispatcher, ExitLimits{50ms, 1000ms}));
    expect_nothing_left_running(world);
  }
  EXPECT_GT(world.services.state->connect_generation.load(), generation);
  EXPECT_EQ(world.services.state->operation_lock.queued(), 0u);
}

TEST(ShutDown, WaitsForTheWorkersOnlyUpToItsLimit) {
  RecordingAgentService agents;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  agents.before_answer = [released] { released.wait(); };
  ShellWorld world(agents);
  std::promise<Result<Json>> answered;
  world.dispatcher.dispatch("get_mcp_state", Json::object(), world.window,
                            [&](Result<Json> r) { answered.set_value(std::move(r)); });

  EXPECT_FALSE(shut_down(world.services, world.dispatcher, ExitLimits{1000ms, 50ms}));
  EXPECT_EQ(agents.stops, 1);
  release.set_value();
  EXPECT_TRUE(answered.get_future().get().ok());
  EXPECT_TRUE(world.dispatcher.join_workers_for(10s));
}

TEST(StartUp, RestoresAProxyLeftByACrashedRunAndStartsTheAgentService) {
  RecordingAgentService agents;
  ShellWorld world(agents);
  ASSERT_EQ(world.ok("connect", connect_args(world)).at("ok"), true);
  // The process dies: the core goes with it, the system proxy and its backup stay.
  world.services.state->core_child.take();
  ASSERT_TRUE(world.engine.networksetup.web_proxy().has_value());
  ASSERT_TRUE(fs::exists(world.engine.data_dir() / kProxyBackupFileName));

  start_up(world.services);
  EXPECT_EQ(world.engine.networksetup.web_proxy(), std::nullopt);
  EXPECT_FALSE(fs::exists(world.engine.data_dir() / kProxyBackupFileName));
  ASSERT_EQ(agents.envs.size(), 1u);
  EXPECT_EQ(agents.envs[0].data_dir, world.engine.data_dir());
  EXPECT_EQ(agents.envs[0].state, world.services.state);
}

// What a run killed in the middle of a write left goes at the next start; every file the program
// keeps, and a folder that merely ends in ".tmp", stays.
TEST(StartUp, RemovesWhatAKilledWriteLeftBehind) {
  RecordingAgentService agents;
  ShellWorld world(agents);
  const fs::path data = world.engine.data_dir();
  const std::vector<fs::path> leftovers = {
      data / "session.tmp", data / "mcp-config.json.tmp", data / "adblock-hosts.download",
      data / "rules" / "chnroutes.txt.download", data / "mcp-verify-check.json"};
  const std::vector<fs::path> kept = {data / "session.bin", data / "adblock-hosts.txt",
                                      data / "rules" / "chnroutes.txt",
                                      data / "mcp-config.json.corrupt"};
  fs::create_directories(data / "rules");
  fs::create_directories(data / "folder.tmp");
  for (const fs::path& file : leftovers) ASSERT_TRUE(write_file(file, "x").ok());
  for (const fs::path& file : kept) ASSERT_TRUE(write_file(file, "x").ok());

  start_up(world.services);
  for (const fs::path& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::is_directory(data / "folder.tmp"));
}

}  // namespace
}  // namespace mivra::shell
