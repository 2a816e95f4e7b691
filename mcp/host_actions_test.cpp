#include "mcp/host_actions.h"

#include <gtest/gtest.h>

#include "mcp/agent_test_support.h"

namespace mivra {
namespace {

TEST(McpHostDisconnect, AnswersThePolicyVersionAlsoWhenNothingRuns) {
  mcp_test::AgentWorld world;
  world.runtime().policy.with([](RoutingPolicyState& policy) { policy.policy_version = 7; });
  const std::uint64_t generation = world.env.state->connect_generation.load();
  auto answer = host_disconnect(world.env);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(to_compact(answer.value()),
            R"({"connected":false,"policyVersion":7,"status":"disconnected"})");
  // A connect still starting would have given up.
  EXPECT_EQ(world.env.state->connect_generation.load(), generation + 1);
}

}  // namespace
}  // namespace mivra
