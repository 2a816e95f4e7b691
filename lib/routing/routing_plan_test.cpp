#include "routing/routing_plan.h"

#include <functional>

#include <gtest/gtest.h>

namespace mivra {
namespace {

CustomRouteRule stored(std::string id, std::string type, std::string value, std::string outbound,
                       std::optional<std::string> note = std::nullopt) {
  return {std::move(id), std::move(type), std::move(value), std::move(outbound),
          std::nullopt,  std::move(note), "earlier",        1700000000};
}

RoutingPolicyState current_policy() {
  RoutingPolicyState policy = RoutingPolicyState::defaults(1760000000);
  policy.policy_version = 7;
  policy.smart_split = true;
  policy.custom_rules = {
      stored("rule_domain_a.example.com", "domain", "a.example.com", "proxy", "keep"),
      stored("rule_cidr_8.8.8.0_24", "ip_cidr", "8.8.8.0/24", "direct"),
      stored("rule_proc_curl", "process_name", "curl", "direct"),
  };
  return policy;
}

PlanSurroundings surroundings(TunnelMode mode = TunnelMode::kTun) {
  PlanSurroundings s;
  s.tunnel_mode = mode;
  s.platform = "macos";
  s.domestic_suffixes = {"CN", "baidu.com"};
  return s;
}

ProposedRuleInput proposal(std::string type, std::string value, std::string outbound,
                           std::optional<std::string> note = std::nullopt) {
  return {std::move(type), std::move(value), std::move(outbound), std::move(note)};
}

PlanRequest request(std::string operation, std::vector<ProposedRuleInput> rules,
                    PlanPermissions permissions = {true, true}) {
  return {std::move(operation), std::move(rules), std::nullopt, "agent_1",
          "Agent One",          permissions};
}

std::vector<std::string> ids(const std::vector<CustomRouteRule>& rules) {
  std::vector<std::string> out;
  for (const CustomRouteRule& rule : rules) out.push_back(rule.id);
  return out;
}

using Ids = std::vector<std::string>;

TEST(RoutingPlan, MergesRemovesAndReplacesByTypeAndValue) {
  const struct {
    std::string name;
    PlanRequest in;
    Ids proposed, added, removed;
    std::uint64_t unchanged;
    std::vector<std::string> conflict_sources;
  } cases[] = {
      {"same rule again, value in other case",
       request(" ADD ", {proposal("domain", "A.example.com", "proxy", "keep")}),
       {"rule_domain_a.example.com", "rule_cidr_8.8.8.0_24", "rule_proc_curl"},
       {},
       {},
       3,
       {}},
      {"other outbound replaces in place",
       request("add", {proposal("domain", "a.example.com", "direct", "keep")}),
       {"rule_domain_a.example.com", "rule_cidr_8.8.8.0_24", "rule_proc_curl"},
       {"rule_domain_a.example.com"},
       {},
       2,
       {"custom_rule"}},
      {"a note alone makes a change, without a conflict",
       request("add", {proposal("domain", "a.example.com", "proxy")}),
       {"rule_domain_a.example.com", "rule_cidr_8.8.8.0_24", "rule_proc_curl"},
       {"rule_domain_a.example.com"},
       {},
       2,
       {}},
      {"a domestic name sent to the tunnel",
       request("add", {proposal("domain_suffix", "news.BAIDU.com", "proxy"),
                       proposal("domain", "x.cn", "direct")}),
       {"rule_domain_a.example.com", "rule_cidr_8.8.8.0_24", "rule_proc_curl",
        "rule_suffix_news.baidu.com", "rule_domain_x.cn"},
       {"rule_suffix_news.baidu.com", "rule_domain_x.cn"},
       {},
       3,
       {"smart_split_domestic"}},
      {"remove takes out the stored rule and ignores the unknown",
       request("remove", {proposal("ip_cidr", "8.8.8.0/24", "proxy"),
                          proposal("domain", "none.example", "proxy")}),
       {"rule_domain_a.example.com", "rule_proc_curl"},
       {},
       {"rule_cidr_8.8.8.0_24"},
       2,
       {}},
      {"replace keeps only what it names, each counted as added",
       request("replace", {proposal("ip_cidr", "8.8.8.0/24", "direct"),
                           proposal("domain", "b.example.com", "proxy")}),
       {"rule_cidr_8.8.8.0_24", "rule_domain_b.example.com"},
       {"rule_cidr_8.8.8.0_24", "rule_domain_b.example.com"},
       {"rule_domain_a.example.com", "rule_proc_curl"},
       0,
       {}},
  };
  const RoutingPolicyState policy = current_policy();
  for (const auto& c : cases) {
    const auto plan = build_routing_plan(policy, c.in, surroundings());
    ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error();
    EXPECT_EQ(ids(plan.value().proposed_rules), c.proposed) << c.name;
    EXPECT_EQ(ids(plan.value().added_rules), c.added) << c.name;
    EXPECT_EQ(ids(plan.value().removed_rules), c.removed) << c.name;
    EXPECT_EQ(plan.value().unchanged_count, c.unchanged) << c.name;
    std::vector<std::string> sources;
    for (const RuleConflict& conflict : plan.value().conflicts)
      sources.push_back(conflict.conflict_source);
    EXPECT_EQ(sources, c.conflict_sources) << c.name;
  }

  const RoutingPlan changed = build_routing_plan(policy, cases[1].in, surroundings()).value();
  EXPECT_EQ(changed.operation, "add");
  EXPECT_EQ(changed.proposed_rules[0].created_by, "Agent One");
  EXPECT_EQ(changed.conflicts[0].description,
            "现有自定义规则将 a.example.com (domain) 路由至 proxy，新方案将其改为 direct。");
  const RoutingPlan domestic = build_routing_plan(policy, cases[3].in, surroundings()).value();
  EXPECT_EQ(domestic.conflicts[0].description,
            "域名 news.baidu.com 原本命中内置智能分流国内直连规则（.baidu.com -> "
            "direct），本规则优先级更高，将强制改为走 VPN 代理（proxy）。");
  // The removed rule is reported as it was stored.
  const RoutingPlan removal = build_routing_plan(policy, cases[4].in, surroundings()).value();
  EXPECT_EQ(removal.removed_rules[0], policy.custom_rules[1]);
}

TEST(RoutingPlan, AsksForConfirmationBeyondTheRequestersGrants) {
  const std::string direct_reason =
      "该方案包含新增直连规则、移除代理保护规则或更改智能分流开关，超出当前 Agent 预授权范围，需在 "
      "MIVRA 客户端内点击确认后方可执行。";
  const std::string proxy_reason =
      "当前 Agent 未开启自动添加代理分流规则权限，需在 MIVRA 客户端内确认后执行。";
  const PlanPermissions none{false, false}, proxy_only{true, false}, direct_only{false, true},
      both{true, true};
  const auto with_flag = [](PlanRequest r, bool flag) {
    r.smart_split = flag;
    return r;
  };
  const auto add_proxy = proposal("domain", "p.example.com", "proxy");
  const auto add_direct = proposal("domain", "d.example.com", "direct");
  const struct {
    std::string name;
    PlanRequest in;
    bool policy_flag;
    std::optional<std::string> reason;
  } cases[] = {
      {"proxy rule without its grant", request("add", {add_proxy}, none), true, proxy_reason},
      {"proxy rule with its grant", request("add", {add_proxy}, proxy_only), true, std::nullopt},
      {"direct rule", request("add", {add_direct}, proxy_only), true, direct_reason},
      {"direct rule with its grant", request("add", {add_direct}, direct_only), true, std::nullopt},
      {"removing a proxy rule",
       request("remove", {proposal("domain", "a.example.com", "direct")}, proxy_only), true,
       direct_reason},
      {"removing nothing",
       request("remove", {proposal("domain", "zz.example.com", "direct")}, none), true,
       std::nullopt},
      {"smart split off alone",
       with_flag(request("add", {proposal("domain", "a.example.com", "proxy", "keep")}, proxy_only),
                 false),
       true, direct_reason},
      {"both grants", with_flag(request("add", {add_proxy, add_direct}, both), false), true,
       std::nullopt},
      // The policy's flag is what a plan keeps and is measured against, whatever runs.
      {"policy flag off kept", request("add", {add_proxy}, proxy_only), false, std::nullopt},
      {"smart split on beyond the policy", with_flag(request("add", {add_proxy}, proxy_only), true),
       false, direct_reason},
  };
  for (const auto& c : cases) {
    RoutingPolicyState policy = current_policy();
    policy.smart_split = c.policy_flag;
    const auto plan = build_routing_plan(policy, c.in, surroundings());
    ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error();
    EXPECT_EQ(plan.value().confirmation_reason, c.reason) << c.name;
    EXPECT_EQ(plan.value().requires_user_confirmation, c.reason.has_value()) << c.name;
    EXPECT_EQ(plan.value().user_approved, !c.reason.has_value()) << c.name;
    EXPECT_EQ(plan.value().target_smart_split, c.in.smart_split.value_or(c.policy_flag)) << c.name;
  }
}

TEST(RoutingPlan, RefusesBeforeLookingFurther) {
  const struct {
    PlanRequest in;
    TunnelMode mode;
    std::string error;
  } cases[] = {
      {request(" Update ", {proposal("bad", "x", "nowhere")}), TunnelMode::kTun,
       "INVALID_OPERATION: 不支持的操作类型 ' Update '，仅支持 'add'、'remove' 或 'replace'。"},
      {request("add", {}), TunnelMode::kTun, "INVALID_RULES_EMPTY: 拟议规则列表不能为空。"},
      {request("add", {proposal("process_name", "curl", "proxy")}), TunnelMode::kProxy,
       "PROCESS_RULE_REQUIRES_TUN_MODE: "
       "当前处于系统代理（proxy）模式，内核无法识别发起连接的本地进程名；请先切换到 TUN "
       "虚拟网卡模式后再使用 process_name 规则，系统不会将其静默改为全局规则。"},
  };
  for (const auto& c : cases) {
    const auto plan = build_routing_plan(current_policy(), c.in, surroundings(c.mode));
    ASSERT_FALSE(plan.ok()) << c.error;
    EXPECT_EQ(plan.error(), c.error);
  }
  // A process rule can still be taken away outside a tunnel.
  const auto removal = build_routing_plan(
      current_policy(), request("remove", {proposal("process_name", "CURL", "direct")}),
      surroundings(TunnelMode::kProxy));
  ASSERT_TRUE(removal.ok()) << removal.error();
  EXPECT_EQ(ids(removal.value().removed_rules), Ids{"rule_proc_curl"});
}

TEST(RoutingPlan, IdentityAndLifetime) {
  const PlanRequest in = request("add", {proposal("domain", "b.example.com", "proxy")});
  PlanRequest split_on = in;
  split_on.smart_split = true;
  RoutingPlan first, second, third;
  do {  // three plans made in one second, the last asking for another smart-split flag
    first = build_routing_plan(current_policy(), in, surroundings()).value();
    second = build_routing_plan(current_policy(), in, surroundings()).value();
    third = build_routing_plan(current_policy(), split_on, surroundings()).value();
  } while (first.created_at != third.created_at);
  // Each preview has an id of its own.
  EXPECT_NE(first.plan_id, second.plan_id);
  EXPECT_NE(first.plan_id, third.plan_id);
  EXPECT_EQ(first.plan_id.size(), 17u);
  EXPECT_TRUE(first.plan_id.starts_with("plan_"));
  EXPECT_EQ(first.plan_id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(first.expires_at - first.created_at, 600u);
  EXPECT_EQ(first.base_policy_version, 7u);
  EXPECT_EQ(first.agent_id, "agent_1");
  EXPECT_TRUE(first.reconnect_required);
  EXPECT_FALSE(first.simulate_failure);
}

// The digest changes with everything an apply does and with nothing else.
TEST(RoutingPlan, DigestCoversWhatTheApplyDoes) {
  const RoutingPlan plan =
      build_routing_plan(current_policy(),
                         request("add", {proposal("domain", "b.example.com", "proxy")}),
                         surroundings())
          .value();
  const std::string digest = plan_digest(plan);
  EXPECT_EQ(digest.size(), 64u);
  RoutingPlan same = plan;
  same.user_approved = !plan.user_approved;
  same.expires_at += 5;
  same.conflicts.clear();
  EXPECT_EQ(plan_digest(same), digest);

  const std::vector<std::pair<std::string, std::function<void(RoutingPlan&)>>> changes = {
      {"smart-split target", [](RoutingPlan& p) { p.target_smart_split = !p.target_smart_split; }},
      {"base version", [](RoutingPlan& p) { p.base_policy_version += 1; }},
      {"operation", [](RoutingPlan& p) { p.operation = "replace"; }},
      {"added outbound", [](RoutingPlan& p) { p.added_rules.at(0).outbound = "direct"; }},
      {"rules in force", [](RoutingPlan& p) { p.proposed_rules.pop_back(); }},
      {"removed rules", [](RoutingPlan& p) { p.removed_rules.push_back(p.proposed_rules.at(0)); }},
      {"plan id", [](RoutingPlan& p) { p.plan_id = "plan_000000000000"; }},
      {"simulated failure", [](RoutingPlan& p) { p.simulate_failure = true; }},
  };
  for (const auto& [name, change] : changes) {
    RoutingPlan changed = plan;
    change(changed);
    EXPECT_NE(plan_digest(changed), digest) << name;
  }
}

// The direct-route clause of the user's card: direct routes added, proxy routes removed, or smart
// split switched.
TEST(RoutingPlan, ChangesDirectRoutes) {
  const auto plan_of = [](const PlanRequest& in) {
    return build_routing_plan(current_policy(), in, surroundings()).value();
  };
  const RoutingPolicyState policy = current_policy();
  EXPECT_FALSE(changes_direct_routes(
      plan_of(request("add", {proposal("domain", "b.example.com", "proxy")})), policy.smart_split));
  EXPECT_TRUE(changes_direct_routes(
      plan_of(request("add", {proposal("domain", "b.example.com", "direct")})),
      policy.smart_split));
  PlanRequest flip = request("add", {proposal("domain", "b.example.com", "proxy")});
  flip.smart_split = !policy.smart_split;
  EXPECT_TRUE(changes_direct_routes(plan_of(flip), policy.smart_split));
}

}  // namespace
}  // namespace mivra
