#include "profile/config_builder.h"

#include <gtest/gtest.h>

#include "adblock/adblock.h"
#include "adblock/adblock_store.h"
#include "base/files.h"
#include "profile/paths.h"
#include "routing/policy_records.h"
#include "testing/fake_app_context.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

using testing::FakeAppContext;
using testing::TempDir;

const fs::path kGoldens = fs::path(MIVRA_SOURCE_RESOURCES_DIR) / "../lib/profile/testdata/config";
// The core whose "check" every built configuration must pass: the stand-in, or real sing-box in
// the realcore build of these tests.
const fs::path kCheckingCore = MIVRA_CHECKING_CORE;

// The shipped domestic list of the fixture: the non-string item is skipped.
constexpr const char* kDomesticDomains = R"({"domainSuffix":["cn","baidu.com",7,"qq.com"]})";

std::vector<std::string> fixture_routes() {
  std::vector<std::string> routes;
  for (int i = 0; i < 1000; ++i) {
    routes.push_back(std::to_string(1 + i / 256) + "." + std::to_string(i % 256) + ".0.0/16");
  }
  return routes;
}

std::string hosts_text(int count) {
  std::string text = "# fixture block list\n";
  for (int i = 0; i < count; ++i)
    text += "0.0.0.0 ad" + std::to_string(100 + i) + ".tracker.example\n";
  return text;
}

Json plain_node() {
  return Json::parse(R"({"id":"n1","name":"A","outbounds":[
    {"type":"socks","tag":"proxy","server":"node-a.test","server_port":1080,"version":"5"},
    {"type":"direct","tag":"direct"},{"type":"dns","tag":"dns-out"}]})");
}

Json chained_node() {
  return Json::parse(R"({"id":"direct:exit","proxyTag":"chain-exit","outbounds":[
    {"type":"socks","tag":"chain-entry","server":"node-a.test","server_port":1080},
    {"type":"http","tag":"chain-exit","server":"node-b.test","server_port":8080,"detour":"chain-entry"}]})");
}

class ConfigBuilderTest : public ::testing::Test {
 protected:
  ConfigBuilderTest() : app_(tmp_.path() / "data", tmp_.path() / "res") {
    EXPECT_TRUE(make_private_dir(data()).ok());
    put(tmp_.path() / "res/route-rules/domestic-domains.json", kDomesticDomains);
    std::string routes;
    for (const auto& r : fixture_routes()) routes += r + "\n";
    put(data() / "rules/chnroutes.txt", routes);
  }

  fs::path data() const { return tmp_.path() / "data"; }
  void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file(path, bytes).ok());
  }
  // The core reads the rule set while it checks, so a configuration it must accept carries the
  // real one the program ships.
  void put_shipped_rule_set() {
    const auto shipped =
        read_file(fs::path(MIVRA_SOURCE_RESOURCES_DIR) / "route-rules/sing-box/geosite-cn.srs");
    ASSERT_TRUE(shipped.ok());
    put(data() / "rules/geosite-cn.srs", shipped.value());
  }
  Json build(const Json& node, bool smart_split) {
    auto config = make_config_from_dir(&app_, data(), node, smart_split, TunnelMode::kProxy);
    EXPECT_TRUE(config.ok()) << config.error();
    return config.ok() ? config.value() : Json();
  }

  // The golden texts keep the long lists short: the 1000 fixture routes and the data directory's
  // path are put back as markers once they are checked here.
  std::string golden_form(Json config) {
    for (Json& rule : config["route"]["rules"]) {
      if (rule.value("ip_cidr", Json()) == Json(fixture_routes())) {
        rule["ip_cidr"] = Json::array({"<the 1000 fixture routes>"});
      }
    }
    for (Json& set : config["route"]["rule_set"]) {
      EXPECT_EQ(set["path"], (data() / "rules/geosite-cn.srs").string());
      set["path"] = "<data>/rules/geosite-cn.srs";
    }
    return to_compact(config);
  }

  // Checked on the text itself, independently of how the document was held in memory.
  static void expect_sorted_keys(const OrderedJson& value) {
    if (value.is_object()) {
      std::string previous;
      for (const auto& [key, member] : value.items()) {
        EXPECT_LT(previous, key);
        previous = key;
        expect_sorted_keys(member);
      }
    } else if (value.is_array()) {
      for (const auto& member : value) expect_sorted_keys(member);
    }
  }

  void expect_core_accepts(const Json& config) {
    const fs::path file = tmp_.path() / "check.json";
    ASSERT_TRUE(write_file(file, to_pretty(config)).ok());
    const Status checked = check_config(kCheckingCore, file);
    EXPECT_TRUE(checked.ok()) << checked.error();
  }

  void expect_golden(const std::string& name, const Json& config) {
    const auto text = parse_ordered_json(to_compact(config));
    ASSERT_TRUE(text.has_value());
    expect_sorted_keys(*text);
    const auto golden = read_file(kGoldens / (name + ".json"));
    ASSERT_TRUE(golden.ok()) << name << ": " << golden_form(config);
    std::string expected = golden.value();
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(golden_form(config), expected) << name;
  }

  void expect_accepted_golden(const std::string& name, const Json& config) {
    expect_core_accepts(config);
    expect_golden(name, config);
  }

  TempDir tmp_;
  FakeAppContext app_;
};

