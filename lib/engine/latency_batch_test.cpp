#include "engine/latency_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "base/files.h"
#include "engine/testing/engine_test_support.h"
#include "engine/probe_core.h"
#include "platform/platform_command_runner.h"
#include "profile/subscription_store.h"
#include "testing/loopback_http_server.h"
#include "testing/scripted_command_runner.h"
#include "testing/socks5_upstream.h"

namespace mivra {
namespace {

using engine_test::EngineWorld;
using testing::ReceivedRequest;
using testing::ScriptedResponse;

const fs::path kScutilData = fs::path(MIVRA_ENGINE_TESTDATA) / "scutil";

Json socks_outbound(const std::string& tag, const std::string& server, std::uint16_t port) {
  Json outbound = Json::object();
  outbound["type"] = "socks";
  outbound["tag"] = tag;
  outbound["server"] = server;
  outbound["server_port"] = port;
  return outbound;
}

Json node_record(const std::string& id, const std::string& proxy_tag, Json outbounds) {
  Json node = Json::object();
  node["id"] = id;
  node["name"] = id;
  node["proxyTag"] = proxy_tag;
  node["outbounds"] = std::move(outbounds);
  return node;
}

// The batch world: the stand-in core, the 204 server under "check.test" as both probe URLs, and
// the nodes' SOCKS5 upstreams.
class LatencyBatchTest : public ::testing::Test {
 protected:
  LatencyBatchTest() {
    world.control["hosts"]["node-b.test"] = "127.0.0.1";
    world.control["hosts"]["node-dead.test"] = "127.0.0.1";
    world.write_control();
    world.settings.batch_dns_server = "127.0.0.9";
    use_probe_server(world.check_server);
  }

  void use_probe_server(const testing::LoopbackHttpServer& server) {
    const std::string base = "http://check.test:" + std::to_string(server.port());
    world.settings.latency_http_url = base + "/plain";
    world.settings.latency_https_url = base + "/secure";
  }

  PingRequest request(std::vector<std::string> ids, Json::array_t nodes) const {
    PingRequest r;
    r.node_ids = std::move(ids);
    r.token = "session-token";
    r.nodes = std::move(nodes);
    r.run_id = "run-7";
    return r;
  }

  // The node ids and values of the progress events, in the order sent.
  std::vector<std::pair<std::string, Json>> progress() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& event : world.app.events()) {
      EXPECT_EQ(event.name, "node-ping-progress");
      EXPECT_EQ(event.payload.size(), 3u);
      EXPECT_EQ(event.payload.at("runId"), "run-7");
      out.emplace_back(event.payload.at("nodeId").get<std::string>(),
                       event.payload.at("latencyMs"));
    }
    return out;
  }

  std::vector<std::string> batch_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(world.data_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("probe-batch-")) names.push_back(name);
    }
    return names;
  }

  EngineWorld world;
  DesktopStateInner state;
  testing::Socks5Upstream exit_upstream{{{"check.test", "127.0.0.1"}}};
  testing::Socks5Upstream entry_upstream{
      {{"check.test", "127.0.0.1"}, {"node-b.test", "127.0.0.1"}}};
};

