/*
 * Takes the rules cache through the life of one policy file: absent, written, replaced, rewritten
 * in place, invalid and removed. Each step changes the file and then reads the rules through the
 * cache, so a stale entry shows up as the values of the step before. The steps share one path and
 * depend on this order.
 */
#include "routing/policy_rules_reader.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

// Suffixes of equal length give files of equal size, which the replacement loop below relies on.
RoutingPolicyState policy_with(std::initializer_list<const char*> suffixes) {
  RoutingPolicyState policy = RoutingPolicyState::defaults(1760000000);
  for (const char* suffix : suffixes) {
    CustomRouteRule rule;
    rule.id = std::string("rule_suffix_") + suffix;
    rule.rule_type = "domain_suffix";
    rule.value = suffix;
    rule.outbound = "proxy";
    rule.created_by = "test";
    policy.custom_rules.push_back(rule);
  }
  return policy;
}

std::vector<std::string> values(const std::vector<CustomRouteRule>& rules) {
  std::vector<std::string> out;
  for (const CustomRouteRule& rule : rules) out.push_back(rule.value);
  return out;
}

TEST(PolicyRulesReader, FollowsEveryReplacementOfThePolicyFile) {
  const testing::TempDir dir;
  const auto path = dir.path() / kPolicyFileName;
  EXPECT_TRUE(custom_rules_in_force(path)->empty());

  ASSERT_TRUE(write_policy_state_file(path, policy_with({"a.example"})).ok());
  const auto first = custom_rules_in_force(path);
  EXPECT_EQ(values(*first), std::vector<std::string>{"a.example"});
  // Compares the pointers, not the contents: an equal but freshly parsed vector would fail here.
  EXPECT_EQ(custom_rules_in_force(path), first);  // served again while the file is the same

  // Replacements of the same size within one clock tick, as a fast writer makes them.
  for (const char* next : {"b.example", "c.example", "d.example"}) {
    ASSERT_TRUE(write_policy_state_file(path, policy_with({next})).ok());
    EXPECT_EQ(values(*custom_rules_in_force(path)), std::vector<std::string>{next});
  }
  // Rewritten in place, longer.
  ASSERT_TRUE(write_file(path, to_file_text(policy_with({"e.example", "f.example"}))).ok());
  EXPECT_EQ(values(*custom_rules_in_force(path)),
            (std::vector<std::string>{"e.example", "f.example"}));

  // An empty object is valid JSON but no policy, so the two rules kept from the step before must
  // be gone.
  ASSERT_TRUE(write_file(path, "{}").ok());
  EXPECT_TRUE(custom_rules_in_force(path)->empty());
  std::filesystem::remove(path);
  EXPECT_TRUE(custom_rules_in_force(path)->empty());
}

}  // namespace
}  // namespace mivra
