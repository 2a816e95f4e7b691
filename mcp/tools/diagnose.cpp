#include "mcp/tools/diagnose.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/http.h"
#include "base/time.h"
#include "base/ip_address.h"
#include "base/text.h"
#include "base/url.h"
#include "engine/core_launcher.h"
#include "engine/latency_batch.h"
#include "mcp/tools/route_evidence.h"
#include "mcp/tools/site_probe.h"
#include "mcp/service/runtime.h"
#include "profile/config_tags.h"
#include "profile/paths.h"
#include "profile/public_host.h"
#include "profile/rules.h"
#include "profile/subscription_download.h"
#include "routing/route_evaluation.h"
#include "routing/rule_validation.h"

namespace mivra {
namespace {

constexpr std::chrono::seconds kRateWindow{60};
constexpr std::chrono::milliseconds kTunnelProbeTimeout{5000};
constexpr std::chrono::milliseconds kDirectProbeTimeout{4000};
// Time for the core to write its decision on the tunnel probe to its log.
constexpr std::chrono::milliseconds kCoreLogPause{80};
constexpr std::string_view kNotConnectedReason = "VPN 当前未连接，未执行隧道内探测。";
constexpr std::string_view kNoOutsideInterface =
    "TUN 模式下未能确定隧道之外的物理网卡，直连探测无法绕开隧道，未执行直连探测。";
constexpr std::string_view kLocalTarget =
    "FORBIDDEN_TARGET: 禁止使用诊断工具探测本机或内网主机（localhost / .local）。";

Error invalid_target(std::string_view prefix, std::string_view target, std::string_view suffix) {
  return Error{"INVALID_TARGET: " + std::string(prefix) + std::string(target) +
               std::string(suffix)};
}

std::string_view without_trailing_dots(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

Json not_tried(std::string_view reason) {
  return Json{{"reachable", false}, {"reason", reason}, {"skipped", true}};
}

Json protocol_paths(std::string_view expected_route) {
  using namespace dns_endpoints;
  const std::string dns =
      expected_route == "direct"
          ? "cn-dns (https://" + std::string(kCnDnsHost) + std::string(kDohPath) + " via direct)"
          : "proxy-dns (https://" + std::string(kProxyDnsAddress) + std::string(kDohPath) +
                " via VPN tunnel)";
  return Json{
      {"dns", dns},
      {"ipv6", "sing-box TUN 双栈 (172.19.0.1/30 + fdfe:dcba:9876::1/126) 已启用"},
      {"udp", "TUN 模式下支持 UDP 转发；系统代理（mixed HTTP/SOCKS5）模式下优先使用 TCP/HTTPS"}};
}

}  // namespace

Result<VerifyTarget> extract_target_host_and_url(std::string_view target) {
  const std::string_view trimmed = trim_white_space(target);
  if (trimmed.empty()) return Error{"INVALID_TARGET: 诊断目标不能为空。"};

  VerifyTarget out;
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    const UrlParse parsed = parse_url(trimmed);
    if (!parsed.url) return invalid_target("无效的 URL '", trimmed, "'");
    if (parsed.url->host.empty()) return invalid_target("URL 缺少主机名 '", trimmed, "'");
    // The parser has already read numeric forms ("127.1", "0x7f.1") as the IPv4 address they are.
    out.host = std::string(without_trailing_dots(parsed.url->host));
    out.url = std::string(trimmed);
  } else {
    std::string_view bare = trimmed.substr(0, trimmed.find('/'));
    bare = without_trailing_dots(bare.substr(0, bare.find(':')));
    // The domain pattern refuses what a resolver reads as an address ("127.1"); only the strict
    // dotted form of an address is taken as one.
    if (!is_valid_domain_pattern(bare) && !parse_ip_address(bare)) {
      return invalid_target("目标 '", trimmed, "' 不是有效的公网域名或 IP 地址。");
    }
    out.host = std::string(bare);
    out.url = "https://" + out.host;
  }