TEST_F(LatencyBatchTest, FiveNodesFailuresAreNullAndTheGoodOnesMeasured) {
  auto dead_port = find_free_port();
  ASSERT_TRUE(dead_port.ok());
  Json direct = Json::object();
  direct["type"] = "direct";
  direct["tag"] = "proxy";
  Json dns = Json::object();
  dns["type"] = "dns";
  dns["tag"] = "dns-out";
  Json chain_exit = socks_outbound("chain-exit", "node-b.test", exit_upstream.port());
  chain_exit["detour"] = "chain-entry";
  const Json::array_t nodes = {
      node_record("direct-only", "proxy", Json::array({direct, dns})),
      node_record("missing-tag", "proxy",
                  Json::array({socks_outbound("other", "node-a.test", world.upstream.port())})),
      node_record("chained", "chain-exit",
                  Json::array({socks_outbound("chain-entry", "node-a.test", entry_upstream.port()),
                               chain_exit})),
      node_record("dead", "proxy",
                  Json::array({socks_outbound("proxy", "node-dead.test", dead_port.value())})),
      node_record("good", "proxy",
                  Json::array({socks_outbound("proxy", "node-a.test", world.upstream.port())})),
  };
  const std::uint64_t batch_number = BATCH_SEQ.load();

  auto answer = ping_nodes(
      world.app, state, request({"direct-only", "missing-tag", "chained", "dead", "good"}, nodes),
      world.settings);
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto& results = answer.value().results;
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results.at("direct-only"), std::nullopt);
  EXPECT_EQ(results.at("missing-tag"), std::nullopt);
  EXPECT_EQ(results.at("dead"), std::nullopt);
  ASSERT_TRUE(results.at("chained").has_value());
  ASSERT_TRUE(results.at("good").has_value());
  EXPECT_GE(*results.at("good"), 1u);
  EXPECT_EQ(answer.value().to_json().at("results").at("dead"), nullptr);

  // Nodes refused while the batch is built are reported at once, the rest as they finish.
  const auto events = progress();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], (std::pair<std::string, Json>{"direct-only", nullptr}));
  EXPECT_EQ(events[1], (std::pair<std::string, Json>{"missing-tag", nullptr}));
  std::map<std::string, Json> measured(events.begin() + 2, events.end());
  EXPECT_EQ(measured.at("dead"), nullptr);
  EXPECT_EQ(measured.at("chained"), Json(*results.at("chained")));
  EXPECT_EQ(measured.at("good"), Json(*results.at("good")));

  // The chain really left through its entry.
  const auto entry_targets = entry_upstream.targets();
  EXPECT_NE(std::find(entry_targets.begin(), entry_targets.end(),
                      "node-b.test:" + std::to_string(exit_upstream.port())),
            entry_targets.end());

  const auto runs = testing::fake_sing_box_invocations(world.record_dir().string());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv.at(1), "run");
  EXPECT_EQ(fs::path(runs[0].argv.at(3)),
            world.data_dir() / ("probe-batch-" + std::to_string(batch_number) + ".json"));
  EXPECT_EQ(fs::path(runs[0].cwd), world.data_dir());
  const Json& config = runs[0].config;
  std::vector<std::string> keys;
  for (const auto& [key, value] : config.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dns", "inbounds", "log", "outbounds", "route"}));
  EXPECT_EQ(config.at("log"), Json::parse(R"({"level":"warn"})"));
  // The nodes' server names reach the core only as the addresses looked up for them.
  EXPECT_EQ(config.at("dns"), Json::parse(R"({"final":"direct-dns","servers":[
      {"server":"127.0.0.9","tag":"direct-dns","type":"udp"},{"tag":"local-dns","type":"local"},
      {"type":"hosts","tag":"node-servers","predefined":{"node-a.test":["11.222.0.1"],
       "node-b.test":["11.222.0.1"],"node-dead.test":["11.222.0.1"]}}]})"));
  for (const Json& outbound : config.at("outbounds")) {
    if (outbound.at("type") != "direct") {
      EXPECT_EQ(outbound.at("domain_resolver"), "node-servers");
    }
  }
  EXPECT_EQ(engine_test::inbound_tags(config), (std::vector<std::string>{"in_2", "in_3", "in_4"}));
  std::vector<std::string> outbound_tags;
  for (const Json& outbound : config.at("outbounds")) outbound_tags.push_back(outbound.at("tag"));
  EXPECT_EQ(outbound_tags, (std::vector<std::string>{"n2_chain-entry", "n2_chain-exit", "n3_proxy",
                                                     "n4_proxy", "direct"}));
  EXPECT_EQ(config.at("outbounds")[1].at("detour"), "n2_chain-entry");
  EXPECT_FALSE(config.at("outbounds")[0].contains("detour"));
  const Json& route = config.at("route");
  EXPECT_EQ(route.at("rules")[0],
            Json::parse(R"({"action":"route","inbound":["in_2"],"outbound":"n2_chain-exit"})"));
  EXPECT_EQ(route.at("rules")[2].at("outbound"), "n4_proxy");
  EXPECT_EQ(route.at("auto_detect_interface"), true);
  EXPECT_EQ(route.at("default_domain_resolver"), "direct-dns");
  EXPECT_EQ(route.at("final"), "direct");
  for (const Json& inbound : config.at("inbounds")) {
    EXPECT_EQ(inbound.at("listen"), "127.0.0.1");
    EXPECT_EQ(inbound.at("type"), "mixed");
    EXPECT_EQ(inbound.size(), 4u);
  }

  EXPECT_TRUE(batch_files().empty());
  EXPECT_TRUE(engine_test::child_pids().empty());
}