TEST_F(ConfigBuilderTest, NoSettingsFileBlocksWithTheBuiltInList) {
  const Json config = build(plain_node(), false);
  const auto builtin_rule = adblock::dns_rule(adblock::builtin_hosts(), {});
  ASSERT_TRUE(builtin_rule.ok());
  ASSERT_EQ(config["dns"]["rules"].size(), 1u);
  EXPECT_EQ(config["dns"]["rules"][0], builtin_rule.value());
  expect_core_accepts(config);
  Json rest = config;
  rest["dns"]["rules"][0] = "<the built-in ad-block rule>";
  expect_golden("adblock-builtin", rest);
}

TEST_F(ConfigBuilderTest, AdblockOffAndSmartSplitOff) {
  put(data() / "adblock-settings.json", R"({"allowlist":[],"enabled":false})");
  expect_accepted_golden("adblock-off", build(plain_node(), false));
}

TEST_F(ConfigBuilderTest, AllowlistFormFromAHostsFileOfOneHundredNames) {
  put(data() / "adblock-settings.json", R"({"allowlist":["example.org",5],"enabled":true})");
  put(data() / "adblock-hosts.txt", hosts_text(100));
  const Json config = build(plain_node(), false);
  EXPECT_EQ(config["dns"]["rules"][0], adblock::dns_rule(hosts_text(100), {"example.org"}).value());
  expect_accepted_golden("adblock-allowlist", config);
}

TEST_F(ConfigBuilderTest, NinetyNineHostsFallBackToTheBuiltInList) {
  put(data() / "adblock-hosts.txt", hosts_text(99));
  const Json config = build(plain_node(), false);
  EXPECT_EQ(config["dns"]["rules"][0], adblock::dns_rule(adblock::builtin_hosts(), {}).value());
}

TEST_F(ConfigBuilderTest, SettingsThatAreNotAnEnabledObjectTurnAdblockOff) {
  for (const char* settings : {"[]", R"({"enabled":"true"})", R"({"allowlist":[]})"}) {
    put(data() / "adblock-settings.json", settings);
    EXPECT_EQ(build(plain_node(), false)["dns"]["rules"], Json::array()) << settings;
  }
  for (const char* settings : {"not json", "\xff"}) {
    put(data() / "adblock-settings.json", settings);
    EXPECT_EQ(build(plain_node(), false)["dns"]["rules"].size(), 1u) << settings;
  }
}

TEST_F(ConfigBuilderTest, SmartSplitRuleSetNeedsTwoKilobytes) {
  put(data() / "adblock-settings.json", R"({"allowlist":[],"enabled":false})");
  put(data() / "rules/geosite-cn.srs", std::string(2047, 's'));
  expect_accepted_golden("smart-split-2047", build(plain_node(), true));
  put(data() / "rules/geosite-cn.srs", std::string(2048, 's'));
  expect_golden("smart-split-2048", build(plain_node(), true));
  put_shipped_rule_set();
  expect_accepted_golden("smart-split-2048", build(plain_node(), true));
}

