// The connection engine against real sing-box. Every test runs in a network namespace of its own
// (see main): the node's upstream listens on a public-looking test address there, the check and
// web servers on loopback, so whatever the core tries to reach outside ends inside the namespace.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/connection.h"
#include "engine/engine_test_support.h"
#include "engine/latency_batch.h"
#include "engine/route_test.h"
#include "testing/private_network.h"
#include "tun-helper/root_tests.h"

namespace mivra::engine_test {
namespace {

const fs::path kRealCore = MIVRA_REAL_SING_BOX;
// Stands for the node's remote server; it exists only on the loopback interface of the test's
// own network namespace.
constexpr char kNodeAddress[] = "11.222.0.1";

Status private_network = Error{"not entered"};

class RealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_network.ok()) {
      SKIP_OR_FAIL_ROOT_TEST("no network namespace of its own: " + private_network.error());
    }
  }

  EngineWorld world{kRealCore, kNodeAddress};
  DesktopStateInner state;
};

TEST_F(RealCore, ProxyModeCarriesTrafficThroughTheNodeAndRoutesPrivateAddressesDirect) {
  testing::LoopbackHttpServer web{[](const testing::ReceivedRequest& request) {
    return testing::ScriptedResponse::text(200, "page " + request.target);
  }};
  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  ASSERT_EQ(connected.value().mode, "proxy");
  const std::string proxy = "http://127.0.0.1:" + std::to_string(*state.local_proxy_port.get());
  const std::string web_port = std::to_string(web.port());

  // A public destination goes through the node.
  const std::size_t before = world.upstream.connection_count();
  auto through_node = testing::curl({"--proxy", proxy, "http://web.test:" + web_port + "/remote"});
  ASSERT_TRUE(through_node.ok()) << through_node.error();
  EXPECT_EQ(through_node.value(), "page /remote");
  EXPECT_EQ(world.upstream.connection_count(), before + 1);
  EXPECT_EQ(world.upstream.targets().back(), "web.test:" + web_port);

  // A private address is routed direct: the node never sees it.
  auto direct = testing::curl({"--proxy", proxy, web.url("/local")});
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(direct.value(), "page /local");
  EXPECT_EQ(world.upstream.connection_count(), before + 1);

  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_TRUE(child_pids().empty());
  EXPECT_FALSE(fs::exists(world.data_dir() / "connection.json"));
}

TEST_F(RealCore, ARefusedConfigurationAnswersWithTheCoresOwnWords) {
  // Two outbounds of one node both become "proxy"; the core refuses the duplicate tag.
  ConnectRequest request = world.request();
  Json& outbounds = request.nodes[0]["outbounds"];
  outbounds.push_back(outbounds[0]);
  auto connected = connect(world.app, state, request, world.settings);
  ASSERT_FALSE(connected.ok());
  EXPECT_NE(connected.error().find("FATAL"), std::string::npos) << connected.error();
  EXPECT_NE(connected.error().find("duplicate outbound/endpoint tag: proxy"), std::string::npos)
      << connected.error();
  EXPECT_TRUE(child_pids().empty());
  EXPECT_FALSE(fs::exists(world.data_dir() / "connection.json"));
}

TEST_F(RealCore, ACacheFileThatCannotBeOpenedGivesTheCacheFileText) {
  fs::create_directories(world.data_dir() / "cache.db");
  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(),
            "sing-box 无法在应用数据目录创建缓存文件。请关闭应用后重试；如果问题持续，请提供 sing-box.log。");
  EXPECT_TRUE(child_pids().empty());
}

TEST_F(RealCore, RouteTestRunsAThrowAwayCoreForTheNode) {
  auto tested = test_connection(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(tested.ok()) << tested.error();
  EXPECT_TRUE(tested.value().message.starts_with("node-a 可访问公网，延迟 ")) << tested.value().message;
  EXPECT_FALSE(world.upstream.targets().empty());
  EXPECT_FALSE(fs::exists(world.data_dir() / "probe.json"));
  EXPECT_TRUE(child_pids().empty());
}

TEST_F(RealCore, LatencyBatchMeasuresEveryNodeThroughOneCore) {
  world.settings.latency_http_url = world.settings.connectivity_check_urls[0];
  world.settings.latency_https_url = world.settings.connectivity_check_urls[0];
  const ConnectRequest nodes = world.request();
  PingRequest request;
  request.node_ids = {"node-a", "node-b"};
  request.token = nodes.token;
  request.nodes = nodes.nodes;
  request.run_id = "run-1";
  auto measured = ping_nodes(world.app, state, request, world.settings);
  ASSERT_TRUE(measured.ok()) << measured.error();
  for (const auto& id : request.node_ids) {
    ASSERT_TRUE(measured.value().results.at(id).has_value()) << id;
  }
  EXPECT_TRUE(child_pids().empty());
}

}  // namespace
}  // namespace mivra::engine_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so every thread and child of this test lives in it.
  mivra::engine_test::private_network =
      mivra::testing::enter_private_network({mivra::engine_test::kNodeAddress});
  return RUN_ALL_TESTS();
}
