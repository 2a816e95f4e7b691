/*
 * Checks trimming, choosing and restoring snapshots on policies built in memory. The shared
 * builder gives each snapshot a creation time one higher than the last, so the time tells
 * snapshots apart even where their ids repeat.
 */
#include "routing/policy_snapshots.h"

#include <gtest/gtest.h>

namespace mivra {
namespace {

// Ids are given oldest first and get the times 1760000000, 1760000001 and so on. The policy's
// rules and version stay the same throughout, so only id and time differ.
RoutingPolicyState policy_with_snapshots(std::initializer_list<const char*> ids) {
  RoutingPolicyState policy = RoutingPolicyState::defaults(1760000000);
  std::uint64_t made = 1760000000;
  for (const char* id : ids)
    policy.snapshots.push_back(snapshot_of(policy, id, made++, "page", "r"));
  return policy;
}

std::vector<std::string> ids_of(const RoutingPolicyState& policy) {
  std::vector<std::string> ids;
  for (const auto& snapshot : policy.snapshots) ids.push_back(snapshot.snapshot_id);
  return ids;
}

// The limits run down on one policy: 4 equals the size and drops nothing, 2 leaves the last two, 0
// empties the list.
TEST(PolicySnapshots, KeepingTheNewestDropsFromTheOldestEnd) {
  RoutingPolicyState policy = policy_with_snapshots({"a", "b", "c", "d"});
  keep_newest_snapshots(policy, 4);
  EXPECT_EQ(ids_of(policy), (std::vector<std::string>{"a", "b", "c", "d"}));
  keep_newest_snapshots(policy, 2);
  EXPECT_EQ(ids_of(policy), (std::vector<std::string>{"c", "d"}));
  keep_newest_snapshots(policy, 0);
  EXPECT_TRUE(policy.snapshots.empty());
}

TEST(PolicySnapshots, ChoosingTakesTheNewestOrTheOldestWithTheId) {
  // The repeated id stands at positions 1 and 3, so its holders have times ending in 1 and 3.
  RoutingPolicyState policy = policy_with_snapshots({"a", "dup", "b", "dup"});
  struct Case {
    std::optional<std::string> id;
    std::optional<std::uint64_t> made_at;  // identifies which snapshot was chosen
  };
  const Case cases[] = {{std::nullopt, 1760000003},
                        {"dup", 1760000001},
                        {"a", 1760000000},
                        {"missing", std::nullopt}};
  for (const Case& c : cases) {
    const std::optional<RoutingSnapshot> chosen = choose_snapshot(policy, c.id);
    // Both must be present or both absent, which makes the dereference of made_at below valid.
    ASSERT_EQ(chosen.has_value(), c.made_at.has_value()) << c.id.value_or("(newest)");
    if (chosen) EXPECT_EQ(chosen->created_at, *c.made_at) << c.id.value_or("(newest)");
  }
  EXPECT_FALSE(choose_snapshot(RoutingPolicyState::defaults(1), std::nullopt).has_value());
}

TEST(PolicySnapshots, PuttingBackRestoresRulesAndFlagButNotTheVersion) {
  RoutingPolicyState policy = RoutingPolicyState::defaults(1760000000);
  policy.custom_rules.push_back({"rule_a", "domain", "a.example.com", "proxy", std::nullopt,
                                 std::nullopt, "earlier", 1700000000});
  const RoutingSnapshot before =
      snapshot_of(policy, safety_snapshot_id(policy, 42), 42, "page", "r");
  EXPECT_EQ(before.snapshot_id, "snap_v1_42");
  policy.custom_rules.clear();
  // Inverted rather than set to a fixed value, so the check means something whatever the default
  // flag is.
  policy.smart_split = !before.smart_split;
  // Moved on from 1 after the snapshot was taken, so a put_back that touched the version would
  // show.
  policy.policy_version = 5;
  put_back(policy, before);
  EXPECT_EQ(policy.custom_rules, before.custom_rules);
  EXPECT_EQ(policy.smart_split, before.smart_split);
  EXPECT_EQ(policy.policy_version, 5u);
}

}  // namespace
}  // namespace mivra