TEST_F(ConfigBuilderTest, TheLargestAllowedBlockListAndAllowlistPassTheCheck) {
  // As many distinct names as a hosts download of the largest allowed size holds.
  std::string hosts;
  for (int i = 0; hosts.size() < adblock::kMaxDownloadBytes - 16; ++i) {
    hosts += ":: h" + std::to_string(i) + ".t\n";
  }
  put(data() / "adblock-hosts.txt", hosts);
  Json allowlist = Json::array();
  for (std::size_t i = 0; i < adblock::kMaxAllowlistEntries; ++i) {
    allowlist.push_back("allowed" + std::to_string(i) + ".example");
  }
  put(data() / "adblock-settings.json",
      to_compact(Json{{"allowlist", allowlist}, {"enabled", true}}));
  const Json config = build(plain_node(), false);
  EXPECT_EQ(config["dns"]["rules"][0],
            adblock::dns_rule(hosts, allowlist.get<std::vector<std::string>>()).value());
  expect_core_accepts(config);
}

TEST_F(ConfigBuilderTest, ChainedNodeEndsInTheChainExit) {
  put(data() / "adblock-settings.json", R"({"allowlist":[],"enabled":false})");
  expect_accepted_golden("chained", build(chained_node(), false));
}

TEST_F(ConfigBuilderTest, SmartSplitNeverEmitsARuleWithAnEmptyList) {
  put(data() / "adblock-settings.json", R"({"allowlist":[],"enabled":false})");
  put(tmp_.path() / "res/route-rules/domestic-domains.json", R"({"domainSuffix":[]})");
  const Json config = build(plain_node(), true);
  for (const Json& rule : config["route"]["rules"]) EXPECT_FALSE(rule.contains("domain_suffix"));
  EXPECT_EQ(config["dns"]["rules"], Json::array());
  EXPECT_TRUE(config["route"]["rules"].back().contains("ip_cidr"));
}

// One rule of every stored type, alternating sides.
RoutingPolicyState policy_with_every_rule_type() {
  RoutingPolicyState policy = RoutingPolicyState::defaults(1760000000);
  const std::pair<const char*, const char*> rules[] = {
      {"domain", "api.example.com"},    {"ip_cidr", "203.0.113.0/24"},
      {"domain_suffix", "example.org"}, {"process_name", "curl"},
      {"domain_keyword", "tracker"},
  };
  for (std::size_t i = 0; i < std::size(rules); ++i) {
    CustomRouteRule rule;
    rule.id = std::string("rule_") + std::to_string(i);
    rule.rule_type = rules[i].first;
    rule.value = rules[i].second;
    rule.outbound = i % 2 == 0 ? "proxy" : "direct";
    rule.created_by = "test";
    policy.custom_rules.push_back(rule);
  }
  return policy;
}

TEST_F(ConfigBuilderTest, CustomRulesComeAfterTheLeadingRulesAndBeforeSmartSplit) {
  put(data() / "adblock-hosts.txt", hosts_text(100));
  put_shipped_rule_set();
  ASSERT_TRUE(
      write_policy_state_file(data() / kPolicyFileName, policy_with_every_rule_type()).ok());
  auto tun = make_config_from_dir(&app_, data(), chained_node(), true, TunnelMode::kTun);
  ASSERT_TRUE(tun.ok()) << tun.error();
  EXPECT_EQ(tun.value()["dns"]["rules"][0], adblock::dns_rule(hosts_text(100), {}).value());
  expect_core_accepts(tun.value());
  Json config = tun.value();
  config["dns"]["rules"][0] = "<the ad-block rule>";
  expect_golden("custom-rules-tun", config);

  // Outside a tunnel the process rule (sending direct, so behind its resolution and the refusal
  // of this machine's addresses) is the only difference.
  auto proxy = make_config_from_dir(&app_, data(), chained_node(), true, TunnelMode::kProxy);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  Json without_process = tun.value();
  Json& route_rules = without_process["route"]["rules"];
  const auto process_resolution =
      std::find_if(route_rules.begin(), route_rules.end(),
                   [](const Json& rule) { return rule.contains("process_name"); });
  ASSERT_EQ(process_resolution->at("action"), "resolve");
  route_rules.erase(process_resolution, process_resolution + 3);
  EXPECT_EQ(proxy.value(), without_process);
}

