#pragma once
// The records of the custom routing policy. "custom-routing.json" holds one `RoutingPolicyState`
// (rules, snapshots, pending plans and their conflicts inside it); `ServicePreset` comes from the
// preset manifest and `ProposedRuleInput` from proposed rules, and neither is ever stored.
// Their JSON forms and strict readers come from base/json_record.h.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace mivra {

inline constexpr std::string_view kPolicyFileName = "custom-routing.json";

struct CustomRouteRule {
  std::string id;
  std::string rule_type;  // "domain", "domain_suffix", "domain_keyword", "ip_cidr", "process_name"
  std::string value;
  std::string outbound;  // "proxy" or "direct"
  std::optional<std::string> source_preset;
  std::optional<std::string> note;
  std::string created_by;
  std::uint64_t created_at = 0;

  bool operator==(const CustomRouteRule&) const = default;
};

struct RoutingSnapshot {
  std::string snapshot_id;
  std::uint64_t policy_version = 0;
  bool smart_split = false;
  std::vector<CustomRouteRule> custom_rules;
  std::uint64_t created_at = 0;
  std::string created_by;
  std::string reason;

  bool operator==(const RoutingSnapshot&) const = default;
};

struct RuleConflict {
  std::string rule_type;
  std::string value;
  std::string previous_outbound;
  std::string new_outbound;
  std::string conflict_source;  // "custom_rule" or "smart_split_domestic"
  std::string description;

  bool operator==(const RuleConflict&) const = default;
};

struct RoutingPlan {
  std::string plan_id;
  std::string agent_id;
  std::string agent_name;
  std::uint64_t base_policy_version = 0;
  std::string operation;  // "add", "remove" or "replace"
  bool target_smart_split = false;
  std::vector<CustomRouteRule> proposed_rules;
  std::vector<CustomRouteRule> added_rules;
  std::vector<CustomRouteRule> removed_rules;
  std::uint64_t unchanged_count = 0;
  std::vector<RuleConflict> conflicts;
  bool reconnect_required = false;
  bool requires_user_confirmation = false;
  std::optional<std::string> confirmation_reason;
  bool user_approved = false;
  bool simulate_failure = false;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;

  bool operator==(const RoutingPlan&) const = default;
};

struct RoutingPolicyState {
  std::uint64_t policy_version = 0;
  std::uint64_t updated_at = 0;
  bool smart_split = false;
  std::vector<CustomRouteRule> custom_rules;
  std::vector<RoutingSnapshot> snapshots;            // oldest first
  std::map<std::string, RoutingPlan> pending_plans;  // by plan id
  std::map<std::string, Json> applied_idempotency;   // answers by idempotency key
  std::optional<Json> last_diff_summary;

  // A new policy: version 1 made at `now`, smart split on, nothing else.
  static RoutingPolicyState defaults(std::uint64_t now);

  bool operator==(const RoutingPolicyState&) const = default;
};

struct ServicePreset {
  std::string id;
  std::string name;
  std::string category;
  std::string default_outbound;
  std::vector<std::string> domain_suffix;
  std::string source;

  bool operator==(const ServicePreset&) const = default;
};

struct ProposedRuleInput {
  std::string rule_type;  // also "service_preset"
  std::string value;
  std::string outbound;
  std::optional<std::string> note;

  bool operator==(const ProposedRuleInput&) const = default;
};

template <>
struct RecordFields<CustomRouteRule> {
  static constexpr std::string_view kName = "CustomRouteRule";
  static constexpr auto kFields =
      std::make_tuple(record_field("id", &CustomRouteRule::id),
                      record_field("ruleType", &CustomRouteRule::rule_type),
                      record_field("value", &CustomRouteRule::value),
                      record_field("outbound", &CustomRouteRule::outbound),
                      record_field("sourcePreset", &CustomRouteRule::source_preset),
                      record_field("note", &CustomRouteRule::note),
                      record_field("createdBy", &CustomRouteRule::created_by),
                      record_field("createdAt", &CustomRouteRule::created_at));
};

template <>
struct RecordFields<RoutingSnapshot> {
  static constexpr std::string_view kName = "RoutingSnapshot";
  static constexpr auto kFields =
      std::make_tuple(record_field("snapshotId", &RoutingSnapshot::snapshot_id),
                      record_field("policyVersion", &RoutingSnapshot::policy_version),
                      record_field("smartSplit", &RoutingSnapshot::smart_split),
                      record_field("customRules", &RoutingSnapshot::custom_rules),
                      record_field("createdAt", &RoutingSnapshot::created_at),
                      record_field("createdBy", &RoutingSnapshot::created_by),
                      record_field("reason", &RoutingSnapshot::reason));
};

