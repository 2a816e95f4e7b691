#include "mcp/service/tool_catalogue.h"

#include <string_view>
#include <utility>

namespace mivra {
namespace {

Json property(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

Json enum_property(std::string_view type, Json values, std::string_view description = {}) {
  Json schema{{"type", type}, {"enum", std::move(values)}};
  if (!description.empty()) schema["description"] = description;
  return schema;
}

// A top-level input schema: no other arguments than the listed ones.
Json input_schema(Json properties = Json::object(), Json required = nullptr) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)},
              {"additionalProperties", false}};
  if (!required.is_null()) schema["required"] = std::move(required);
  return schema;
}

Json tool(std::string_view name, std::string_view description, Json schema) {
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

Json routing_rule_schema() {
  return Json{
      {"type", "object"},
      {"required", {"ruleType", "value", "outbound"}},
      {"properties",
       {{"ruleType", enum_property("string", {"domain", "domain_suffix", "domain_keyword",
                                              "ip_cidr", "process_name", "service_preset"})},
        {"value", property("string", "Domain, domain suffix, keyword, public CIDR, executable "
                                     "name, or verified service preset ID.")},
        {"outbound", enum_property("string", {"proxy", "direct"},
                                   "'proxy' routes via the current VPN exit; 'direct' routes "
                                   "directly via local ISP.")},
        {"note", Json{{"type", "string"}}}}}};
}

}  // namespace

Json mcp_tools_schema() {
  return Json::array({
      tool("get_capabilities",
           "Return the current OS platform, sing-box kernel version, active/preferred tunnel mode "
           "(tun vs proxy), genuinely supported routing rule types, verified service domain "
           "presets, and the calling Agent's granted scopes and pre-authorized boundaries.",
           input_schema()),
      tool("get_vpn_status",
           "Read the real VPN connection state, tunnel mode, current node metadata, public exit "
           "IP/country info, smart split status, active custom routing rules, and current "
           "policyVersion.",
           input_schema({{"probeExitIp",
                          property("boolean",
                                   "Whether to actively probe the current VPN exit IP and direct "
                                   "exit IP (default true when connected).")}})),
      tool("list_servers",
           "List the VPN server nodes that the current user is genuinely authorized to use "
           "(redacting private keys, UUIDs, and raw subscription credentials).",
           input_schema()),
      tool("connect_vpn",
           "Connect to the VPN or switch the active VPN exit node using the real sing-box kernel, "
           "constrained by the user's authorized scope.",
           input_schema(
               {{"nodeId", property("string", "Target server node ID from list_servers. If "
                                              "omitted, connects using the current or default "
                                              "authorized node.")},
                {"smartSplit", property("boolean", "Optional smart split-tunneling toggle "
                                                   "(domestic direct, international via VPN).")}})),
      tool("disconnect_vpn",
           "Disconnect the active VPN tunnel. If disconnecting is outside the Agent's "
           "pre-authorized scope, creates a confirmation request in the MIVRA App for the user "
           "to approve.",
           input_schema({{"confirmationId",
                          property("string", "Optional confirmationId after the user approves "
                                             "the disconnect request in the MIVRA App.")}})),
      tool("diagnose_connection",
           "Diagnose a specified public domain, URL, or IP: evaluates routing rule match (proxy "
           "vs direct), resolves DNS A/AAAA (IPv6) records, probes direct vs VPN tunnel "
           "connectivity/latency, and inspects sing-box kernel route logs.",
           input_schema({{"target", property("string",
                                             "Public domain name, HTTPS URL, or public IP to "
                                             "diagnose (e.g. 'api.ipify.org' or "
                                             "'https://www.cloudflare.com/cdn-cgi/trace').")}},
                        {"target"})),
      tool("preview_routing_rules",
           "Validate proposed routing rules (domain, domain_suffix, domain_keyword, ip_cidr, "
           "process_name, or verified service_preset), detect conflicts, and generate a dry-run "
           "planId without modifying network state.",
           input_schema(
               {{"operation",
                 enum_property("string", {"add", "remove", "replace"},
                               "How to apply the proposed rules against existing custom rules "
                               "(default: 'add').")},
                {"rules", Json{{"type", "array"},
                               {"description", "List of routing rules to preview."},
                               {"items", routing_rule_schema()}}},
                {"smartSplit",
                 property("boolean", "Optional change to the base smart split-tunneling switch.")}},
               {"rules"})),
      tool("apply_routing_rules",
           "Apply a previewed routing planId: checks basePolicyVersion and idempotency, saves a "
           "safe snapshot, reloads the real sing-box kernel, verifies actual network path, and "
           "automatically rolls back locally if verification fails.",
           input_schema(
               {{"planId", property("string", "The planId returned by preview_routing_rules.")},
                {"expectedPolicyVersion",
                 property("integer",
                          "Optional optimistic concurrency check against current policyVersion.")},
                {"idempotencyKey",
                 property("string",
                          "Optional unique key to guarantee idempotent execution across retries.")},
                {"confirmationId",
                 property("string", "Optional confirmationId if the plan required explicit user "
                                    "confirmation in the MIVRA App.")},
                {"verifyTarget",
                 property("string", "Optional target domain/URL to actively probe after applying "
                                    "to verify the real routing path.")}},
               {"planId"})),
      tool("rollback_routing_rules",
           "Restore the previous safe routing snapshot (or a specified snapshotId), reload the "
           "real sing-box kernel, and verify path recovery.",
           input_schema(
               {{"snapshotId", property("string", "Optional snapshotId to restore. Defaults to "
                                                  "the most recent safe snapshot.")},
                {"verifyTarget", property("string", "Optional domain/URL to probe after rollback "
                                                    "to prove path restoration.")}})),
  });
}

}  // namespace mivra
