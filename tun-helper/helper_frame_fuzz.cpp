// Fuzz target for the tunnel helper's frame vetting. The input is a configuration, framed as the
// client frames it. Checked against independent readers (nlohmann's JSON, a port of sing-box's
// own SIP003 option reader):
// - a frame that passes the key deny-list, read as sing-box reads it (comments stripped, escapes
//   decoded, keys matched without regard to case), holds no forbidden key at any depth;
// - the helper's tree holds exactly the values a strict JSON reader finds, in the same places;
// - a frame the helper accepts asks root sing-box for nothing beyond the client's shapes: its
//   probe inbound listens on a port from 1024 up, its rules are objects with the builder's keys
//   and actions, its shadowsocks plugins are sing-box's own with only their allowed options, and
//   it holds no more values than the largest configuration.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "config_vetting.h"
#include "helper_rules.h"
#include "json_tree.h"
#include "testing/fuzz_check.h"

namespace {

using mivra::fuzz::require;
using Ordered = nlohmann::ordered_json;

constexpr const char* kForbiddenKeys[] = {
    "ech", "acme", "pprof", "output", "clash_api", "v2ray_api", "cache_file", "external_ui",
};

// A key as sing-box's decoder matches it: ASCII letters and the two non-ASCII letters that fold
// onto ASCII ones (the Kelvin sign, the long s) compared in lower case.
std::string folded(const std::string& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 3, "\u212a") == 0) {
      out += 'k';
      i += 2;
    } else if (key.compare(i, 2, "\u017f") == 0) {
      out += 's';
      i += 1;
    } else {
      out += static_cast<char>(key[i] >= 'A' && key[i] <= 'Z' ? key[i] - 'A' + 'a' : key[i]);
    }
  }
  return out;
}

bool forbidden(const std::string& key) {
  const std::string name = folded(key);
  for (const char* word : kForbiddenKeys) {
    if (name == word) return true;
  }
  return name.ends_with("_path") || name.ends_with("_directory");
}

void require_no_forbidden_key(const nlohmann::json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      require(!forbidden(key), "an accepted frame holds no forbidden key");
      require_no_forbidden_key(member);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) require_no_forbidden_key(element);
  }
}

std::size_t child_count(const tun_helper::JsonTree& tree, std::uint32_t index) {
  std::size_t count = 0;
  for (std::uint32_t child = tree.first_child(index); child != tun_helper::JsonNode::kNone;
       child = tree.node(child).next) {
    ++count;
  }
  return count;
}

void require_same_scalar(const tun_helper::JsonTree& tree, std::uint32_t index,
                         const Ordered& value) {
  std::string_view plain;
  switch (tree.kind(index)) {
    case '"':
      require(value.is_string(), "a string in the tree is a string");
      if (tree.plain_string(index, &plain)) {
        require(value.get_ref<const std::string&>() == plain, "a plain string reads the same");
      }
      break;
    case 't':
    case 'f':
      require(value == (tree.kind(index) == 't'), "a bool in the tree is the same bool");
      break;
    case 'n': require(value.is_null(), "a null in the tree is null"); break;
    default: require(value.is_number(), "a number in the tree is a number");
  }
}

// The tree's node and the strict reader's value agree: the same kind, the same member names,
// the same elements in the same order, the same scalars.
void require_same_value(const tun_helper::JsonTree& tree, std::uint32_t index,
                        const Ordered& value) {
  using tun_helper::JsonNode;
  if (tree.is_array(index)) {
    require(value.is_array() && child_count(tree, index) == value.size(),
            "an array in the tree holds the reader's elements");
    std::size_t i = 0;
    for (std::uint32_t child = tree.first_child(index); child != JsonNode::kNone;
         child = tree.node(child).next) {
      require_same_value(tree, child, value[i++]);
    }
  } else if (tree.is_object(index)) {
    require(value.is_object(), "an object in the tree is the reader's object");
    std::set<std::string> names;
    for (std::uint32_t child = tree.first_child(index); child != JsonNode::kNone;
         child = tree.node(child).next) {
      names.insert(std::string(tree.name(child)));
    }
    require(names.size() == value.size(), "an object in the tree holds the reader's names");
    // Of a name written twice the reader keeps one value: only unique names are compared.
    if (names.size() != child_count(tree, index)) return;
    for (std::uint32_t child = tree.first_child(index); child != JsonNode::kNone;
         child = tree.node(child).next) {
      require_same_value(tree, child, value.at(std::string(tree.name(child))));
    }
  } else {
    require_same_scalar(tree, index, value);
  }
}

void require_tree_matches_reader(const char* text, std::size_t length) {
  tun_helper::JsonTree tree;
  if (tree.parse(text, length, tun_helper::kMaxConfigValues) != tun_helper::JsonParse::kOk) return;
  const Ordered value = Ordered::parse(text, text + length, nullptr, false, false);
  if (!value.is_discarded()) require_same_value(tree, 0, value);
}