TEST_F(ConfigBuilderTest, AnUnusablePolicyAddsNoRules) {
  put(data() / "adblock-settings.json", R"({"allowlist":[],"enabled":false})");
  const Json plain = build(plain_node(), false);
  RoutingPolicyState empty = policy_with_every_rule_type();
  empty.custom_rules.clear();
  const std::string valid = to_file_text(policy_with_every_rule_type());
  const std::string unusable[] = {
      "",
      "not json",
      "[]",
      to_file_text(empty),
      // One bad field anywhere discards the whole file.
      valid.substr(0, valid.find("\"policyVersion\"")) + "\"policyVersion\": -1," +
          valid.substr(valid.find('\n', valid.find("\"policyVersion\""))),
  };
  for (const std::string& text : unusable) {
    put(data() / kPolicyFileName, text);
    EXPECT_EQ(build(plain_node(), false), plain) << text;
  }
  put(data() / kPolicyFileName, valid);
  EXPECT_NE(build(plain_node(), false), plain);
}

TEST_F(ConfigBuilderTest, NodeErrors) {
  const std::string incomplete = "线路配置不完整，缺少代理出站。";
  struct Case {
    const char* node;
    std::string error;
  };
  const Case cases[] = {
      {R"([])", incomplete},
      {R"({"outbounds":[]})", incomplete},
      {R"({"outbounds":{}})", incomplete},
      {R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"dns","tag":"dns-out"}]})",
       incomplete},
      // Any other proxy tag passes the first check, but the sanitiser retags it "proxy".
      {R"({"proxyTag":"mine","outbounds":[{"type":"socks","tag":"mine","server":"node-a.test","server_port":1}]})",
       incomplete},
      {R"({"outbounds":[{"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":1}]})",
       ""},
  };
  for (const auto& c : cases) {
    const auto config =
        make_config_from_dir(&app_, data(), Json::parse(c.node), false, TunnelMode::kProxy);
    ASSERT_FALSE(config.ok()) << c.node;
    if (!c.error.empty()) {
      EXPECT_EQ(config.error(), c.error) << c.node;
    }
  }
}

