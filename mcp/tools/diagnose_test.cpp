#include "mcp/tools/diagnose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "mcp/tools/testing/probe_test_support.h"
#include "mcp/service/runtime.h"
#include "routing/testing/routing_test_support.h"
#include "testing/scripted_command_runner.h"

namespace mivra {
namespace {

using testing::ReceivedRequest;
using testing::ScriptedResponse;

constexpr std::string_view kNotPublic = "订阅链接必须指向公网服务器。";

IpAddress ip(std::string_view text) { return *parse_ip_address(text); }

// Stands for the system resolver: "web.test" has a public address, "lan.test" a private one.
Result<std::vector<IpAddress>> test_lookup(const std::string& host, std::uint16_t) {
  if (host == "web.test") return std::vector<IpAddress>{ip("11.222.0.2")};
  if (host == "lan.test") return std::vector<IpAddress>{ip("127.0.0.1")};
  if (host == "dual.test") {
    return std::vector<IpAddress>{ip("11.222.0.2"), ip("2606:4700::1111"), ip("11.222.0.2"),
                                  ip("11.222.0.3"), ip("2606:4700::1111")};
  }
  return Error{"Name or service not known"};
}

TEST(DiagnoseTarget, RefusesLocalPrivateAndNumericTargets) {
  const std::string local =
      "FORBIDDEN_TARGET: 禁止使用诊断工具探测本机或内网主机（localhost / .local）。";
  const auto invalid = [](const std::string& t) {
    return "INVALID_TARGET: 目标 '" + t + "' 不是有效的公网域名或 IP 地址。";
  };
  const auto private_address = [](const std::string& a) {
    return "FORBIDDEN_TARGET: 禁止探测私有、回环或保留 IP 地址（" + a + "）。";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ", "INVALID_TARGET: 诊断目标不能为空。"},
      {"127.1", invalid("127.1")},
      {"0x7f.1/x", invalid("0x7f.1/x")},
      {"localhost", invalid("localhost")},
      {"localhost.", invalid("localhost.")},
      {"HTTP://example.com", invalid("HTTP://example.com")},
      {"x.localhost", local},
      {"X.LocalHost.", local},
      {"printer.local:631/queue", local},
      {"db.internal", local},
      {"http://localhost./", local},
      {"https://x.localhost/a", local},
      {"http://127.1/", private_address("127.0.0.1")},
      {"http://0x7f.0.0.1:8080/", private_address("127.0.0.1")},
      {"10.1.2.3", private_address("10.1.2.3")},
      {"http://[::1]:8080/", private_address("::1")},
      {"https://[::ffff:192.168.0.1]/", private_address("::ffff:192.168.0.1")},
      {"http://exa mple.com/", "INVALID_TARGET: 无效的 URL 'http://exa mple.com/'"},
  };
  for (const auto& [target, expected] : cases) {
    const auto vetted = extract_target_host_and_url(target);
    ASSERT_FALSE(vetted.ok()) << target;
    EXPECT_EQ(vetted.error(), expected) << target;
  }
}

TEST(DiagnoseTarget, TakesTheHostOfAURLOrABareName) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {" Example.COM/path:8080 ", "Example.COM", "https://Example.COM"},
      {"example.com:8443/x", "example.com", "https://example.com"},
      {"example.com.", "example.com", "https://example.com"},
      {"8.8.8.8", "8.8.8.8", "https://8.8.8.8"},
      {"https://Example.com./a?b", "example.com", "https://Example.com./a?b"},
      {"http://[2606:4700::1111]:80/", "[2606:4700::1111]", "http://[2606:4700::1111]:80/"},
  };
  for (const auto& [target, host, url] : cases) {
    const auto vetted = extract_target_host_and_url(target);
    ASSERT_TRUE(vetted.ok()) << target << ": " << vetted.error();
    EXPECT_EQ(vetted.value().host, host) << target;
    EXPECT_EQ(vetted.value().url, url) << target;
  }
}

