// The routing apply end to end: a connection made by the page's connect against the sing-box
// stand-in, a saved policy, and the restart, the probe and the log search of the apply.

#include "mcp/tools/apply_verify.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

#include "base/url.h"
#include "engine/testing/engine_test_support.h"
#include "mcp/service/runtime.h"
#include "routing/testing/routing_test_support.h"
#include "profile/subscription_store.h"

namespace mivra {
namespace {

using namespace std::chrono_literals;
using engine_test::child_pids;

// The program vets targets with the diagnosis's rules; any parsable URL does here.
Result<VerifyTarget> vet_url(std::string_view target) {
  const UrlParse parsed = parse_url(target);
  if (!parsed.url) return Error{"INVALID_TARGET: " + std::string(target)};
  return VerifyTarget{parsed.url->host, std::string(target)};
}

CustomRouteRule rule(std::string value, std::string outbound) {
  return routing_test::custom_rule("domain", std::move(value), std::move(outbound));
}

// Where this machine's resolver says "site.test" is. The probe asks the core for this address;
// the stand-in core does not read the name back from the request (the real one does), so the
// address carries the same route as the name.
constexpr char kSiteAddress[] = "11.222.0.2";

std::vector<CustomRouteRule> site_rules(const std::string& outbound) {
  return {rule("site.test", outbound),
          routing_test::custom_rule("ip_cidr", std::string(kSiteAddress) + "/32", outbound)};
}

// The node's upstream and the stand-in both reach "site.test" (a 204 server) and the exit of a
// chain, "node-b.test".
class ApplyVerifyTest : public ::testing::Test {
 protected:
  ApplyVerifyTest() {
    engine.control["hosts"]["site.test"] = "127.0.0.1";
    engine.control["hosts"]["lan.test"] = "127.0.0.1";
    engine.control["hosts"]["node-only.test"] = "127.0.0.1";
    engine.control["hosts"][kSiteAddress] = "127.0.0.1";
    // Other connections go on through the tunnel while the probe is made, to hosts whose names
    // hold the target's.
    engine.control["log"] = {{"color", true},
                             {"other_hosts", {"mysite.test", "site.test.example.test"}}};
    engine.write_control();
  }
  ~ApplyVerifyTest() override {
    (void)disconnect_inner_from_dir(env.app, env.data_dir, *env.state, engine.settings);
    EXPECT_TRUE(child_pids().empty());
    EXPECT_FALSE(fs::exists(env.data_dir / kVerifyCheckFile));
  }

  void connect(ConnectRequest request) {
    auto connected = mivra::connect(engine.app, *env.state, request, engine.settings);
    ASSERT_TRUE(connected.ok()) << connected.error();
    ASSERT_TRUE(connected.value().ok) << connected.value().message;
  }
  void connect() { connect(engine.request()); }

  void save_rules(std::vector<CustomRouteRule> rules) {
    McpRuntime& runtime = *env.runtime();
    runtime.policy.with([&](RoutingPolicyState& policy) {
      policy.custom_rules = std::move(rules);
      ++policy.policy_version;
      ASSERT_TRUE(runtime.save_policy(policy).ok());
    });
  }

  std::string site_url() const {
    return "http://site.test:" + std::to_string(site.port()) + "/page";
  }

  Result<Json> apply(PolicyApplyRequest request) {
    return apply_and_verify_policy(env, request, host, engine.settings, endpoints);
  }
  // A verification of the site by rules that send it to `expected`.
  PolicyApplyRequest verify(const std::string& expected) const {
    PolicyApplyRequest request;
    request.verify_target = site_url();
    request.rules = site_rules(expected);
    return request;
  }

  // Saves a rule sending `name` to `outbound` and applies it, verifying
  // "http://<name>:<site port><path>" with that outbound expected.
  Result<Json> apply_rule_for(const std::string& name, const std::string& outbound,
                              const std::string& path) {
    save_rules({rule(name, outbound)});
    PolicyApplyRequest request = verify(outbound);
    request.verify_target = "http://" + name + ":" + std::to_string(site.port()) + path;
    return apply(request);
  }

