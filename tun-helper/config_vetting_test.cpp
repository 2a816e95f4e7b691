#include "config_vetting.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tun-helper/testing/client_configs.h"
#include "helper_rules.h"
#include "json_tree.h"
#include "testing/temp_dir.h"

namespace tun_helper {
namespace {

using namespace tun_helper_test;

Verdict vet(const std::string& text) { return vet_config(text.data(), text.size()); }

TEST(VetConfig, AcceptsEveryGoldenConfigurationAsTheClientSendsIt) {
  for (const char* name : {"adblock-allowlist", "adblock-builtin", "adblock-off", "chained",
                           "custom-rules-tun", "smart-split-2047", "smart-split-2048"}) {
    SCOPED_TRACE(name);
    const Json config = golden(name);
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(vet(mivra::to_compact(as_sent(config))), Verdict::kAccepted);
    // The builder's own document still holds the cache file, which root must never get.
    EXPECT_EQ(vet(mivra::to_compact(config)), Verdict::kRefused);
  }
}

// Every protocol the sanitiser lets through, with every member it keeps, over every transport.
TEST(VetConfig, AcceptsEveryOutboundTheSanitiserEmits) {
  std::set<std::string> emitted;
  for (const char* type : {"shadowsocks", "vmess", "vless", "trojan", "anytls", "hysteria",
                           "hysteria2", "tuic", "socks", "http"}) {
    for (const char* transport : {"ws", "grpc", "http", "httpupgrade", "quic"}) {
      SCOPED_TRACE(std::string(type) + " over " + transport);
      Json outbound = outbound_with_every_member(type, "chain-exit");
      outbound["transport"]["type"] = transport;
      // UDP over a stream gives way to a relay mode, so one round goes without the relay mode.
      if (std::string_view(transport) == "quic") outbound.erase("udp_relay_mode");
      auto clean = mivra::sanitize_outbound_value(outbound, true);
      ASSERT_TRUE(clean.ok()) << clean.error();
      for (const auto& [key, value] : clean.value().items()) emitted.insert(key);
      Json config = as_sent(golden("chained"));
      config["outbounds"][1] = clean.value();
      EXPECT_EQ(vet(mivra::to_compact(config)), Verdict::kAccepted);
    }
  }
  // Between them the protocols emit every member the sanitiser keeps.
  EXPECT_EQ(emitted.size(), 35u);
}

TEST(VetConfig, AcceptsTheLargestConfigurationTheBuilderMakes) {
  const size_t hosts_bytes = largest_hosts_list().size();
  EXPECT_LE(hosts_bytes, 2'000'000u);
  EXPECT_GT(hosts_bytes, 1'999'990u);
  mivra::testing::TempDir dir;
  auto built = LargestConfig(dir.path()).build();
  ASSERT_TRUE(built.ok()) << built.error();
  const std::string text = mivra::to_compact(as_sent(built.value()));
  EXPECT_GT(text.size(), 2'900'000u);
  EXPECT_EQ(vet(text), Verdict::kAccepted);

  // With the largest China route list a download may bring in place of the
  // shipped one (52,428,800 bytes of "0.0.0.0/0" lines), it still fits both limits.
  const Json* routes = nullptr;
  for (const Json& rule : built.value()["route"]["rules"]) {
    if (rule.contains("ip_cidr")) routes = &rule["ip_cidr"];
  }
  ASSERT_NE(routes, nullptr);
  constexpr size_t kLargestRouteCount = 52'428'800 / 10;
  const size_t largest_list_bytes = kLargestRouteCount * std::string(R"("0.0.0.0/0",)").size() + 1;
  const size_t values = json_value_bound(text.data(), text.size());
  EXPECT_LE(text.size() - mivra::to_compact(*routes).size() + largest_list_bytes, kMaxConfigSize);
  EXPECT_LE(values - routes->size() + kLargestRouteCount, kMaxConfigValues);
  std::cout << "largest configuration: " << text.size() << " bytes, " << values << " values, "
            << routes->size() << " of them shipped routes\n";
}

// The cap sits where a frame of tiny values would otherwise make the helper
// hold many times what a real configuration needs.
TEST(VetConfig, RefusesMoreValuesThanTheLargestConfigurationHolds) {
  const std::string at_cap = config_of_values(kMaxConfigValues);
  EXPECT_EQ(json_value_bound(at_cap.data(), at_cap.size()), kMaxConfigValues);
  EXPECT_EQ(vet(at_cap), Verdict::kAccepted);
  EXPECT_EQ(vet(config_of_values(kMaxConfigValues + 1)), Verdict::kRefused);
}

// The shared table of shadowsocks plugin options (the sanitiser's tests read it too).
TEST(VetConfig, TakesOnlyThePluginOptionsTheClientKeeps) {
  const Json cases = plugin_option_cases();
  ASSERT_GT(cases.size(), 30u);
  for (const Json& plugin_case : cases) {
    SCOPED_TRACE(plugin_case.dump());
    const Json outbound = shadowsocks_outbound_with(plugin_case);
    EXPECT_EQ(vet(config_with_outbound(outbound)),
              plugin_case["helper"] == "accepts" ? Verdict::kAccepted : Verdict::kRefused);
    // Whatever the sanitiser keeps of it, the helper takes.
    const auto kept = mivra::sanitize_outbound_value(outbound, false);
    if (kept.ok()) {
      EXPECT_EQ(vet(config_with_outbound(kept.value())), Verdict::kAccepted);
    }
  }
}

// The shared credential cases (the sanitiser's and the page's tests read them too): a user name or
// password with a control character, or a SOCKS version before 5, is refused here as well, from
// an attacker holding the helper's pipe as from a client.
TEST(VetConfig, TakesOnlyTheCredentialsTheClientKeeps) {
  const auto text = mivra::read_file(fs::path(MIVRA_SOURCE_DIR) /
                                     "lib/profile/testdata/public_host_and_outbound_cases.json");
  ASSERT_TRUE(text.ok()) << text.error();
  const Json cases = Json::parse(text.value()).at("credentials");
  ASSERT_GT(cases.size(), 8u);
  for (const Json& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    EXPECT_EQ(vet(config_with_outbound(c.at("input"))),
              c.at("accepted").get<bool>() ? Verdict::kAccepted : Verdict::kRefused);
  }
}

TEST(VetConfig, RefusesWhatTheClientNeverSends) {
  // Each one is a change of a configuration the client does send.
  EXPECT_EQ(vet(mivra::to_compact(as_sent(golden("adblock-off")))), Verdict::kAccepted);
  for (const AttackerConfig& c : attacker_configs()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vet(c.text), Verdict::kRefused) << c.text;
  }
}

// The lexical deny-list still runs first: a forbidden key inside a rule is
// refused, and the same rule without it passes.
TEST(VetConfig, KeepsTheKeyDenyListInsideRules) {
  Json config = as_sent(golden("adblock-off"));
  config["route"]["rules"].push_back({{"action", "route"}, {"outbound", "direct"}, {"ech", 1}});
  EXPECT_EQ(vet(mivra::to_compact(config)), Verdict::kRefused);
  config["route"]["rules"].back().erase("ech");
  EXPECT_EQ(vet(mivra::to_compact(config)), Verdict::kAccepted);
}

}  // namespace
}  // namespace tun_helper
