#include "profile/config_builder.h"

#include <gtest/gtest.h>

#include "adblock/adblock.h"
#include "base/files.h"
#include "profile/paths.h"
#include "routing/policy_records.h"
#include "testing/fake_app_context.h"
#include "testing/fake_sing_box/fake_sing_box.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

using testing::FakeAppContext;
using testing::TempDir;

const fs::path kGoldens = fs::path(MIVRA_SOURCE_RESOURCES_DIR) / "../lib/profile/testdata/config";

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
  for (int i = 0; i < count; ++i) text += "0.0.0.0 ad" + std::to_string(100 + i) + ".tracker.example\n";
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
  Json build(const Json& node, bool smart_split) {
    auto config = make_config_from_dir(&app_, data(), node, smart_split, "proxy");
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

  // The sing-box stand-in's check: known types, unique tags, every reference resolves.
  void expect_core_accepts(const Json& config) {
    const fs::path file = tmp_.path() / "check.json";
    ASSERT_TRUE(write_file(file, to_pretty(config)).ok());
    const Status checked = check_config(testing::fake_sing_box_path(), file);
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
  EXPECT_EQ(config["dns"]["rules"][0],
            adblock::dns_rule(hosts_text(100), {"example.org"}).value());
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
  expect_accepted_golden("smart-split-2048", build(plain_node(), true));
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
      {"domain", "api.example.com"},      {"ip_cidr", "203.0.113.0/24"},
      {"domain_suffix", "example.org"},   {"process_name", "curl"},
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
  put(data() / "rules/geosite-cn.srs", std::string(2048, 's'));
  ASSERT_TRUE(write_policy_state_file(data() / kPolicyFileName, policy_with_every_rule_type()).ok());
  auto tun = make_config_from_dir(&app_, data(), chained_node(), true, "tun");
  ASSERT_TRUE(tun.ok()) << tun.error();
  EXPECT_EQ(tun.value()["dns"]["rules"][0], adblock::dns_rule(hosts_text(100), {}).value());
  expect_core_accepts(tun.value());
  Json config = tun.value();
  config["dns"]["rules"][0] = "<the ad-block rule>";
  expect_golden("custom-rules-tun", config);

  // Outside a tunnel the process rule is the only difference.
  auto proxy = make_config_from_dir(&app_, data(), chained_node(), true, "proxy");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  Json without_process = tun.value();
  Json& route_rules = without_process["route"]["rules"];
  route_rules.erase(std::find_if(route_rules.begin(), route_rules.end(),
                                 [](const Json& rule) { return rule.contains("process_name"); }));
  EXPECT_EQ(proxy.value(), without_process);
}

TEST_F(ConfigBuilderTest, AnUnusablePolicyAddsNoRules) {
  put(data() / "adblock-settings.json", R"({"allowlist":[],"enabled":false})");
  const Json plain = build(plain_node(), false);
  RoutingPolicyState empty = policy_with_every_rule_type();
  empty.custom_rules.clear();
  const std::string valid = to_file_text(policy_with_every_rule_type());
  const std::string unusable[] = {
      "", "not json", "[]", to_file_text(empty),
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
      {R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"dns","tag":"dns-out"}]})", incomplete},
      // Any other proxy tag passes the first check, but the sanitiser retags it "proxy".
      {R"({"proxyTag":"mine","outbounds":[{"type":"socks","tag":"mine","server":"node-a.test","server_port":1}]})",
       incomplete},
      {R"({"outbounds":[{"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":1}]})", ""},
  };
  for (const auto& c : cases) {
    const auto config = make_config_from_dir(&app_, data(), Json::parse(c.node), false, "proxy");
    ASSERT_FALSE(config.ok()) << c.node;
    if (!c.error.empty()) {
      EXPECT_EQ(config.error(), c.error) << c.node;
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
  const auto config = make_config(broken, plain_node(), false, "proxy");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace mivra
