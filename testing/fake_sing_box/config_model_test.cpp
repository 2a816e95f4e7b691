/*
 * Tests the refusal stages by their exact messages and the route decision by outbound and rule
 * position. One helper runs the stages in order and returns the first refusal, and the bad
 * configurations are single edits to fresh copies of the generated one. Small inline
 * configurations cover routing by inbound, logical and inverted rules, and process names.
 */
#include "testing/fake_sing_box/config_model.h"

#include <gtest/gtest.h>

#include "testing/fake_sing_box/config_fixture.h"

namespace mivra::testing::fake_sing_box {
namespace {

using nlohmann::json;

// The first refusal of the stages `run` goes through.
Status refusal(const json& config) {
  // A patch aimed at a later stage has to pass the earlier ones, or their message comes back in
  // place of the expected one.
  for (auto stage : {decode_refusals, build_refusals, start_refusals}) {
    if (auto status = stage(config); !status.ok()) return status;
  }
  return {};
}

// Each inbound has its own rule, and in_2 leads to an exit that detours through its entry. There
// is no in_1, which the routing test uses to reach the final. The proxy servers are names and not
// addresses, so the default resolver is looked up for them and has to exist.
json batch_config() {
  return json::parse(R"({
    "log": {"level": "warn"},
    "dns": {"servers": [{"type": "udp", "tag": "direct-dns", "server": "198.51.100.53"},
                        {"type": "local", "tag": "local-dns"}],
            "final": "direct-dns"},
    "inbounds": [{"type": "mixed", "tag": "in_0", "listen": "127.0.0.1", "listen_port": 20000},
                 {"type": "mixed", "tag": "in_2", "listen": "127.0.0.1", "listen_port": 20002}],
    "outbounds": [{"type": "socks", "tag": "n0_proxy", "server": "node-a.test", "server_port": 1080},
                  {"type": "vless", "tag": "n2_chain-entry", "server": "node-b.test", "server_port": 443},
                  {"type": "trojan", "tag": "n2_chain-exit", "server": "node-c.test", "server_port": 443,
                   "detour": "n2_chain-entry"},
                  {"type": "direct", "tag": "direct"}],
    "route": {"auto_detect_interface": true, "default_domain_resolver": "direct-dns",
              "rules": [{"inbound": ["in_0"], "action": "route", "outbound": "n0_proxy"},
                        {"inbound": ["in_2"], "action": "route", "outbound": "n2_chain-exit"}],
              "final": "direct"}
  })");
}

TEST(ConfigModel, AcceptsGeneratedShapes) {
  EXPECT_TRUE(refusal(generated_config()).ok()) << refusal(generated_config()).error();
  EXPECT_TRUE(refusal(batch_config()).ok()) << refusal(batch_config()).error();
  // Proxy mode: the builder's inbounds replaced by the local mixed inbound.
  json proxy = generated_config();
  // The rest of the configuration stays as it was. A rule that still names a replaced inbound
  // would pass, since the checks of config_model.cpp do not look up a rule's inbound.
  proxy["inbounds"] = json::parse(R"([{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                                       "listen_port": 20000, "set_system_proxy": false}])");
  EXPECT_TRUE(refusal(proxy).ok());
}

TEST(ConfigModel, RefusesBrokenShapesAndDanglingReferences) {
  // Each case patches a newly read fixture, so edits do not add up. The indexes are positions in
  // that file: a replace or remove whose path is missing makes patch() throw and gives no status.
  // A path ending in "/-" appends. In the circular case chain-exit already detours to chain-entry,
  // and the added detour closes the loop, which is reported from chain-entry because that is the
  // first outbound walked.
  const PatchCase cases[] = {
      {"replace", "/outbounds/1/detour", "missing",
       "dependency[missing] not found for outbound[chain-exit]"},
      {"add", "/outbounds/0/detour", "chain-exit",
       "circular outbound dependency: chain-entry -> chain-exit -> chain-entry"},
      {"replace", "/route/final", "nope", "default outbound not found: nope"},
      {"replace", "/route/rules/9/rule_set/0", "geosite-us",
       "initialize rule[9]: rule-set not found: geosite-us"},
      {"add", "/route/rule_set/-",
       json{{"type", "remote"}, {"tag", "geosite-cn"}, {"url", "https://a.test/x.srs"}},
       "initialize router: duplicate rule-set tag: geosite-cn"},
      {"replace", "/route/rules/3",
       json{{"type", "logical"}, {"mode", "and"}, {"rules", json::array()}},
       "initialize router: parse rule[3]: missing conditions"},
      {"replace", "/route/default_domain_resolver", "x",
       "initialize outbound[0]: default domain resolver not found: x"},
      {"add", "/outbounds/2/domain_resolver", "x",
       "initialize outbound[2]: domain resolver not found: x"},
      {"replace", "/dns/final", "x", "default DNS server not found: x"},
      {"remove", "/dns/rules/1/server", nullptr,
       "initialize dns router: parse dns rule[1]: missing server field"},
      {"replace", "/dns/rules/0/mode", "xor",
       "initialize dns router: parse dns rule[0]: unknown logical mode: xor"},
      {"replace", "/dns/rules/0/rules/1",
       json{{"type", "logical"}, {"mode", "xor"}, {"rules", json::array()}},
       "initialize dns router: parse dns rule[0]: sub rule[1]: unknown logical mode: xor"},
      {"replace", "/dns/rules/4/rule_set", "geosite-us",
       "initialize dns router: dns rule[4]: rule-set not found: geosite-us"},
      {"replace", "/dns/servers/2/detour", "x",
       "start dns/https[proxy-dns]: outbound detour not found: x"},
      {"replace", "/dns/servers/1/domain_resolver", "x",
       "dependency[x] not found for server[cn-dns]"},
      {"replace", "/outbounds/2/tag", "chain-entry",
       "duplicate outbound/endpoint tag: chain-entry"},
      {"add", "/inbounds/-", json{{"type", "mixed"}, {"tag", "tun-in"}},
       "duplicate inbound tag: tun-in"},
      // Retired TUN fields pass the decoder and are refused when the inbound is built.
      {"add", "/inbounds/0/sniff", true,
       "initialize inbound[0]: legacy inbound fields are deprecated in sing-box 1.11.0 and removed "
       "in sing-box "
       "1.13.0, checkout migration: "
       "https://sing-box.sagernet.org/migration/#migrate-legacy-inbound-fields-to-rule-"
       "actions"},
      {"add", "/inbounds/0/gso", true,
       "initialize inbound[0]: GSO option in tun is deprecated in sing-box 1.11.0 and removed in "
       "sing-box 1.12.0"},
      {"add", "/inbounds/0/inet4_address", "172.19.0.1/30",
       "initialize inbound[0]: legacy tun address fields are deprecated in sing-box 1.10.0 and "
       "removed in sing-box "
       "1.12.0"},
  };
  // The first case that is wrongly accepted ends the helper at its ASSERT, and the cases after it
  // do not run.
  expect_refusals(cases, refusal);
}

// References sing-box looks up only when a connection or query meets them, and shapes it fills in
// itself, pass every stage.
TEST(ConfigModel, AcceptsWhatSingBoxLooksUpOnlyWhenUsed) {
  // No stage reads a route rule's outbound or looks up a DNS rule's server, so "gone" passes in
  // both. DNS server 1 is cn-dns, as the refusals above show; renaming it passes because DNS tags
  // are not searched for duplicates. The last patch leaves out the socks server's address, which
  // these stages do not require.
  const std::pair<std::string, json> patches[] = {
      {"/route/rules/2/outbound", "gone"},
      {"/dns/rules/1/server", "gone"},
      {"/dns/servers/1/tag", "local-dns"},
      {"/outbounds/2", json{{"type", "socks"}, {"tag", "direct"}}},
  };
  for (const auto& [path, value] : patches) {
    const json config = generated_config().patch(
        json::array({{{"op", "replace"}, {"path", path}, {"value", value}}}));
    EXPECT_TRUE(refusal(config).ok()) << path << ": " << refusal(config).error();
  }
}

TEST(ConfigModel, RoutesLikeSingBox) {
  struct Case {
    const char* inbound;
    const char* host;
    std::uint16_t port;
    const char* outbound;
    int rule;
  };
  const Case generated[] = {
      {"tun-in", "127.0.0.1", 80, "direct", 2},
      {"tun-in", "192.168.1.5", 80, "direct", 2},
      {"tun-in", "www.corp.test", 443, "chain-exit", 3},
      {"tun-in", "corp.test", 443, "chain-exit", 3},
      {"tun-in", "xcorp.test", 443, "chain-exit", -1},
      {"tun-in", "my-intranet.test", 80, "direct", 4},
      {"tun-in", "203.0.113.9", 443, "direct", 5},
      {"tun-in", "www.qq.com", 443, "direct", 7},
      {"tun-in", "qq.com.evil.test", 443, "chain-exit", -1},
      {"tun-in", "1.0.3.1", 443, "direct", 8},
      {"tun-in", "192.0.2.1", 443, "chain-exit", -1},
      {"tun-in", "example.test", 443, "chain-exit", -1},
  };
  for (const auto& c : generated) {
    auto d = decide_route(generated_config(), c.inbound, c.host, c.port);
    EXPECT_FALSE(d.reject) << c.host;
    EXPECT_EQ(d.outbound, c.outbound) << c.host;
    EXPECT_EQ(d.rule_index, c.rule) << c.host;
  }
  // The host and port are the same in all three, so only the inbound decides; in_1 has no rule and
  // goes to the final.
  const Case batch[] = {{"in_0", "check.test", 80, "n0_proxy", 0},
                        {"in_2", "check.test", 80, "n2_chain-exit", 1},
                        {"in_1", "check.test", 80, "direct", -1}};
  for (const auto& c : batch) {
    auto d = decide_route(batch_config(), c.inbound, c.host, c.port);
    EXPECT_EQ(d.outbound, c.outbound) << c.inbound;
    EXPECT_EQ(d.rule_index, c.rule) << c.inbound;
  }
}

TEST(ConfigModel, EvaluatesLogicalInvertedAndRejectRules) {
  // There is no final, so a connection that no rule takes goes to the first outbound, "first". The
  // inverted rule takes each host that does not end in ".test", so only .test names reach the two
  // regex rules below it. The pattern "(" does not compile and must count as a miss, not throw.
  json config = json::parse(R"({
    "outbounds": [{"type": "direct", "tag": "first"}, {"type": "block", "tag": "other"}],
    "route": {"rules": [
      {"type": "logical", "mode": "or", "rules": [{"domain": ["a.test"]}, {"port": [8443]}], "action": "reject"},
      {"type": "logical", "mode": "and", "rules": [{"domain_suffix": ["b.test"]}, {"port": 81}], "outbound": "other"},
      {"domain_suffix": ["test"], "invert": true, "outbound": "other"},
      {"domain_regex": ["^re[0-9]+\\.test$"], "network": "tcp", "outbound": "other"},
      {"domain_regex": ["("], "outbound": "other"}
    ]}
  })");
  // Shows that the stages accept the configuration, the malformed pattern included, so the
  // decisions below are about one that `run` would start with.
  ASSERT_TRUE(refusal(config).ok()) << refusal(config).error();
  struct Case {
    const char* host;
    std::uint16_t port;
    bool reject;
    const char* outbound;
  };
  // Port 8443 alone rejects c.test, since one side of the "or" is enough. x.b.test needs port 81
  // as well for the "and"; on port 80 it fails that rule, is held back by the inverted one, misses
  // both patterns and ends at "first". example.org is outside .test, so inversion makes it match.
  const Case cases[] = {
      {"a.test", 80, true, ""},
      {"c.test", 8443, true, ""},
      {"x.b.test", 81, false, "other"},
      {"x.b.test", 80, false, "first"},
      {"example.org", 80, false, "other"},
      {"re42.test", 80, false, "other"},
  };
  for (const auto& c : cases) {
    auto d = decide_route(config, "in", c.host, c.port);
    EXPECT_EQ(d.reject, c.reject) << c.host;
    // The outbound means nothing for a rejected connection, so it is compared only for the others.
    if (!c.reject) {
      EXPECT_EQ(d.outbound, c.outbound) << c.host;
    }
  }
}

TEST(ConfigModel, MatchesTheProcessBehindAConnection) {
  json config = json::parse(R"({
    "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "direct", "tag": "by-process"}],
    "route": {"rules": [{"process_name": ["curl", "Google Chrome"], "outbound": "by-process"}],
              "final": "direct"}
  })");
  ASSERT_TRUE(build_refusals(config).ok()) << build_refusals(config).error();
  ASSERT_TRUE(start_refusals(config).ok()) << start_refusals(config).error();
  // Names are compared whole and with their case: "Google Chrome" matches with its space, "CURL"
  // does not match "curl". The empty name stands for an unknown process and has to fall to the
  // final.
  const struct {
    std::string process;
    std::string outbound;
  } cases[] = {
      {"curl", "by-process"}, {"Google Chrome", "by-process"}, {"CURL", "direct"}, {"", "direct"}};
  for (const auto& c : cases) {
    EXPECT_EQ(decide_route(config, "in", "a.test", 80, c.process).outbound, c.outbound)
        << c.process;
  }
}

}  // namespace
}  // namespace mivra::testing::fake_sing_box
