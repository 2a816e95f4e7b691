#include "mcp/tools/vpn_status.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/http.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/time.h"
#include "mcp/service/runtime.h"
#include "profile/subscription_store.h"
#include "profile/tunnel_mode_preference.h"

namespace mivra {
namespace {

constexpr std::chrono::milliseconds kExitProbeTimeout{3200};
// A trace page or an echo answer is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kExitProbeMaxBody = 65536;

struct ExitTrace {
  std::string ip;
  std::string loc;
  std::string colo;
};

// "key=value" lines; a later line overrides an earlier one.
ExitTrace parse_trace(std::string_view body) {
  ExitTrace trace;
  const std::string text = utf8_lossy(body);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto value_of = [&](std::string_view key) -> std::optional<std::string> {
      if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') {
        return std::nullopt;
      }
      return std::string(trim_white_space(line.substr(key.size() + 1)));
    };
    if (auto ip = value_of("ip")) {
      trace.ip = *ip;
    } else if (auto loc = value_of("loc")) {
      trace.loc = *loc;
    } else if (auto colo = value_of("colo")) {
      trace.colo = *colo;
    }
  }
  return trace;
}

std::optional<HttpResponse> fetch_through_tunnel(const std::string& url, std::uint16_t port) {
  HttpRequest request;
  request.url = url;
  request.timeout = kExitProbeTimeout;
  request.proxy = "http://127.0.0.1:" + std::to_string(port);
  request.max_body_bytes = kExitProbeMaxBody;
  HttpResult answer = http_fetch(request);
  if (!answer.ok() || answer.value().status < 200 || answer.value().status > 299) {
    return std::nullopt;
  }
  return std::move(answer.value());
}

// Where the tunnel leaves for the internet, asked through the core's local mixed port: the trace
// page first, then the IP-echo service. Nothing when neither tells.
std::optional<Json> probe_exit_info(std::uint16_t port, const AgentEndpoints& endpoints) {
  const auto started = std::chrono::steady_clock::now();
  if (const auto trace = fetch_through_tunnel(endpoints.exit_trace_url, port)) {
    const ExitTrace found = parse_trace(trace->body);
    if (!found.ip.empty()) {
      return Json{{"colo", found.colo},
                  {"country", found.loc},
                  {"exitIp", found.ip},
                  {"latencyMs", elapsed_ms(started)},
                  {"probeEndpoint", endpoints.exit_trace_url}};
    }
  }
  const auto echo = fetch_through_tunnel(endpoints.exit_ip_echo_url + "?format=json", port);
  if (!echo) return std::nullopt;
  const std::optional<Json> body = parse_json(echo->body);
  if (!body || !body->is_object() || !body->contains("ip") || !(*body)["ip"].is_string()) {
    return std::nullopt;
  }
  return Json{{"country", nullptr},
              {"exitIp", (*body)["ip"]},
              {"latencyMs", elapsed_ms(started)},
              {"probeEndpoint", endpoints.exit_ip_echo_url}};
}

}  // namespace

Result<Json> host_vpn_status(const HostEnv& env, ExitProbe exit_probe, const EngineSettings& engine,
                             const AgentEndpoints& endpoints) {
  DesktopStateInner& state = *env.state;
  // Reads only: a core that ended is cleaned up by an operation of its own.
  const bool connected = core_running(state);
  if (!connected) (void)ask_for_ended_core_cleanup(env.app, state, engine);

  Json out = Json::object();
  out["connected"] = connected;
  out["tunnelMode"] = nullptr;
  out["currentNode"] = nullptr;
  std::optional<std::uint16_t> local_port;
  if (connected) {
    out["tunnelMode"] = tunnel_mode_json(state.active_mode.get());
    if (const auto node = state.active_node.get()) {
      out["currentNode"] = sanitize_node_metadata(*node, "account").to_json();
    }
    local_port = state.local_proxy_port.get();
  }
  out["preferredTunnelMode"] =
      tunnel_mode_name(choose_tunnel_mode(env.data_dir, engine.tun_helper));

  env.runtime()->policy.with([&](const RoutingPolicyState& policy) {
    out["activeCustomRuleCount"] = policy.custom_rules.size();
    out["customRules"] = to_value_json(policy.custom_rules);
    out["lastDiffSummary"] = policy.last_diff_summary.value_or(Json(nullptr));
    out["lastSnapshotId"] =
        policy.snapshots.empty() ? Json(nullptr) : Json(policy.snapshots.back().snapshot_id);
    out["policyVersion"] = policy.policy_version;
    out["smartSplit"] = policy.smart_split;
  });
  // While a tunnel runs, the status describes it: an agent may have connected with its own flag.
  if (connected) out["smartSplit"] = state.active_smart_split.get();

  // Without the local port a request would leave outside the tunnel and report the user's own
  // address as the tunnel's exit, so nothing is sent.
  out["exitInfo"] = nullptr;
  if (exit_probe == ExitProbe::kMeasure && connected && local_port) {
    if (auto exit = probe_exit_info(*local_port, endpoints)) out["exitInfo"] = std::move(*exit);
  }
  return out;
}

}  // namespace mivra