TEST_F(LatencyBatchTest, TheChainExitsOwnRowIsMeasuredUnchained) {
  // Stored records carry the id without the "direct:" prefix the page uses.
  const Json exit_node = node_record(
      "exit", "proxy", Json::array({socks_outbound("proxy", "node-b.test", exit_upstream.port())}));
  const Json entry_node =
      node_record("entry", "proxy",
                  Json::array({socks_outbound("proxy", "node-a.test", entry_upstream.port())}));
  ASSERT_TRUE(save_subscription(world.app, "https://sub.example.test/s", {entry_node, exit_node},
                                std::nullopt, std::nullopt)
                  .ok());
  PingRequest chained = request({"direct:entry", "direct:exit"}, {});
  chained.chain_node_id = "direct:exit";

  auto answer = ping_nodes(world.app, state, chained, world.settings);
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(answer.value().results.at("direct:entry").has_value());
  ASSERT_TRUE(answer.value().results.at("direct:exit").has_value());

  const auto runs = testing::fake_sing_box_invocations(world.record_dir().string());
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> outbound_tags;
  for (const Json& outbound : runs[0].config.at("outbounds"))
    outbound_tags.push_back(outbound.at("tag"));
  EXPECT_EQ(outbound_tags,
            (std::vector<std::string>{"n0_chain-entry", "n0_chain-exit", "n1_proxy", "direct"}));
}

// A node whose outbounds would leave the shared core without a valid configuration (its route
// target or a detour dropped with the direct ones, a tag twice) is refused alone.
TEST_F(LatencyBatchTest, ANodeThatWouldBreakTheCoreIsRefusedAlone) {
  Json direct = Json::object();
  direct["type"] = "direct";
  const auto socks = [&](const std::string& tag) {
    return socks_outbound(tag, "node-a.test", world.upstream.port());
  };
  Json direct_proxy = direct;
  direct_proxy["tag"] = "proxy";
  Json direct_entry = direct;
  direct_entry["tag"] = "chain-entry";
  Json chain_exit = socks("chain-exit");
  chain_exit["detour"] = "chain-entry";
  const Json::array_t nodes = {
      node_record("target-dropped", "proxy", Json::array({direct_proxy, socks("other")})),
      node_record("detour-dropped", "chain-exit", Json::array({direct_entry, chain_exit})),
      node_record("tag-twice", "proxy", Json::array({socks("proxy"), socks("proxy")})),
      node_record("good", "proxy", Json::array({socks("proxy")})),
  };

  auto answer = ping_nodes(
      world.app, state, request({"target-dropped", "detour-dropped", "tag-twice", "good"}, nodes),
      world.settings);
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto& results = answer.value().results;
  EXPECT_EQ(results.at("target-dropped"), std::nullopt);
  EXPECT_EQ(results.at("detour-dropped"), std::nullopt);
  EXPECT_EQ(results.at("tag-twice"), std::nullopt);
  EXPECT_TRUE(results.at("good").has_value());
  EXPECT_EQ(progress().size(), 4u);
  const auto configs = world.run_configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(engine_test::inbound_tags(configs[0]), std::vector<std::string>{"in_3"});
}

// A core that ends at once without naming a node refuses the batch as a whole: one error with
// its words (its "FATAL" line, or else its last line), and no node reported as timed out.
TEST_F(LatencyBatchTest, ACoreThatRefusesTheWholeBatchIsOneRefusal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"WARN[0000] slow\nFATAL[0000] start service: initialize DNS server[0]: invalid server "
       "address: :53\n",
       "start service: initialize DNS server[0]: invalid server address: :53"},
      {"panic: runtime error\n\ngoroutine 1 [running]\n\n", "goroutine 1 [running]"},
  };
  const Json::array_t nodes = {world.node("node-a"), world.node("node-b")};
  for (const auto& [stderr_text, reason] : cases) {
    world.control["run"]["exit"] = {{"after_ms", 0}, {"code", 1}, {"stderr", stderr_text}};
    world.write_control();
    const std::size_t events_before = world.app.events().size();
    auto answer = ping_nodes(world.app, state, request({"node-a", "node-b", "node-a"}, nodes),
                             world.settings);
    ASSERT_FALSE(answer.ok()) << answer.value().to_json();
    EXPECT_EQ(answer.error(), std::string(kBatchRefused) + reason);
    EXPECT_EQ(world.app.events().size(), events_before);
    EXPECT_TRUE(batch_files().empty());
    EXPECT_TRUE(engine_test::child_pids().empty());
  }
}

