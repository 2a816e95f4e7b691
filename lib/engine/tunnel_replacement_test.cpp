// Replacing a running tunnel: whatever can fail for the new node fails while the old tunnel still
// runs, and the answer says why.

#include "engine/tunnel_replacement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/engine_test_support.h"

namespace mivra::engine_test {
namespace {

using namespace std::chrono_literals;

// A resolver whose answer for "slow.test" takes 10 s (or until released); every other name is a
// public test address. Shared, so a lookup left behind outlives the test safely.
struct SlowResolver {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool asked = false;

  void wait_asked() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return asked; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

HostLookup lookup_with_slow_name(const std::shared_ptr<SlowResolver>& slow) {
  const HostLookup others = testing::scripted_lookup();
  return [slow, others](const std::string& host,
                        std::uint16_t port) -> Result<std::vector<IpAddress>> {
    if (host != "slow.test") return others(host, port);
    std::unique_lock lock(slow->mutex);
    slow->asked = true;
    slow->changed.notify_all();
    slow->changed.wait_for(lock, 10s, [&] { return slow->released; });
    return others(host, port);
  };
}

std::optional<int> core_pid(DesktopStateInner& state) {
  return state.core_child.with([](std::optional<Child>& child) -> std::optional<int> {
    if (!child) return std::nullopt;
    return child->pid();
  });
}

std::size_t vpn_events(const EngineWorld& world) {
  std::size_t count = 0;
  for (const auto& event : world.app.events()) count += event.name == kVpnStateChangedEvent;
  return count;
}

class TunnelReplacementTest : public ::testing::Test {
 protected:
  TunnelReplacementTest() { world.settings.server_lookup = lookup_with_slow_name(slow); }
  ~TunnelReplacementTest() override {
    slow->release();
    (void)disconnect_inner_from_dir(&world.app, world.data_dir(), state, world.settings);
    EXPECT_TRUE(child_pids().empty());
  }

  // A switch to node-b, whose one outbound names `server`.
  ConnectRequest switch_to(const std::string& server) const {
    ConnectRequest request = world.request("node-b");
    request.nodes[1]["outbounds"][0]["server"] = server;
    return request;
  }

  std::shared_ptr<SlowResolver> slow = std::make_shared<SlowResolver>();
  EngineWorld world;
  DesktopStateInner state;
};

// The switch fails before anything is stopped: node-a's core runs on, the page hears nothing, and
// the answer names the node, the server and what was wrong with it.
TEST_F(TunnelReplacementTest, ASwitchThatCannotUseItsServerLeavesTheRunningTunnelAsItWas) {
  const struct {
    std::string server;
    std::string answer;
  } cases[] = {
      {"slow.test", "线路「node-b」的服务器 slow.test 无法解析：" + std::string(kLookupTimedOut)},
      // Literal addresses and an empty server are refused by the configuration's own check.
      {"127.0.0.1", "线路包含无效或非公网服务器地址。"},
      {"10.0.0.1", "线路包含无效或非公网服务器地址。"},
      {"", "线路包含无效或非公网服务器地址。"},
  };
  ASSERT_TRUE(connect(world.app, state, world.request(), world.settings).ok());
  const std::optional<int> running = core_pid(state);
  ASSERT_TRUE(running);
  const std::size_t events = vpn_events(world);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.server);
    auto switched = connect(world.app, state, switch_to(row.server), world.settings);
    ASSERT_FALSE(switched.ok());
    EXPECT_EQ(switched.error(), row.answer);
    EXPECT_EQ(core_pid(state), running);
    EXPECT_TRUE(core_running(state));
    EXPECT_EQ(state.active_node_key.get(), "node-a|");
    EXPECT_TRUE(state.local_proxy_port.get().has_value());
    EXPECT_EQ(world.run_configs().size(), 1u);
    EXPECT_EQ(vpn_events(world), events);
  }
}

// A user's disconnect while the new node's name is being looked up ends the switch at once (not
// when the resolver answers) and stops the tunnel.
TEST_F(TunnelReplacementTest, ADisconnectDuringTheLookupCancelsTheSwitchAtOnce) {
  ASSERT_TRUE(connect(world.app, state, world.request(), world.settings).ok());
  auto switching = std::async(std::launch::async, [&] {
    return connect(world.app, state, switch_to("slow.test"), world.settings);
  });
  slow->wait_asked();
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  auto switched = switching.get();
  ASSERT_TRUE(switched.ok()) << switched.error();
  EXPECT_TRUE(switched.value().cancelled);
  EXPECT_FALSE(core_running(state));
  EXPECT_EQ(world.run_configs().size(), 1u);
}

}  // namespace
}  // namespace mivra::engine_test
