// The agent tools against real sing-box, in a network namespace of its own (see main): the
// routing apply (the restart, the probe through the new core and the search of the core's own log
// for its route) and the diagnosis in TUN mode.

#include <gtest/gtest.h>

#include "base/url.h"
#include <filesystem>

#include "engine/testing/chrooted_helper.h"
#include "engine/testing/engine_test_support.h"
#include "mcp/tools/apply_verify.h"
#include "mcp/tools/diagnose.h"
#include "mcp/service/runtime.h"
#include "routing/testing/routing_test_support.h"
#include "testing/private_network.h"
#include "testing/refusing_lookup.h"
#include "testing/root_tests.h"
#include "testing/scripted_command_runner.h"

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

// In TUN mode the tunnel takes every connection this machine makes. The diagnosis's direct probe
// of an address the namespace cannot reach directly (only the node reaches it) must not report
// the tunnel's answer as a direct one: bound to the interface outside the tunnel it fails, and
// with no such interface it is not made and says so. The tunnel probe reaches the site.
TEST(RealCoreDiagnose, InTunModeTheDirectProbeLeavesOutsideTheTunnel) {
  if (!private_network.ok())
    SKIP_OR_FAIL_ROOT_TEST("no network namespace of its own: " + private_network.error());
  if (!std::filesystem::exists("/dev/net/tun"))
    SKIP_OR_FAIL_ROOT_TEST("no /dev/net/tun on this machine");
  engine_test::EngineWorld world{kRealCore, kNodeAddress};
  engine_test::ChrootedHelper helper(world.root_.path() / "helper-root",
                                     engine_test::HelperReach::kHelperIsTheChild, TUN_HELPER_BINARY,
                                     kRealCore);
  if (auto installed = helper.install(); !installed.ok()) SKIP_OR_FAIL_ROOT_TEST(installed.error());
  world.settings.tun_helper = helper.site();
  testing::LoopbackHttpServer web{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(200, "web"); }};
  HostEnv env{&world.app, world.data_dir(), std::make_shared<DesktopStateInner>()};
  auto connected = connect(world.app, *env.state, world.request(), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  ASSERT_EQ(connected.value().mode, TunnelMode::kTun) << connected.value().message;

  // The machine's physical interface: up, with no route to anywhere.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "add", "mivra-out0", "type", "veth", "peer", "name",
                                 "mivra-peer0"},
        std::vector<std::string>{"link", "set", "mivra-out0", "up"}}) {
    CommandRequest ip;
    ip.program = "/usr/sbin/ip";
    ip.args = args;
    auto done = system_command_runner().run(ip);
    ASSERT_TRUE(done.ok() && done.value().status.success()) << args[1];
  }
  testing::ScriptedCommandRunner physical([](const CommandRequest&) -> Result<CommandOutput> {
    return testing::ScriptedCommandRunner::exited(0, "Network interfaces: utun4 mivra-out0\n");
  });
  testing::ScriptedCommandRunner none([](const CommandRequest&) -> Result<CommandOutput> {
    return testing::ScriptedCommandRunner::exited(0, "");
  });
  const AgentEndpoints endpoints{mivra::testing::refusing_lookup};
  const std::string target =
      "http://" + std::string(kTunnelledHost) + ":" + std::to_string(web.port()) + "/";

  auto bound = host_diagnose_connection(env, target, endpoints, physical);
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_EQ(bound.value().at("tunnelProbe").at("httpStatus"), 200) << bound.value().dump();
  EXPECT_EQ(bound.value().at("directProbe").at("reachable"), false) << bound.value().dump();
  EXPECT_TRUE(bound.value().at("directProbe").contains("error")) << bound.value().dump();

  auto unbound = host_diagnose_connection(env, target, endpoints, none);
  ASSERT_TRUE(unbound.ok()) << unbound.error();
  EXPECT_EQ(unbound.value().at("tunnelProbe").at("httpStatus"), 200);
  EXPECT_EQ(unbound.value().at("directProbe"),
            (Json{{"reachable", false},
                  {"reason",
                   "TUN 模式下未能确定隧道之外的物理网卡，直连探测无法绕开隧道，未执行直连探测。"},
                  {"skipped", true}}));
  // Only the two tunnel probes reached the site.
  EXPECT_EQ(web.requests().size(), 2u);
  ASSERT_TRUE(disconnect(world.app, *env.state, world.settings).ok());
}

}  // namespace
}  // namespace mivra

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so every thread and child of this test lives in it.
  mivra::private_network = mivra::testing::enter_private_network({mivra::kNodeAddress});
  return RUN_ALL_TESTS();
}