// The core's refusal of one node, in each form the core words it, leaves that node out with the
// core's words; the core runs again and measures the others.
struct RefusalCase {
  std::string name;
  std::string stderr_text;
  std::string refused_node;
  std::string reason;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusedNode : public LatencyBatchTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedNode, IsLeftOutAndTheOthersAreMeasured) {
  world.control["runs"] = Json::array(
      {{{"exit", {{"after_ms", 0}, {"code", 1}, {"stderr", GetParam().stderr_text}}}}, nullptr});
  world.write_control();
  Json chain_exit = socks_outbound("chain-exit", "node-b.test", exit_upstream.port());
  chain_exit["detour"] = "chain-entry";
  const Json::array_t nodes = {
      world.node("node-a"),
      node_record("chained", "chain-exit",
                  Json::array({socks_outbound("chain-entry", "node-a.test", entry_upstream.port()),
                               chain_exit})),
      world.node("node-b")};

  auto answer =
      ping_nodes(world.app, state, request({"node-a", "chained", "node-b"}, nodes), world.settings);
  ASSERT_TRUE(answer.ok()) << answer.error();
  const std::string& refused = GetParam().refused_node;
  for (const std::string id : {"node-a", "chained", "node-b"}) {
    EXPECT_EQ(answer.value().results.at(id).has_value(), id != refused) << id;
  }
  EXPECT_EQ(answer.value().to_json().at("refused"), (Json{{refused, GetParam().reason}}));
  EXPECT_EQ(progress().size(), 3u);

  const auto configs = world.run_configs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(engine_test::inbound_tags(configs[0]),
            (std::vector<std::string>{"in_0", "in_1", "in_2"}));
  std::vector<std::string> measured;
  for (const std::string tag : {"in_0", "in_1", "in_2"}) {
    if (tag != (refused == "node-a" ? "in_0" : refused == "chained" ? "in_1" : "in_2")) {
      measured.push_back(tag);
    }
  }
  EXPECT_EQ(engine_test::inbound_tags(configs[1]), measured);
  EXPECT_TRUE(batch_files().empty());
  EXPECT_TRUE(engine_test::child_pids().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RefusedNode,
    ::testing::Values(
        // outbounds: n0_proxy, n1_chain-entry, n1_chain-exit, n2_proxy, direct
        RefusalCase{"InitializeByPosition",
                    "\x1b[31mFATAL\x1b[0m[0000] initialize outbound[3]: uTLS is required by "
                    "reality client\n",
                    "node-b", "initialize outbound[3]: uTLS is required by reality client"},
        RefusalCase{
            "DecodeByPosition",
            "FATAL[0000] decode config at /data/probe-batch-1.json: outbounds[2].network: "
            "unknown network: ws\n",
            "chained",
            "decode config at /data/probe-batch-1.json: outbounds[2].network: unknown network: ws"},
        RefusalCase{
            "StartByTag",
            "WARN[0000] outbound[9] is slow\nFATAL[0000] start outbound/vless[n0_proxy]: boom\n",
            "node-a", "start outbound/vless[n0_proxy]: boom"}),
    [](const auto& info) { return info.param.name; });

// A core that refuses whatever it is given is run again only so often.
TEST_F(LatencyBatchTest, RunsAgainForAtMostEightRefusedNodes) {
  world.control["run"]["exit"] = {
      {"after_ms", 0}, {"code", 1}, {"stderr", "FATAL[0000] initialize outbound[0]: refused\n"}};
  world.write_control();
  std::vector<std::string> ids;
  Json::array_t nodes;
  for (int i = 0; i < 10; ++i) {
    ids.push_back("node-" + std::to_string(i));
    nodes.push_back(world.node(ids.back()));
  }

  auto answer = ping_nodes(world.app, state, request(ids, nodes), world.settings);
  ASSERT_TRUE(answer.ok()) << answer.error();
  for (const auto& id : ids) EXPECT_EQ(answer.value().results.at(id), std::nullopt) << id;
  EXPECT_EQ(answer.value().refused.size(), batch_limits::kMaxRefusedNodes);
  EXPECT_EQ(world.run_configs().size(), batch_limits::kMaxRefusedNodes + 1);
  EXPECT_EQ(progress().size(), ids.size());
  EXPECT_TRUE(batch_files().empty());
  EXPECT_TRUE(engine_test::child_pids().empty());
}

// The readiness wait polls often but still gives a slow core its second or so to open its ports.
TEST_F(LatencyBatchTest, ACoreThatListensLateIsWaitedFor) {
  world.control["run"]["listen_delay_ms"] = 900;
  world.write_control();
  auto answer =
      ping_nodes(world.app, state, request({"node-a"}, {world.node("node-a")}), world.settings);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer.value().results.at("node-a").has_value());
}

