// Configurations for the helper's tests: what the client really sends in TUN
// mode (made by its own builder, shaped and framed by its own launcher) and
// what an attacker holding the helper's pipe would send instead.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adblock/adblock.h"
#include "base/files.h"
#include "base/json.h"
#include "engine/core_launcher.h"
#include "../helper_rules.h"
#include "../json_tree.h"
#include "profile/config_builder.h"
#include "profile/outbound_sanitizer.h"
#include "profile/server_pins.h"
#include "testing/fake_app_context.h"

namespace tun_helper_test {

namespace fs = std::filesystem;
using mivra::Json;

// The probe port the launcher picked.
inline constexpr std::uint16_t kProbePort = 39999;

// A builder document as a connect sends it through the helper: its node server names pinned to
// the public addresses looked up for them (a test address here), then shaped by the launcher.
inline Json as_sent(const Json& built) {
  Json pinned = built;
  const auto lookup = [](const std::string&, std::uint16_t) {
    return mivra::Result<std::vector<mivra::IpAddress>>(
        std::vector{*mivra::parse_ip_address("11.222.0.1"), *mivra::parse_ip_address("2a00::1")});
  };
  if (built.is_object() && built.contains("outbounds")) {
    auto pins = mivra::resolve_server_pins(built.at("outbounds"), "node", lookup);
    if (pins.ok()) mivra::pin_servers(pinned, pins.value());
  }
  return mivra::tun_mode_config(pinned, kProbePort, mivra::TunCoreRunner::kHelper);
}

inline const fs::path kGoldenDir = fs::path(MIVRA_SOURCE_DIR) / "lib/profile/testdata/config";

// A golden configuration of the builder with its data directory and its
// ad-block rule (a marker there) filled in.
inline Json golden(const std::string& name) {
  auto text = mivra::read_file(kGoldenDir / (name + ".json"));
  if (!text.ok()) return Json();
  Json config = Json::parse(text.value());
  for (Json& set : config["route"]["rule_set"]) {
    set["path"] = "/Users/someone/Library/Application Support/MIVRA/rules/geosite-cn.srs";
  }
  for (Json& rule : config["dns"]["rules"]) {
    if (rule.is_string()) {
      rule = mivra::adblock::dns_rule(mivra::adblock::builtin_hosts(), {}).value();
    }
  }
  return config;
}

// The shadowsocks plugin cases the sanitiser's tests read too: the plugin and
// its options, whether the helper accepts them, and what the sanitiser keeps.
inline Json plugin_option_cases() {
  auto text = mivra::read_file(kGoldenDir / "../plugin-options.json");
  return text.ok() ? Json::parse(text.value()) : Json();
}

// A shadowsocks node's outbound carrying a plugin case's members.
inline Json shadowsocks_outbound_with(const Json& plugin_case) {
  Json outbound = {{"type", "shadowsocks"},        {"tag", "proxy"},
                   {"server", "node.example.com"}, {"server_port", 8388},
                   {"method", "aes-128-gcm"},      {"password", "p"}};
  for (const char* key : {"plugin", "plugin_opts"}) {
    if (plugin_case.contains(key)) outbound[key] = plugin_case[key];
  }
  return outbound;
}

// What the client sends for a node of this one outbound.
inline std::string config_with_outbound(const Json& outbound) {
  Json config = as_sent(golden("adblock-off"));
  config["outbounds"][0] = outbound;
  return mivra::to_compact(config);
}

// What the client sends with a route rule added whose address list makes the
// whole text hold exactly `values` JSON values.
inline std::string config_of_values(size_t values) {
  const std::string rule_head = R"({"action":"route","ip_cidr":[0)";
  const std::string rule_tail = R"(],"outbound":"direct"},)";
  std::string text = mivra::to_compact(as_sent(golden("adblock-off")));
  const size_t rule_at = text.find(R"("rules":[{"action":"sniff"})") + std::strlen(R"("rules":[)");
  text.insert(rule_at, rule_head + rule_tail);
  const size_t fixed = tun_helper::json_value_bound(text.data(), text.size());
  std::string more;
  for (size_t i = fixed; i < values; ++i) more += ",0";
  return text.insert(rule_at + rule_head.size(), more);
}

// The largest block list a download may bring (2,000,000 bytes): as many of
// the shortest distinct host names as fit, on one line.
inline std::string largest_hosts_list() {
  constexpr size_t kLimit = 2'000'000;
  const std::string edge = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string middle = edge + "-";
  // Every label of 1 to 3 characters, shortest first.
  std::vector<std::vector<std::string>> labels(4);
  for (char a : edge) labels[1].push_back(std::string(1, a));
  for (char a : edge)
    for (char b : edge) labels[2].push_back(std::string{a, b});
  for (char a : edge)
    for (char b : middle)
      for (char c : edge) labels[3].push_back(std::string{a, b, c});
  std::string text = "::";
  for (size_t length = 3;; ++length) {
    for (size_t first = 1; first + 1 < length; ++first) {
      for (const std::string& a : labels[first]) {
        for (const std::string& b : labels[length - 1 - first]) {
          if (text.size() + 1 + length > kLimit) return text;
          text += ' ' + a + '.' + b;
        }
      }
    }
  }
}

// An outbound of the given protocol carrying every member the sanitiser keeps for any protocol.
inline Json outbound_with_every_member(const std::string& type, const std::string& tag) {
  Json outbound = Json::parse(R"({
    "server":"node.example.com","server_port":443,"detour":"chain-entry",
    "uuid":"u","password":"p","method":"aes-128-gcm","username":"user","flow":"xtls-rprx-vision",
    "security":"auto","network":"tcp","packet_encoding":"xudp","auth_str":"a",
    "congestion_control":"bbr","udp_relay_mode":"native","idle_session_check_interval":"30s",
    "idle_session_timeout":"30s","heartbeat":"10s","hop_interval":"30s","version":"5",
    "plugin":"obfs-local","plugin_opts":"obfs=http","alter_id":0,"up_mbps":100,"down_mbps":100,
    "min_idle_session":1,"udp_over_stream":true,"zero_rtt_handshake":true,
    "udp_over_tcp":{"enabled":true,"version":2},
    "server_ports":["2000:3000"],"obfs":{"type":"salamander","password":"o"},
    "tls":{"enabled":true,"server_name":"sni.example.com","insecure":true,"alpn":["h2"],
           "utls":{"enabled":true,"fingerprint":"chrome"},
           "reality":{"enabled":true,"public_key":"k","short_id":"ab"}},
    "transport":{"type":"ws","path":"/ws","service_name":"s","host":["h.example.com"],
                 "headers":{"Host":"h.example.com"},"max_early_data":2048,
                 "early_data_header_name":"Sec-WebSocket-Protocol"},
    "multiplex":{"enabled":true,"protocol":"smux","max_connections":4,"min_streams":4,
                 "max_streams":0,"padding":true}})");
  outbound["type"] = type;
  outbound["tag"] = tag;
  if (type == "hysteria") outbound["obfs"] = "o";  // its obfuscation is a password alone
  return outbound;
}

