#include "mcp/tools/routing_preview.h"

#include <gtest/gtest.h>

#include "mcp/service/runtime.h"
#include "routing/policy_records.h"
#include "testing/scripted_command_runner.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

class RoutingPreviewTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  testing::ScriptedCommandRunner no_tools_;
  // Without an application handle the preference is read from the folder, the helper unasked.
  const TunHelperSite helper_{temp_.path() / "no-helper", no_tools_};
  HostEnv env_{nullptr, temp_.path(), std::make_shared<DesktopStateInner>()};

  Result<Json> preview(const char* operation, const char* rules,
                       std::optional<bool> smart_split = std::nullopt) {
    return preview_custom_routing(env_, helper_, operation, Json::parse(rules), smart_split);
  }
};

TEST_F(RoutingPreviewTest, ThePagesPlanNeedsNoConfirmationAndIsStored) {
  const auto plan =
      preview("add", R"([{"type":"domain","value":"d.example.com","outbound":"direct"},
                                       ["service_preset","openai","proxy",null]])",
              false);
  ASSERT_TRUE(plan.ok()) << plan.error();
  const Json& value = plan.value();
  EXPECT_EQ(value["agentId"], "user_ui");
  EXPECT_EQ(value["agentName"], "MIVRA App 用户");
  EXPECT_EQ(value["requiresUserConfirmation"], false);
  EXPECT_EQ(value["userApproved"], true);
  EXPECT_EQ(value["confirmationReason"], nullptr);
  EXPECT_EQ(value["targetSmartSplit"], false);
  ASSERT_EQ(value["addedRules"].size(), 5u);
  for (const Json& rule : value["addedRules"]) EXPECT_EQ(rule["createdBy"], "MIVRA App 用户");
  EXPECT_EQ(value["addedRules"][1]["sourcePreset"], "openai");

  const auto stored = read_policy_state_file(temp_.path() / kPolicyFileName);
  ASSERT_TRUE(stored.ok()) << stored.error();
  const std::string id = value["planId"].get<std::string>();
  ASSERT_EQ(stored.value().pending_plans.count(id), 1u);
  EXPECT_EQ(to_value_json(stored.value().pending_plans.at(id)), value);
  EXPECT_TRUE(stored.value().custom_rules.empty());  // nothing applied
}

TEST_F(RoutingPreviewTest, RefusalsComeBackUnchangedAndStoreNothing) {
  const struct {
    const char* operation;
    const char* rules;
    std::string error;
  } cases[] = {
      {"add", R"([{"value":"x.example.com","outbound":"proxy"}])", "missing field `ruleType`"},
      {"add", R"([7])", "invalid type: integer `7`, expected struct ProposedRuleInput"},
      {"update", R"([])",
       "INVALID_OPERATION: 不支持的操作类型 'update'，仅支持 'add'、'remove' 或 'replace'。"},
      // Nothing runs and no tunnel is preferred, so the next start is in proxy mode.
      {"add", R"([{"ruleType":"process_name","value":"curl","outbound":"direct"}])",
       "PROCESS_RULE_REQUIRES_TUN_MODE: "
       "当前处于系统代理（proxy）模式，内核无法识别发起连接的本地进程名；请先切换到 TUN "
       "虚拟网卡模式后再使用 process_name 规则，系统不会将其静默改为全局规则。"},
  };
  for (const auto& c : cases) {
    const auto plan = preview(c.operation, c.rules);
    ASSERT_FALSE(plan.ok()) << c.error;
    EXPECT_EQ(plan.error(), c.error);
  }
  EXPECT_TRUE(env_.runtime()->policy.get().pending_plans.empty());
}

TEST_F(RoutingPreviewTest, ARunningTunnelSetsTheModeAndThePolicyTheSmartSplitBaseline) {
  env_.state->active_mode.set(TunnelMode::kTun);
  env_.state->active_smart_split.set(false);
  const auto plan =
      preview("add", R"([{"ruleType":"process_name","value":"curl","outbound":"direct"}])");
  ASSERT_TRUE(plan.ok()) << plan.error();
  // The running tunnel's flag is off; the plan keeps the policy's, which is on.
  EXPECT_EQ(plan.value()["targetSmartSplit"], true);
  EXPECT_EQ(plan.value()["proposedRules"][0]["id"], "rule_proc_curl");
}

}  // namespace
}  // namespace mivra
