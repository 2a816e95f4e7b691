// Building the configuration of one node of a 500-node subscription, with smart split on the
// shipped rule data and ad-block on: the built-in list, or a downloaded list near its size cap,
// unchanged since the last build or replaced before each build (as after an update).

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "profile/config_builder.h"
#include "profile/paths.h"
#include "profile/subscription_store.h"
#include "testing/fake_app_context.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

Json::array_t subscription_nodes(int count) {
  Json::array_t nodes;
  for (int i = 0; i < count; ++i) {
    nodes.push_back(
        {{"id", "n" + std::to_string(i)},
         {"name", "Node " + std::to_string(i)},
         {"region", "JP"},
         {"proxyTag", "proxy"},
         {"outbounds",
          Json::array({{{"type", "vless"},
                        {"tag", "proxy"},
                        {"server", "node-" + std::to_string(i) + ".example.com"},
                        {"server_port", 443},
                        {"uuid", "bf000d23-0752-40b4-affe-68f7707a9661"},
                        {"tls", {{"enabled", true}, {"server_name", "example.com"}}}}})}});
  }
  return nodes;
}

// A block list of about 1.9 MB, just under the download cap.
std::string large_hosts_list() {
  std::string text;
  for (int i = 0; text.size() < 1'900'000; ++i) {
    text += "0.0.0.0 ads" + std::to_string(i) + ".tracker-network.example.com\n";
  }
  return text;
}

enum HostsListCase {
  kBuiltInList = 0,
  kLargeList = 1,
  kLargeListReplacedBeforeEachBuild = 2,
};

void BM_BuildForSubscriptionNode(benchmark::State& state) {
  testing::TempDir tmp;
  testing::FakeAppContext app(tmp.path() / "data", MIVRA_RESOURCES_DIR);
  const fs::path data = app_data(app).value();
  if (!save_subscription(app, "https://sub.example.com/s", subscription_nodes(500), std::nullopt,
                         std::nullopt)
           .ok()) {
    state.SkipWithError("could not store the subscription");
    return;
  }
  fs::create_directories(data / "rules");
  fs::copy_file(fs::path(MIVRA_RESOURCES_DIR) / "route-rules/sing-box/geosite-cn.srs",
                data / "rules/geosite-cn.srs");
  const fs::path hosts_file = data / "adblock-hosts.txt";
  const std::string hosts_text = large_hosts_list();
  if (state.range(0) != kBuiltInList) (void)write_file(hosts_file, hosts_text);
  for (auto _ : state) {
    if (state.range(0) == kLargeListReplacedBeforeEachBuild) {
      state.PauseTiming();
      fs::remove(hosts_file);
      (void)write_file(hosts_file, hosts_text);
      state.ResumeTiming();
    }
    auto node = resolve_node(app, "direct:n499", std::nullopt, {});
    auto config =
        make_config_from_dir(&app, data, node.value(), /*smart_split=*/true, TunnelMode::kTun);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_BuildForSubscriptionNode)
    ->Arg(kBuiltInList)
    ->Arg(kLargeList)
    ->Arg(kLargeListReplacedBeforeEachBuild)
    ->ArgName("hosts_list")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace mivra