TEST_F(LatencyBatchTest, NoNodesNoCore) {
  auto empty = ping_nodes(world.app, state, request({}, {}), world.settings);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().to_json(), Json::parse(R"({"results":{}})"));

  // Without a session token no account node resolves: every node null, nothing started.
  PingRequest signed_out = request({"node-a"}, {world.node("node-a")});
  signed_out.token.reset();
  auto answer = ping_nodes(world.app, state, signed_out, world.settings);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value().to_json(), Json::parse(R"({"results":{"node-a":null}})"));
  EXPECT_EQ(progress().size(), 1u);
  EXPECT_TRUE(testing::fake_sing_box_invocations(world.record_dir().string()).empty());
  EXPECT_TRUE(batch_files().empty());
}

// Each path of the probe server answers its n-th request as scripted (the last script repeats).
class ScriptedProbeServer {
 public:
  using Script = std::vector<ScriptedResponse>;
  explicit ScriptedProbeServer(std::map<std::string, Script> scripts)
      : scripts_(std::move(scripts)),
        server_([this](const ReceivedRequest& request) { return answer(request); }) {}
  const testing::LoopbackHttpServer& server() const { return server_; }

 private:
  ScriptedResponse answer(const ReceivedRequest& request) {
    std::string path = request.target;
    if (auto scheme = path.find("://"); scheme != std::string::npos)
      path = path.substr(path.find('/', scheme + 3));
    std::lock_guard lock(mutex_);
    const Script& script = scripts_.at(path);
    const std::size_t n = counts_[path]++;
    return script[std::min(n, script.size() - 1)];
  }

  std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::size_t> counts_;
  testing::LoopbackHttpServer server_;
};

ScriptedResponse after(int ms, int status = 204) {
  ScriptedResponse r = ScriptedResponse::text(status, "");
  r.delay = std::chrono::milliseconds(ms);
  return r;
}

ScriptedResponse hang() {
  ScriptedResponse r;
  r.hang = true;
  return r;
}

std::uint64_t single_node_latency(EngineWorld& world, DesktopStateInner& state,
                                  const PingRequest& request) {
  auto answer = ping_nodes(world.app, state, request, world.settings);
  EXPECT_TRUE(answer.ok());
  if (!answer.ok()) return 0;
  const auto value = answer.value().results.at("node-a");
  EXPECT_TRUE(value.has_value());
  return value.value_or(0);
}

TEST_F(LatencyBatchTest, TheFirstProbeToFinishDecides) {
  // Plain HTTP: 300 ms twice, done after about 600 ms with 300. HTTPS would give 120, but only
  // after a 1500 ms warm-up.
  ScriptedProbeServer probes(
      {{"/plain", {after(300), after(300)}}, {"/secure", {after(1500), after(120)}}});
  use_probe_server(probes.server());
  const std::uint64_t latency =
      single_node_latency(world, state, request({"node-a"}, {world.node("node-a")}));
  EXPECT_GE(latency, 300u);
  EXPECT_LT(latency, 1500u);
}

TEST_F(LatencyBatchTest, TheTimedRequestWinsWhenFaster) {
  // Warm-up 800 ms, timed request at once: the timed time, well under the warm-up's.
  ScriptedProbeServer probes({{"/plain", {after(800), after(0)}}, {"/secure", {after(0, 503)}}});
  use_probe_server(probes.server());
  const std::uint64_t latency =
      single_node_latency(world, state, request({"node-a"}, {world.node("node-a")}));
  EXPECT_GE(latency, 1u);
  EXPECT_LT(latency, 800u);
}

TEST_F(LatencyBatchTest, ALateHeadFallsBackToTheWarmUp) {
  // The timed request never answers: after 1.2 s the warm-up's 250 ms stand.
  ScriptedProbeServer probes({{"/plain", {after(250), hang()}}, {"/secure", {after(0, 500)}}});
  use_probe_server(probes.server());
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t latency =
      single_node_latency(world, state, request({"node-a"}, {world.node("node-a")}));
  EXPECT_GE(latency, 250u);
  EXPECT_LT(latency, 1000u);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, batch_limits::kTimedHeadDeadline);
  // The head's deadline ends the wait, not the request's own timeout.
  EXPECT_LT(elapsed, batch_limits::kRequestTimeout);
}

