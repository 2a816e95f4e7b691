// The agent tools against real sing-box, in a network namespace of its own (see main): the
// routing apply (the restart, the probe through the new core and the search of the core's own log
// for its route), what an agent's routing check can reach, and the diagnosis in TUN mode.

#include <gtest/gtest.h>

#include "base/url.h"
#include <filesystem>

#include "engine/testing/chrooted_helper.h"
#include "engine/testing/engine_test_support.h"
#include "mcp/tools/apply_verify.h"
#include "mcp/tools/diagnose.h"
#include "mcp/tools/tool_executor.h"
#include "mcp/service/testing/test_agent.h"
#include "mcp/service/runtime.h"
#include "routing/testing/routing_test_support.h"
#include "testing/private_network.h"
#include "testing/refusing_lookup.h"
#include "testing/root_tests.h"
#include "testing/scripted_command_runner.h"
#include "testing/scripted_lookup.h"

namespace mivra {
namespace {

const std::filesystem::path kRealCore = MIVRA_REAL_SING_BOX;
// The node's server, on the namespace's loopback interface.
constexpr char kNodeAddress[] = "11.222.0.1";
// A remote web server: the node's upstream maps it to the loopback web server; no interface holds
// it, so a direct connection to it fails.
constexpr char kTunnelledHost[] = "11.222.0.2";
// What this machine's resolver first answers for a name the system's resolver (which the core
// reads) maps to 127.0.0.1: a public address that no interface holds.
constexpr char kRebindFirstAnswer[] = "11.222.0.3";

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
    // The rules the check judges the target by; they differ from the saved ones for a mismatch.
    request.rules = {
        routing_test::custom_rule("ip_cidr", std::string(kTunnelledHost) + "/32", expected)};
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


// An agent's routing check asks the core only for addresses that this machine's resolver gave
// and that are public. Here that resolver (scripted) answers a public address for "rebind.test"
// while the system's, which the core reads, says 127.0.0.1, and "lo.cn" is 127.0.0.1 for both. A
// service on this machine's loopback hears nothing from an apply or a rollback, with the tunnel's
// smart split off and on and the policy's flag the other way, whichever way the rules send the
// name: with smart split on the running core sends "lo.cn" direct even where the policy's flag
// would send it through the node.
TEST(RealCoreAgentRouting, AChangesCheckReachesNothingOnThisMachine) {
  if (!private_network.ok())
    SKIP_OR_FAIL_ROOT_TEST("no network namespace of its own: " + private_network.error());
  engine_test::EngineWorld world{kRealCore, kNodeAddress};
  testing::LoopbackHttpServer check_rules{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(404, ""); }};
  world.ship_route_rules(check_rules);
  testing::LoopbackHttpServer home{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(418, "home"); }};
  const std::string port = std::to_string(home.port());
  const AgentEndpoints endpoints{
      testing::scripted_lookup({{"rebind.test", {kRebindFirstAnswer}}, {"lo.cn", {"127.0.0.1"}}})};
  McpAgent agent;
  agent.id = "agent_router";
  agent.name = "router";
  agent.scopes = {"read", "modify"};
  agent.permissions = AgentPermissions{true, true, true, true, true};

  for (const bool smart_split : {false, true}) {
    const std::string state = smart_split ? "smart split on" : "smart split off";
    HostEnv env{&world.app, world.data_dir(), std::make_shared<DesktopStateInner>()};
    McpRuntime& runtime = *env.runtime();
    runtime.settings.with([](McpSettings& settings) { settings.enabled = true; });
    (void)testing::registered(runtime, agent);
    // The state before starts afresh: no custom rule, the policy's flag the other way.
    runtime.policy.with([&](RoutingPolicyState& policy) {
      policy.custom_rules.clear();
      policy.smart_split = !smart_split;
      ASSERT_TRUE(runtime.save_policy(policy).ok());
    });
    ConnectRequest user = world.request();
    user.smart_split = smart_split;
    auto connected = connect(world.app, *env.state, user, world.settings);
    ASSERT_TRUE(connected.ok()) << state << ": " << connected.error();
    ASSERT_TRUE(connected.value().ok) << state << ": " << connected.value().message;
    std::size_t heard = home.requests().size();
    if (smart_split) {
      // Handed the name, which smart split sends direct, the core refuses it too: it resolves
      // to this machine.
      const std::string core =
          "http://127.0.0.1:" + std::to_string(*env.state->local_proxy_port.get());
      (void)testing::curl({"-s", "-o", "/dev/null", "-x", core, "http://lo.cn:" + port + "/"});
      ASSERT_EQ(home.requests().size(), heard) << "the core led lo.cn home";
    }
    const auto call = [&](const std::string& tool, Json arguments) {
      return execute_mcp_tool(env, agent, tool, arguments, world.settings, endpoints);
    };

    const struct {
      std::string rule_host, outbound, target;
    } applies[] = {
        {"rebind.test", "direct", "http://rebind.test:" + port + "/admin?delete=1"},
        {"lo.cn", "proxy", "http://lo.cn:" + port + "/"},
        {"other.test", "proxy", "http://lo.cn:" + port + "/"},
    };
    for (const auto& a : applies) {
      auto preview =
          call("preview_routing_rules", {{"rules", Json::array({{{"ruleType", "domain"},
                                                                 {"value", a.rule_host},
                                                                 {"outbound", a.outbound}}})}});
      ASSERT_TRUE(preview.ok()) << state << ": " << preview.error();
      auto applied = call("apply_routing_rules",
                          {{"planId", preview.value()["planId"]}, {"verifyTarget", a.target}});
      ASSERT_TRUE(applied.ok()) << state << ", " << a.target << ": " << applied.error();
      const Json& verification = applied.value()["verification"]["targetVerification"];
      EXPECT_NE(verification.value("httpStatus", Json(nullptr)), 418) << state << verification;
    }
    for (const std::string target : {"http://rebind.test:" + port + "/", "http://lo.cn:" + port}) {
      auto rolled_back = call("rollback_routing_rules", {{"verifyTarget", target}});
      ASSERT_TRUE(rolled_back.ok()) << state << ", " << target << ": " << rolled_back.error();
    }
    EXPECT_EQ(home.requests().size(), heard) << state;
    ASSERT_TRUE(disconnect(world.app, *env.state, world.settings).ok());
  }
}
}  // namespace
}  // namespace mivra

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so every thread and child of this test lives in it.
  // The core resolves both names with the system's resolver, which leads them home.
  mivra::private_network = mivra::testing::enter_private_network(
      {mivra::kNodeAddress}, {{"rebind.test", "127.0.0.1"}, {"lo.cn", "127.0.0.1"}});
  return RUN_ALL_TESTS();
}
