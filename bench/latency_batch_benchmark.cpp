// A 100-node latency batch against the sing-box stand-in, ten loopback SOCKS5 upstreams and a
// probe server that adds a fixed delay to every answer. Reported against the floor that the limit
// of 32 nodes in flight allows, measured in the same run: the core's start (a one-node batch whose
// node is refused at once) plus four rounds of one node's probe (a one-node batch less that start).
// A ratio near 1 means that nothing but the network's delay and the rounds costs time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/testing/engine_test_support.h"
#include "engine/latency_batch.h"
#include "engine/probe_core.h"

namespace mivra::engine_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUpstreams = 10;
constexpr int kFloorSamples = 3;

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

  // `nodes` alike nodes spread over the upstreams.
  PingRequest request(int nodes) const {
    PingRequest r = empty_request();
    for (int i = 0; i < nodes; ++i) add_node(r, upstreams[i % kUpstreams]->port());
    return r;
  }

  // One node whose upstream port has nothing listening: the core refuses its probes at once.
  PingRequest refused_request() const {
    PingRequest r = empty_request();
    add_node(r, find_free_port().value());
    return r;
  }

  EngineWorld world;
  testing::LoopbackHttpServer probe_server;
  std::vector<std::unique_ptr<testing::Socks5Upstream>> upstreams;

 private:
  static PingRequest empty_request() {
    PingRequest r;
    r.token = "session-token";
    r.run_id = "bench";
    return r;
  }

  static void add_node(PingRequest& r, std::uint16_t upstream_port) {
    const std::string id = "node-" + std::to_string(r.node_ids.size());
    Json outbound = Json::object();
    outbound["type"] = "socks";
    outbound["tag"] = "proxy";
    outbound["server"] = "node-a.test";
    outbound["server_port"] = upstream_port;
    Json node = Json::object();
    node["id"] = id;
    node["proxyTag"] = "proxy";
    node["outbounds"] = Json::array({outbound});
    r.node_ids.push_back(id);
    r.nodes.push_back(node);
  }
};

// The batch's wall time in milliseconds; `measured` says whether every node must have a latency.
double timed_batch(Fixture& fixture, DesktopStateInner& state, const PingRequest& request,
                   bool measured, benchmark::State& bench) {
  const Clock::time_point started = Clock::now();
  auto answer = ping_nodes(fixture.world.app, state, request, fixture.world.settings);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!answer.ok()) {
    bench.SkipWithError(answer.error().c_str());
    return ms;
  }
  for (const auto& [id, latency] : answer.value().results) {
    if (latency.has_value() != measured)
      bench.SkipWithError(((measured ? "no latency for " : "a latency for ") + id).c_str());
  }
  return ms;
}

void BM_LatencyBatch100(benchmark::State& bench) {
  constexpr int kNodes = 100;
  constexpr double kRounds =
      (kNodes + batch_limits::kMaxNodesInFlight - 1) / batch_limits::kMaxNodesInFlight;
  const std::chrono::milliseconds delay(bench.range(0));
  double start_total = 0, one_node_total = 0, batch_total = 0;
  for (auto _ : bench) {
    // Fresh servers each round: their connection threads are joined only when they stop. Only
    // the 100-node batch counts as the iteration's time (manual timing).
    Fixture fixture(delay);
    DesktopStateInner state;
    // Single starts vary with the machine's load; several even it out.
    for (int sample = 0; sample < kFloorSamples; ++sample) {
      start_total += timed_batch(fixture, state, fixture.refused_request(), false, bench);
      one_node_total += timed_batch(fixture, state, fixture.request(1), true, bench);
    }
    const double batch_ms = timed_batch(fixture, state, fixture.request(kNodes), true, bench);
    bench.SetIterationTime(batch_ms / 1000.0);
    batch_total += batch_ms;
  }
  const double n = static_cast<double>(bench.iterations());
  const double start_ms = start_total / n / kFloorSamples;
  const double round_ms = one_node_total / n / kFloorSamples - start_ms;
  const double floor_ms = start_ms + kRounds * round_ms;
  bench.counters["start_ms"] = start_ms;
  bench.counters["round_ms"] = round_ms;
  bench.counters["floor_ms"] = floor_ms;
  bench.counters["batch_ms"] = batch_total / n;
  bench.counters["ratio"] = batch_total / n / floor_ms;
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
