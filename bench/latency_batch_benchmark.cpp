// A 100-node latency batch against the sing-box stand-in, ten loopback SOCKS5 upstreams and a
// probe server that adds a fixed delay to every answer. Reported against a floor measured the
// same way: a one-node batch (one core start plus one node's probe, every node being alike).
// With at most 32 nodes in flight, 100 nodes take four rounds of probing, so a ratio near
// (start + 4 probes) / (start + 1 probe) means the loop itself adds nothing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_test_support.h"
#include "engine/latency_batch.h"

namespace mivra::engine_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUpstreams = 10;

struct Fixture {
  explicit Fixture(std::chrono::milliseconds delay)
      : probe_server([delay](const testing::ReceivedRequest&) {
          testing::ScriptedResponse response = testing::ScriptedResponse::text(204, "");
          response.delay = delay;
          return response;
        }) {
    for (int i = 0; i < kUpstreams; ++i)
      upstreams.push_back(std::make_unique<testing::Socks5Upstream>(
          testing::Socks5Upstream::Hosts{{"check.test", "127.0.0.1"}}));
    const std::string base = "http://check.test:" + std::to_string(probe_server.port());
    world.settings.latency_http_url = base + "/plain";
    world.settings.latency_https_url = base + "/secure";
  }

  PingRequest request(int nodes) const {
    PingRequest r;
    r.token = "session-token";
    r.run_id = "bench";
    for (int i = 0; i < nodes; ++i) {
      const std::string id = "node-" + std::to_string(i);
      Json outbound = Json::object();
      outbound["type"] = "socks";
      outbound["tag"] = "proxy";
      outbound["server"] = "node-a.test";
      outbound["server_port"] = upstreams[i % kUpstreams]->port();
      Json node = Json::object();
      node["id"] = id;
      node["proxyTag"] = "proxy";
      node["outbounds"] = Json::array({outbound});
      r.node_ids.push_back(id);
      r.nodes.push_back(node);
    }
    return r;
  }

  EngineWorld world;
  testing::LoopbackHttpServer probe_server;
  std::vector<std::unique_ptr<testing::Socks5Upstream>> upstreams;
};

double timed_batch(Fixture& fixture, DesktopStateInner& state, const PingRequest& request,
                   benchmark::State& bench) {
  const Clock::time_point started = Clock::now();
  auto answer = ping_nodes(fixture.world.app, state, request, fixture.world.settings);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!answer.ok()) {
    bench.SkipWithError(answer.error().c_str());
    return ms;
  }
  for (const auto& [id, latency] : answer.value().results) {
    if (!latency) bench.SkipWithError(("no latency for " + id).c_str());
  }
  return ms;
}

void BM_LatencyBatch100(benchmark::State& bench) {
  const std::chrono::milliseconds delay(bench.range(0));
  double floor_total = 0, batch_total = 0;
  for (auto _ : bench) {
    // Fresh servers each round: their connection threads are joined only when they stop. Only
    // the 100-node batch counts as the iteration's time (manual timing).
    Fixture fixture(delay);
    DesktopStateInner state;
    const PingRequest one = fixture.request(1);
    const PingRequest hundred = fixture.request(100);

    const double floor_ms = timed_batch(fixture, state, one, bench);
    const double batch_ms = timed_batch(fixture, state, hundred, bench);
    bench.SetIterationTime(batch_ms / 1000.0);
    floor_total += floor_ms;
    batch_total += batch_ms;
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["floor_ms"] = floor_total / n;
  bench.counters["batch_ms"] = batch_total / n;
  bench.counters["ratio"] = batch_total / floor_total;
}
BENCHMARK(BM_LatencyBatch100)
    ->Arg(0)
    ->Arg(20)
    ->Arg(100)
    ->Arg(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace mivra::engine_test