template <>
struct RecordFields<RuleConflict> {
  static constexpr std::string_view kName = "RuleConflict";
  static constexpr auto kFields =
      std::make_tuple(record_field("ruleType", &RuleConflict::rule_type),
                      record_field("value", &RuleConflict::value),
                      record_field("previousOutbound", &RuleConflict::previous_outbound),
                      record_field("newOutbound", &RuleConflict::new_outbound),
                      record_field("conflictSource", &RuleConflict::conflict_source),
                      record_field("description", &RuleConflict::description));
};

template <>
struct RecordFields<RoutingPlan> {
  static constexpr std::string_view kName = "RoutingPlan";
  static constexpr auto kFields = std::make_tuple(
      record_field("planId", &RoutingPlan::plan_id),
      record_field("agentId", &RoutingPlan::agent_id),
      record_field("agentName", &RoutingPlan::agent_name),
      record_field("basePolicyVersion", &RoutingPlan::base_policy_version),
      record_field("operation", &RoutingPlan::operation),
      record_field("targetSmartSplit", &RoutingPlan::target_smart_split),
      record_field("proposedRules", &RoutingPlan::proposed_rules),
      record_field("addedRules", &RoutingPlan::added_rules),
      record_field("removedRules", &RoutingPlan::removed_rules),
      record_field("unchangedCount", &RoutingPlan::unchanged_count),
      record_field("conflicts", &RoutingPlan::conflicts),
      record_field("reconnectRequired", &RoutingPlan::reconnect_required),
      record_field("requiresUserConfirmation", &RoutingPlan::requires_user_confirmation),
      record_field("confirmationReason", &RoutingPlan::confirmation_reason),
      record_field("userApproved", &RoutingPlan::user_approved),
      record_field("simulateFailure", &RoutingPlan::simulate_failure),
      record_field("createdAt", &RoutingPlan::created_at),
      record_field("expiresAt", &RoutingPlan::expires_at));
};

template <>
struct RecordFields<RoutingPolicyState> {
  static constexpr std::string_view kName = "RoutingPolicyState";
  static constexpr auto kFields =
      std::make_tuple(record_field("policyVersion", &RoutingPolicyState::policy_version),
                      record_field("updatedAt", &RoutingPolicyState::updated_at),
                      record_field("smartSplit", &RoutingPolicyState::smart_split),
                      record_field("customRules", &RoutingPolicyState::custom_rules),
                      record_field("snapshots", &RoutingPolicyState::snapshots),
                      record_field("pendingPlans", &RoutingPolicyState::pending_plans),
                      record_field("appliedIdempotency", &RoutingPolicyState::applied_idempotency),
                      record_field("lastDiffSummary", &RoutingPolicyState::last_diff_summary));
};

template <>
struct RecordFields<ServicePreset> {
  static constexpr std::string_view kName = "ServicePreset";
  static constexpr auto kFields = std::make_tuple(
      record_field("id", &ServicePreset::id), record_field("name", &ServicePreset::name),
      record_field("category", &ServicePreset::category),
      record_field("defaultOutbound", &ServicePreset::default_outbound, {"recommendedOutbound"}),
      record_field("domainSuffix", &ServicePreset::domain_suffix),
      record_field("source", &ServicePreset::source, {"sourceDoc"}));
};

template <>
struct RecordFields<ProposedRuleInput> {
  static constexpr std::string_view kName = "ProposedRuleInput";
  static constexpr auto kFields = std::make_tuple(
      record_field("ruleType", &ProposedRuleInput::rule_type, {"type", "rule_type"}),
      record_field("value", &ProposedRuleInput::value),
      record_field("outbound", &ProposedRuleInput::outbound),
      record_field("note", &ProposedRuleInput::note));
};

// One line that names every field of the rule, with texts quoted and escaped; it enters the
// identity of a routing plan, so it must stay stable between versions:
//   CustomRouteRule { id: "rule_suffix_x", rule_type: "domain_suffix", ..., note: None,
//   created_by: "MIVRA App 用户", created_at: 1760000000 }
std::string debug_text(const CustomRouteRule& rule);
// "[", the rules' debug texts joined by ", ", "]".
std::string debug_text(const std::vector<CustomRouteRule>& rules);

// The policy file's record, read strictly.
Result<RoutingPolicyState> read_policy_state_file(const std::filesystem::path& path);
// The policy file's `customRules`, read as strictly as the whole record (any failure of
// `read_policy_state_file` fails it with the same text) without building the rest.
Result<std::vector<CustomRouteRule>> read_policy_rules_file(const std::filesystem::path& path);
// Writes the policy in its file form by atomic replace (sibling "<stem>.tmp", mode 0600, rename),
// creating missing parent directories private (0700). Answers the plain OS error text.
Status write_policy_state_file(const std::filesystem::path& path, const RoutingPolicyState& policy);

}  // namespace mivra
