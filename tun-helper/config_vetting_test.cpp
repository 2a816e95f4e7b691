#include "config_vetting.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tun-helper/testing/client_configs.h"
#include "helper_rules.h"
#include "testing/temp_dir.h"

namespace tun_helper {
namespace {

using namespace tun_helper_test;

Verdict vet(const std::string& text) { return vet_config(text.data(), text.size()); }

TEST(VetConfig, AcceptsEveryGoldenConfigurationAsTheClientSendsIt) {
  for (const char* name : {"adblock-allowlist", "adblock-builtin", "adblock-off", "chained",
                           "smart-split-2047", "smart-split-2048"}) {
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
  EXPECT_EQ(emitted.size(), 34u);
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
  EXPECT_LE(text.size(), kMaxConfigSize);
  EXPECT_EQ(vet(text), Verdict::kAccepted);
}

TEST(VetConfig, RefusesWhatTheClientNeverSends) {
  // Each one is a change of a configuration the client does send.
  EXPECT_EQ(vet(mivra::to_compact(as_sent(golden("adblock-off")))), Verdict::kAccepted);
  for (const AttackerConfig& c : attacker_configs()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vet(c.text), Verdict::kRefused) << c.text;
  }
}

// The lexical deny-list still runs first: its refusals hold even where the
// allow-list would not look (inside rules).
TEST(VetConfig, KeepsTheKeyDenyListInsideRules) {
  Json config = as_sent(golden("adblock-off"));
  config["route"]["rules"].push_back({{"action", "route"}, {"outbound", "direct"}, {"ech", 1}});
  EXPECT_EQ(vet(mivra::to_compact(config)), Verdict::kRefused);
  config["route"]["rules"].back().erase("ech");
  EXPECT_EQ(vet(mivra::to_compact(config)), Verdict::kAccepted);
}

}  // namespace
}  // namespace tun_helper
