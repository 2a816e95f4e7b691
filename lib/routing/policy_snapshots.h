#pragma once
// The snapshots every change of the routing policy shares, whoever makes it (the page or an
// agent): the snapshot taken before it, putting a snapshot back, choosing one to return to and the
// summary a rollback leaves. Pure functions of the policy record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "routing/policy_records.h"

namespace mivra {

// The current rules and flag under `id`, made at `now`.
RoutingSnapshot snapshot_of(const RoutingPolicyState& policy, std::string id, std::uint64_t now,
                            std::string created_by, std::string reason);
// "snap_v<version>_<now>": the id of the snapshot taken before an apply or a rule removal.
std::string safety_snapshot_id(const RoutingPolicyState& policy, std::uint64_t now);

// Drops the oldest snapshots beyond `limit`.
void keep_newest_snapshots(RoutingPolicyState& policy, std::size_t limit);

// The rules and smart-split flag of `snapshot` in force again.
void put_back(RoutingPolicyState& policy, const RoutingSnapshot& snapshot);

// The newest snapshot, or the first (oldest) one with exactly `id`.
std::optional<RoutingSnapshot> choose_snapshot(const RoutingPolicyState& policy,
                                               const std::optional<std::string>& id);

// The `lastDiffSummary` of a rollback: {appliedAt, appliedBy, planId "rollback_to_<id>",
// policyVersion, restoredSnapshotId}.
Json rollback_summary(std::uint64_t now, std::string_view applied_by, std::string_view snapshot_id,
                      std::uint64_t policy_version);

}  // namespace mivra