// Each protocol the sanitiser lets through, in the shapes subscriptions hand it: the core must take
// what the builder makes of them.
TEST_F(ConfigBuilderTest, EveryKeptProtocolPassesTheCoreCheck) {
  put(data() / "adblock-settings.json", R"({"allowlist":[],"enabled":false})");
  const Json outbounds = Json::parse(R"([
    {"type":"vmess","server":"a.test","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto","alter_id":0,"network":"tcp",
     "tls":{"enabled":true,"server_name":"a.test","alpn":["h2"]},
     "transport":{"type":"ws","path":"/ws","headers":{"Host":"a.test"},"max_early_data":2048,
                  "early_data_header_name":"Sec-WebSocket-Protocol"}},
    {"type":"vless","server":"b.test","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision","packet_encoding":"xudp",
     "tls":{"enabled":true,"server_name":"b.test","utls":{"enabled":true,"fingerprint":"chrome"},
            "reality":{"enabled":true,"public_key":"BG0f_Ru2_IN31T8CaBPV2BTMuxbp5VtND_Xx1B8ZXRk","short_id":"0a"}},
     "transport":{"type":"grpc","service_name":"g"},"multiplex":{"enabled":true,"protocol":"h2mux","max_streams":4}},
    {"type":"trojan","server":"c.test","server_port":443,"password":"p","tls":{"enabled":true,"insecure":true},
     "transport":{"type":"http","path":"/","host":["c.test"]}},
    {"type":"shadowsocks","server":"d.test","server_port":8388,"method":"2022-blake3-aes-128-gcm","password":"TSQa3n1ME6TkjcaUOHbcbg==",
     "plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=d.test","network":"tcp"},
    {"type":"hysteria2","server":"e.test","server_port":443,"password":"p","server_ports":["20000:30000"],
     "hop_interval":"30s","up_mbps":20,"down_mbps":100,"obfs":{"type":"salamander","password":"o"},
     "tls":{"enabled":true,"server_name":"e.test"}},
    {"type":"tuic","server":"f.test","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","password":"p","congestion_control":"bbr",
     "udp_relay_mode":"native","zero_rtt_handshake":false,"heartbeat":"10s","tls":{"enabled":true,"alpn":["h3"]}},
    {"type":"anytls","server":"g.test","server_port":443,"password":"p","idle_session_check_interval":"30s",
     "idle_session_timeout":"30s","min_idle_session":1,"tls":{"enabled":true,"server_name":"g.test"}},
    {"type":"hysteria","server":"h.test","server_port":443,"auth_str":"a","up_mbps":10,"down_mbps":50,
     "tls":{"enabled":true}},
    {"type":"http","server":"i.test","server_port":8080,"username":"u","password":"p","tls":{"enabled":true}},
    {"type":"socks","server":"j.test","server_port":1080,"version":"5","username":"u","password":"p",
     "network":"tcp"}
  ])");
  // Subscriptions also mix other protocols' keys into an outbound, and every transport's keys
  // into any transport type: each outbound keeps only what sing-box reads for it.
  const Json foreign_keys = Json::parse(R"({
    "uuid":"u","password":"p","method":"aes-128-gcm","username":"u","flow":"xtls-rprx-vision",
    "security":"auto","network":"tcp","packet_encoding":"xudp","auth_str":"a","congestion_control":"bbr",
    "udp_relay_mode":"native","idle_session_check_interval":"30s","idle_session_timeout":"30s",
    "heartbeat":"10s","hop_interval":"30s","version":"5","plugin":"obfs-local","plugin_opts":"obfs=http",
    "alter_id":0,"up_mbps":10,"down_mbps":50,"min_idle_session":1,"udp_over_stream":true,
    "zero_rtt_handshake":true,"server_ports":["20000:30000"],"tls":{"enabled":true,"server_name":"x.test"},
    "multiplex":{"enabled":true,"protocol":"smux","max_streams":4}})");
  const Json mixed_parts = Json::parse(R"([
    {"obfs":{"type":"salamander","password":"o"},"host":["x.test"]},
    {"obfs":"o","host":"x.test"}
  ])");
  for (Json outbound : outbounds) {
    outbound["tag"] = "proxy";
    SCOPED_TRACE(outbound["type"].get<std::string>());
    expect_core_accepts(build({{"id", "n"}, {"outbounds", Json::array({outbound})}}, false));
    for (const char* transport : {"ws", "grpc", "http", "httpupgrade", "quic"}) {
      for (const Json& parts : mixed_parts) {
        Json mixed = foreign_keys;
        mixed["obfs"] = parts["obfs"];
        mixed.update(outbound);
        mixed["transport"] = {{"type", transport},
                              {"path", "/"},
                              {"service_name", "g"},
                              {"host", parts["host"]},
                              {"headers", {{"Host", "x.test"}}},
                              {"max_early_data", 2048},
                              {"early_data_header_name", "Sec-WebSocket-Protocol"}};
        SCOPED_TRACE(mixed.dump());
        expect_core_accepts(build({{"id", "n"}, {"outbounds", Json::array({mixed})}}, false));
      }
    }
  }
}

TEST_F(ConfigBuilderTest, DuplicateProxyOutboundsAreKept) {
  put(data() / "adblock-settings.json", R"({"allowlist":[],"enabled":false})");
  Json node = plain_node();
  node["outbounds"].push_back(node["outbounds"][0]);
  node["outbounds"][3]["tag"] = "second";
  const Json outbounds = build(node, false)["outbounds"];
  ASSERT_EQ(outbounds.size(), 3u);
  EXPECT_EQ(outbounds[0]["tag"], "proxy");
  EXPECT_EQ(outbounds[1]["tag"], "proxy");
  EXPECT_EQ(outbounds[2], Json({{"tag", "direct"}, {"type", "direct"}}));
}

TEST_F(ConfigBuilderTest, MakeConfigNeedsTheAppDataDirectory) {
  put(tmp_.path() / "file", "");
  FakeAppContext broken(tmp_.path() / "file" / "data", tmp_.path() / "res");
  const auto config = make_config(broken, plain_node(), false, TunnelMode::kProxy);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace mivra