// A data directory in which the builder makes the largest configuration it
// can: the largest block list with 500 allowlist names of 253 bytes, smart
// split with the shipped rule inputs and the rule set, and a chained node
// whose outbounds carry every member the sanitiser keeps.
class LargestConfig {
 public:
  explicit LargestConfig(const fs::path& dir)
      : data_(dir / "data"), app_(data_, fs::path(MIVRA_SOURCE_DIR) / "resources") {
    fs::create_directories(data_ / "rules");
    fs::copy_file(fs::path(MIVRA_SOURCE_DIR) / "resources/route-rules/sing-box/geosite-cn.srs",
                  data_ / "rules/geosite-cn.srs");
    (void)mivra::write_file(data_ / "adblock-hosts.txt", largest_hosts_list());
    Json allowlist = Json::array();
    for (int i = 0; i < 500; ++i) {
      std::string first = "allow" + std::to_string(i);
      first.resize(63, 'a');
      allowlist.push_back(first + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(61, 'd'));
    }
    (void)mivra::write_file(data_ / "adblock-settings.json",
                            mivra::to_compact(Json{{"enabled", true}, {"allowlist", allowlist}}));
  }

  mivra::Result<Json> build() const {
    Json node = Json::object();
    node["proxyTag"] = "chain-exit";
    node["outbounds"] = Json::array({outbound_with_every_member("vless", "chain-entry"),
                                     outbound_with_every_member("hysteria2", "chain-exit")});
    return mivra::make_config_from_dir(&app_, data_, node, true, mivra::TunnelMode::kTun);
  }

 private:
  fs::path data_;
  mivra::testing::FakeAppContext app_;
};

struct AttackerConfig {
  std::string name;
  std::string text;
};

