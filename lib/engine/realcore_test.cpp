// The connection engine against real sing-box. Every test runs in a network namespace of its own
// (see main): the node's upstream listens on a public-looking test address there, the check and
// web servers on loopback, so whatever the core tries to reach outside ends inside the namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "engine/connection.h"
#include "engine/core_launcher.h"
#include "engine/probe_core.h"
#include "engine/testing/chrooted_helper.h"
#include "engine/testing/engine_test_support.h"
#include "engine/latency_batch.h"
#include "engine/route_test.h"
#include "engine/tunnel_mode.h"
#include "profile/config_builder.h"
#include "profile/paths.h"
#include "routing/policy_records.h"
#include "routing/testing/routing_test_support.h"
#include "testing/private_network.h"
#include "testing/root_tests.h"
#include "testing/scripted_dns_server.h"

namespace mivra::engine_test {
namespace {

const fs::path kRealCore = MIVRA_REAL_SING_BOX;
// Stands for the node's remote server; it exists only on the loopback interface of the test's
// own network namespace.
constexpr char kNodeAddress[] = "11.222.0.1";
// A remote web server reached only through the tunnel: no interface holds this address, and the
// node's upstream maps it to the loopback web server.
constexpr char kTunnelledHost[] = "11.222.0.2";
// Names of the nodes whose servers are real cores; the namespace's hosts file maps each to the
// node's address.
const testing::TestNames kNodeNames = {
    {"ss2022.node.test", kNodeAddress}, {"ss.node.test", kNodeAddress},
    {"vmess.node.test", kNodeAddress},  {"vless.node.test", kNodeAddress},
    {"trojan.node.test", kNodeAddress}, {"hy2.node.test", kNodeAddress}};

// The cloud metadata address: a private (link-local) address the namespace's loopback also holds.
constexpr char kMetadataAddress[] = "169.254.169.254";

Status private_network = Error{"not entered"};

// A listener that only counts who connects: a node's traffic that reaches it went where the
// node's name pointed after the check.
class Trap {
 public:
  Trap(const std::string& address, std::uint16_t port) {
    socket_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    const int on = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    listening_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                 ::listen(socket_.get(), 16) == 0;
    thread_ = std::jthread([this](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        pollfd ready{socket_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        UniqueFd accepted(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (accepted.valid()) ++connections_;
      }
    });
  }
  bool listening() const { return listening_; }
  std::size_t connections() const { return connections_; }

 private:
  UniqueFd socket_;
  bool listening_ = false;
  std::atomic<std::size_t> connections_{0};
  std::jthread thread_;
};


class RealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_network.ok()) {
      SKIP_OR_FAIL_ROOT_TEST("no network namespace of its own: " + private_network.error());
    }
  }

  EngineWorld world{kRealCore, kNodeAddress};
  DesktopStateInner state;
};

// Proxy mode with a node whose outbound is SOCKS5 or HTTP, each against an upstream of its kind.
class ProxyModeNode : public RealCore,
                      public ::testing::WithParamInterface<testing::ProxyUpstream::Protocol> {
 protected:
  bool http() const { return GetParam() == testing::ProxyUpstream::Protocol::kHttpConnect; }
  testing::ProxyUpstream& upstream() { return http() ? http_upstream : world.upstream; }
  ConnectRequest request() {
    ConnectRequest request = world.request();
    if (http()) {
      for (Json& node : request.nodes) {
        node["outbounds"][0]["type"] = "http";
        node["outbounds"][0]["server_port"] = http_upstream.port();
      }
    }
    return request;
  }

  testing::ProxyUpstream http_upstream{testing::ProxyUpstream::Protocol::kHttpConnect,
                                       EngineWorld::kTestHosts, kNodeAddress};
};

