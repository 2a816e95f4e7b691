/*
 * Copies the restorable part of a policy, its custom rules and smart-split flag, into snapshots
 * and back again. The policy's list runs from oldest to newest, and both trimming and choosing
 * depend on that, so new snapshots must be appended at the end. Callers pass the time in, and the
 * policy version is read but left as it is.
 */
#include "routing/policy_snapshots.h"

#include <algorithm>
#include <utility>

namespace mivra {

RoutingSnapshot snapshot_of(const RoutingPolicyState& policy, std::string id, std::uint64_t now,
                            std::string created_by, std::string reason) {
  RoutingSnapshot snapshot;
  snapshot.snapshot_id = std::move(id);
  snapshot.policy_version = policy.policy_version;
  snapshot.smart_split = policy.smart_split;
  snapshot.custom_rules = policy.custom_rules;
  snapshot.created_at = now;
  snapshot.created_by = std::move(created_by);
  snapshot.reason = std::move(reason);
  return snapshot;
}

// Version 1 at time 42 gives "snap_v1_42". Equal version and time give equal ids, and
// choose_snapshot then finds the older one.
std::string safety_snapshot_id(const RoutingPolicyState& policy, std::uint64_t now) {
  return "snap_v" + std::to_string(policy.policy_version) + "_" + std::to_string(now);
}

void keep_newest_snapshots(RoutingPolicyState& policy, std::size_t limit) {
  auto& snapshots = policy.snapshots;
  // The size test guards the subtraction: 4 snapshots with a limit of 2 lose the first two, while
  // a limit above the size would step back past the beginning.
  if (snapshots.size() > limit)
    snapshots.erase(snapshots.begin(), snapshots.end() - static_cast<std::ptrdiff_t>(limit));
}

void put_back(RoutingPolicyState& policy, const RoutingSnapshot& snapshot) {
  policy.custom_rules = snapshot.custom_rules;
  policy.smart_split = snapshot.smart_split;
}

std::optional<RoutingSnapshot> choose_snapshot(const RoutingPolicyState& policy,
                                               const std::optional<std::string>& id) {
  const auto& snapshots = policy.snapshots;
  if (!id) {
    if (snapshots.empty()) return std::nullopt;
    return snapshots.back();
  }
  const auto found = std::find_if(snapshots.begin(), snapshots.end(),
                                  [&](const RoutingSnapshot& s) { return s.snapshot_id == *id; });
  if (found == snapshots.end()) return std::nullopt;
  // A copy, so it stays valid when the list is trimmed afterwards.
  return *found;
}

Json rollback_summary(std::uint64_t now, std::string_view applied_by, std::string_view snapshot_id,
                      std::uint64_t policy_version) {
  return Json{{"appliedAt", now},
              {"appliedBy", applied_by},
              {"planId", "rollback_to_" + std::string(snapshot_id)},
              {"policyVersion", policy_version},
              {"restoredSnapshotId", snapshot_id}};
}

}  // namespace mivra
