#pragma once
// Routing plans: a proposed change of the custom rules worked out as a dry run (the rule list
// afterwards, what it adds and removes, which routes it overrides, whether the user must confirm
// it) before anything is applied. Pure apart from reading the clock.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "routing/policy_records.h"
#include "routing/tunnel_mode_kind.h"

namespace mivra {

inline constexpr std::uint64_t kPlanLifetimeSecs = 600;
// One requester keeps at most this many plans stored (as one agent keeps at most ten requests
// before the user), so previews cannot grow the policy file without bound.
inline constexpr std::size_t kMaxPendingPlansPerAgent = 10;

// The two grants of the requester that decide whether a plan needs the user's confirmation.
struct PlanPermissions {
  bool allow_add_proxy_rules = false;
  bool allow_add_direct_rules = false;
};

struct PlanRequest {
  std::string operation;  // "add", "remove" or "replace", any case, blanks around allowed
  std::vector<ProposedRuleInput> rules;
  std::optional<bool> smart_split;  // the smart-split flag the plan asks for, if any
  std::string agent_id;
  std::string agent_name;  // becomes each new rule's `createdBy`
  PlanPermissions permissions;
};

// What the plan is judged against besides the policy.
struct PlanSurroundings {
  TunnelMode tunnel_mode = TunnelMode::kProxy;  // the mode the next start will use
  std::string platform;
  std::vector<std::string> domestic_suffixes;
  std::vector<ServicePreset> presets;
};

// The plan, or the refusal of the operation or of a proposed rule ("CODE: sentence").
Result<RoutingPlan> build_routing_plan(const RoutingPolicyState& policy, const PlanRequest& request,
                                       const PlanSurroundings& surroundings);

// Stores `plan` among the policy's pending plans: plans expired at `now` leave first, and the same
// requester's oldest plans beyond `kMaxPendingPlansPerAgent` leave after it is stored. A stored
// plan is never overwritten: an id already taken is refused.
Status store_new_plan(RoutingPolicyState& policy, const RoutingPlan& plan, std::uint64_t now);

// The digest of everything an apply of `plan` does: its id and owner, the operation, the rules it
// adds, removes and leaves in force, the smart-split flag it sets, the policy version it was made
// on. A user's approval holds it, and an apply is refused when the plan no longer matches it.
std::string plan_digest(const RoutingPlan& plan);

// Whether `plan` sends routes direct, takes routes off the tunnel or switches smart split, measured
// against the policy's flag `current_smart_split`.
bool changes_direct_routes(const RoutingPlan& plan, bool current_smart_split);

// Why applying `plan` to a policy whose flag is `current_smart_split` needs the user's
// confirmation when the requester holds `permissions`: routes it sends direct or takes off the
// tunnel, a smart-split switch, or new proxy routes beyond the grants. None when the requester may
// apply it alone. A plan is judged so when it is built and again when it is applied, with the
// requester's grants of that moment.
std::optional<std::string> plan_confirmation_reason(const RoutingPlan& plan,
                                                    bool current_smart_split,
                                                    const PlanPermissions& permissions);

// What putting `snapshot` back in place of `policy`'s rules and flag changes: the routes it brings
// (rules of the snapshot the policy lacks with that outbound) and those it takes away.
struct RestoreChange {
  std::vector<CustomRouteRule> added;
  std::vector<CustomRouteRule> removed;
  bool from_smart_split = false;
  bool to_smart_split = false;
  // It sends routes direct, takes routes off the tunnel or switches smart split.
  bool changes_direct_routes = false;
};
RestoreChange restore_change(const RoutingPolicyState& policy, const RoutingSnapshot& snapshot);

// The digest of a rollback as the user is shown it: the snapshot, the policy version it is
// restored over and what restoring changes. A user's approval holds it, and a rollback is not
// carried out on that approval once the policy has moved on.
std::string restore_digest(const RoutingPolicyState& policy, const RoutingSnapshot& snapshot);

// Why putting `snapshot` back in place of `policy`'s rules and flag needs the user's confirmation,
// judged as a plan would be: routes it sends direct or takes off the tunnel, a smart-split switch,
// or new proxy routes beyond the requester's grants. The flag is measured against the policy's,
// the one source of what the user allows. None when the requester may do it alone.
std::optional<std::string> restore_confirmation_reason(const RoutingPolicyState& policy,
                                                       const RoutingSnapshot& snapshot,
                                                       const PlanPermissions& permissions);

}  // namespace mivra