  // The stand-in's invocations with `command` ("check" or "run"), oldest first.
  std::vector<testing::FakeSingBoxInvocation> invocations(std::string_view command) const {
    std::vector<testing::FakeSingBoxInvocation> found;
    for (auto& record : testing::fake_sing_box_invocations(engine.record_dir().string())) {
      if (record.argv.size() > 1 && record.argv[1] == command) found.push_back(std::move(record));
    }
    return found;
  }
  std::size_t verify_checks() const {
    std::size_t n = 0;
    for (const auto& check : invocations("check"))
      n += fs::path(check.argv.back()).filename() == kVerifyCheckFile;
    return n;
  }
  // The custom rule values of the route rules a configuration sends to `outbound`.
  static std::vector<std::string> routed_domains(const Json& config, std::string_view outbound) {
    std::vector<std::string> domains;
    for (const Json& r : config.at("route").at("rules")) {
      if (r.value("outbound", "") == outbound && r.contains("domain"))
        for (const Json& d : r.at("domain")) domains.push_back(d.get<std::string>());
    }
    return domains;
  }
  void script_runs(Json runs) {
    engine.control["runs"] = std::move(runs);
    engine.write_control();
  }
  bool vpn_up() { return core_running(*env.state); }

  engine_test::EngineWorld engine{{{"site.test", "127.0.0.1"},
                                   {kSiteAddress, "127.0.0.1"},
                                   {"node-b.test", "127.0.0.1"},
                                   {"node-only.test", "127.0.0.1"}}};
  testing::LoopbackHttpServer site{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(204, ""); }};
  // What this machine's resolver says: "site.test" is a public site, "lan.test" a host at home;
  // it does not know "node-only.test", a name only the node resolves.
  AgentEndpoints endpoints{
      [](const std::string& name, std::uint16_t) -> Result<std::vector<IpAddress>> {
        if (name == "site.test") return std::vector<IpAddress>{*parse_ip_address(kSiteAddress)};
        if (name == "unlogged.test") return std::vector<IpAddress>{*parse_ip_address("11.222.0.9")};
        if (name == "lan.test") return std::vector<IpAddress>{*parse_ip_address("192.168.1.1")};
        return Error{"Name or service not known"};
      }};
  HostEnv env{&engine.app, engine.data_dir(), std::make_shared<DesktopStateInner>()};
  Json::array_t authorized;
  ApplyHostActions host{[this](const HostEnv&) { return authorized; }, vet_url};
};

TEST_F(ApplyVerifyTest, RestartsTheConnectedTunnelAndSeesTheNewRouteInTheCoreLog) {
  connect();
  const std::size_t runs_before = invocations("run").size();
  save_rules(site_rules("direct"));

  auto answer = apply(verify("direct"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const Json& report = answer.value();
  EXPECT_EQ(report.size(), 5u) << report.dump();
  EXPECT_EQ(report.at("activeTunnelMode"), "proxy");
  EXPECT_EQ(report.at("probePort"), env.state->local_proxy_port.get().value());
  EXPECT_EQ(report.at("singBoxConfigCheck"), "passed");
  EXPECT_EQ(report.at("tunnelReloaded"), true);
  const Json& verification = report.at("targetVerification");
  EXPECT_EQ(verification.at("httpStatus"), 204);
  EXPECT_EQ(verification.at("probeUrl"), site_url());
  EXPECT_EQ(verification.at("target"), "site.test");
  EXPECT_EQ(verification.at("expectedOutbound"), "direct");
  EXPECT_EQ(verification.at("outboundVerified"), true);
  EXPECT_EQ(verification.at("note"), nullptr);
  const Json& evidence = verification.at("kernelLogEvidence");
  EXPECT_EQ(evidence.at("observedOutbound"), "direct");
  EXPECT_EQ(evidence.at("logLine").get<std::string>().find('\x1b'), std::string::npos);
  // The core was asked for the address checked here, not for the name.
  EXPECT_NE(evidence.at("logLine").get<std::string>().find(
                "outbound/direct[direct]: outbound connection to " + std::string(kSiteAddress) +
                ":" + std::to_string(site.port())),
            std::string::npos);
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests()[0].headers.at("host"), "site.test:" + std::to_string(site.port()));
  // The core's log came coloured, with the other hosts' lines after the target's.
  const std::string log = read_file(env.data_dir / kCoreLogFile).value();
  EXPECT_NE(log.find("\x1b["), std::string::npos);
  EXPECT_GT(log.rfind("outbound connection to site.test.example.test:443"),
            log.rfind("outbound connection to " + std::string(kSiteAddress) + ":"));

  // One check of the saved policy, one new core with the new rule, one core running.
  EXPECT_EQ(verify_checks(), 1u);
  const auto runs = invocations("run");
  ASSERT_EQ(runs.size(), runs_before + 1);
  EXPECT_EQ(routed_domains(runs.back().config, "direct"), std::vector<std::string>{"site.test"});
  EXPECT_EQ(child_pids().size(), 1u);
  EXPECT_TRUE(vpn_up());
  EXPECT_EQ(env.state->active_node_key.get(), "node-a|");
}

// Whichever way the rules send it, a target is probed only at an address this machine's resolver
// gave and judged public: the core is never left to resolve a name on its own.
TEST_F(ApplyVerifyTest, ATargetIsProbedOnlyWhenEveryAddressItHasHereIsPublic) {
  connect();
  const struct {
    std::string name, reason;
  } cases[] = {
      {"lan.test", "订阅链接必须指向公网服务器。"},
      {"node-only.test", "无法解析订阅服务器地址。"},
  };
  for (const auto& c : cases) {
    for (const std::string outbound : {"direct", "proxy"}) {
      auto answer = apply_rule_for(c.name, outbound, "/admin");
      ASSERT_TRUE(answer.ok()) << answer.error();
      // Not probed, and never read as a pass.
      EXPECT_EQ(answer.value().at("targetVerification"), (Json{{"outboundVerified", false},
                                                               {"reason", c.reason},
                                                               {"skipped", true},
                                                               {"target", c.name}}))
          << c.name << " via " << outbound;
    }
  }
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(vpn_up());
}

TEST_F(ApplyVerifyTest, NoLineForTheTargetIsNoEvidenceAndNoMismatch) {
  connect();
  // The core cannot reach the target's address, so it logs no route for it.
  host.vet_target = [this](std::string_view) -> Result<VerifyTarget> {
    return VerifyTarget{"unlogged.test",
                        "http://unlogged.test:" + std::to_string(site.port()) + "/page"};
  };
  save_rules(site_rules("proxy"));
  auto answer = apply(verify("direct"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const Json& verification = answer.value().at("targetVerification");
  EXPECT_EQ(verification.at("kernelLogEvidence"), nullptr) << verification.dump();
  EXPECT_EQ(verification.at("outboundVerified"), false);
  EXPECT_EQ(verification.at("note"), "内核日志中未找到该目标的路由记录，未能确认实际出站。");
  // The core was given its full time to log a route.
  EXPECT_GE(verification.at("latencyMs").get<std::uint64_t>(), 90u);

  // A target the vetting refuses is not probed: the restart still answers, and says so.
  host.vet_target = [](std::string_view) -> Result<VerifyTarget> {
    return Error{"FORBIDDEN_TARGET"};
  };
  auto refused = apply(verify("direct"));
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused.value().at("targetVerification"), (Json{{"outboundVerified", false},
                                                            {"reason", "FORBIDDEN_TARGET"},
                                                            {"skipped", true},
                                                            {"target", site_url()}}));
  EXPECT_EQ(refused.value().at("tunnelReloaded"), true);
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(ApplyVerifyTest, ARouteTheOtherWayIsAMismatchAndTheRollbackRestoresTheOldRules) {
  connect();
  save_rules(site_rules("proxy"));
  auto answer = apply(verify("direct"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "PATH_MISMATCH: 目标 site.test 期望走 'direct'，但内核实际观测出站为 'proxy'。");
  // The request went through the node, and the new core stays up.
  EXPECT_EQ(site.requests().size(), 1u);
  EXPECT_TRUE(vpn_up());
  EXPECT_EQ(routed_domains(invocations("run").back().config, "proxy"),
            std::vector<std::string>{"site.test"});

  // The caller restores its snapshot and applies again without a target.
  save_rules({});
  auto rolled_back = apply(PolicyApplyRequest{});
  ASSERT_TRUE(rolled_back.ok()) << rolled_back.error();
  EXPECT_EQ(rolled_back.value().at("tunnelReloaded"), true);
  EXPECT_EQ(rolled_back.value().at("targetVerification"), nullptr);
  EXPECT_TRUE(routed_domains(invocations("run").back().config, "proxy").empty());
  EXPECT_TRUE(vpn_up());
  EXPECT_EQ(child_pids().size(), 1u);
  EXPECT_EQ(auto_rollback_completed_message(env, answer.error(), "snap_v1", 3, true, true),
            "AUTO_ROLLBACK_COMPLETED: 应用分流方案时验证未通过（原因：" + answer.error() +
                "）。本地保护机制已自动恢复至上一份安全配置快照 'snap_v1'（当前策略版本 "
                "v3，隧道保持安全保护状态，"
                "未退化为全局直连；恢复验证：通过）。");
}

TEST_F(ApplyVerifyTest, ARestartThatFailsIsBroughtBackByTheRollback) {
  connect();
  // The connect's run, the restart's run that dies at once, the rollback's run.
  script_runs(Json::array({nullptr,
                           {{"exit", {{"after_ms", 0}, {"code", 1}, {"stderr", "restart dies\n"}}}},
                           nullptr}));
  save_rules(site_rules("direct"));
  auto answer = apply(verify("direct"));
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("restart dies"), std::string::npos) << answer.error();
  EXPECT_FALSE(vpn_up());
  EXPECT_EQ(env.state->active_mode.get(), std::nullopt);
  EXPECT_TRUE(child_pids().empty());
  // A failed restart is not reported as protected.
  EXPECT_NE(auto_rollback_completed_message(env, answer.error(), "snap_v1", 3, false, true)
                .find("VPN 当前处于未连接状态"),
            std::string::npos);

  save_rules({});
  PolicyApplyRequest rollback;
  rollback.restore_interrupted_tunnel = true;
  auto restored = apply(rollback);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored.value().at("tunnelReloaded"), true);
  EXPECT_EQ(restored.value().at("activeTunnelMode"), "proxy");
  EXPECT_TRUE(vpn_up());
  EXPECT_EQ(env.state->active_node_key.get(), "node-a|");
  EXPECT_TRUE(routed_domains(invocations("run").back().config, "direct").empty());
  EXPECT_EQ(invocations("run").size(), 3u);
  EXPECT_NE(auto_rollback_completed_message(env, answer.error(), "snap_v1", 3, true, true)
                .find("隧道保持安全保护状态"),
            std::string::npos);
}

TEST_F(ApplyVerifyTest, ARollbackThatCannotStartEitherSaysTheVpnIsDown) {
  connect();
  const Json dies = {{"exit", {{"after_ms", 0}, {"code", 1}, {"stderr", "dies\n"}}}};
  script_runs(Json::array({nullptr, dies, dies}));
  save_rules(site_rules("direct"));
  auto answer = apply(verify("direct"));
  ASSERT_FALSE(answer.ok());
  save_rules({});
  PolicyApplyRequest rollback;
  rollback.restore_interrupted_tunnel = true;
  EXPECT_FALSE(apply(rollback).ok());
  EXPECT_FALSE(vpn_up());
  EXPECT_EQ(auto_rollback_completed_message(env, "e", "snap_v1", 3, false, true),
            "AUTO_ROLLBACK_COMPLETED: "
            "应用分流方案时验证未通过（原因：e）。本地保护机制已自动恢复至上一份安全配置快照 "
            "'snap_v1'（当前策略版本 v3；VPN "
            "当前处于未连接状态（隧道已停止，未能恢复），流量不受隧道保护，请重新连接；"
            "恢复验证：已还原配置）。");
  // The tunnel is brought back once at most: a later apply starts nothing.
  EXPECT_EQ(apply(rollback).value().at("tunnelReloaded"), false);
  EXPECT_EQ(invocations("run").size(), 3u);
}

// A change whose caller does not roll back (a rule removal) leaves the stopped tunnel behind; the
// next change forgets it, so that change's rollback cannot bring an old tunnel back long after.
TEST_F(ApplyVerifyTest, OnlyTheCallRightAfterAFailedRestartBringsItsTunnelBack) {
  connect();
  const Json dies = {{"exit", {{"after_ms", 0}, {"code", 1}, {"stderr", "dies\n"}}}};
  script_runs(Json::array({nullptr, dies, nullptr}));
  save_rules(site_rules("direct"));
  ASSERT_FALSE(apply(verify("direct")).ok());
  ASSERT_FALSE(vpn_up());

  save_rules({});
  auto later = apply(PolicyApplyRequest{});
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later.value().at("tunnelReloaded"), false);
  PolicyApplyRequest rollback;
  rollback.restore_interrupted_tunnel = true;
  auto rolled_back = apply(rollback);
  ASSERT_TRUE(rolled_back.ok()) << rolled_back.error();
  EXPECT_EQ(rolled_back.value().at("tunnelReloaded"), false);
  EXPECT_FALSE(vpn_up());
  EXPECT_EQ(invocations("run").size(), 2u);
}

TEST_F(ApplyVerifyTest, APageDisconnectDuringTheRestartLeavesTheVpnDown) {
  connect();
  // The restart's core takes its time to listen; the disconnect comes meanwhile.
  script_runs(Json::array({nullptr, {{"listen_delay_ms", 3000}}}));
  save_rules(site_rules("direct"));
  auto restart = std::async(std::launch::async, [&] { return apply(verify("direct")); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (invocations("run").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(invocations("run").size(), 2u);
  ASSERT_TRUE(mivra::disconnect(engine.app, *env.state, engine.settings).ok());
  auto answer = restart.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kConnectCancelled);
  EXPECT_FALSE(vpn_up());
  EXPECT_TRUE(child_pids().empty());
  // Nothing brings the tunnel back against the user's disconnect.
  PolicyApplyRequest rollback;
  rollback.restore_interrupted_tunnel = true;
  EXPECT_EQ(apply(rollback).value().at("tunnelReloaded"), false);
  EXPECT_FALSE(vpn_up());
}

TEST_F(ApplyVerifyTest, ARestartQueuedBehindADisconnectStartsNothing) {
  connect();
  save_rules(site_rules("direct"));
  const std::size_t runs_before = invocations("run").size();
  // A disconnect has the operation lock when the apply comes to restart.
  std::optional<OperationLock::Guard> disconnecting = cancel_connect_and_lock(*env.state);
  auto restart = std::async(std::launch::async, [&] { return apply(verify("direct")); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (env.state->operation_lock.queued() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(env.state->operation_lock.queued(), 2u);
  ASSERT_TRUE(
      disconnect_inner_from_dir(&engine.app, env.data_dir, *env.state, engine.settings).ok());
  disconnecting.reset();

  auto answer = restart.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value().at("tunnelReloaded"), false);
  EXPECT_FALSE(vpn_up());
  EXPECT_EQ(invocations("run").size(), runs_before);
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(ApplyVerifyTest, AChainedConnectionKeepsItsKeyAndNodeAcrossTheRestart) {
  testing::Socks5Upstream exit_node(
      testing::Socks5Upstream::Hosts{{"check.test", "127.0.0.1"}, {kSiteAddress, "127.0.0.1"}});
  Json exit_outbound = {{"type", "socks"},
                        {"tag", "proxy"},
                        {"server", "node-b.test"},
                        {"server_port", exit_node.port()}};
  ASSERT_TRUE(save_subscription(engine.app, "https://sub.example.test/s",
                                {Json{{"id", "exit"},
                                      {"name", "Exit"},
                                      {"proxyTag", "proxy"},
                                      {"outbounds", Json::array({exit_outbound})}}},
                                std::nullopt, std::nullopt)
                  .ok());
  ConnectRequest chained = engine.request();
  chained.chain_node_id = "direct:exit";
  connect(chained);
  ASSERT_EQ(env.state->active_node_key.get(), "node-a|direct:exit");
  const std::size_t before = exit_node.connection_count();

  save_rules({rule("other.test", "direct")});
  auto answer = apply(verify("proxy"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value().at("targetVerification").at("kernelLogEvidence").at("observedOutbound"),
            "proxy");
  EXPECT_EQ(env.state->active_node_key.get(), "node-a|direct:exit");
  const Json node = env.state->active_node.get().value();
  EXPECT_EQ(node.at("id"), "node-a");
  EXPECT_EQ(node.at("name"), "node-a");
  EXPECT_EQ(node.at("proxyTag"), "chain-exit");
  // The probe left through the chain's exit.
  EXPECT_GT(exit_node.connection_count(), before);
}

TEST_F(ApplyVerifyTest, WithoutATunnelOnlyTheCheckRuns) {
  // Never connected: the first authorised node stands for the check; nothing is requested.
  authorized = {engine.node("node-a")};
  save_rules(site_rules("direct"));
  auto answer = apply(verify("direct"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(to_compact(answer.value()), to_compact(Json{{"note", kAppliedOnNextConnectNote},
                                                        {"singBoxConfigCheck", "passed"},
                                                        {"tunnelReloaded", false}}));
  EXPECT_EQ(verify_checks(), 1u);
  EXPECT_TRUE(invocations("run").empty());
  EXPECT_TRUE(site.requests().empty());

  // No node at all: nothing to build, and the answer says the check did not run.
  authorized.clear();
  auto skipped = apply(verify("direct"));
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped.value().at("singBoxConfigCheck"), "skipped");
  EXPECT_EQ(verify_checks(), 1u);

  // A simulated failure comes before everything.
  PolicyApplyRequest simulated;
  simulated.simulate_failure = true;
  authorized = {engine.node("node-a")};
  EXPECT_EQ(apply(simulated).error(), kSimulatedVerificationFailure);
  EXPECT_EQ(verify_checks(), 1u);
}

TEST_F(ApplyVerifyTest, ACheckFileCutShortIsRemoved) {
  authorized = {engine.node("node-a")};
  save_rules(site_rules("direct"));
  // In a child whose files may not grow past 64 bytes, the check file's write fails half done.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto answer = apply(verify("direct"));
    const bool left = fs::exists(env.data_dir / kVerifyCheckFile);
    ::_exit(answer.ok() ? 1 : left ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write did not fail; 2: the cut file stayed";
}

TEST_F(ApplyVerifyTest, AConfigurationTheCoreRefusesLeavesTheTunnelAlone) {
  connect();
  const int pid = child_pids().at(0);
  engine.control["check"] = {
      {"code", 1}, {"stderr", "rule refused\n"}, {"when_config_contains", "refused.test"}};
  engine.write_control();
  save_rules({rule("refused.test", "direct")});
  auto answer = apply(verify("direct"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "rule refused\n");
  EXPECT_EQ(child_pids(), std::vector<int>{pid});
  EXPECT_EQ(invocations("run").size(), 1u);
}

TEST_F(ApplyVerifyTest, TheExpectationIsWhatTheRulesInForceSayOfTheTarget) {
  engine.ship_route_rules(site);  // the domestic list
  const CustomRouteRule cidr_direct = routing_test::custom_rule("ip_cidr", "1.2.3.0/24", "direct");
  const CustomRouteRule suffix_direct =
      routing_test::custom_rule("domain_suffix", "site.test", "direct");
  const CustomRouteRule site_proxy = rule("site.test", "proxy");
  const CustomRouteRule v6_direct =
      routing_test::custom_rule("ip_cidr", "2606:4700::/32", "direct");
  const std::string uncompared =
      "目标未命中任何自定义规则，智能分流可能按国内 IP "
      "段或站点规则集将其直连，因此未比较内核出站。";
  using Rules = std::vector<CustomRouteRule>;
  const struct {
    std::string name, host;
    Rules rules, added;
    bool smart_split;
    std::optional<std::string> outbound, reason;
  } cases[] = {
      // An address rule to direct first, the target's domain rule to the tunnel after it.
      {"mixed plan",
       "site.test",
       {cidr_direct, site_proxy},
       {cidr_direct, site_proxy},
       false,
       "proxy",
       {}},
      {"address rule",
       "1.2.3.4",
       {cidr_direct, site_proxy},
       {cidr_direct, site_proxy},
       false,
       "direct",
       {}},
      {"bracketed IPv6 host", "[2606:4700::1111]", {v6_direct}, {v6_direct}, false, "direct", {}},
      {"default route", "elsewhere.test", {cidr_direct}, {}, false, "proxy", {}},
      // Smart split's address and site lists may send it direct: nothing to compare.
      {"default route under smart split", "1.0.1.1", {}, {}, true, {}, uncompared},
      {"domestic suffix", "www.baidu.com", {}, {}, true, "direct", {}},
      {"custom rule under smart split", "site.test", {site_proxy}, {site_proxy}, true, "proxy", {}},
  };
  for (const auto& c : cases) {
    auto expected = expect_target_route(env, c.host, c.rules, c.added, c.smart_split);
    ASSERT_TRUE(expected.ok()) << c.name << ": " << expected.error();
    EXPECT_EQ(expected.value().outbound, c.outbound) << c.name;
    EXPECT_EQ(expected.value().uncompared_reason, c.reason) << c.name;
  }

  // A new rule an earlier one shadows never decides its target.
  auto shadowed =
      expect_target_route(env, "site.test", {suffix_direct, site_proxy}, {site_proxy}, false);
  ASSERT_FALSE(shadowed.ok());
  EXPECT_EQ(shadowed.error(),
            "RULE_NOT_IN_FORCE: 新增规则 domain:site.test -> proxy 对目标 site.test "
            "不会生效：排在它前面的规则 "
            "domain_suffix:site.test -> direct 先匹配该目标。请先移除或修改该规则后重新预览。");
}

}  // namespace
}  // namespace mivra
