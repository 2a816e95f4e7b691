// Connect-to-connected in proxy mode against the sing-box stand-in and a loopback SOCKS5 node.
// Besides the whole connect it reports how the time splits: until the core listens (preparation,
// configuration check, core start-up), and after it listens until connected, which is the
// readiness polling's lag plus one connectivity probe and the system proxy. The probe alone is
// timed separately so the polling lag can be told apart. A second benchmark sets a connect with
// smart routing while the rule hosts never answer beside one with smart routing off.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/time.h"
#include "engine/testing/engine_test_support.h"
#include "profile/rules.h"

namespace mivra::engine_test {
namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

bool port_listens(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Finds the core's port in the stand-in's first "run" record after the `records_before` it had,
// then the moment it first accepts (1 ms steps). Only new records are read at each step, so the
// watch keeps its pace however many connects came before.
Clock::time_point watch_listen(const EngineWorld& world, std::size_t records_before,
                               const std::atomic<bool>& done) {
  std::uint16_t port = 0;
  while (!done && port == 0) {
    for (const auto& record :
         testing::fake_sing_box_invocations(world.record_dir().string(), records_before)) {
      if (record.argv.size() > 1 && record.argv[1] == "run") {
        port = record.config["inbounds"][0]["listen_port"].get<std::uint16_t>();
        break;
      }
    }
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (!done && !port_listens(port)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Clock::now();
}

void BM_ConnectToConnected(benchmark::State& bench) {
  EngineWorld world;
  DesktopStateInner state;
  double until_listen = 0, after_listen = 0, probe = 0;
  for (auto _ : bench) {
    const std::size_t records_before =
        testing::fake_sing_box_invocations(world.record_dir().string()).size();
    std::atomic<bool> done = false;
    const auto started = Clock::now();
    std::thread watcher;
    Clock::time_point listening;
    watcher = std::thread([&] { listening = watch_listen(world, records_before, done); });
    auto connected = connect(world.app, state, world.request(), world.settings);
    const auto finished = Clock::now();
    done = true;
    watcher.join();
    if (!connected.ok() || !connected.value().ok) {
      bench.SkipWithError("connect failed");
      break;
    }
    bench.SetIterationTime(std::chrono::duration<double>(finished - started).count());
    until_listen += ms_between(started, listening);
    after_listen += ms_between(listening, finished);
    const auto probe_started = Clock::now();
    (void)probe_vpn_connectivity(state.local_proxy_port.get(), world.settings);
    probe += ms_between(probe_started, Clock::now());
    (void)disconnect(world.app, state, world.settings);
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["until_listen_ms"] = until_listen / n;
  bench.counters["after_listen_ms"] = after_listen / n;
  bench.counters["probe_ms"] = probe / n;
  bench.counters["poll_lag_ms"] = (after_listen - probe) / n;
}
BENCHMARK(BM_ConnectToConnected)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Smart routing off (0); on with rule hosts that take requests and never answer (1); on with rule
// sets downloaded a moment ago, so no refresh starts (2). Every connect gets a new state, so in
// (1) each one starts a rule refresh of its own.
void BM_ConnectWithUnreachableRuleHosts(benchmark::State& bench) {
  const std::int64_t arm = bench.range(0);
  EngineWorld world;
  testing::LoopbackHttpServer rules{[](const testing::ReceivedRequest&) {
    testing::ScriptedResponse never;
    never.hang = true;
    return never;
  }};
  world.ship_route_rules(rules);
  ConnectRequest request = world.request();
  request.smart_split = arm != 0;
  for (auto _ : bench) {
    if (arm == 2) {
      (void)seed_rule_sets(&world.app, world.data_dir());
      (void)write_file(world.data_dir() / kRulesManifestFile,
                       to_compact(Json{{"updatedAt", chrono_free_now()}}));
    }
    auto state = std::make_unique<DesktopStateInner>();
    const auto started = Clock::now();
    auto connected = connect(world.app, *state, request, world.settings);
    const auto finished = Clock::now();
    if (!connected.ok() || !connected.value().ok) {
      bench.SkipWithError("connect failed");
      break;
    }
    bench.SetIterationTime(std::chrono::duration<double>(finished - started).count());
    (void)disconnect(world.app, *state, world.settings);
  }
  bench.counters["rule_requests"] = static_cast<double>(rules.requests().size());
  static constexpr const char* kLabels[] = {"smart routing off",
                                            "smart routing, rule hosts never answer",
                                            "smart routing, rule sets fresh"};
  bench.SetLabel(kLabels[arm]);
}
BENCHMARK(BM_ConnectWithUnreachableRuleHosts)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace mivra::engine_test

BENCHMARK_MAIN();