  // "localhost." and "x.localhost" are the machine itself, like "localhost".
  if (is_local_name(ascii_lower(out.host))) return Error{std::string(kLocalTarget)};
  if (const auto address = parse_ip_address(strip_brackets(out.host));
      address && !is_public(*address)) {
    return Error{"FORBIDDEN_TARGET: 禁止探测私有、回环或保留 IP 地址（" + address_text(*address) +
                 "）。"};
  }
  return out;
}

Status check_diagnose_rate_limit(McpRuntime& runtime, std::string_view agent_id) {
  const auto now = std::chrono::steady_clock::now();
  const bool accepted = runtime.diagnose_calls.with([&](McpRuntime::DiagnoseCalls& calls) {
    auto& times = calls[std::string(agent_id)];
    std::erase_if(times, [&](auto at) { return now - at >= kRateWindow; });
    if (times.size() >= kDiagnoseCallsPerMinute) return false;
    times.push_back(now);
    return true;
  });
  if (accepted) return Status::success();
  return Error{"RATE_LIMIT_EXCEEDED: 诊断请求过于频繁（单 Agent 每分钟最多 " +
               std::to_string(kDiagnoseCallsPerMinute) + " 次），请稍后再试。"};
}

Json DnsRecords::to_json() const {
  return Json{{"error", error ? Json(*error) : Json(nullptr)},
              {"ipv4Records", ipv4},
              {"ipv6Available", !ipv6.empty()},
              {"ipv6Records", ipv6}};
}

DnsRecords resolve_dns_records(std::string_view host, const HostLookup& lookup) {
  DnsRecords records;
  std::vector<IpAddress> addresses;
  if (const auto literal = parse_ip_address(strip_brackets(host))) {
    addresses.push_back(*literal);
  } else {
    Result<std::vector<IpAddress>> found = lookup(std::string(host), 443);
    if (!found.ok()) {
      records.error = found.error();
      return records;
    }
    addresses = std::move(found.value());
  }
  for (const IpAddress& address : addresses) {
    std::vector<std::string>& list = address.is_v6 ? records.ipv6 : records.ipv4;
    std::string text = address_text(address);
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  }
  return records;
}

Result<Json> host_diagnose_connection(const HostEnv& env, std::string_view target,
                                      const AgentEndpoints& endpoints, CommandRunner& interfaces) {
  Result<VerifyTarget> vetted = extract_target_host_and_url(target);
  if (!vetted.ok()) return Error{vetted.error()};
  const VerifyTarget& site = vetted.value();

  const std::vector<std::string> domestic =
      local_domains_from_opt(env.app).value_or(std::vector<std::string>{});
  DesktopStateInner& state = *env.state;
  const bool connected = core_running(state);
  const std::optional<std::uint16_t> local_port =
      connected ? state.local_proxy_port.get() : std::nullopt;

  // The running tunnel's own flag decides its routes, whatever the policy asks of the next start.
  const std::optional<bool> active_smart_split =
      connected ? std::optional<bool>(state.active_smart_split.get()) : std::nullopt;
  std::uint64_t policy_version = 0;
  bool smart_split = false;
  RouteEvaluation route;
  env.runtime()->policy.with_routes(
      [&](const RoutingPolicyState& policy, const CompiledRoutes& routes) {
        policy_version = policy.policy_version;
        smart_split = active_smart_split.value_or(policy.smart_split);
        // A URL's IPv6 host is written in brackets; address rules judge the address inside them.
        route = routes.evaluate(strip_brackets(site.host), smart_split, domestic);
      });
  const DnsRecords dns = resolve_dns_records(site.host, endpoints.host_lookup);

  // No probe from this machine may reach it or its networks: a name is probed directly, or
  // through a core that may dial it from here, only when every address the resolver gives for it
  // is public. A name the rules send to the node is the node's to resolve.
  const SubscriptionFetchOptions network{resolver_of(endpoints.host_lookup),
                                         endpoints.direct_probe_connect_to};
  const Result<GuardedUrl> guarded = check_subscription_host(site.url, network);
  const bool through_node =
      route.outbound == "proxy" && !smart_split_may_send_direct(route, smart_split);

  // The core's log is searched only for what it writes from here on.
  const fs::path core_log = env.data_dir / kCoreLogFile;
  const std::uint64_t log_mark = connected ? core_log_offset(core_log) : 0;

  Json tunnel_probe;
  std::optional<std::string> pinned_to;
  if (!local_port) {
    tunnel_probe = not_tried(kNotConnectedReason);
  } else if (through_node) {
    HttpRequest request;
    request.url = site.url;
    request.timeout = kTunnelProbeTimeout;
    request.proxy = "http://127.0.0.1:" + std::to_string(*local_port);
    tunnel_probe = probe_site(std::move(request));
  } else if (!guarded.ok()) {
    tunnel_probe = not_tried(guarded.error());
  } else {
    // A target that may go direct is probed at the address the guard checked: the core must not
    // resolve the name again, or a rebinding answer would turn the probe onto the local network.
    PinnedTunnelRequest pinned =
        pinned_tunnel_request(guarded.value(), site.url, *local_port, kTunnelProbeTimeout);
    pinned_to = std::move(pinned.pinned_address);
    tunnel_probe = probe_site(std::move(pinned.request));
  }

  Json direct_probe;
  if (!guarded.ok()) {
    direct_probe = not_tried(guarded.error());
  } else {
    // In TUN mode the tunnel takes every connection of this machine unless it is bound to the
    // physical interface, which the tunnel's routes leave alone; without one, a "direct" probe
    // would only measure the tunnel again, so it is not made.
    std::optional<std::string> outside;
    const bool tunnel_takes_all = connected && state.active_mode.get() == TunnelMode::kTun;
    if (tunnel_takes_all) outside = detect_physical_default_interface(interfaces);
    if (tunnel_takes_all && !outside) {
      direct_probe = not_tried(kNoOutsideInterface);
    } else {
      HttpRequest request = pinned_request(guarded.value(), network);
      request.timeout = kDirectProbeTimeout;
      if (outside) request.interface_name = "if!" + *outside;
      direct_probe = probe_site(std::move(request));
    }
  }

  Json evidence = nullptr;
  if (connected) {
    std::this_thread::sleep_for(kCoreLogPause);
    // A pinned probe reaches the core as its address; the core may log either.
    auto found = find_recent_singbox_route_evidence(core_log, site.host, log_mark);
    if (!found && pinned_to)
      found = find_recent_singbox_route_evidence(core_log, *pinned_to, log_mark);
    if (found) evidence = found->to_json();
  }

  Json out = Json::object();
  out["directProbe"] = std::move(direct_probe);
  out["dns"] = dns.to_json();
  out["expectedRoute"] = route.outbound;
  out["host"] = site.host;
  out["kernelRouteEvidence"] = std::move(evidence);
  out["matchedRule"] = route.evidence;
  out["policyVersion"] = policy_version;
  out["probeUrl"] = site.url;
  out["protocolPaths"] = protocol_paths(route.outbound);
  out["target"] = std::string(target);
  out["tunnelProbe"] = std::move(tunnel_probe);
  out["vpnConnected"] = connected;
  return out;
}

}  // namespace mivra
