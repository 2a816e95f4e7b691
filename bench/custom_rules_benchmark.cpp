// The routing policy's cost: building a configuration with 1,000 custom rules of every type from a
// policy file that also keeps 20 snapshots (against the same build without custom rules), and
// evaluating the route of one host against those rules and the shipped domestic list: compiled
// for the call, kept compiled with the policy, or compiled once by the caller.

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "profile/config_builder.h"
#include "profile/paths.h"
#include "profile/rules.h"
#include "routing/guarded_policy.h"
#include "routing/policy_records.h"
#include "routing/route_evaluation.h"
#include "testing/fake_app_context.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

constexpr int kRules = 1000;
constexpr int kSnapshots = 20;

std::vector<CustomRouteRule> rules_of_every_type() {
  const char* types[] = {"domain", "domain_suffix", "domain_keyword", "ip_cidr", "process_name"};
  std::vector<CustomRouteRule> rules;
  for (int i = 0; i < kRules; ++i) {
    const std::string n = std::to_string(i);
    const std::string type = types[i % 5];
    CustomRouteRule rule;
    rule.rule_type = type;
    rule.value = type == "ip_cidr"
                     ? "8." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"
                 : type == "process_name"   ? "App " + n
                 : type == "domain_keyword" ? "keyword" + n
                                            : "host" + n + ".example.com";
    rule.id = "rule_" + type + "_" + n;
    rule.outbound = i % 2 == 0 ? "proxy" : "direct";
    rule.note = "note " + n;
    rule.created_by = "Agent";
    rule.created_at = 1760000000;
    rules.push_back(std::move(rule));
  }
  return rules;
}

RoutingPolicyState large_policy() {
  RoutingPolicyState policy = RoutingPolicyState::defaults(1760000000);
  policy.custom_rules = rules_of_every_type();
  for (int i = 0; i < kSnapshots; ++i) {
    policy.snapshots.push_back({"snap_v" + std::to_string(i), static_cast<std::uint64_t>(i + 1),
                                true, policy.custom_rules, 1760000000, "Agent", "before an apply"});
  }
  return policy;
}

Json vless_node() {
  return {{"id", "n1"},
          {"proxyTag", "proxy"},
          {"outbounds", Json::array({{{"type", "vless"},
                                      {"tag", "proxy"},
                                      {"server", "node-1.example.com"},
                                      {"server_port", 443},
                                      {"uuid", "bf000d23-0752-40b4-affe-68f7707a9661"}}})}};
}

enum PolicyCase {
  kNoPolicy = 0,
  kLargePolicy = 1,
  kSavedBeforeEachBuild = 2,     // as after every change the program applies
  kReplacedBeforeEachBuild = 3,  // by another writer: the build reads the whole file
};

// Smart split on the shipped rule data, ad-block on the built-in list, TUN mode.
void BM_BuildWithCustomRules(benchmark::State& state) {
  testing::TempDir tmp;
  testing::FakeAppContext app(tmp.path() / "data", MIVRA_RESOURCES_DIR);
  const fs::path data = app_data(app).value();
  fs::create_directories(data / "rules");
  fs::copy_file(fs::path(MIVRA_RESOURCES_DIR) / "route-rules/sing-box/geosite-cn.srs",
                data / "rules/geosite-cn.srs");
  const RoutingPolicyState policy = large_policy();
  const fs::path policy_path = data / kPolicyFileName;
  if (state.range(0) != kNoPolicy && !write_policy_state_file(policy_path, policy).ok()) {
    state.SkipWithError("could not write the policy");
    return;
  }
  const Json node = vless_node();
  for (auto _ : state) {
    if (state.range(0) == kSavedBeforeEachBuild) {
      state.PauseTiming();
      (void)write_policy_state_file(policy_path, policy);
      state.ResumeTiming();
    } else if (state.range(0) == kReplacedBeforeEachBuild) {
      state.PauseTiming();
      fs::remove(policy_path);
      (void)write_file(policy_path, to_file_text(policy));
      state.ResumeTiming();
    }
    auto config = make_config_from_dir(&app, data, node, /*smart_split=*/true, TunnelMode::kTun);
    benchmark::DoNotOptimize(config);
  }
  state.counters["policy_bytes"] =
      static_cast<double>(state.range(0) == kNoPolicy ? 0 : fs::file_size(policy_path));
}
BENCHMARK(BM_BuildWithCustomRules)
    ->Arg(kNoPolicy)
    ->Arg(kLargePolicy)
    ->Arg(kSavedBeforeEachBuild)
    ->Arg(kReplacedBeforeEachBuild)
    ->ArgName("policy")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

enum EvaluationCase {
  kCompiledForTheCall = 0,   // as a plan's preview judges rules that are not in force yet
  kKeptWithThePolicy = 1,    // one call as the agent tools make it for the policy in force
  kCompiledByTheCaller = 2,  // a caller evaluating many targets
};

// A host no rule names.
void BM_EvaluateRouteForTarget(benchmark::State& state) {
  RoutingPolicyState policy = RoutingPolicyState::defaults(1760000000);
  policy.custom_rules = rules_of_every_type();
  const std::vector<CustomRouteRule> rules = policy.custom_rules;
  testing::TempDir tmp;
  testing::FakeAppContext app(tmp.path() / "data", MIVRA_RESOURCES_DIR);
  const std::vector<std::string> domestic = local_domains_from_opt(&app).value_or({});
  if (domestic.empty()) {
    state.SkipWithError("the shipped domestic list did not load");
    return;
  }
  GuardedPolicy in_force(std::move(policy));
  const CompiledRoutes compiled(rules);
  constexpr std::string_view kTarget = " WWW.Unmatched-Host.example.net. ";
  for (auto _ : state) {
    RouteEvaluation route;
    switch (state.range(0)) {
      case kCompiledForTheCall:
        route = evaluate_route_for_target(kTarget, rules, true, domestic);
        break;
      case kKeptWithThePolicy:
        route = in_force.with_routes(
            [&](const RoutingPolicyState& current, const CompiledRoutes& routes) {
              return routes.evaluate(kTarget, current.smart_split, domestic);
            });
        break;
      default: route = compiled.evaluate(kTarget, true, domestic);
    }
    benchmark::DoNotOptimize(route);
  }
  state.counters["domestic_suffixes"] = static_cast<double>(domestic.size());
}
BENCHMARK(BM_EvaluateRouteForTarget)
    ->Arg(kCompiledForTheCall)
    ->Arg(kKeptWithThePolicy)
    ->Arg(kCompiledByTheCaller)
    ->ArgName("rules")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mivra