TEST(DiagnoseRateLimit, FifteenCallsPerAgentInAnyMinute) {
  mcp_test::AgentWorld world;
  McpRuntime& runtime = world.runtime();
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(check_diagnose_rate_limit(runtime, "a").ok()) << i;
  const Status refused = check_diagnose_rate_limit(runtime, "a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "RATE_LIMIT_EXCEEDED: 诊断请求过于频繁（单 Agent 每分钟最多 15 次），请稍后再试。");
  EXPECT_TRUE(check_diagnose_rate_limit(runtime, "b").ok());
  // A refused call is not recorded; once the oldest call is a minute old, one more is accepted.
  runtime.diagnose_calls.with([](McpRuntime::DiagnoseCalls& calls) {
    EXPECT_EQ(calls["a"].size(), 15u);
    calls["a"].front() -= std::chrono::seconds(60);
  });
  EXPECT_TRUE(check_diagnose_rate_limit(runtime, "a").ok());
  EXPECT_FALSE(check_diagnose_rate_limit(runtime, "a").ok());
}

TEST(DiagnoseDns, ListsEachAddressOnceByFamily) {
  const DnsRecords dual = resolve_dns_records("dual.test", test_lookup);
  EXPECT_EQ(dual.to_json(), (Json{{"error", nullptr},
                                  {"ipv4Records", {"11.222.0.2", "11.222.0.3"}},
                                  {"ipv6Available", true},
                                  {"ipv6Records", {"2606:4700::1111"}}}));
  const DnsRecords literal = resolve_dns_records("[2606:4700::1111]", test_lookup);
  EXPECT_EQ(literal.ipv6, std::vector<std::string>{"2606:4700::1111"});
  const DnsRecords failed = resolve_dns_records("nowhere.test", test_lookup);
  EXPECT_EQ(failed.to_json(), (Json{{"error", "Name or service not known"},
                                    {"ipv4Records", Json::array()},
                                    {"ipv6Available", false},
                                    {"ipv6Records", Json::array()}}));
}

class Diagnose : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string port = std::to_string(world_.web.port());
    // The direct probe's pinned public address leads to the web server.
    endpoints_.direct_probe_connect_to = {"web.test:" + port + ":127.0.0.1:" + port};
  }
  Json diagnose(const std::string& target) {
    auto answer = host_diagnose_connection(world_.env, target, endpoints_, interfaces_.get());
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? answer.value() : Json();
  }
  void route_direct(const std::string& domain) {
    world_.env.runtime()->policy.with([&](RoutingPolicyState& policy) {
      CustomRouteRule rule;
      rule.id = "rule_" + domain;
      rule.rule_type = "domain";
      rule.value = domain;
      rule.outbound = "direct";
      rule.created_by = "test";
      policy.custom_rules.push_back(rule);
      ASSERT_TRUE(world_.env.runtime()->save_policy(policy).ok());
    });
  }

  mcp_test::ProbeWorld world_;
  AgentEndpoints endpoints_{test_lookup};
  // The network-information tool; the world's answers name no interface.
  std::reference_wrapper<CommandRunner> interfaces_ = world_.engine.settings.scutil_runner;
};

TEST_F(Diagnose, AnyAnswerCountsAsReachableAndNoRedirectIsFollowed) {
  world_.connect();
  for (const int status : {404, 302}) {
    world_.answer_with([status](const ReceivedRequest&) {
      return status == 302 ? ScriptedResponse::redirect(302, "http://lan.test/")
                           : ScriptedResponse::text(status, "missing");
    });
    const std::string target = world_.web_url("web.test", "/page");
    const Json answer = diagnose(target);
    for (const char* probe : {"tunnelProbe", "directProbe"}) {
      EXPECT_EQ(answer[probe]["httpStatus"], status) << probe << answer;
      EXPECT_EQ(answer[probe]["reachable"], true) << probe;
      EXPECT_TRUE(answer[probe]["latencyMs"].is_number_unsigned()) << probe;
      EXPECT_EQ(answer[probe].size(), 3u) << probe;
    }
    EXPECT_EQ(answer["vpnConnected"], true);
    EXPECT_EQ(answer["kernelRouteEvidence"]["observedOutbound"], "proxy") << answer;
    EXPECT_NE(answer["kernelRouteEvidence"]["logLine"].get<std::string>().find(
                  "outbound connection to web.test:" + std::to_string(world_.web.port())),
              std::string::npos);
    EXPECT_EQ(answer["host"], "web.test");
    EXPECT_EQ(answer["target"], target);
    EXPECT_EQ(answer["probeUrl"], target);
    EXPECT_EQ(answer["expectedRoute"], "proxy");
    EXPECT_EQ(answer["matchedRule"]["source"], "default_final");
    EXPECT_EQ(answer["dns"]["ipv4Records"], Json::array({"11.222.0.2"}));
    EXPECT_EQ(answer["protocolPaths"]["dns"],
              "proxy-dns (https://1.1.1.1/dns-query via VPN tunnel)");
    EXPECT_EQ(answer.size(), 12u);
  }
  // Two probes per call; the redirect target was never asked for.
  EXPECT_EQ(world_.web.requests().size(), 4u);
  // The tunnel probe left through the node.
  const std::string through_node = "web.test:" + std::to_string(world_.web.port());
  const std::vector<std::string> relayed = world_.engine.upstream.targets();
  EXPECT_EQ(std::count(relayed.begin(), relayed.end(), through_node), 2);
}

