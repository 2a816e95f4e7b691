#pragma once
// The diagnosis of one site for an agent: which way the routing policy sends it, what the system
// resolver says, whether it answers through the tunnel and directly, and which outbound the running
// core chose according to its own log. Everything blocks the calling (worker) thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mcp/tools/agent_endpoints.h"
#include "mcp/tools/apply_verify.h"
#include "mcp/service/host_env.h"

namespace mivra {

class McpRuntime;

inline constexpr std::string_view kMissingDiagnoseTarget =
    "MISSING_TARGET: 请提供要诊断的 target 域名或 URL。";
inline constexpr std::size_t kDiagnoseCallsPerMinute = 15;

// Vets an agent's target: a "http://" / "https://" URL or a bare host (path and port dropped).
// The host is the URL parser's, or the bare host with its letter case; the URL is what the probes
// request (the target itself, or "https://" and the bare host).
// Local names ("localhost", ".localhost", ".local", ".internal", also with a trailing dot),
// private, loopback and reserved addresses and numeric IPv4 forms such as "127.1" are refused;
// a bare name loses its trailing dots. Errors begin "INVALID_TARGET: " or "FORBIDDEN_TARGET: ".
Result<VerifyTarget> extract_target_host_and_url(std::string_view target);

// At most 15 accepted calls per agent in any 60 seconds; a refused call is not recorded.
// "RATE_LIMIT_EXCEEDED: ..." when over the limit.
Status check_diagnose_rate_limit(McpRuntime& runtime, std::string_view agent_id);

struct DnsRecords {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  std::optional<std::string> error;  // the resolver's text when the lookup failed

  // {"error", "ipv4Records", "ipv6Available", "ipv6Records"}
  Json to_json() const;
};

// The resolver's answers for the host (port 443), each address once, in answer order; an address
// text is answered as itself.
DnsRecords resolve_dns_records(std::string_view host, const HostLookup& lookup);

// Body of the agent tool `diagnose_connection`: {"directProbe", "dns", "expectedRoute", "host",
// "kernelRouteEvidence", "matchedRule", "policyVersion", "probeUrl", "protocolPaths", "target",
// "tunnelProbe", "vpnConnected"}. The route is the running tunnel's (its smart-split flag while
// one runs). A name is probed directly, or through a tunnel that may send it direct, only when
// every address the resolver gives for it is public; one the rules send to the node goes through
// the tunnel unresolved here. Errors: only the target's refusal; a failed probe, lookup or log
// search is reported inside the answer.
// In TUN mode the direct probe is bound to the physical default interface that `interfaces` (the
// network-information tool) names, so it leaves outside the tunnel; without one it is not made.
Result<Json> host_diagnose_connection(const HostEnv& env, std::string_view target,
                                      const AgentEndpoints& endpoints, CommandRunner& interfaces);

}  // namespace mivra
