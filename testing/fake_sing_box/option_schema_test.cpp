/*
 * Pins down which configurations decode_options takes and which it refuses, down to the wording of
 * the refusal. One test decodes a generated configuration and then an extended copy of it. Another
 * reads recorded option names from a test data file and plants them where they belong. The last
 * runs a table of single changes, each paired with the message it must produce. Paths are fixed by
 * index, so changing the order or number of the generated outbounds, servers or rules can point a
 * case at the wrong object.
 */
#include "testing/fake_sing_box/option_schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "testing/fake_sing_box/config_fixture.h"

namespace mivra::testing::fake_sing_box {
namespace {

using nlohmann::json;

// The part of the message after the path; the table row puts "inbounds[1]: " in front of it. The
// pieces join with nothing between them, so the spaces at their ends belong to the expected text.
constexpr const char* kLegacyInbound =
    "legacy inbound fields are deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, "
    "checkout migration: "
    "https://sing-box.sagernet.org/migration/#migrate-legacy-inbound-fields-to-rule-actions";

// The generated configuration is checked alone first: when that passes and the second check fails,
// the additions made in between are to blame.
TEST(OptionSchema, AcceptsWhatSingBoxDecodes) {
  // The streamed text is evaluated only when the check fails, so the second decode and the call to
  // error() do not happen for an accepted configuration.
  EXPECT_TRUE(decode_options(generated_config()).ok())
      << decode_options(generated_config()).error();
  // Shapes sing-box takes in more than one form, and the other protocols the program passes on.
  const json outbounds = json::parse(R"([
    {"type": "vmess", "tag": "a", "server": "a.test", "server_port": 443, "uuid": "u", "security": "auto",
     "alter_id": 0, "transport": {"type": "ws", "path": "/ws", "headers": {"Host": "a.test"}, "max_early_data": 2048},
     "multiplex": {"enabled": true, "protocol": "smux", "max_streams": 8, "padding": false}},
    {"type": "vless", "tag": "b", "server": "b.test", "server_port": 443, "uuid": "u", "packet_encoding": "xudp",
     "tls": {"enabled": true, "utls": {"enabled": true, "fingerprint": "chrome"},
             "reality": {"enabled": true, "public_key": "k", "short_id": "0a"}},
     "transport": {"type": "grpc", "service_name": "g"}},
    {"type": "hysteria2", "tag": "c", "server": "c.test", "server_port": 443, "server_ports": "20000:30000",
     "hop_interval": "30s", "obfs": {"type": "salamander", "password": "p"}, "password": "p", "up_mbps": 10},
    {"type": "tuic", "tag": "d", "server": "d.test", "server_port": 443, "uuid": "u", "password": "p",
     "congestion_control": "bbr", "udp_relay_mode": "native", "zero_rtt_handshake": false, "heartbeat": "10s",
     "tls": {"enabled": true, "alpn": "h3"}},
    {"type": "shadowsocks", "tag": "e", "server": "e.test", "server_port": 8388, "method": "aes-128-gcm",
     "password": "p", "plugin": "obfs-local", "plugin_opts": "obfs=http", "network": "tcp"},
    {"type": "anytls", "tag": "f", "server": "f.test", "server_port": 443, "password": "p",
     "idle_session_timeout": "30s", "min_idle_session": 1, "tls": {"enabled": true, "server_name": "f.test"}},
    {"type": "hysteria", "tag": "g", "server": "g.test", "server_port": 443, "auth_str": "a", "obfs": "o",
     "up_mbps": 10, "down_mbps": 50},
    {"type": "block", "tag": "h"},
    {"type": "wireguard", "tag": "i", "anything": true},
    {"type": "direct", "tag": "j", "override_port": 0}
  ])");
  // The additions go behind the generated outbounds, which keep their indexes. Two of them mark
  // limits of the checks: wireguard passes with a made-up key because only its name is known, and
  // direct passes with override_port 0, while the table of refusals expects 53 to be turned down.
  // A zero there counts as not set.
  json config = generated_config();
  for (const auto& outbound : outbounds) config["outbounds"].push_back(outbound);
  // The made-up key must pass beside a reject action, whereas the table of refusals expects
  // "sniffers" on route.rules[0] to be an unknown field. The port also shows that a bare number is
  // taken without a list around it.
  config["route"]["rules"].push_back(
      json::parse(R"({"port": 53, "action": "reject", "anything": 1})"));
  // A null member is accepted where text is expected. The next test depends on this, since it sets
  // almost every name to null.
  config["dns"]["servers"][0]["detour"] = nullptr;
  config["route"]["rule_set"][0].erase("format");  // ".srs" tells it
  EXPECT_TRUE(decode_options(config).ok()) << decode_options(config).error();
}

// Every option name sing-box 1.14 publishes for the kinds the program emits, recorded from its
// generated JSON schema (docs/schema.json of the sing-box 1.14.1 source), is accepted where it
// belongs; a null value keeps each one out of the value checks.
TEST(OptionSchema, AcceptsEveryNameSingBoxPublishes) {
  std::ifstream in(std::string(MIVRA_FAKE_SING_BOX_TESTDATA) + "/sing-box-1.14-option-names.json");
  // A missing or empty file makes parse throw, so the test cannot pass with no names checked. The
  // object is const, and operator[] on a const json requires the key to exist: the file must hold
  // every group and kind looked up below.
  const json names = json::parse(in);
  // Turns a list such as ["a", "b"] into {"a": null, "b": null}. Starting from json::object()
  // matters for an empty list, which would otherwise leave a null in place of an empty object.
  const auto nulls = [](const json& list) {
    json object = json::object();
    for (const auto& name : list) object[name.get<std::string>()] = nullptr;
    return object;
  };
  // The check does not end the test on failure, so the loops go on to the remaining kinds; the
  // label tells which one was refused.
  const auto expect_accepted = [](const json& config, const std::string& what) {
    const Status status = decode_options(config);
    EXPECT_TRUE(status.ok()) << what << ": " << status.error();
  };
  // Here the nulls are the whole configuration, not a patch on the generated one.
  expect_accepted(nulls(names["options"]), "options");
  const std::pair<const char*, const char*> objects[] = {
      {"log", "/log"},
      {"dns", "/dns"},
      {"route", "/route"},
      {"experimental", "/experimental"},
      {"cache_file", "/experimental/cache_file"},
      {"tls", "/outbounds/0/tls"},
      {"utls", "/outbounds/0/tls/utls"},
      {"reality", "/outbounds/0/tls/reality"},
      {"ech", "/outbounds/0/tls/ech"},
      {"multiplex", "/outbounds/0/multiplex"},
      {"brutal", "/outbounds/0/multiplex/brutal"}};
  for (const auto& [kind, pointer] : objects) {
    // A fresh copy for each kind keeps them apart: replacing tls sets its nested objects to null,
    // and the later cases for utls, reality and ech need the generated tls around them.
    json config = generated_config();
    // Assigning through the pointer replaces the object, or creates the member if the
    // configuration has none there.
    config[json::json_pointer(pointer)] = nulls(names[kind]);
    expect_accepted(config, kind);
  }
  // Typed objects: every name of each type, the type itself set.
  const std::tuple<const char*, const char*, const char*> typed[] = {
      {"outbounds", "/outbounds/-", "type"},      {"inbounds", "/inbounds/-", "type"},
      {"dns_servers", "/dns/servers/-", "type"},  {"transports", "/outbounds/0/transport", "type"},
      {"rule_sets", "/route/rule_set/-", "type"}, {"route_actions", "/route/rules/-", "action"},
      {"dns_actions", "/dns/rules/-", "action"}};
  for (const auto& [group, pointer, key] : typed) {
    for (const auto& [type, list] : names[group].items()) {
      json object = nulls(list);
      // Set after the nulls, because the list may name this key too. Left null, the type would be
      // reported as unknown.
      object[key] = type;
      if (std::string(group) == "rule_sets") {
        // A rule set needs real text here, as an empty tag is refused with "missing tag". The
        // format is needed too: with a null path there is no file extension to tell it. Inline
        // sets do without.
        object["tag"] = "named";
        if (type != "inline") object["format"] = "binary";
      }
      if (std::string(group).ends_with("_actions")) {
        // A rule keeps its match conditions and the options of its action side by side in one
        // object, so the names of a plain rule are merged with those of each action.
        const json match =
            names[std::string(group) == "route_actions" ? "route_rules" : "dns_rules"];
        object.update(nulls(match["default"]));
        // update() overwrites keys already present, so an "action" among the match names would
        // have put the null back.
        object[key] = type;
      }
      json config = generated_config();
      const std::string at = pointer;
      if (at.ends_with("/-")) {
        // Cuts the two characters "/-" and appends to the list: "/outbounds/-" becomes
        // "/outbounds". Pointers without that ending name a single object, which is replaced.
        config[json::json_pointer(at.substr(0, at.size() - 2))].push_back(object);
      } else {
        config[json::json_pointer(at)] = object;
      }
      expect_accepted(config, std::string(group) + "/" + type);
    }
  }
  for (const char* group : {"route_rules", "dns_rules"}) {
    json logical = nulls(names[group]["logical"]);
    // These three need real values, so they overwrite the nulls. The triple braces make "rules" an
    // array of one object; with one pair fewer it would be the object itself. The nested rule only
    // matches, because a DNS action inside one is refused.
    logical.update({{"type", "logical"}, {"mode", "and"}, {"rules", {{{"domain", "a.test"}}}}});
    json config = generated_config();
    config[std::string(group) == "route_rules" ? "route" : "dns"]["rules"].push_back(logical);
    expect_accepted(config, std::string(group) + "/logical");
  }
}

// Paths follow the kind of refusal. An unknown key or malformed value is named itself, with
// brackets for a key that contains a dot, as in route.rules[0]["a.b"]. An unknown type or a
// removed feature is reported at the object that holds it. Keys are judged by type: service_name
// passes for grpc above but not for ws here.
TEST(OptionSchema, RefusesWhatSingBoxRefusesWithItsWords) {
  // Each row holds a patch operation, a JSON Pointer, a value and the message. A wrong kind of
  // value is reported by kind alone, but a number out of range is quoted: 70000 exceeds 65535, the
  // most a uint16 holds. Where one text or a list will do, both failed attempts appear, joined by
  // " | ". A null list entry, unlike a null member, is refused as an object with an empty type.
  const PatchCase cases[] = {
      // Unknown keys, at any depth.
      {"add", "/bogus", 1, R"(bogus: json: unknown field "bogus")"},
      // Colour is the command line's business ("--disable-color"), not the configuration's.
      {"add", "/log/disable_color", true,
       R"(log.disable_color: json: unknown field "disable_color")"},
      {"add", "/outbounds/0/tls/fingerprint", "chrome",
       R"(outbounds[0].tls.fingerprint: json: unknown field "fingerprint")"},
      {"add",
       "/outbounds/1/transport",
       {{"type", "ws"}, {"service_name", "x"}},
       R"(outbounds[1].transport.service_name: json: unknown field "service_name")"},
      {"add",
       "/outbounds/0/multiplex",
       {{"enabled", true}, {"concurrency", 4}},
       R"(outbounds[0].multiplex.concurrency: json: unknown field "concurrency")"},
      {"add", "/outbounds/1/uuid", "u", R"(outbounds[1].uuid: json: unknown field "uuid")"},
      {"add", "/inbounds/0/listen_port", 1,
       R"(inbounds[0].listen_port: json: unknown field "listen_port")"},
      {"add", "/dns/servers/1/address", "https://x.test/dns-query",
       R"(dns.servers[1].address: json: unknown field "address")"},
      {"add",
       "/route/rules/0/sniffers",
       {"tls"},
       R"(route.rules[0].sniffers: json: unknown field "sniffers")"},
      {"add", "/route/rules/1/outbound", "direct",
       R"(route.rules[1].outbound: json: unknown field "outbound")"},
      {"add", "/route/rules/0/a.b", 1, R"(route.rules[0]["a.b"]: json: unknown field "a.b")"},
      {"add", "/route/rule_set/0/url", "https://x.test/a.srs",
       R"(route.rule_set[0].url: json: unknown field "url")"},
      {"add", "/experimental/cache_file/file", "cache.db",
       R"(experimental.cache_file.file: json: unknown field "file")"},
      {"add", "/dns/rules/0/rules/1/server", "cn-dns",
       "dns.rules[0].rules[1]: DNS rule action is not supported in nested rules"},
      // Types and fields sing-box 1.13 and 1.14 removed.
      {"replace", "/outbounds/2/type", "dns",
       "outbounds[2]: dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box "
       "1.13.0, use rule "
       "actions instead"},
      {"replace",
       "/dns/servers/0",
       {{"tag", "local-dns"}, {"address", "local"}},
       "dns.servers[0]: legacy DNS server formats are deprecated in sing-box 1.12.0 and removed in "
       "sing-box 1.14.0, "
       "checkout migration: "
       "https://sing-box.sagernet.org/migration/#migrate-to-new-dns-server-formats"},
      {"add",
       "/dns/fakeip",
       {{"enabled", true}},
       "dns: legacy DNS fakeip options are deprecated in sing-box 1.12.0 and removed in sing-box "
       "1.14.0, checkout "
       "migration: https://sing-box.sagernet.org/migration/#migrate-to-new-dns-server-formats"},
      {"add",
       "/inbounds/-",
       {{"type", "mixed"},
        {"tag", "mixed-in"},
        {"listen", "127.0.0.1"},
        {"listen_port", 2080},
        {"sniff", true}},
       std::string("inbounds[1]: ") + kLegacyInbound},
      {"add", "/outbounds/2/override_port", 53,
       "outbounds[2]: destination override fields in direct outbound are deprecated in sing-box "
       "1.11.0 and removed "
       "in sing-box 1.13.0, use route options instead"},
      // Unknown types and actions.
      {"replace", "/outbounds/0/type", "quantum", "outbounds[0]: unknown outbound type: quantum"},
      {"replace", "/inbounds/0/type", "wormhole", "inbounds[0]: unknown inbound type: wormhole"},
      {"replace", "/dns/servers/1/type", "carrier-pigeon",
       "dns.servers[1]: unknown transport type: carrier-pigeon"},
      {"replace", "/route/rules/0/action", "teleport",
       "route.rules[0]: unknown rule action: teleport"},
      {"replace", "/dns/rules/1/action", "hijack-dns",
       "dns.rules[1]: unknown DNS rule action: hijack-dns"},
      {"add", "/route/rules/2/type", "fancy", "route.rules[2]: unknown rule type: fancy"},
      {"replace", "/route/rule_set/0/format", "yaml",
       "route.rule_set[0]: unknown rule-set format: yaml"},
      // The format may be left to the file's extension, when it has a known one.
      {"replace",
       "/route/rule_set/0",
       {{"type", "local"}, {"tag", "geosite-cn"}, {"path", "/data/rules/geosite"}},
       "route.rule_set[0]: missing format"},
      {"replace", "/route/rule_set/0/tag", json::array({"geosite-cn", ""}),
       "route.rule_set[0]: missing tag"},
      {"add", "/outbounds/-", nullptr, "outbounds[3]: unknown outbound type: "},
      // Malformed values.
      {"replace", "/inbounds/0/mtu", "1400",
       "inbounds[0].mtu: json: cannot unmarshal string into Go struct field TunInboundOptions.mtu "
       "of type uint32"},
      {"replace", "/outbounds/0/server_port", 70000,
       "outbounds[0].server_port: json: cannot unmarshal number 70000 into Go struct field "
       "VLESSOutboundOptions.server_port of type uint16"},
      {"replace", "/outbounds/0/tls/server_name", 5,
       "outbounds[0].tls.server_name: json: cannot unmarshal number into Go struct field "
       "OutboundTLSOptions.tls.server_name of type string"},
      {"replace", "/outbounds/0/type", 5,
       "outbounds[0].type: json: cannot unmarshal number into Go struct field _Outbound.type of "
       "type string"},
      {"replace", "/route/final", 1,
       "route.final: json: cannot unmarshal number into Go struct field RouteOptions.route.final "
       "of type string"},
      {"replace", "/dns/final", true,
       "dns.final: json: cannot unmarshal bool into Go struct field RawDNSOptions.final of type "
       "string"},
      {"replace", "/dns/servers/0", "local",
       "dns.servers[0]: json: cannot unmarshal string into Go value of type "
       "option._DNSServerOptions"},
      {"replace",
       "/route/rules/3/domain_suffix",
       {1},
       "route.rules[3].domain_suffix: (json: cannot unmarshal array into Go value of type string | "
       "[0]: json: "
       "cannot unmarshal number into Go value of type string)"},
      {"replace", "/route/rules/2/ip_is_private", "yes",
       "route.rules[2].ip_is_private: json: cannot unmarshal string into Go struct field "
       "RawDefaultRule.ip_is_private "
       "of type bool"},
      {"replace", "/outbounds", json::object(),
       "outbounds: json: cannot unmarshal object into Go struct field _Options.outbounds of type "
       "[]option.Outbound"},
  };
  // Every row has to start from an unpatched configuration: one turns outbounds[0] into "quantum",
  // and a later one still expects a VLESS message for the same outbound.
  expect_refusals(cases, decode_options);
}

}  // namespace
}  // namespace mivra::testing::fake_sing_box