TEST_F(Diagnose, ADirectRoutedNameWithAPrivateAddressIsNotProbed) {
  route_direct("lan.test");
  world_.connect();
  const Json answer = diagnose(world_.web_url("lan.test", "/admin"));
  EXPECT_EQ(answer["expectedRoute"], "direct");
  EXPECT_EQ(answer["matchedRule"]["source"], "custom_rule");
  EXPECT_EQ(answer["dns"]["ipv4Records"], Json::array({"127.0.0.1"}));
  const Json skipped = Json{{"reachable", false}, {"reason", kNotPublic}, {"skipped", true}};
  EXPECT_EQ(answer["tunnelProbe"], skipped);
  EXPECT_EQ(answer["directProbe"], skipped);
  EXPECT_EQ(answer["protocolPaths"]["dns"], "cn-dns (https://dns.alidns.com/dns-query via direct)");
  EXPECT_TRUE(world_.web.requests().empty());
}

// The tunnel probe of a name that may go direct asks the core for the address the guard checked
// (11.222.0.2, what this machine's resolver says), never the name, which the core would resolve
// again. The stand-in core does not sniff the name back from the request, so the address carries
// a direct rule of its own here.
TEST_F(Diagnose, APublicNameRoutedDirectIsProbedAtItsCheckedAddressAndTheCoreLogShowsTheRoute) {
  route_direct("web.test");
  world_.env.runtime()->policy.with([&](RoutingPolicyState& policy) {
    policy.custom_rules.push_back(routing_test::custom_rule("ip_cidr", "11.222.0.2/32", "direct"));
    ASSERT_TRUE(world_.env.runtime()->save_policy(policy).ok());
  });
  world_.connect();
  const std::string port = std::to_string(world_.web.port());
  const Json answer = diagnose("http://web.test:" + port + "/");
  EXPECT_EQ(answer["expectedRoute"], "direct");
  EXPECT_EQ(answer["tunnelProbe"]["httpStatus"], 204) << answer;
  EXPECT_EQ(answer["directProbe"]["httpStatus"], 204);
  EXPECT_EQ(answer["kernelRouteEvidence"]["observedOutbound"], "direct") << answer;
  EXPECT_NE(answer["kernelRouteEvidence"]["logLine"].get<std::string>().find(
                "outbound connection to 11.222.0.2:" + port),
            std::string::npos)
      << answer;
  // Both requests still name the site.
  for (const auto& request : world_.web.requests())
    EXPECT_EQ(request.headers.at("host"), "web.test:" + port);
}

TEST_F(Diagnose, AnAddressRuleDecidesTheRouteOfAURLsIPv6Host) {
  world_.env.runtime()->policy.with([&](RoutingPolicyState& policy) {
    policy.custom_rules = {routing_test::custom_rule("ip_cidr", "2606:4700::/32", "direct")};
  });
  // The user name keeps both probes at home: the guard refuses it.
  const Json answer = diagnose("http://u@[2606:4700::1111]/");
  EXPECT_EQ(answer["host"], "[2606:4700::1111]");
  EXPECT_EQ(answer["expectedRoute"], "direct") << answer;
  EXPECT_EQ(answer["matchedRule"]["source"], "custom_rule");
  EXPECT_EQ(answer["directProbe"]["skipped"], true);
}