TEST_P(ProxyModeNode,
       CarriesTrafficThroughTheNodeRoutesPrivateAddressesDirectAndRefusesThisMachine) {
  testing::LoopbackHttpServer web{[](const testing::ReceivedRequest& request) {
    return testing::ScriptedResponse::text(200, "page " + request.target);
  }};
  auto connected = connect(world.app, state, request(), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  ASSERT_EQ(connected.value().mode, TunnelMode::kProxy);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(*state.local_proxy_port.get());
  const std::string web_port = std::to_string(web.port());

  // A public destination goes through the node.
  const std::size_t before = upstream().connection_count();
  auto through_node = testing::curl({"--proxy", proxy, "http://web.test:" + web_port + "/remote"});
  ASSERT_TRUE(through_node.ok()) << through_node.error();
  EXPECT_EQ(through_node.value(), "page /remote");
  EXPECT_EQ(upstream().connection_count(), before + 1);
  EXPECT_EQ(upstream().targets().back(), "web.test:" + web_port);

  // A private address is routed direct: the node never sees it.
  const Trap private_site(kMetadataAddress, web.port());
  ASSERT_TRUE(private_site.listening());
  (void)testing::curl({"--proxy", proxy, "http://169.254.169.254:" + web_port});
  EXPECT_EQ(private_site.connections(), 1u);
  EXPECT_EQ(upstream().connection_count(), before + 1);

  // This machine's own addresses are refused, asked for with CONNECT or as a plain proxy request
  // (answered with an error status): the core carries no one to the services that trust a
  // connection from this machine.
  const std::size_t served = web.requests().size();
  for (const char* form : {"--proxytunnel", "--fail"}) {
    EXPECT_FALSE(testing::curl({"--proxy", proxy, form, web.url("/local")}).ok()) << form;
  }
  EXPECT_EQ(web.requests().size(), served);
  EXPECT_EQ(upstream().connection_count(), before + 1);

  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_TRUE(child_pids().empty());
  EXPECT_FALSE(fs::exists(world.data_dir() / "connection.json"));
}

INSTANTIATE_TEST_SUITE_P(Outbounds, ProxyModeNode,
                         ::testing::Values(testing::ProxyUpstream::Protocol::kSocks5,
                                           testing::ProxyUpstream::Protocol::kHttpConnect),
                         [](const auto& info) {
                           return info.param == testing::ProxyUpstream::Protocol::kSocks5 ? "Socks"
                                                                                          : "Http";
                         });

TEST_F(RealCore, ARefusedConfigurationAnswersWithTheCoresOwnWords) {
  // Two outbounds of one node both become "proxy"; the core refuses the duplicate tag.
  ConnectRequest request = world.request();
  Json& outbounds = request.nodes[0]["outbounds"];
  outbounds.push_back(outbounds[0]);
  auto connected = connect(world.app, state, request, world.settings);
  ASSERT_FALSE(connected.ok());
  EXPECT_NE(connected.error().find("FATAL"), std::string::npos) << connected.error();
  EXPECT_NE(connected.error().find("duplicate outbound/endpoint tag: proxy"), std::string::npos)
      << connected.error();
  EXPECT_TRUE(child_pids().empty());
  EXPECT_FALSE(fs::exists(world.data_dir() / "connection.json"));
}

// sing-box reads a v2ray-plugin "cert" option as a certificate file and, when the file is not
// one, prints it whole in its check error, which a connect hands to the page and to agents. A
// subscription's node naming a file of the user's that way loses the option in the client, so the
// check passes and nothing of the file can reach the answer.
TEST_F(RealCore, APluginOptionNamingAFileNeverPutsTheFileInTheCheckError) {
  const std::string secret = "user-secret-4f9d2c";
  const fs::path secret_file = world.root_.path() / "secret.txt";
  ASSERT_TRUE(write_file(secret_file, secret + "\n").ok());
  Json node = world.node();
  node["outbounds"][0] = {{"type", "shadowsocks"},
                          {"tag", "proxy"},
                          {"server", kNodeAddress},
                          {"server_port", 8388},
                          {"method", "aes-128-gcm"},
                          {"password", "p"},
                          {"plugin", "v2ray-plugin"},
                          {"plugin_opts", "tls;host=a.example;cert=" + secret_file.string()}};
  auto built = make_config_from_dir(&world.app, world.data_dir(), node, false, TunnelMode::kProxy);
  ASSERT_TRUE(built.ok()) << built.error();
  const fs::path config_file = world.root_.path() / "check.json";

  // The option as the subscription wrote it: the core prints the file.
  Json raw = built.value();
  raw["outbounds"][0]["plugin_opts"] = node["outbounds"][0]["plugin_opts"];
  ASSERT_TRUE(write_file(config_file, to_pretty(raw)).ok());
  const Status leaked = check_config(kRealCore, config_file);
  ASSERT_FALSE(leaked.ok());
  EXPECT_NE(leaked.error().find(secret), std::string::npos) << leaked.error();

  // What the client builds of it.
  EXPECT_EQ(built.value()["outbounds"][0]["plugin_opts"], "tls;host=a.example");
  ASSERT_TRUE(write_file(config_file, to_pretty(built.value())).ok());
  const Status checked = check_config(kRealCore, config_file);
  EXPECT_TRUE(checked.ok()) << checked.error();
}

TEST_F(RealCore, ACacheFileThatCannotBeOpenedGivesTheCacheFileText) {
  fs::create_directories(world.data_dir() / "cache.db");
  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(),
            "sing-box 无法在应用数据目录创建缓存文件。请关闭应用后重试；如果问题持续，请提供 "
            "sing-box.log。");
  EXPECT_TRUE(child_pids().empty());
}

// What a crash of the program leaves behind: its core, run by `command_line` in `dir` and now a
// child of init, holding the lock on the cache file. Answers its pid.
pid_t start_detached_core(const std::vector<std::string>& command_line, const fs::path& dir) {
  CommandRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", "cd \"$1\" && shift && \"$@\" >/dev/null 2>&1 & echo $!", "sh",
                  dir.string()};
  request.args.insert(request.args.end(), command_line.begin(), command_line.end());
  auto started = system_command_runner().run(request);
  if (!started.ok() || !started.value().status.success()) return -1;
  return std::stoi(started.value().stdout_text);
}

