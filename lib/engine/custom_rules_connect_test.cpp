// The routing policy's custom rules end to end: a policy in the data directory, a connect through
// the sing-box stand-in in proxy and in TUN mode, and each test host's connection seen leaving by
// the outbound its rule names.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"
#include "engine/connection.h"
#include "engine/testing/engine_test_support.h"
#include "routing/policy_records.h"
#include "routing/testing/routing_test_support.h"
#include "testing/proxy_wire.h"
#include "testing/root_tests.h"

namespace mivra::engine_test {
namespace {

using namespace std::chrono_literals;
namespace wire = testing::wire;

using routing_test::custom_rule;

const testing::Socks5Upstream::Hosts kTestHosts = {
    {"direct.test", "127.0.0.1"},     {"proxied.test", "127.0.0.1"}, {"a.suffix.test", "127.0.0.1"},
    {"x-kwdirect.test", "127.0.0.1"}, {"unruled.test", "127.0.0.1"},
};

void write_policy(const EngineWorld& world) {
  RoutingPolicyState policy = RoutingPolicyState::defaults(1760000000);
  policy.custom_rules = {
      custom_rule("domain", "direct.test", "direct"),
      custom_rule("domain_suffix", "suffix.test", "proxy"),
      custom_rule("domain_keyword", "kwdirect", "direct"),
      // This machine's loopback addresses are refused before any custom rule: this one never
      // applies.
      custom_rule("ip_cidr", "127.0.0.0/8", "proxy"),
      custom_rule("process_name", "curl", "direct"),
      custom_rule("domain", "proxied.test", "proxy"),
  };
  ASSERT_TRUE(write_policy_state_file(world.data_dir() / kPolicyFileName, policy).ok());
}

// Asks for a tunnel through the core's local mixed port to `host`, at the check server's port;
// `refused`: the core turns it away.
void connect_through_core(std::uint16_t local_port, const std::string& host, std::uint16_t port,
                          bool refused) {
  auto fd = wire::connect_tcp("127.0.0.1", local_port, 2s);
  ASSERT_TRUE(fd.ok()) << fd.error();
  const Status opened = wire::http_client_connect(fd.value().get(), {host, port}, std::nullopt,
                                                  std::nullopt, wire::deadline_in(5s));
  EXPECT_EQ(opened.ok(), !refused) << host << ": " << (opened.ok() ? "opened" : opened.error());
}

// The core log's outbound for connections to `destination`.
std::string logged_outbound(const EngineWorld& world, const std::string& destination) {
  const auto log = read_file(world.data_dir() / "sing-box.log");
  if (!log.ok()) return log.error();
  for (const std::string outbound : {"outbound/direct[direct]", "outbound/socks[proxy]"}) {
    if (log.value().find(outbound + ": outbound connection to " + destination) != std::string::npos)
      return outbound;
  }
  return "none";
}

// The compiled rules between the private-address rule and the end, by their match key (the
// resolution and refusal that guard a rule sending names direct left out).
std::vector<std::string> custom_rule_keys(const Json& config) {
  std::vector<std::string> keys;
  bool after_private = false;
  for (const Json& rule : config["route"]["rules"]) {
    if (after_private && rule["action"] == "route") {
      for (const auto& [key, value] : rule.items()) {
        if (key != "action" && key != "outbound") keys.push_back(key);
      }
    }
    after_private = after_private || rule.contains("ip_is_private");
  }
  return keys;
}

// Every connection comes from "curl", which a process rule sends direct: in TUN mode that rule is
// in force and takes each host no earlier rule decides; in proxy mode it is left out.
void expect_rules_in_force(EngineWorld& world, TunnelMode mode) {
  world.control["process_name"] = "curl";
  world.write_control();
  write_policy(world);
  DesktopStateInner state;
  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  ASSERT_EQ(connected.value().mode, mode);

  const bool tun = mode == TunnelMode::kTun;
  const std::string direct = "outbound/direct[direct]", proxy = "outbound/socks[proxy]";
  const std::uint16_t port = world.check_server.port();
  const std::string at = ":" + std::to_string(port);
  const struct {
    std::string host;
    std::string outbound;
  } cases[] = {
      {"direct.test", direct},
      {"a.suffix.test", proxy},
      {"x-kwdirect.test", direct},
      {"127.0.0.1", "none"},  // refused: no outbound carries it
      {"proxied.test", tun ? direct : proxy},
      {"unruled.test", tun ? direct : proxy},
  };
  std::vector<std::string> proxied = {"a.suffix.test" + at};
  if (!tun)
    proxied = {"a.suffix.test" + at, "check.test" + at, "proxied.test" + at, "unruled.test" + at};
  for (const auto& c : cases) {
    connect_through_core(state.local_proxy_port.get().value(), c.host, port, c.outbound == "none");
    EXPECT_EQ(logged_outbound(world, c.host + at), c.outbound)
        << tunnel_mode_name(mode) << " " << c.host;
  }
  // The node saw exactly the proxied connections, the connectivity check included.
  std::vector<std::string> targets = world.upstream.targets();
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, proxied) << tunnel_mode_name(mode);

  std::vector<std::string> expected_keys = {"domain", "domain_suffix", "domain_keyword", "ip_cidr"};
  if (tun) expected_keys.push_back("process_name");
  expected_keys.push_back("domain");
  EXPECT_EQ(custom_rule_keys(world.run_configs().at(0)), expected_keys) << tunnel_mode_name(mode);

  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
}

TEST(CustomRules, ProxyModeLeavesTheProcessRuleOut) {
  EngineWorld world(kTestHosts);
  expect_rules_in_force(world, TunnelMode::kProxy);
}

TEST(CustomRules, TunModeHasTheProcessRuleInForce) {
  if (::geteuid() != 0) SKIP_OR_FAIL_ROOT_TEST("the helper stand-in must be owned by root");
  HelperWorld world(false, kTestHosts);
  world.control["run"] = {{"tun", "start"}};
  expect_rules_in_force(world, TunnelMode::kTun);
}

}  // namespace
}  // namespace mivra::engine_test
