// Fuzz target for the outbound sanitiser and the agent tools' node summary. The first input byte
// is the chain flag, the rest a JSON value taken both as one outbound and as a node record.
// A kept outbound names a server that leads only to public addresses, holds only names the
// sanitiser emits, and comes out of a second sanitising unchanged; a node summary never carries
// more than its five texts.
#include <set>
#include <string>

#include "base/json.h"
#include "profile/testing/fuzz_host_oracle.h"
#include "profile/outbound_sanitizer.h"
#include "profile/subscription_store.h"
#include "testing/fuzz_check.h"

namespace mivra {
namespace {

// Every key the sanitiser may write, at any depth.
const std::set<std::string>& emitted_keys() {
  static const std::set<std::string> keys = {"type",
                                             "tag",
                                             "server",
                                             "server_port",
                                             "detour",
                                             "uuid",
                                             "password",
                                             "method",
                                             "username",
                                             "flow",
                                             "security",
                                             "network",
                                             "packet_encoding",
                                             "auth_str",
                                             "congestion_control",
                                             "udp_relay_mode",
                                             "idle_session_check_interval",
                                             "idle_session_timeout",
                                             "heartbeat",
                                             "hop_interval",
                                             "version",
                                             "plugin_opts",
                                             "plugin",
                                             "alter_id",
                                             "up_mbps",
                                             "down_mbps",
                                             "min_idle_session",
                                             "udp_over_stream",
                                             "zero_rtt_handshake",
                                             "udp_over_tcp",
                                             "server_ports",
                                             "obfs",
                                             "tls",
                                             "transport",
                                             "multiplex",
                                             "enabled",
                                             "server_name",
                                             "insecure",
                                             "alpn",
                                             "utls",
                                             "fingerprint",
                                             "reality",
                                             "public_key",
                                             "short_id",
                                             "path",
                                             "service_name",
                                             "host",
                                             "headers",
                                             "Host",
                                             "max_early_data",
                                             "early_data_header_name",
                                             "protocol",
                                             "max_connections",
                                             "min_streams",
                                             "max_streams",
                                             "padding"};
  return keys;
}

bool only_emitted_keys(const Json& value) {
  if (value.is_array()) {
    for (const Json& element : value) {
      if (!only_emitted_keys(element)) return false;
    }
  }
  if (!value.is_object()) return true;
  for (const auto& [key, member] : value.items()) {
    if (!emitted_keys().contains(key) || !only_emitted_keys(member)) return false;
  }
  return true;
}

bool is_error_text(const std::string& text) {
  return text == "线路出站配置格式无效。" || text == "线路包含无效或非公网服务器地址。" ||
         text == "线路的用户名或密码包含控制字符。" ||
         text.starts_with("不支持或不允许的代理出站协议：") ||
         text.starts_with("线路使用了代理核心不支持的设置：");
}

void check_outbound(const Json& input, bool chain) {
  const Result<Json> kept = sanitize_outbound_value(input, chain);
  if (!kept.ok()) {
    fuzz::require(is_error_text(kept.error()), "a refusal is one of the five texts");
    return;
  }
  const Json& out = kept.value();
  fuzz::require(out.is_object() && out["server"].is_string() && out["tag"].is_string(),
                "a kept outbound is an object with a server and a tag");
  fuzz::require(fuzz::host_leads_to_public(out["server"].get<std::string>()),
                "every kept server leads only to public addresses");
  const std::optional<std::uint64_t> port = json_unsigned(out["server_port"]);
  fuzz::require(port && *port >= 1 && *port <= 65535, "a kept port is 1..65535");
  fuzz::require(!out.contains("detour") || (chain && out["tag"] == "chain-exit"),
                "only a chain exit keeps a detour");
  fuzz::require(only_emitted_keys(out), "a kept outbound holds only names the sanitiser emits");
  const Result<Json> again = sanitize_outbound_value(out, chain);
  fuzz::require(again.ok() && again.value() == out, "sanitising twice changes nothing");
}

void check_node_summary(const Json& node) {
  const Json summary = sanitize_node_metadata(node, "account").to_json();
  fuzz::require(summary.size() == 5, "a node summary has exactly five keys");
  const bool imported = summary["id"].get<std::string>().starts_with(kImportedNodePrefix);
  fuzz::require(summary["source"] == (imported ? "subscription" : "account"),
                "the source names imported nodes only");
  to_compact(summary);
}

}  // namespace
}  // namespace mivra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mivra;
  if (size == 0) return 0;
  const bool chain = (data[0] & 1) != 0;
  const std::optional<Json> value = parse_json(fuzz::as_text(data + 1, size - 1));
  if (!value) return 0;
  check_outbound(*value, chain);
  check_node_summary(*value);
  if (value->is_object() && value->contains("outbounds") && (*value)["outbounds"].is_array()) {
    for (const Json& outbound : (*value)["outbounds"]) check_outbound(outbound, chain);
  }
  return 0;
}