// sing-box's own reading of plugin options (its SIP003 reader): the first value of each key, or
// nothing when it refuses the text.
std::optional<std::map<std::string, std::string>> sing_box_plugin_options(const std::string& s) {
  std::map<std::string, std::string> options;
  // Up to the next byte of `terminators` that no backslash takes; false at a final backslash.
  auto index_unescaped = [&](std::size_t& i, const char* terminators, std::string& out) {
    for (; i < s.size() && std::string_view(terminators).find(s[i]) == std::string_view::npos;
         ++i) {
      if (s[i] == '\\' && ++i >= s.size()) return false;
      out += s[i];
    }
    return true;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::string key;
    std::string value = "1";
    if (!index_unescaped(i, "=;", key) || key.empty()) return std::nullopt;
    if (i < s.size() && s[i] == '=') {
      value.clear();
      if (!index_unescaped(++i, ";", value)) return std::nullopt;
    }
    ++i;
    options.emplace(key, value);
  }
  return options;
}

// What the client lets each plugin choose: its options, and the words a mode option takes.
const std::map<std::string, std::map<std::string, std::set<std::string>>> kPluginOptions = {
    {"obfs-local", {{"obfs", {"http", "tls"}}, {"obfs-host", {}}}},
    {"v2ray-plugin",
     {{"mode", {"websocket", "quic"}}, {"host", {}}, {"path", {}}, {"tls", {}}, {"mux", {}}}},
};

void require_client_plugin(const nlohmann::json& outbound) {
  if (!outbound.contains("plugin")) {
    require(!outbound.contains("plugin_opts"), "plugin options come with a plugin");
    return;
  }
  const auto plugin = kPluginOptions.find(outbound["plugin"].get<std::string>());
  require(plugin != kPluginOptions.end(), "a plugin is one of sing-box's own");
  if (!outbound.contains("plugin_opts")) return;
  const auto options = sing_box_plugin_options(outbound["plugin_opts"].get<std::string>());
  require(options.has_value(), "sing-box reads the plugin options");
  for (const auto& [key, value] : *options) {
    const auto allowed = plugin->second.find(key);
    require(allowed != plugin->second.end(), "every plugin option sing-box reads is allowed");
    require(allowed->second.empty() || allowed->second.contains(value),
            "a plugin's mode is one it has");
  }
}

const std::set<std::string> kRouteRuleKeys = {
    "action",        "outbound",       "server",  "protocol",     "ip_is_private", "domain",
    "domain_suffix", "domain_keyword", "ip_cidr", "process_name", "rule_set"};
const std::set<std::string> kRouteActions = {"route", "sniff", "hijack-dns", "reject", "resolve"};
const std::set<std::string> kDnsRuleKeys = {"action",         "server",   "domain", "domain_suffix",
                                            "domain_keyword", "rule_set", "type",   "mode",
                                            "rules",          "invert"};
const std::set<std::string> kDnsActions = {"route", "reject"};

void require_rules(const nlohmann::json& rules, const std::set<std::string>& keys,
                   const std::set<std::string>& actions) {
  for (const auto& rule : rules) {
    require(rule.is_object(), "a rule is an object");
    for (const auto& [key, member] : rule.items()) {
      require(keys.contains(key), "a rule holds only the builder's keys");
      if (key == "action") require(actions.contains(member.get<std::string>()), "a known action");
      if (key == "rules") require_rules(member, keys, actions);
    }
  }
}

std::size_t value_count(const nlohmann::json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const auto& member : value) count += value_count(member);
  }
  return count;
}

// sing-box's reading of an accepted frame asks for nothing beyond the client's shapes.
void require_client_shapes(const nlohmann::json& config) {
  require(value_count(config) <= tun_helper::kMaxConfigValues, "no more values than the largest");
  for (const auto& inbound : config.value("inbounds", nlohmann::json::array())) {
    if (inbound.value("type", "") != "mixed") continue;
    const auto& port = inbound["listen_port"];
    require(port.is_number_unsigned() && port >= 1024 && port <= 65535,
            "the probe inbound listens on a port from 1024 up");
  }
  for (const auto& outbound : config.value("outbounds", nlohmann::json::array())) {
    require_client_plugin(outbound);
  }
  const auto no_rules = nlohmann::json::object({{"rules", nlohmann::json::array()}});
  require_rules(config.value("route", no_rules).value("rules", nlohmann::json::array()),
                kRouteRuleKeys, kRouteActions);
  require_rules(config.value("dns", no_rules).value("rules", nlohmann::json::array()), kDnsRuleKeys,
                kDnsActions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tun_helper;
  const unsigned char header[4] = {
      static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
      static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  const std::uint32_t length = frame_length(header);
  mivra::fuzz::require(length == size, "the frame header carries the configuration's length");
  if (!frame_length_valid(length)) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  require_tree_matches_reader(text, length);
  if (json_config_safe(text, length) != 0) return 0;
  const auto config = nlohmann::json::parse(text, text + length, nullptr, false, true);
  if (config.is_discarded()) return 0;
  require_no_forbidden_key(config);
  if (vet_config(text, length) == Verdict::kAccepted) require_client_shapes(config);
  return 0;
}
