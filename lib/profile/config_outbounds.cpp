#include "profile/config_builder.h"
#include "profile/config_tags.h"
#include "profile/outbound_sanitizer.h"

namespace mivra {
namespace {

constexpr const char* kIncompleteNode = "线路配置不完整，缺少代理出站。";

bool string_member_is(const Json& object, const char* key, std::string_view expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool has_tag(const Json& value, std::string_view tag) {
  return value.is_object() && string_member_is(value, "tag", tag);
}

// The node's own direct and DNS outbounds are dropped: the builder adds its own "direct".
bool is_builtin_outbound(const Json& value) {
  if (!value.is_object()) return false;
  using namespace config_tags;
  return string_member_is(value, "tag", kDnsOut) || string_member_is(value, "tag", kDirect) ||
         string_member_is(value, "type", "dns") || string_member_is(value, "type", kDirect);
}

}  // namespace

Result<NodeOutbounds> node_outbounds(const Json& node) {
  NodeOutbounds result;
  result.proxy_tag = std::string(config_tags::kProxy);
  if (node.is_object()) {
    if (const auto tag = json_string_member(node, "proxyTag")) result.proxy_tag = *tag;
  }
  const Json* outbounds = nullptr;
  if (node.is_object() && node.contains("outbounds")) outbounds = &node["outbounds"];
  if (outbounds == nullptr || !outbounds->is_array() ||
      std::none_of(outbounds->begin(), outbounds->end(),
                   [&](const Json& o) { return has_tag(o, result.proxy_tag); })) {
    return Error{kIncompleteNode};
  }
  const bool chain = result.proxy_tag == config_tags::kChainExit;
  for (const Json& outbound : *outbounds) {
    if (is_builtin_outbound(outbound)) continue;
    auto clean = sanitize_outbound_value(outbound, chain);
    if (!clean.ok()) return Error{clean.error()};
    result.outbounds.push_back(std::move(clean).value());
  }
  if (std::none_of(result.outbounds.begin(), result.outbounds.end(),
                   [&](const Json& o) { return has_tag(o, result.proxy_tag); })) {
    return Error{kIncompleteNode};
  }
  return result;
}

Json build_outbounds(const BuildInput& input) {
  Json outbounds = Json::array();
  for (const Json& o : input.outbounds) outbounds.push_back(o);
  outbounds.push_back({{"type", config_tags::kDirect}, {"tag", config_tags::kDirect}});
  return outbounds;
}

}  // namespace mivra