TEST_F(RealCore, StartUpStopsTheCoreAnEarlierRunLeftHoldingTheCacheFile) {
  // A connect records its core; a disconnect forgets it.
  ASSERT_TRUE(connect(world.app, state, world.request(), world.settings).ok());
  const fs::path record_path = world.data_dir() / kCoreProcessRecordFile;
  const std::optional<Json> record = parse_json(read_file(record_path).value());
  ASSERT_TRUE(record.has_value());
  const std::vector<std::string> command_line = {world.core_path().string(), "run", "-c",
                                                 (world.data_dir() / "connection.json").string()};
  EXPECT_EQ(record->at("commandLine"), Json(command_line));
  EXPECT_EQ(record->at("pid"), state.core_child.with([](auto& child) { return child->pid(); }));
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_FALSE(fs::exists(record_path));

  // The earlier run's core, as its crash left it, with the record that run wrote.
  auto orphan_port = find_free_port();
  ASSERT_TRUE(orphan_port.ok());
  Json orphan_config = {
      {"experimental", {{"cache_file", {{"enabled", true}}}}},
      {"inbounds",
       {{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", orphan_port.value()}}}},
      {"outbounds", {{{"type", "direct"}}}}};
  ASSERT_TRUE(write_file(world.data_dir() / "connection.json", to_pretty(orphan_config)).ok());
  const pid_t orphan = start_detached_core(command_line, world.data_dir());
  ASSERT_GT(orphan, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!loopback_port_answers(orphan_port.value(), std::chrono::milliseconds(25))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the detached core never listened";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(
      write_file(record_path, to_compact(Json{{"commandLine", command_line}, {"pid", orphan}}))
          .ok());

  stop_leftover_core(world.data_dir());
  EXPECT_NE(process_command_line(orphan).value(), command_line);
  EXPECT_FALSE(fs::exists(record_path));
  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(connected.value().mode, TunnelMode::kProxy);
}

TEST_F(RealCore, ACoreWithoutTheRightToMakeATunnelAsksForPrivilege) {
  // sing-box as the desktop user runs it: without the capabilities a tunnel needs.
  const fs::path core = world.root_.path() / "unprivileged-sing-box";
  const std::string script =
      "#!/bin/sh\nexec /usr/bin/setpriv --inh-caps=-all "
      "--bounding-set=-all '" +
      kRealCore.string() + "' \"$@\"\n";
  ASSERT_TRUE(write_file(core, script).ok());
  ::chmod(core.c_str(), 0755);
  auto config =
      make_config_from_dir(&world.app, world.data_dir(), world.node(), false, TunnelMode::kTun);
  ASSERT_TRUE(config.ok()) << config.error();
  auto started = start_core_in_mode_from_dir(nullptr, world.data_dir(), config.value(), core, state,
                                             state.connect_generation.load(), TunnelMode::kTun,
                                             world.settings);
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().starts_with("PRIVILEGE_REQUIRED: ")) << started.error();
  EXPECT_NE(started.error().find("configure tun interface"), std::string::npos) << started.error();
  EXPECT_TRUE(child_pids().empty());
}

TEST_F(RealCore, RouteTestRunsAThrowAwayCoreForTheNode) {
  auto tested = test_connection(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(tested.ok()) << tested.error();
  EXPECT_TRUE(tested.value().message.starts_with("node-a 可访问公网，延迟 "))
      << tested.value().message;
  EXPECT_FALSE(world.upstream.targets().empty());
  EXPECT_FALSE(fs::exists(world.data_dir() / "probe.json"));
  EXPECT_TRUE(child_pids().empty());
}

TEST_F(RealCore, RouteTestCoreThatEndsAtOnceAnswersWithItsLogTail) {
  fs::create_directories(world.data_dir() / "cache.db");
  auto tested = test_connection(world.app, state, world.request(), world.settings);
  ASSERT_FALSE(tested.ok());
  EXPECT_TRUE(tested.error().starts_with("线路测试核心启动失败：")) << tested.error();
  EXPECT_NE(tested.error().find("initialize cache-file"), std::string::npos) << tested.error();
  EXPECT_TRUE(child_pids().empty());
}

// A chained node: its entry is the world's SOCKS node, its exit an HTTP node at a test address
// that only the entry reaches (the entry maps it to the exit's loopback port).
class ChainedNode : public RealCore {
 protected:
  static constexpr char kExitAddress[] = "11.222.0.3";

  Json chained_node() const {
    Json entry = Json::object();
    entry["type"] = "socks";
    entry["tag"] = "chain-entry";
    entry["server"] = kNodeAddress;
    entry["server_port"] = world.upstream.port();
    Json exit = Json::object();
    exit["type"] = "http";
    exit["tag"] = "chain-exit";
    exit["server"] = kExitAddress;
    exit["server_port"] = exit_upstream.port();
    exit["detour"] = "chain-entry";
    Json node = Json::object();
    node["id"] = "chained";
    node["name"] = "chained";
    node["proxyTag"] = "chain-exit";
    node["outbounds"] = Json::array({entry, exit});
    return node;
  }
  // Whether the entry carried a connection to the exit.
  bool entry_reached_the_exit() const {
    const auto targets = world.upstream.targets();
    const std::string exit = std::string(kExitAddress) + ":" + std::to_string(exit_upstream.port());
    return std::find(targets.begin(), targets.end(), exit) != targets.end();
  }

  testing::ProxyUpstream exit_upstream{testing::ProxyUpstream::Protocol::kHttpConnect,
                                       EngineWorld::kTestHosts};
};

TEST_F(ChainedNode, ConnectLeavesThroughTheEntryAndThenTheExit) {
  testing::LoopbackHttpServer web{[](const testing::ReceivedRequest& request) {
    return testing::ScriptedResponse::text(200, "chained " + request.target);
  }};
  ConnectRequest request = world.request();
  request.node_id = "chained";
  request.nodes.push_back(chained_node());
  auto connected = connect(world.app, state, request, world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(*state.local_proxy_port.get());
  const std::string target = "web.test:" + std::to_string(web.port());

  auto page = testing::curl({"--proxy", proxy, "http://" + target + "/page"});
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page.value(), "chained /page");
  EXPECT_EQ(exit_upstream.targets().back(), target);
  EXPECT_TRUE(entry_reached_the_exit());
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_TRUE(child_pids().empty());
}

TEST_F(ChainedNode, LatencyBatchMeasuresEveryNodeThroughOneCore) {
  world.settings.latency_http_url = world.settings.connectivity_check_urls[0];
  world.settings.latency_https_url = world.settings.connectivity_check_urls[0];
  const ConnectRequest nodes = world.request();
  PingRequest request;
  request.node_ids = {"node-a", "chained", "node-b"};
  request.token = nodes.token;
  request.nodes = nodes.nodes;
  request.nodes.push_back(chained_node());
  request.run_id = "run-1";
  auto measured = ping_nodes(world.app, state, request, world.settings);
  ASSERT_TRUE(measured.ok()) << measured.error();
  for (const auto& id : request.node_ids) {
    ASSERT_TRUE(measured.value().results.at(id).has_value()) << id;
  }
  EXPECT_TRUE(entry_reached_the_exit());
  EXPECT_TRUE(child_pids().empty());
}

// Names of the network interfaces of the test's namespace.
std::vector<std::string> interfaces() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (const struct if_nameindex* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

class TunModeThroughTheRealHelper : public RealCore,
                                    public ::testing::WithParamInterface<HelperReach> {};

TEST_P(TunModeThroughTheRealHelper, CarriesAClientThroughTheTunnelAndDisconnectTakesItDown) {
  if (!fs::exists("/dev/net/tun")) SKIP_OR_FAIL_ROOT_TEST("no /dev/net/tun on this machine");
  ChrootedHelper helper(world.root_.path() / "helper-root", GetParam(), TUN_HELPER_BINARY,
                        kRealCore);
  if (auto installed = helper.install(); !installed.ok()) SKIP_OR_FAIL_ROOT_TEST(installed.error());
  world.settings.tun_helper = helper.site();
  testing::LoopbackHttpServer web{[](const testing::ReceivedRequest& request) {
    return testing::ScriptedResponse::text(200, "tunnelled " + request.target);
  }};

  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error() << "\n"
                              << tail_log(world.data_dir() / "sing-box.log");
  ASSERT_EQ(connected.value().mode, TunnelMode::kTun)
      << tail_log(world.data_dir() / "sing-box.log");
  EXPECT_TRUE(fs::exists(helper.runtime_config()));

  // A client that knows nothing of proxies: the tunnel carries it to the node.
  const std::string target = std::string(kTunnelledHost) + ":" + std::to_string(web.port());
  auto page = testing::curl({"http://" + target + "/through-the-tunnel"});
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page.value(), "tunnelled /through-the-tunnel");
  EXPECT_EQ(world.upstream.targets().back(), target);

  // By the time the disconnect answers, the helper has stopped sing-box, removed the runtime
  // file and the tunnel is gone.
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_TRUE(child_pids().empty());
  EXPECT_FALSE(helper.core_running());
  EXPECT_FALSE(fs::exists(helper.runtime_config()));
  EXPECT_EQ(interfaces(), std::vector<std::string>{"lo"});
}

INSTANTIATE_TEST_SUITE_P(Clients, TunModeThroughTheRealHelper,
                         ::testing::Values(HelperReach::kShielded, HelperReach::kHelperIsTheChild),
                         [](const auto& info) {
                           return info.param == HelperReach::kShielded ? "DesktopUser" : "Root";
                         });

// ---- nodes whose servers are real cores ----

// A self-signed certificate and its key for `name`, made with openssl in `dir`.
Status make_certificate(const fs::path& dir, const std::string& name) {
  CommandRequest request;
  request.program = "/usr/bin/openssl";
  request.args = {"req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-days",
                  "1",
                  "-subj",
                  "/CN=" + name,
                  "-addext",
                  "subjectAltName=DNS:" + name,
                  "-keyout",
                  (dir / "key.pem").string(),
                  "-out",
                  (dir / "cert.pem").string()};
  request.timeout = std::chrono::seconds(20);
  auto made = system_command_runner().run(request);
  if (!made.ok()) return Error{made.error()};
  if (!made.value().status.success()) return Error{"openssl: " + made.value().stderr_text};
  return {};
}

// A real core serving one inbound on the node's address. Whatever it carries is handed to
// loopback at the port asked for, where the test's sites listen, so the node reaches them as the
// remote hosts they stand for.
class CoreServer {
 public:
  explicit CoreServer(fs::path dir) : dir_(std::move(dir)) {}

  // Starts the core with `inbound` (its listen address and port added) and waits until it says it
  // has started.
  Status start(Json inbound, std::uint16_t port) {
    inbound["tag"] = "node-in";
    inbound["listen"] = kNodeAddress;
    inbound["listen_port"] = port;
    Json rule = Json{{"action", "route-options"}, {"override_address", "127.0.0.1"}};
    Json config = Json{{"log", {{"level", "info"}}},
                       {"inbounds", Json::array({inbound})},
                       {"outbounds", Json::array({Json{{"type", "direct"}, {"tag", "direct"}}})},
                       {"route", {{"rules", Json::array({rule})}, {"final", "direct"}}}};
    const fs::path config_path = dir_ / "server.json";
    if (auto written = write_file(config_path, to_pretty(config)); !written.ok()) return written;
    LaunchOptions launch;
    launch.program = kRealCore;
    launch.args = {"run", "-c", config_path.string()};
    launch.stdout_target = OutputTarget::append_to(log_path());
    launch.stderr_target = OutputTarget::append_to(log_path());
    auto started = spawn(launch);
    if (!started.ok()) return Error{started.error()};
    core_.emplace(std::move(started).value());
    for (int i = 0; i < 200; ++i) {
      if (read_file(log_path()).value_or("").find("sing-box started") != std::string::npos)
        return {};
      auto ended = core_->wait_for(std::chrono::milliseconds(25));
      if (ended.ok() && ended.value())
        return Error{"the server core ended: " + tail_log(log_path())};
    }
    return Error{"the server core did not start: " + tail_log(log_path())};
  }
  fs::path log_path() const { return dir_ / "server.log"; }

 private:
  fs::path dir_;
  std::optional<Child> core_;  // killed and reaped with the server
};

// One protocol: the server's inbound and the node's outbound (both without address and TLS).
struct ServedProtocol {
  std::string name;
  std::string server_name;
  Json inbound;
  Json outbound;
  bool tls = false;
};
void PrintTo(const ServedProtocol& p, std::ostream* out) { *out << p.name; }

constexpr char kUuid[] = "bf000d23-0752-40b4-affe-68f7707a9661";

std::vector<ServedProtocol> served_protocols() {
  const std::string ss2022_key = "AAECAwQFBgcICQoLDA0ODw==";  // 16 bytes
  const Json ws = Json{{"type", "ws"}, {"path", "/vmess"}};
  return {
      {"Shadowsocks2022", "ss2022.node.test",
       Json{{"type", "shadowsocks"},
            {"method", "2022-blake3-aes-128-gcm"},
            {"password", ss2022_key}},
       Json{{"type", "shadowsocks"},
            {"method", "2022-blake3-aes-128-gcm"},
            {"password", ss2022_key}}},
      {"ShadowsocksAes256Gcm", "ss.node.test",
       Json{{"type", "shadowsocks"}, {"method", "aes-256-gcm"}, {"password", "test-password"}},
       Json{{"type", "shadowsocks"}, {"method", "aes-256-gcm"}, {"password", "test-password"}}},
      {"VmessOverWebSocket", "vmess.node.test",
       Json{{"type", "vmess"}, {"users", {{{"uuid", kUuid}, {"alterId", 0}}}}, {"transport", ws}},
       Json{{"type", "vmess"}, {"uuid", kUuid}, {"security", "auto"}, {"transport", ws}}},
      {"VlessOverTls", "vless.node.test", Json{{"type", "vless"}, {"users", {{{"uuid", kUuid}}}}},
       Json{{"type", "vless"}, {"uuid", kUuid}}, true},
      {"TrojanOverTls", "trojan.node.test",
       Json{{"type", "trojan"}, {"users", {{{"password", "test-password"}}}}},
       Json{{"type", "trojan"}, {"password", "test-password"}}, true},
      {"Hysteria2", "hy2.node.test",
       Json{{"type", "hysteria2"}, {"users", {{{"password", "test-password"}}}}},
       Json{{"type", "hysteria2"}, {"password", "test-password"}}, true},
  };
}

enum class Mode { kProxy, kTun };

// Each protocol's node, served by a real core, carries a client in proxy mode and in TUN mode.
class ServedNode : public RealCore,
                   public ::testing::WithParamInterface<std::tuple<ServedProtocol, Mode>> {
 protected:
  const ServedProtocol& protocol() const { return std::get<0>(GetParam()); }
  bool tun() const { return std::get<1>(GetParam()) == Mode::kTun; }

  // The server's inbound with its certificate, and the node that reaches it by name.
  Result<Json> start_server() {
    const fs::path dir = world.root_.path() / "server";
    fs::create_directories(dir);
    Json inbound = protocol().inbound;
    Json outbound = protocol().outbound;
    if (protocol().tls) {
      if (auto made = make_certificate(dir, protocol().server_name); !made.ok())
        return Error{made.error()};
      inbound["tls"] = Json{{"enabled", true},
                            {"certificate_path", (dir / "cert.pem").string()},
                            {"key_path", (dir / "key.pem").string()}};
      // The node's own options accept the server's self-signed certificate.
      outbound["tls"] =
          Json{{"enabled", true}, {"server_name", protocol().server_name}, {"insecure", true}};
    }
    auto port = find_free_port();
    if (!port.ok()) return Error{port.error()};
    server_.emplace(dir);
    if (auto started = server_->start(inbound, port.value()); !started.ok())
      return Error{started.error()};
    outbound["tag"] = "proxy";
    outbound["server"] = protocol().server_name;
    outbound["server_port"] = port.value();
    return Json{{"id", "served"},
                {"name", protocol().name},
                {"proxyTag", "proxy"},
                {"outbounds", Json::array({outbound})}};
  }

  std::optional<CoreServer> server_;
};

TEST_P(ServedNode, CarriesAByteFromASiteBehindTheNode) {
  std::optional<ChrootedHelper> helper;
  if (tun()) {
    if (!fs::exists("/dev/net/tun")) SKIP_OR_FAIL_ROOT_TEST("no /dev/net/tun on this machine");
    helper.emplace(world.root_.path() / "helper-root", HelperReach::kShielded, TUN_HELPER_BINARY,
                   kRealCore);
    if (auto installed = helper->install(); !installed.ok())
      SKIP_OR_FAIL_ROOT_TEST(installed.error());
    world.settings.tun_helper = helper->site();
  }
  auto node = start_server();
  ASSERT_TRUE(node.ok()) << node.error();
  testing::LoopbackHttpServer site{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(200, "x"); }};
  ConnectRequest request = world.request();
  request.node_id = "served";
  request.nodes = {node.value()};

  auto connected = connect(world.app, state, request, world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error() << "\nclient:\n"
                              << tail_log(world.data_dir() / "sing-box.log") << "\nserver:\n"
                              << tail_log(server_->log_path());
  ASSERT_EQ(connected.value().mode, tun() ? TunnelMode::kTun : TunnelMode::kProxy);
  // The site's address is held by no interface: only the node's server leads to it.
  const std::string url =
      "http://" + std::string(kTunnelledHost) + ":" + std::to_string(site.port()) + "/byte";
  std::vector<std::string> args = {url};
  if (!tun())
    args = {"--proxy", "http://127.0.0.1:" + std::to_string(*state.local_proxy_port.get()), url};
  auto fetched = testing::curl(args);
  EXPECT_TRUE(fetched.ok()) << fetched.error() << "\nserver:\n" << tail_log(server_->log_path());
  if (fetched.ok()) {
    EXPECT_EQ(fetched.value(), "x");
  }
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
}

INSTANTIATE_TEST_SUITE_P(Protocols, ServedNode,
                         ::testing::Combine(::testing::ValuesIn(served_protocols()),
                                            ::testing::Values(Mode::kProxy, Mode::kTun)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == Mode::kTun ? "Tun" : "Proxy");
                         });

// ---- the latency batch when the core refuses a node ----

TEST_F(RealCore, LatencyBatchLeavesOutTheNodesTheCoreRefusesAndMeasuresTheRest) {
  world.settings.latency_http_url = world.settings.connectivity_check_urls[0];
  world.settings.latency_https_url = world.settings.connectivity_check_urls[0];
  const auto node_with = [&](const std::string& id, Json outbound) {
    outbound["tag"] = "proxy";
    outbound["server"] = kNodeAddress;
    outbound["server_port"] = world.upstream.port();
    return Json{
        {"id", id}, {"name", id}, {"proxyTag", "proxy"}, {"outbounds", Json::array({outbound})}};
  };
  const ConnectRequest account = world.request();
  PingRequest request;
  request.node_ids = {"node-a", "bad-key", "reality", "bad-network", "node-b"};
  request.token = account.token;
  request.nodes = account.nodes;
  // Refused by the core only: the key of a 2022 method must be 16 bytes of base64, and no network
  // is called "ws".
  request.nodes.push_back(node_with(
      "bad-key",
      Json{{"type", "shadowsocks"}, {"method", "2022-blake3-aes-128-gcm"}, {"password", "short"}}));
  request.nodes.push_back(
      node_with("bad-network", Json{{"type", "vless"}, {"uuid", kUuid}, {"network", "ws"}}));
  // Reality without a uTLS fingerprint runs with the default one (no server answers it here).
  request.nodes.push_back(
      node_with("reality", Json{{"type", "vless"},
                                {"uuid", kUuid},
                                {"tls",
                                 {{"enabled", true},
                                  {"server_name", "reality.node.test"},
                                  {"reality",
                                   {{"public_key", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"},
                                    {"short_id", "0123"}}}}}}));
  request.run_id = "run-1";

  auto measured = ping_nodes(world.app, state, request, world.settings);
  ASSERT_TRUE(measured.ok()) << measured.error();
  const PingResults& answer = measured.value();
  EXPECT_TRUE(answer.results.at("node-a").has_value());
  EXPECT_TRUE(answer.results.at("node-b").has_value());
  for (const std::string id : {"bad-key", "reality", "bad-network"}) {
    EXPECT_FALSE(answer.results.at(id).has_value()) << id;
  }
  ASSERT_EQ(answer.refused.size(), 2u) << answer.to_json();
  EXPECT_NE(answer.refused.at("bad-key").find("decode key"), std::string::npos)
      << answer.refused.at("bad-key");
  EXPECT_NE(answer.refused.at("bad-network").find("unknown network: ws"), std::string::npos)
      << answer.refused.at("bad-network");
  EXPECT_EQ(world.app.events().size(), request.node_ids.size());
  EXPECT_TRUE(child_pids().empty());
}

// A batch without a resolver is refused by the core as a whole: the answer says so once, with the
// core's words, and no node is reported as timed out.
TEST_F(RealCore, LatencyBatchTheCoreRefusesAsAWholeIsOneRefusal) {
  world.settings.batch_dns_server.clear();
  const ConnectRequest account = world.request();
  PingRequest request;
  request.node_ids = {"node-a", "node-b"};
  request.token = account.token;
  request.nodes = account.nodes;
  request.run_id = "run-1";

  auto measured = ping_nodes(world.app, state, request, world.settings);
  ASSERT_FALSE(measured.ok()) << measured.value().to_json();
  EXPECT_TRUE(measured.error().starts_with(kBatchRefused)) << measured.error();
  EXPECT_NE(measured.error().find("invalid server address"), std::string::npos) << measured.error();
  EXPECT_TRUE(world.app.events().empty());
  EXPECT_TRUE(child_pids().empty());
}

// ---- node names that lead back to this machine ----

// Answered only by the test's DNS server (on loopback, which holds all of 127.0.0.0/8):
// home.node.test is this machine, metadata.node.test the cloud metadata address, and
// rebind.node.test the node's address for the first query and this machine for every later one.
constexpr char kDnsServerAddress[] = "127.0.0.53";

class NodeNamesLeadingHome : public RealCore {
 protected:
  void SetUp() override {
    RealCore::SetUp();
    if (IsSkipped()) return;
    auto started = testing::ScriptedDnsServer::start(
        kDnsServerAddress, {{"home.node.test", {"127.0.0.1"}},
                            {"metadata.node.test", {kMetadataAddress}},
                            {"rebind.node.test", {kNodeAddress, "127.0.0.1"}}});
    ASSERT_TRUE(started.ok()) << started.error();
    dns = std::move(started).value();
    // Where the names lead, on the node's own port.
    for (const char* address : {"127.0.0.1", kMetadataAddress}) {
      traps.push_back(std::make_unique<Trap>(address, world.upstream.port()));
      ASSERT_TRUE(traps.back()->listening()) << address;
    }
  }

  // The world's node under a name of the test's DNS server ("home" is "home.node.test").
  Json named_node(const std::string& id) const {
    Json node = world.node(id);
    node["outbounds"][0]["server"] = id + ".node.test";
    return node;
  }
  ConnectRequest request_for(const std::string& id) const {
    ConnectRequest request = world.request();
    request.node_id = id;
    request.nodes.push_back(named_node(id));
    return request;
  }
  static std::string refusal(const std::string& id, const std::string& address) {
    return "线路「" + id + "」的服务器 " + id + ".node.test 解析到非公网地址 " + address +
           "，已拒绝使用。";
  }
  std::size_t trapped() const {
    std::size_t count = 0;
    for (const auto& trap : traps) count += trap->connections();
    return count;
  }

  std::unique_ptr<testing::ScriptedDnsServer> dns;
  std::vector<std::unique_ptr<Trap>> traps;
};

TEST_F(NodeNamesLeadingHome, ConnectAndRouteTestRefuseTheNodeInEitherModeBeforeAnyCoreStarts) {
  if (!fs::exists("/dev/net/tun")) SKIP_OR_FAIL_ROOT_TEST("no /dev/net/tun on this machine");
  ChrootedHelper helper(world.root_.path() / "helper-root", HelperReach::kShielded,
                        TUN_HELPER_BINARY, kRealCore);
  if (auto installed = helper.install(); !installed.ok()) SKIP_OR_FAIL_ROOT_TEST(installed.error());
  const TunHelperSite without_helper = world.settings.tun_helper;
  const std::vector<std::pair<std::string, std::string>> names = {{"home", "127.0.0.1"},
                                                                  {"metadata", kMetadataAddress}};
  for (const auto& [id, address] : names) {
    SCOPED_TRACE(id);
    // Proxy mode (no helper), then TUN mode through the real helper.
    for (const TunHelperSite& site : {without_helper, helper.site()}) {
      world.settings.tun_helper = site;
      auto connected = connect(world.app, state, request_for(id), world.settings);
      ASSERT_FALSE(connected.ok());
      EXPECT_EQ(connected.error(), refusal(id, address));
    }
    auto tested = test_connection(world.app, state, request_for(id), world.settings);
    ASSERT_FALSE(tested.ok());
    EXPECT_EQ(tested.error(), refusal(id, address));
  }
  EXPECT_EQ(trapped(), 0u);
  EXPECT_TRUE(child_pids().empty());
  EXPECT_FALSE(helper.core_running());
  for (const char* log : {"sing-box.log", "probe.log"})
    EXPECT_FALSE(fs::exists(world.data_dir() / log)) << log << ": a core was started";
}

TEST_F(NodeNamesLeadingHome, LatencyBatchLeavesTheNodesOutWithTheReasonAndMeasuresTheRest) {
  world.settings.latency_http_url = world.settings.connectivity_check_urls[0];
  world.settings.latency_https_url = world.settings.connectivity_check_urls[0];
  PingRequest request;
  request.node_ids = {"node-a", "home", "metadata", "rebind"};
  request.token = "session-token";
  request.nodes = {world.node("node-a"), named_node("home"), named_node("metadata"),
                   named_node("rebind")};
  request.run_id = "run-1";
  auto measured = ping_nodes(world.app, state, request, world.settings);
  ASSERT_TRUE(measured.ok()) << measured.error();
  const PingResults& answer = measured.value();
  EXPECT_TRUE(answer.results.at("node-a").has_value());
  EXPECT_TRUE(answer.results.at("rebind").has_value());
  EXPECT_FALSE(answer.results.at("home").has_value());
  EXPECT_FALSE(answer.results.at("metadata").has_value());
  EXPECT_EQ(answer.refused, (std::map<std::string, std::string>{
                                {"home", refusal("home", "127.0.0.1")},
                                {"metadata", refusal("metadata", kMetadataAddress)}}));
  EXPECT_EQ(world.app.events().size(), request.node_ids.size());
  // The batch core reached the renamed node at the address checked, and never asked for it again.
  EXPECT_EQ(dns->queries("rebind.node.test"), 1u);
  EXPECT_EQ(trapped(), 0u);
  EXPECT_TRUE(child_pids().empty());
}

// A name that answers the node's address to the check and this machine afterwards (DNS
// rebinding): the core only ever uses the address checked.
class RenamedNode : public NodeNamesLeadingHome, public ::testing::WithParamInterface<Mode> {};

TEST_P(RenamedNode, TheCoreKeepsTheAddressTheCheckSaw) {
  const bool tun = GetParam() == Mode::kTun;
  std::optional<ChrootedHelper> helper;
  if (tun) {
    if (!fs::exists("/dev/net/tun")) SKIP_OR_FAIL_ROOT_TEST("no /dev/net/tun on this machine");
    helper.emplace(world.root_.path() / "helper-root", HelperReach::kShielded, TUN_HELPER_BINARY,
                   kRealCore);
    if (auto installed = helper->install(); !installed.ok())
      SKIP_OR_FAIL_ROOT_TEST(installed.error());
    world.settings.tun_helper = helper->site();
  }
  testing::LoopbackHttpServer web{[](const testing::ReceivedRequest& request) {
    return testing::ScriptedResponse::text(200, "page " + request.target);
  }};
  auto connected = connect(world.app, state, request_for("rebind"), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error() << "\n"
                              << tail_log(world.data_dir() / "sing-box.log");
  ASSERT_EQ(connected.value().mode, tun ? TunnelMode::kTun : TunnelMode::kProxy);
  EXPECT_EQ(dns->queries("rebind.node.test"), 1u);

  // Every new connection through the node goes to the address checked, whatever DNS says now.
  const std::string url =
      "http://" + std::string(kTunnelledHost) + ":" + std::to_string(web.port()) + "/page";
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> args = {url};
    if (!tun)
      args = {"--proxy", "http://127.0.0.1:" + std::to_string(*state.local_proxy_port.get()), url};
    auto page = testing::curl(args);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page.value(), "page /page");
  }
  EXPECT_EQ(dns->queries("rebind.node.test"), 1u);
  EXPECT_EQ(trapped(), 0u);
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_TRUE(child_pids().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, RenamedNode, ::testing::Values(Mode::kProxy, Mode::kTun),
                         [](const auto& info) {
                           return info.param == Mode::kTun ? "Tun" : "Proxy";
                         });


// ---- names the rules send direct that lead back to this machine ----

// Names of the test's DNS server the routing sends direct (a custom rule for "direct.test", smart
// split for "cn") or through the node ("proxied.test", no rule of its own).
TEST_F(RealCore,
       ANameSentDirectThatResolvesToThisMachineIsRefusedAndANameSentThroughTheNodeIsNotLookedUp) {
  auto dns =
      testing::ScriptedDnsServer::start(kDnsServerAddress, {{"home.direct.test", {"127.0.0.1"}},
                                                            {"home.cn", {"127.0.0.1"}},
                                                            {"public.direct.test", {kNodeAddress}},
                                                            {"home.proxied.test", {"127.0.0.1"}}});
  ASSERT_TRUE(dns.ok()) << dns.error();
  RoutingPolicyState policy = RoutingPolicyState::defaults(1760000000);
  policy.custom_rules = {routing_test::custom_rule("domain_suffix", "direct.test", "direct")};
  ASSERT_TRUE(write_policy_state_file(world.data_dir() / kPolicyFileName, policy).ok());
  testing::LoopbackHttpServer rules{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(404, ""); }};
  world.ship_route_rules(rules);
  testing::LoopbackHttpServer web{[](const testing::ReceivedRequest& request) {
    return testing::ScriptedResponse::text(200, "page " + request.target);
  }};
  // The public address the direct name leads to, on the web server's port.
  const Trap public_site(kNodeAddress, web.port());
  ASSERT_TRUE(public_site.listening());

  ConnectRequest request = world.request();
  request.smart_split = true;
  auto connected = connect(world.app, state, request, world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  ASSERT_EQ(connected.value().mode, TunnelMode::kProxy);
  state.rule_refresh.wait();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(*state.local_proxy_port.get());
  const std::string web_port = std::to_string(web.port());
  const std::size_t through_node = world.upstream.connection_count();

  // Asked for with CONNECT or as a plain proxy request, a direct name answered with a loopback
  // address reaches no listener here.
  for (const char* host : {"home.direct.test", "home.cn"}) {
    for (const char* form : {"--proxytunnel", "--fail"}) {
      EXPECT_FALSE(
          testing::curl({"--proxy", proxy, form, "http://" + std::string(host) + ":" + web_port})
              .ok())
          << host << " " << form;
    }
    EXPECT_GE(dns.value()->queries(host), 1u) << host;
  }
  EXPECT_TRUE(web.requests().empty());

  // A direct name with a public answer is dialled there, not through the node.
  (void)testing::curl({"--proxy", proxy, "http://public.direct.test:" + web_port});
  EXPECT_EQ(public_site.connections(), 1u);
  EXPECT_EQ(world.upstream.connection_count(), through_node);

  // A name the rules send through the node goes there as a name, never looked up here.
  (void)testing::curl({"--proxy", proxy, "http://home.proxied.test:" + web_port});
  EXPECT_EQ(world.upstream.connection_count(), through_node + 1);
  EXPECT_EQ(world.upstream.targets().back(), "home.proxied.test:" + web_port);
  EXPECT_EQ(dns.value()->queries("home.proxied.test"), 0u);
  EXPECT_TRUE(web.requests().empty());

  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_TRUE(child_pids().empty());
}
}  // namespace
}  // namespace mivra::engine_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so every thread and child of this test lives in it.
  // Names outside the hosts file go to the test's own DNS server.
  mivra::engine_test::private_network = mivra::testing::enter_private_network(
      {mivra::engine_test::kNodeAddress, mivra::engine_test::kMetadataAddress},
      mivra::engine_test::kNodeNames, mivra::engine_test::kDnsServerAddress);
  return RUN_ALL_TESTS();
}
