// A routing change on a running connection against the sing-box stand-in: 50 rules added to 999,
// saved, checked by the core, the core restarted with them, one probe sent through it and its route
// found in the core log. Measured in the same run as connect-to-connected, so the two medians (and
// their ratio) compare like with like.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/url.h"
#include "engine/testing/engine_test_support.h"
#include "mcp/tools/apply_verify.h"
#include "mcp/service/runtime.h"
#include "routing/testing/routing_test_support.h"

namespace mivra {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExistingRules = 999;
constexpr int kAddedRules = 50;

CustomRouteRule numbered_rule(int i, std::string value, std::string type, std::string outbound) {
  CustomRouteRule rule =
      routing_test::custom_rule(std::move(type), std::move(value), std::move(outbound));
  rule.id = "rule_" + std::to_string(i);
  return rule;
}

std::vector<CustomRouteRule> existing_rules() {
  const char* types[] = {"domain", "domain_suffix", "domain_keyword", "ip_cidr"};
  std::vector<CustomRouteRule> rules;
  for (int i = 0; i < kExistingRules; ++i) {
    const std::string type = types[i % 4];
    const std::string value =
        type == "ip_cidr" ? "8." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"
        : type == "domain_keyword" ? "keyword" + std::to_string(i)
                                   : "host" + std::to_string(i) + ".example.com";
    rules.push_back(numbered_rule(i, value, type, i % 2 == 0 ? "proxy" : "direct"));
  }
  return rules;
}

// Where this machine's resolver says "site.test" is: the probe asks the core for this address,
// which the stand-in core (it does not read the name back from the request) routes by.
constexpr char kSiteAddress[] = "11.222.0.2";

// The 999 rules plus 50 new ones, the last two of them the verify target's name and address.
std::vector<CustomRouteRule> with_added_rules(std::vector<CustomRouteRule> rules) {
  for (int i = 0; i < kAddedRules - 2; ++i)
    rules.push_back(numbered_rule(kExistingRules + i, "added" + std::to_string(i) + ".test",
                                  "domain", "direct"));
  rules.push_back(numbered_rule(kExistingRules + kAddedRules - 1, "site.test", "domain", "direct"));
  rules.push_back(numbered_rule(kExistingRules + kAddedRules, std::string(kSiteAddress) + "/32",
                                "ip_cidr", "direct"));
  return rules;
}

void save_rules(McpRuntime& runtime, const std::vector<CustomRouteRule>& rules) {
  runtime.policy.with([&](RoutingPolicyState& policy) {
    policy.custom_rules = rules;
    ++policy.policy_version;
    (void)runtime.save_policy(policy);
  });
}

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_ConnectedApplyAgainstConnect(benchmark::State& bench) {
  engine_test::EngineWorld world(testing::Socks5Upstream::Hosts{{"site.test", "127.0.0.1"}});
  testing::LoopbackHttpServer site{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(204, ""); }};
  world.control["hosts"]["site.test"] = "127.0.0.1";
  world.control["hosts"][kSiteAddress] = "127.0.0.1";
  world.write_control();
  // This machine's resolver would know "site.test" as a public site; the core reaches it at home.
  const AgentEndpoints endpoints(
      [](const std::string&, std::uint16_t) -> Result<std::vector<IpAddress>> {
        return std::vector<IpAddress>{*parse_ip_address(kSiteAddress)};
      });
  HostEnv env{&world.app, world.data_dir(), std::make_shared<DesktopStateInner>()};
  McpRuntime& runtime = *env.runtime();
  const ApplyHostActions host{
      [](const HostEnv&) { return Json::array_t{}; },
      [](std::string_view target) -> Result<VerifyTarget> {
        return VerifyTarget{parse_url(target).url->host, std::string(target)};
      }};
  PolicyApplyRequest request;
  request.verify_target = "http://site.test:" + std::to_string(site.port()) + "/";
  const std::vector<CustomRouteRule> before = existing_rules();
  const std::vector<CustomRouteRule> after = with_added_rules(before);
  request.rules = after;

  std::vector<double> connects, applies;
  for (auto _ : bench) {
    save_rules(runtime, before);
    (void)disconnect(world.app, *env.state, world.settings);
    auto started = Clock::now();
    auto connected = connect(world.app, *env.state, world.request(), world.settings);
    connects.push_back(ms_since(started));
    if (!connected.ok() || !connected.value().ok) {
      bench.SkipWithError("connect failed");
      break;
    }

    started = Clock::now();
    save_rules(runtime, after);
    auto applied = apply_and_verify_policy(env, request, host, world.settings, endpoints);
    applies.push_back(ms_since(started));
    if (!applied.ok() ||
        applied.value()["targetVerification"]["kernelLogEvidence"]["observedOutbound"] !=
            "direct") {
      bench.SkipWithError("apply failed");
      break;
    }
    bench.SetIterationTime(applies.back() / 1000.0);
  }
  (void)disconnect(world.app, *env.state, world.settings);
  if (connects.empty() || applies.empty()) return;
  bench.counters["connect_median_ms"] = median(connects);
  bench.counters["apply_median_ms"] = median(applies);
  bench.counters["apply_to_connect"] = median(applies) / median(connects);
}
BENCHMARK(BM_ConnectedApplyAgainstConnect)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace
}  // namespace mivra
