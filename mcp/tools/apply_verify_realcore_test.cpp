// The routing apply against real sing-box, in a network namespace of its own (see main): the
// restart, the probe through the new core and the search of the core's own log for its route.

#include <gtest/gtest.h>

#include "base/url.h"
#include "engine/testing/engine_test_support.h"
#include "mcp/tools/apply_verify.h"
#include "mcp/service/runtime.h"
#include "routing/testing/routing_test_support.h"
#include "testing/private_network.h"
#include "testing/refusing_lookup.h"
#include "testing/root_tests.h"

namespace mivra {
namespace {

const std::filesystem::path kRealCore = MIVRA_REAL_SING_BOX;
// The node's server, on the namespace's loopback interface.
constexpr char kNodeAddress[] = "11.222.0.1";
// A remote web server: the node's upstream maps it to the loopback web server; no interface holds
// it, so a direct connection to it fails.
constexpr char kTunnelledHost[] = "11.222.0.2";

Status private_network = Error{"not entered"};

class RealCoreApply : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_network.ok())
      SKIP_OR_FAIL_ROOT_TEST("no network namespace of its own: " + private_network.error());
    auto connected = connect(world.app, *env.state, world.request(), world.settings);
    ASSERT_TRUE(connected.ok()) << connected.error();
    ASSERT_TRUE(connected.value().ok) << connected.value().message;
  }
  void TearDown() override {
    (void)disconnect_inner_from_dir(env.app, env.data_dir, *env.state, world.settings);
    EXPECT_TRUE(engine_test::child_pids().empty());
  }

  Result<Json> apply_rule(const std::string& outbound, const std::string& expected) {
    McpRuntime& runtime = *env.runtime();
    runtime.policy.with([&](RoutingPolicyState& policy) {
      policy.custom_rules = {
          routing_test::custom_rule("ip_cidr", std::string(kTunnelledHost) + "/32", outbound)};
      ++policy.policy_version;
      EXPECT_TRUE(runtime.save_policy(policy).ok());
    });
    PolicyApplyRequest request;
    request.verify_target =
        "http://" + std::string(kTunnelledHost) + ":" + std::to_string(web.port()) + "/";
    request.expectation = TargetExpectation{expected, std::nullopt, expected == "proxy"};
    const ApplyHostActions host{
        [](const HostEnv&) { return Json::array_t{}; },
        [](std::string_view target) -> Result<VerifyTarget> {
          return VerifyTarget{parse_url(target).url->host, std::string(target)};
        }};
    return apply_and_verify_policy(env, request, host, world.settings, endpoints);
  }

  engine_test::EngineWorld world{kRealCore, kNodeAddress};
  testing::LoopbackHttpServer web{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(200, "web"); }};
  HostEnv env{&world.app, world.data_dir(), std::make_shared<DesktopStateInner>()};
  const AgentEndpoints endpoints{mivra::testing::refusing_lookup};
};

TEST_F(RealCoreApply, TheCoreLogsTheRouteTheNewRulesChose) {
  auto direct = apply_rule("direct", "direct");
  ASSERT_TRUE(direct.ok()) << direct.error();
  const Json& verification = direct.value().at("targetVerification");
  EXPECT_EQ(verification.at("kernelLogEvidence").at("observedOutbound"), "direct")
      << verification.dump();
  EXPECT_NE(verification.at("kernelLogEvidence")
                .at("logLine")
                .get<std::string>()
                .find("outbound/direct[direct]: outbound connection to " +
                      std::string(kTunnelledHost) + ":" + std::to_string(web.port())),
            std::string::npos)
      << verification.dump();
  // Nothing answers that address outside the tunnel.
  EXPECT_NE(verification.at("httpStatus"), 200);

  auto mismatch = apply_rule("proxy", "direct");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), std::string("PATH_MISMATCH: 目标 ") + kTunnelledHost +
                                  " 期望走 'direct'，但内核实际观测出站为 'proxy'。");
  EXPECT_TRUE(core_running(*env.state));

  auto proxied = apply_rule("proxy", "proxy");
  ASSERT_TRUE(proxied.ok()) << proxied.error();
  EXPECT_EQ(proxied.value().at("targetVerification").at("httpStatus"), 200);
  EXPECT_EQ(proxied.value().at("targetVerification").at("kernelLogEvidence").at("observedOutbound"),
            "proxy");
}

}  // namespace
}  // namespace mivra

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so every thread and child of this test lives in it.
  mivra::private_network = mivra::testing::enter_private_network({mivra::kNodeAddress});
  return RUN_ALL_TESTS();
}