TEST_F(LatencyBatchTest, TunModeBindsTheCoreToThePhysicalInterface) {
  auto recorded = read_file(kScutilData / "nwi-vpn-wifi.txt");
  ASSERT_TRUE(recorded.ok());
  testing::ScriptedCommandRunner scutil([&](const CommandRequest&) -> Result<CommandOutput> {
    return testing::ScriptedCommandRunner::exited(0, recorded.value());
  });
  world.settings.scutil_runner = scutil;
  const Json::array_t nodes = {world.node("node-a")};

  state.active_mode.set(TunnelMode::kProxy);
  ASSERT_TRUE(ping_nodes(world.app, state, request({"node-a"}, nodes), world.settings).ok());
  EXPECT_TRUE(scutil.calls().empty());

  state.active_mode.set(TunnelMode::kTun);
  ASSERT_TRUE(ping_nodes(world.app, state, request({"node-a"}, nodes), world.settings).ok());
  ASSERT_EQ(scutil.calls().size(), 1u);
  EXPECT_EQ(scutil.calls()[0].program, "/usr/sbin/scutil");
  EXPECT_EQ(scutil.calls()[0].args, std::vector<std::string>{"--nwi"});

  const auto configs = world.run_configs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].at("route").at("auto_detect_interface"), true);
  EXPECT_FALSE(configs[0].at("route").contains("default_interface"));
  EXPECT_EQ(configs[1].at("route").at("default_interface"), "en0");
  EXPECT_FALSE(configs[1].at("route").contains("auto_detect_interface"));
}

TEST(NwiInterface, FirstPhysicalInterfaceOfTheInterfacesLine) {
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  auto recorded = [](const char* name) { return read_file(kScutilData / name).value(); };
  const std::vector<Case> cases = {
      {recorded("nwi-vpn-wifi.txt"), "en0"},
      {recorded("nwi-offline.txt"), std::nullopt},
      {"Network interfaces: utun3, ppp0, ipsec1, lo0, tun2\n", std::nullopt},
      {"Network interfaces: ,en7,\n", "en7"},
      {"  Network interfaces: utun4\nNetwork interfaces:\ten5 en0\n", "en5"},
      {"Interfaces: en0\nnetwork interfaces: en1\n", std::nullopt},
      {"Network interfaces: bridge0 \xff\n", "bridge0"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_nwi_interface(c.output), c.expected) << c.output;
}

TEST(NwiInterface, ServedHereFromTheRoutingTable) {
  testing::TempDir dir;
  const fs::path table = dir.path() / "route";
  ASSERT_TRUE(
      write_file(
          table,
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n")
          .ok());
  testing::ScriptedCommandRunner inner;
  platform::PlatformCommandRunner runner(inner, {"/usr/bin/gsettings", false, table});
  EXPECT_EQ(detect_physical_default_interface(runner), "eth0");

  testing::ScriptedCommandRunner failing;  // no answer: the tool cannot run
  EXPECT_EQ(detect_physical_default_interface(failing), std::nullopt);
}

TEST(UrltestLatency, SmallerOfTimedAndWarmUpEachAtLeastOne) {
  struct Case {
    std::uint64_t warm_up;
    std::optional<std::uint64_t> timed;
    std::uint64_t expected;
  };
  for (const Case& c : std::vector<Case>{{180, 40, 40},
                                         {0, 40, 1},
                                         {0, std::nullopt, 1},
                                         {250, std::nullopt, 250},
                                         {30, 0, 1},
                                         {30, 90, 30}}) {
    EXPECT_EQ(urltest_latency(c.warm_up, c.timed), c.expected)
        << c.warm_up << " " << c.timed.value_or(999);
  }
}

TEST(CollectOutboundTags, TextTagsExceptDnsOutAndDirect) {
  const Json outbounds = Json::parse(R"([
      {"tag": "proxy"}, {"tag": "direct"}, {"tag": "dns-out"}, {"tag": ""}, {"tag": 7},
      {"type": "socks"}, "proxy-b", {"tag": "chain-entry", "type": "direct"}])");
  EXPECT_EQ(collect_outbound_tags(outbounds), (std::set<std::string>{"", "chain-entry", "proxy"}));
}

}  // namespace
}  // namespace mivra
