// A node whose server name leads to this machine (or any other non-public address) is refused by
// every road to a core before one starts; a node whose name leads to the internet reaches the core
// with that address pinned. The real core's side of it: realcore_test.cpp (NodeNamesLeadingHome).

#include <gtest/gtest.h>

#include "engine/connection.h"
#include "engine/latency_batch.h"
#include "engine/route_test.h"
#include "engine/testing/engine_test_support.h"
#include "testing/scripted_lookup.h"

namespace mivra {
namespace {

using engine_test::EngineWorld;

constexpr char kRefusal[] =
    "线路「node-a」的服务器 node-a.test 解析到非公网地址 127.0.0.1，已拒绝使用。";

class ServerCheck : public ::testing::Test {
 protected:
  ServerCheck() {
    world.settings.server_lookup = testing::scripted_lookup({{"node-a.test", {"127.0.0.1"}}});
    const std::string base = "http://check.test:" + std::to_string(world.check_server.port());
    world.settings.latency_http_url = base + "/plain";
    world.settings.latency_https_url = base + "/secure";
  }

  EngineWorld world;
  DesktopStateInner state;
};

TEST_F(ServerCheck, ConnectAndRouteTestRefuseTheNodeBeforeAnyCoreStarts) {
  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(), kRefusal);
  auto tested = test_connection(world.app, state, world.request(), world.settings);
  ASSERT_FALSE(tested.ok());
  EXPECT_EQ(tested.error(), kRefusal);
  EXPECT_TRUE(testing::fake_sing_box_invocations(world.record_dir().string()).empty());
  EXPECT_EQ(world.upstream.connection_count(), 0u);
}

TEST_F(ServerCheck, TheBatchLeavesTheNodeOutWithTheReasonAndMeasuresTheRest) {
  PingRequest request;
  request.node_ids = {"node-a", "node-b"};
  request.token = "session-token";
  Json other = world.node("node-b");
  other["outbounds"][0]["server"] = "node-b.test";
  request.nodes = {world.node("node-a"), other};
  request.run_id = "run-1";
  world.control["hosts"]["node-b.test"] = "127.0.0.1";
  world.write_control();

  auto measured = ping_nodes(world.app, state, request, world.settings);
  ASSERT_TRUE(measured.ok()) << measured.error();
  EXPECT_EQ(measured.value().refused, (std::map<std::string, std::string>{{"node-a", kRefusal}}));
  EXPECT_FALSE(measured.value().results.at("node-a").has_value());
  EXPECT_TRUE(measured.value().results.at("node-b").has_value());
  const auto configs = world.run_configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(engine_test::inbound_tags(configs[0]), std::vector<std::string>{"in_1"});
}

// The core is told the address checked and keeps the name for TLS.
TEST_F(ServerCheck, APublicAnswerIsPinnedInTheConfigurationTheCoreRuns) {
  world.settings.server_lookup =
      testing::scripted_lookup({{"node-a.test", {"2a00::7", "8.8.8.8"}}});
  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  const auto configs = world.run_configs();
  ASSERT_EQ(configs.size(), 1u);
  const Json& proxy = configs[0].at("outbounds").at(0);
  EXPECT_EQ(proxy.at("server"), "node-a.test");
  EXPECT_EQ(proxy.at("domain_resolver"), "node-servers");
  EXPECT_EQ(configs[0].at("dns").at("servers").back(), Json::parse(R"({"type": "hosts",
      "tag": "node-servers", "predefined": {"node-a.test": ["2a00::7", "8.8.8.8"]}})"));
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
}

}  // namespace
}  // namespace mivra