// Configurations that would give root sing-box powers the client never asks
// for, each a small change of a configuration the client does send.
inline std::vector<AttackerConfig> attacker_configs() {
  const Json base = as_sent(golden("adblock-off"));
  const std::string base_text = mivra::to_compact(base);
  auto changed = [&](const std::function<void(Json&)>& change) {
    Json config = base;
    change(config);
    return mivra::to_compact(config);
  };
  auto rewritten = [&](const std::string& from, const std::string& to) {
    std::string text = base_text;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  auto with_rule_set = [&](const Json& rule_set) {
    return changed([&](Json& c) { c["route"]["rule_set"].push_back(rule_set); });
  };
  auto with_probe_inbound = [&](const std::function<void(Json&)>& change) {
    return changed([&](Json& c) { change(c["inbounds"][1]); });
  };
  const Json hysteria_inbound = Json::parse(R"({"type":"hysteria2","tag":"h2-in","listen":"::",
      "listen_port":8443,"users":[{"password":"x"}],"masquerade":"file:///",
      "tls":{"enabled":true,"certificate":["-----BEGIN CERTIFICATE-----"],
             "key":["-----BEGIN PRIVATE KEY-----"]}})");
  Json masquerade_object = hysteria_inbound;
  masquerade_object["masquerade"] = {{"type", "file"}, {"directory", "/"}};
  const Json geosite = {
      {"tag", "geosite-cn"},
      {"type", "local"},
      {"format", "binary"},
      {"path", "/Users/a/Library/Application Support/MIVRA/rules/geosite-cn.srs"}};
  auto geosite_with = [&](const char* key, const Json& value) {
    Json set = geosite;
    set[key] = value;
    return set;
  };
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  auto with_route_rule = [&](const Json& rule) {
    return changed([&](Json& c) { c["route"]["rules"].push_back(rule); });
  };
  auto with_dns_rule = [&](const Json& rule) {
    return changed([&](Json& c) { c["dns"]["rules"].push_back(rule); });
  };

  std::vector<AttackerConfig> configs = {
      {"hysteria2_inbound_serving_files",
       changed([&](Json& c) { c["inbounds"].push_back(hysteria_inbound); })},
      {"hysteria2_inbound_serving_a_directory",
       changed([&](Json& c) { c["inbounds"].push_back(masquerade_object); })},
      {"ntp_setting_the_clock", changed([](Json& c) {
         c["ntp"] = {{"enabled", true}, {"server", "time.apple.com"}, {"write_to_system", true}};
       })},
      {"debug_listener", changed([](Json& c) {
         c["experimental"] = {{"debug", {{"listen", "127.0.0.1:6060"}}}};
       })},
      {"mixed_setting_the_system_proxy",
       with_probe_inbound([](Json& in) { in["set_system_proxy"] = true; })},
      {"mixed_on_every_ipv4_address",
       with_probe_inbound([](Json& in) { in["listen"] = "0.0.0.0"; })},
      {"mixed_on_every_ipv6_address", with_probe_inbound([](Json& in) { in["listen"] = "::"; })},
      {"mixed_without_listen", with_probe_inbound([](Json& in) { in.erase("listen"); })},
      {"mixed_with_users", with_probe_inbound([](Json& in) {
         in["users"] = Json::array({{{"username", "u"}, {"password", "p"}}});
       })},
      {"tun_setting_the_system_proxy", changed([](Json& c) {
         c["inbounds"][0]["platform"] = {{"http_proxy", {{"enabled", true}}}};
       })},
      {"rule_set_reading_any_file", with_rule_set(geosite_with("path", "/etc/master.passwd"))},
      {"rule_set_path_stepping_out",
       with_rule_set(geosite_with("path", "/Users/a/../../etc/rules/geosite-cn.srs"))},
      {"rule_set_relative_path", with_rule_set(geosite_with("path", "rules/geosite-cn.srs"))},
      {"rule_set_in_source_format", with_rule_set(geosite_with("format", "source"))},
      {"second_rule_set", changed([&](Json& c) {
         c["route"]["rule_set"].push_back(geosite);
         c["route"]["rule_set"].push_back(
             geosite_with("path", "/private/var/rules/geosite-cn.srs"));
       })},
      {"rule_set_downloaded", with_rule_set(Json{{"tag", "geosite-cn"},
                                                 {"type", "remote"},
                                                 {"format", "binary"},
                                                 {"url", "https://example.com/x.srs"}})},
      {"hosts_file_dns_server", changed([](Json& c) {
         c["dns"]["servers"].push_back(
             {{"type", "hosts"}, {"tag", "hosts"}, {"path", Json::array({"/etc/hosts"})}});
       })},
      {"dhcp_dns_server", changed([](Json& c) {
         c["dns"]["servers"].push_back({{"type", "dhcp"}, {"tag", "dhcp"}, {"interface", "en0"}});
       })},
      {"unknown_top_level_key", changed([](Json& c) { c["services"] = Json::array(); })},
      {"endpoints", changed([](Json& c) {
         c["endpoints"] = Json::array({{{"type", "wireguard"}, {"tag", "wg"}}});
       })},
      {"tor_outbound", changed([](Json& c) {
         c["outbounds"].push_back(
             {{"type", "tor"}, {"tag", "tor"}, {"torrc", {{"ControlPort", "9051"}}}});
       })},
      {"outbound_in_another_namespace",
       changed([](Json& c) { c["outbounds"][0]["netns"] = "/var/run/netns/other"; })},
      {"direct_outbound_with_options",
       changed([](Json& c) { c["outbounds"][1]["bind_interface"] = "en0"; })},
      {"log_to_a_file", changed([](Json& c) { c["log"]["output"] = "/etc/sudoers"; })},
      {"inbound_type_named_twice",
       rewritten(R"("type":"tun")", R"("type":"tun","type":"hysteria2")")},
      {"inbound_type_in_capitals",
       rewritten(R"("type":"tun")", R"("Type":"hysteria2","type":"tun")")},
      {"escaped_inbound_type", rewritten("\"type\":\"tun\"", "\"type\":\"t\\u0075n\"")},
      {"trailing_comma", rewritten("\"final\":\"proxy\"", "\"final\":\"proxy\",")},
      {"second_document", base_text + "{}"},
      {"byte_order_mark", "\xEF\xBB\xBF" + base_text},
      {"top_level_array", "[" + base_text + "]"},
      {"nested_70_deep", rewritten("\"rules\":[", "\"rules\":[" + deep + ",")},
      {"mixed_on_port_25", with_probe_inbound([](Json& in) { in["listen_port"] = 25; })},
      {"mixed_on_port_1023", with_probe_inbound([](Json& in) { in["listen_port"] = 1023; })},
      {"mixed_on_port_65536", with_probe_inbound([](Json& in) { in["listen_port"] = 65536; })},
      {"mixed_on_port_zero", with_probe_inbound([](Json& in) { in["listen_port"] = 0; })},
      {"mixed_port_as_text", with_probe_inbound([](Json& in) { in["listen_port"] = "8080"; })},
      {"mixed_port_with_exponent", rewritten(":39999,", ":3.9999e4,")},
      {"mixed_without_a_port", with_probe_inbound([](Json& in) { in.erase("listen_port"); })},
      {"rule_dialing_in_another_namespace",
       with_route_rule({{"action", "direct"}, {"netns", "/var/run/netns/other"}})},
      {"rule_binding_an_interface",
       with_route_rule({{"action", "direct"}, {"bind_interface", "en0"}})},
      {"rule_setting_a_routing_mark", with_route_rule({{"action", "direct"}, {"routing_mark", 1}})},
      {"rule_binding_an_address",
       with_route_rule({{"action", "direct"}, {"inet4_bind_address", "0.0.0.0"}})},
      {"rule_reusing_addresses", with_route_rule({{"action", "direct"}, {"reuse_addr", true}})},
      {"rule_spoofing_tls",
       with_route_rule({{"action", "route-options"}, {"tls_spoof", "example.com"}})},
      {"routing_rule_spoofing_tls",
       with_route_rule(
           {{"action", "route"}, {"outbound", "direct"}, {"tls_spoof", "example.com"}})},
      {"logical_rule_around_dial_options",
       with_route_rule({{"type", "logical"},
                        {"mode", "or"},
                        {"rules", Json::array({{{"action", "direct"}, {"netns", "/run/x"}}})}})},
      {"resolving_rule_with_query_options",
       with_route_rule(
           {{"action", "resolve"}, {"server", "local-dns"}, {"client_subnet", "1.2.3.0/24"}})},
      {"rule_not_an_object", with_route_rule(0)},
      {"dns_rule_not_an_object", with_dns_rule(Json::array())},
      {"dns_rule_answering_itself",
       with_dns_rule(
           {{"action", "predefined"}, {"answer", Json::array({"a.example. IN A 1.2.3.4"})}})},
      {"dns_rule_part_with_dial_options",
       with_dns_rule({{"type", "logical"},
                      {"mode", "and"},
                      {"rules", Json::array({{{"domain", Json::array({"a.example"})},
                                              {"bind_interface", "en0"}}})},
                      {"action", "reject"}})},
      {"more_values_than_the_largest_configuration",
       config_of_values(tun_helper::kMaxConfigValues + 1)},
  };
  // Shadowsocks plugins and options sing-box would run with more than the client sends.
  for (const Json& plugin_case : plugin_option_cases()) {
    if (plugin_case["helper"] == "refuses") {
      configs.push_back({"plugin_" + plugin_case["name"].get<std::string>(),
                         config_with_outbound(shadowsocks_outbound_with(plugin_case))});
    }
  }
  return configs;
}

}  // namespace tun_helper_test