TEST_F(Diagnose, ANameOnlyTheNodeResolvesIsProbedThroughTheTunnelOnly) {
  world_.connect();
  // "trace.test" is known to the node, not to this machine's resolver.
  const Json answer = diagnose(world_.web_url("trace.test", "/"));
  EXPECT_EQ(answer["dns"]["error"], "Name or service not known");
  EXPECT_EQ(answer["tunnelProbe"]["httpStatus"], 204) << answer;
  EXPECT_EQ(answer["kernelRouteEvidence"]["observedOutbound"], "proxy");
  EXPECT_EQ(answer["directProbe"]["reason"], "无法解析订阅服务器地址。");

  // Routed direct, the core would dial it from this machine: neither probe goes.
  route_direct("trace.test");
  const Json direct = diagnose(world_.web_url("trace.test", "/"));
  EXPECT_EQ(direct["tunnelProbe"]["reason"], "无法解析订阅服务器地址。");
  EXPECT_EQ(direct["directProbe"]["reason"], "无法解析订阅服务器地址。");
  EXPECT_EQ(world_.web.requests().size(), 1u);
}

TEST_F(Diagnose, NotConnectedOnlyTheDirectProbeRuns) {
  const Json answer = diagnose(world_.web_url("web.test", "/"));
  EXPECT_EQ(answer["vpnConnected"], false);
  EXPECT_EQ(answer["tunnelProbe"], (Json{{"reachable", false},
                                         {"reason", "VPN 当前未连接，未执行隧道内探测。"},
                                         {"skipped", true}}));
  EXPECT_TRUE(answer["kernelRouteEvidence"].is_null());
  EXPECT_EQ(answer["directProbe"]["httpStatus"], 204);
  EXPECT_EQ(world_.web.requests().size(), 1u);
}

// In TUN mode the tunnel would take a direct probe too: it is bound to the physical interface
// the network information names (here one this machine lacks, so binding it fails), or, with no
// such interface, it is not made and the answer says why. The tunnel probe runs either way.
TEST_F(Diagnose, InTunModeTheDirectProbeLeavesOutsideTheTunnelOrIsNotMade) {
  world_.connect();
  world_.state->active_mode.set(TunnelMode::kTun);
  const Json unbound = diagnose(world_.web_url("web.test", "/"));
  EXPECT_EQ(unbound["directProbe"],
            (Json{{"reachable", false},
                  {"reason",
                   "TUN 模式下未能确定隧道之外的物理网卡，直连探测无法绕开隧道，未执行直连探测。"},
                  {"skipped", true}}));
  EXPECT_EQ(unbound["tunnelProbe"]["httpStatus"], 204);

  testing::ScriptedCommandRunner scutil([](const CommandRequest&) -> Result<CommandOutput> {
    return testing::ScriptedCommandRunner::exited(0, "Network interfaces: utun4 en0\n");
  });
  interfaces_ = scutil;
  const Json bound = diagnose(world_.web_url("web.test", "/"));
  EXPECT_EQ(bound["directProbe"]["reachable"], false) << bound;
  EXPECT_THAT(bound["directProbe"]["error"].get<std::string>(),
              ::testing::Not(::testing::IsEmpty()));
  EXPECT_EQ(bound["tunnelProbe"]["httpStatus"], 204);
  // Only the tunnel probes reached the server.
  EXPECT_EQ(world_.web.requests().size(), 2u);
}

TEST_F(Diagnose, AFailedProbeCarriesTheClientsError) {
  world_.connect();
  endpoints_.direct_probe_connect_to = {"web.test:" + std::to_string(world_.web.port()) +
                                        ":127.0.0.1:1"};
  const Json answer = diagnose(world_.web_url("web.test", "/"));
  EXPECT_EQ(answer["directProbe"]["reachable"], false);
  EXPECT_TRUE(answer["directProbe"]["error"].is_string());
  EXPECT_FALSE(answer["directProbe"]["error"].get<std::string>().empty());
  EXPECT_EQ(answer["tunnelProbe"]["reachable"], true);
}

}  // namespace
}  // namespace mivra
