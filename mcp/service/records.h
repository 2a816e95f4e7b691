#pragma once
// The records of the agent service. "mcp-config.json" holds one `McpSettings`; agents, pending
// confirmations and audit entries live inside it. Their JSON forms and strict readers come from
// base/json_record.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace mivra {

inline constexpr std::string_view kMcpSettingsFileName = "mcp-config.json";
inline constexpr std::uint16_t kDefaultMcpPort = 38410;

struct AgentPermissions {
  bool allow_connect = false;
  bool allow_switch_node = false;
  bool allow_add_proxy_rules = false;
  bool allow_add_direct_rules = false;
  bool allow_disconnect = false;

  bool operator==(const AgentPermissions&) const = default;
};

struct McpAgent {
  std::string id;  // "agent_" and the first ten digits of the token hash
  std::string name;
  std::string client_type;
  std::string token_hash;     // SHA-256 of the trimmed token; the token itself is never stored
  std::string token_preview;  // "mivra_mcp_" and four digits and "..."
  std::vector<std::string> scopes;  // "read", "diagnose", "modify"
  AgentPermissions permissions;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_used_at;
  std::optional<std::uint64_t> revoked_at;  // a revoked agent stays listed and is refused

  bool operator==(const McpAgent&) const = default;
};

struct PendingConfirmation {
  std::string confirmation_id;
  std::string agent_id;
  std::string agent_name;
  std::string action;  // "disconnect_vpn" or "apply_routing_rules"
  std::string summary;
  std::optional<std::string> plan_id;
  std::optional<std::string> node_id;
  std::string status;  // "pending", "approved", "rejected", "consumed"
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::uint64_t> resolved_at;
  // For a routing change: the digest of everything its apply does (`plan_digest`), or of the
  // rollback (`restore_digest`), taken when the request was made; an approval serves only the
  // change that still matches it.
  std::optional<std::string> plan_digest;
  // For a routing change: the site the change's check will request, shown to the user; an
  // approval serves only a change that checks this very target (or none, when none is shown).
  std::optional<std::string> verify_target;

  bool operator==(const PendingConfirmation&) const = default;
};

struct AuditLogEntry {
  std::string id;  // "audit_<timestamp>_<entries before it + 1>"
  std::uint64_t timestamp = 0;
  std::string actor;
  std::string tool;
  std::string status;
  std::string summary;  // masked and cut
  std::optional<std::uint64_t> policy_version;

  bool operator==(const AuditLogEntry&) const = default;
};

struct McpSettings {
  bool enabled = false;
  std::uint16_t port = kDefaultMcpPort;
  std::vector<McpAgent> agents;                            // newest first
  std::vector<PendingConfirmation> pending_confirmations;  // newest first
  std::vector<AuditLogEntry> audit_log;                    // newest first

  bool operator==(const McpSettings&) const = default;
};

template <>
struct RecordFields<AgentPermissions> {
  static constexpr std::string_view kName = "AgentPermissions";
  static constexpr auto kFields = std::make_tuple(
      record_field("allowConnect", &AgentPermissions::allow_connect),
      record_field("allowSwitchNode", &AgentPermissions::allow_switch_node),
      record_field("allowAddProxyRules", &AgentPermissions::allow_add_proxy_rules),
      record_field("allowAddDirectRules", &AgentPermissions::allow_add_direct_rules),
      record_field("allowDisconnect", &AgentPermissions::allow_disconnect));
};

template <>
struct RecordFields<McpAgent> {
  static constexpr std::string_view kName = "McpAgent";
  static constexpr auto kFields =
      std::make_tuple(record_field("id", &McpAgent::id), record_field("name", &McpAgent::name),
                      record_field("clientType", &McpAgent::client_type),
                      record_field("tokenHash", &McpAgent::token_hash),
                      record_field("tokenPreview", &McpAgent::token_preview),
                      record_field("scopes", &McpAgent::scopes),
                      record_field("permissions", &McpAgent::permissions),
                      record_field("createdAt", &McpAgent::created_at),
                      record_field("lastUsedAt", &McpAgent::last_used_at),
                      record_field("revokedAt", &McpAgent::revoked_at));
};

template <>
struct RecordFields<PendingConfirmation> {
  static constexpr std::string_view kName = "PendingConfirmation";
  static constexpr auto kFields =
      std::make_tuple(record_field("confirmationId", &PendingConfirmation::confirmation_id),
                      record_field("agentId", &PendingConfirmation::agent_id),
                      record_field("agentName", &PendingConfirmation::agent_name),
                      record_field("action", &PendingConfirmation::action),
                      record_field("summary", &PendingConfirmation::summary),
                      record_field("planId", &PendingConfirmation::plan_id),
                      record_field("nodeId", &PendingConfirmation::node_id),
                      record_field("status", &PendingConfirmation::status),
                      record_field("createdAt", &PendingConfirmation::created_at),
                      record_field("expiresAt", &PendingConfirmation::expires_at),
                      record_field("resolvedAt", &PendingConfirmation::resolved_at),
                      record_field("planDigest", &PendingConfirmation::plan_digest),
                      record_field("verifyTarget", &PendingConfirmation::verify_target));
};

template <>
struct RecordFields<AuditLogEntry> {
  static constexpr std::string_view kName = "AuditLogEntry";
  static constexpr auto kFields = std::make_tuple(
      record_field("id", &AuditLogEntry::id), record_field("timestamp", &AuditLogEntry::timestamp),
      record_field("actor", &AuditLogEntry::actor), record_field("tool", &AuditLogEntry::tool),
      record_field("status", &AuditLogEntry::status),
      record_field("summary", &AuditLogEntry::summary),
      record_field("policyVersion", &AuditLogEntry::policy_version));
};

template <>
struct RecordFields<McpSettings> {
  static constexpr std::string_view kName = "McpSettings";
  static constexpr auto kFields = std::make_tuple(
      record_field("enabled", &McpSettings::enabled), record_field("port", &McpSettings::port),
      record_field("agents", &McpSettings::agents),
      record_field("pendingConfirmations", &McpSettings::pending_confirmations),
      record_field("auditLog", &McpSettings::audit_log));
};

}  // namespace mivra
