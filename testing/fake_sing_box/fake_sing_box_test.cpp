// Drives the built fake-sing-box executable as the program under test will: through its command
// line, its control file and loopback sockets.

#include "testing/fake_sing_box/fake_sing_box.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "testing/loopback_http_server.h"
#include "testing/proxy_wire.h"
#include "testing/socks5_upstream.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace mivra::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::uint16_t free_port() {
  auto listener = wire::listen_loopback(0);
  return wire::local_port(listener.value().get());
}

// The connectivity-check server: 204 with an empty body.
class NoContentServer : public LoopbackHttpServer {
 public:
  NoContentServer()
      : LoopbackHttpServer([](const ReceivedRequest&) { return ScriptedResponse::text(204, ""); }) {
  }
};

// One stand-in process with its output in files; killed and reaped if the test has not.
class StandIn {
 public:
  StandIn(const fs::path& dir, const json& control, std::vector<std::string> args) : dir_(dir) {
    write_text(dir / "control.json", control.dump());
    ::setenv(kFakeSingBoxControlEnv, (dir / "control.json").c_str(), 1);
    std::vector<std::string> argv = {fake_sing_box_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    int rc = ::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~StandIn() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  int pid() const { return pid_; }
  // The wait status once the process ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = wire::deadline_in(limit);
    while (!status_) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (wire::Clock::now() >= deadline) break;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }
  std::string out() const { return read_text(dir_ / "stdout.txt"); }
  std::string err() const { return read_text(dir_ / "stderr.txt"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = wire::deadline_in(limit);
  while (wire::Clock::now() < deadline) {
    if (wire::connect_tcp("127.0.0.1", port, 100ms).ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  while (wire::wait_readable(fd, wire::deadline_in(5s))) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends a GET over an established tunnel and answers the status line.
std::string get_status_line(int fd, const std::string& host) {
  if (!wire::write_all(fd, "GET /generate_204 HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                       wire::deadline_in(5s))
           .ok()) {
    return "write failed";
  }
  std::string response = read_to_end(fd);
  return response.substr(0, response.find("\r\n"));
}

enum class Via { kHttpConnect, kSocks5, kAbsoluteGet };

// One request to http://host:port/generate_204 through the stand-in's proxy port.
std::string request_through(std::uint16_t proxy_port, Via via, const std::string& host,
                            std::uint16_t port) {
  auto conn = wire::connect_tcp("127.0.0.1", proxy_port, 2s);
  if (!conn.ok()) return "connect failed: " + conn.error();
  int fd = conn.value().get();
  wire::Destination dest{host, port};
  switch (via) {
    case Via::kHttpConnect: {
      auto s =
          wire::http_client_connect(fd, dest, std::nullopt, std::nullopt, wire::deadline_in(10s));
      if (!s.ok()) return s.error();
      return get_status_line(fd, dest.to_string());
    }
    case Via::kSocks5: {
      auto s =
          wire::socks5_client_connect(fd, dest, std::nullopt, std::nullopt, wire::deadline_in(10s));
      if (!s.ok()) return s.error();
      return get_status_line(fd, dest.to_string());
    }
    case Via::kAbsoluteGet: {
      std::string request = "GET http://" + dest.to_string() +
                            "/generate_204 HTTP/1.1\r\nHost: " + dest.to_string() +
                            "\r\nProxy-Connection: keep-alive\r\n\r\n";
      if (!wire::write_all(fd, request, wire::deadline_in(5s)).ok()) return "write failed";
      // The connection stays open for a next request: the answer ends with its head (no body).
      auto head = wire::read_http_head(fd, wire::deadline_in(5s));
      if (!head.ok()) return head.error();
      return head.value().substr(0, head.value().find("\r\n"));
    }
  }
  return "";
}

json proxy_mode_config(std::uint16_t mixed_port, std::uint16_t node_port) {
  json config = json::parse(R"({
    "log": {"level": "info"},
    "dns": {"servers": [{"tag": "local-dns", "type": "local"},
                        {"tag": "proxy-dns", "type": "https", "server": "198.51.100.53", "detour": "proxy"}],
            "final": "proxy-dns"},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "set_system_proxy": false}],
    "outbounds": [{"type": "socks", "tag": "proxy", "server": "node-a.test"},
                  {"type": "direct", "tag": "direct"}],
    "route": {"auto_detect_interface": true, "default_domain_resolver": "local-dns",
              "rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
                        {"ip_is_private": true, "action": "route", "outbound": "direct"}],
              "final": "proxy"},
    "experimental": {"cache_file": {"enabled": true}}
  })");
  config["inbounds"][0]["listen_port"] = mixed_port;
  config["outbounds"][0]["server_port"] = node_port;
  return config;
}

class FakeSingBoxTest : public ::testing::Test {
 protected:
  fs::path config_path(const json& config) {
    write_text(dir_.path() / "connection.json", config.dump(2));
    return dir_.path() / "connection.json";
  }
  json base_control() const {
    return {
        {"hosts",
         {{"node-a.test", "127.0.0.1"}, {"node-b.test", "127.0.0.1"}, {"check.test", "127.0.0.1"}}},
        {"record_dir", (dir_.path() / "records").string()}};
  }

  TempDir dir_;
};

TEST_F(FakeSingBoxTest, CheckAcceptsAGeneratedConfigurationAndRefusesWhatCannotBeBuilt) {
  fs::path fixture = fs::path(MIVRA_FAKE_SING_BOX_TESTDATA) / "generated_config.json";
  {
    StandIn check(dir_.path(), base_control(), {"check", "-c", fixture.string()});
    ASSERT_EQ(check.wait(10s), std::optional(0)) << check.err();
    EXPECT_EQ(check.err(), "");
  }
  // sing-box colours its fatal line unless told not to, whether or not its error output is a
  // terminal.
  json broken = json::parse(read_text(fixture));
  broken["dns"]["rules"][0]["mode"] = "xor";
  const fs::path broken_path = config_path(broken);
  // A detour naming nothing passes the check; only a run finds it.
  json dangling = json::parse(read_text(fixture));
  dangling["outbounds"][1]["detour"] = "nowhere";
  const fs::path dangling_path = dir_.path() / "dangling.json";
  write_text(dangling_path, dangling.dump(2));
  json unknown_key = json::parse(read_text(fixture));
  unknown_key["outbounds"][0]["tls"]["fingerprint"] = "chrome";
  const fs::path unknown_key_path = dir_.path() / "unknown-key.json";
  write_text(unknown_key_path, unknown_key.dump(2));
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  const Case cases[] = {
      {{"check", "-c", broken_path.string()},
       "\x1b[31mFATAL\x1b[0m[0000] initialize dns router: parse dns rule[0]: unknown logical mode: "
       "xor\n"},
      {{"check", "--disable-color", "-c", broken_path.string()},
       "FATAL[0000] initialize dns router: parse dns rule[0]: unknown logical mode: xor\n"},
      {{"run", "--disable-color", "-c", broken_path.string()},
       "FATAL[0000] create service: initialize dns router: parse dns rule[0]: unknown logical "
       "mode: xor\n"},
      {{"run", "--disable-color", "-c", dangling_path.string()},
       "FATAL[0000] start service: dependency[nowhere] not found for outbound[chain-exit]\n"},
      {{"--disable-color", "check", "-c", unknown_key_path.string()},
       "FATAL[0000] decode config at " + unknown_key_path.string() +
           ": outbounds[0].tls.fingerprint: json: unknown field \"fingerprint\"\n"},
      {{"check", "--disable-color", "-c", "absent.json"},
       "FATAL[0000] read config at absent.json: open absent.json: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    StandIn check(dir_.path(), base_control(), c.args);
    ASSERT_EQ(check.wait(10s), std::optional(1 << 8)) << c.stderr_text;
    EXPECT_EQ(check.err(), c.stderr_text);
  }
}

TEST_F(FakeSingBoxTest, ControlFileScriptsCheckAndRunFailures) {
  fs::path config = config_path(proxy_mode_config(free_port(), 1));
  struct Case {
    const char* command;
    json control;
    int exit_code;  // -1: killed by SIGKILL
    const char* stderr_text;
  };
  const Case cases[] = {
      {"check", {{"check", {{"code", 3}, {"stderr", "invalid config\n"}}}}, 3, "invalid config\n"},
      {"run",
       {{"run", {{"exit", {{"code", 1}, {"stderr", "permission denied\n"}}}}}},
       1,
       "permission denied\n"},
      {"run", {{"run", {{"exit", {{"after_ms", 50}, {"signal", SIGKILL}}}}}}, -1, nullptr},
      {"run",
       {{"run", {{"exit", {{"after_ms", 50}, {"code", 7}, {"stderr", "late\n"}}}}}},
       7,
       nullptr},
  };
  for (const auto& c : cases) {
    StandIn run(dir_.path(), c.control, {c.command, "-c", config.string()});
    auto status = run.wait(10s);
    ASSERT_TRUE(status) << c.control.dump();
    if (c.exit_code < 0) {
      ASSERT_TRUE(WIFSIGNALED(*status));
      EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), c.exit_code);
    }
    if (c.stderr_text) {
      EXPECT_EQ(run.err(), c.stderr_text);
    }
  }
}

TEST_F(FakeSingBoxTest, TunInboundFailsUnprivilegedOrPretendsToStart) {
  std::uint16_t probe_port = free_port();
  json config = proxy_mode_config(probe_port, 1);
  config["inbounds"] = json::parse(R"([{"type": "tun", "tag": "tun-in", "stack": "gvisor"},
      {"type": "mixed", "tag": "mixed-probe-in", "listen": "127.0.0.1", "set_system_proxy": false}])");
  config["inbounds"][1]["listen_port"] = probe_port;
  fs::path path = config_path(config);
  {
    StandIn run(dir_.path(), base_control(), {"run", "-c", path.string()});
    ASSERT_EQ(run.wait(10s), std::optional(1 << 8));
    EXPECT_EQ(run.err(),
              "\x1b[31mFATAL\x1b[0m[0000] start service: start inbound/tun[tun-in]: configure tun "
              "interface: "
              "operation not permitted\n");
  }
  json control = base_control();
  control["run"] = {{"tun", "start"}};
  StandIn run(dir_.path(), control, {"run", "-c", path.string()});
  EXPECT_TRUE(wait_listening(probe_port, 10s)) << run.err();
}

TEST_F(FakeSingBoxTest, ListenDelayNeverListenAndIgnoredSigterm) {
  std::uint16_t port = free_port();
  fs::path path = config_path(proxy_mode_config(port, 1));
  {
    json control = base_control();
    control["run"] = {{"listen_delay_ms", 60000}};
    StandIn run(dir_.path(), control, {"run", "-c", path.string()});
    // The record is written once the stand-in handles signals itself.
    auto deadline = wire::deadline_in(10s);
    while (fake_sing_box_invocations((dir_.path() / "records").string()).empty() &&
           wire::Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(wire::connect_tcp("127.0.0.1", port, 100ms).ok());
    // Termination is honoured while waiting to listen.
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(10s), std::optional(0));
  }
  {
    json control = base_control();
    control["run"] = {{"never_listen", true}, {"ignore_sigterm", true}};
    StandIn run(dir_.path(), control, {"run", "-c", path.string()});
    auto deadline = wire::deadline_in(10s);
    while (run.err().find("sing-box started") == std::string::npos &&
           wire::Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(run.err().find("sing-box started"), std::string::npos);
    EXPECT_FALSE(wire::connect_tcp("127.0.0.1", port, 100ms).ok());
    ::kill(run.pid(), SIGTERM);
    EXPECT_FALSE(run.wait(300ms).has_value());
    ::kill(run.pid(), SIGKILL);
    auto status = run.wait(10s);
    ASSERT_TRUE(status && WIFSIGNALED(*status));
  }
}

TEST_F(FakeSingBoxTest, MixedInboundRoutesThroughTheSocksNodeAndStopsOnSigterm) {
  NoContentServer web;
  Socks5Upstream node(Socks5Upstream::Hosts{{"check.test", "127.0.0.1"}});
  std::uint16_t mixed_port = free_port();
  fs::path path = config_path(proxy_mode_config(mixed_port, node.port()));
  json control = base_control();
  control["log"] = {{"stream", "stdout"}, {"color", false}};
  StandIn run(dir_.path(), control, {"run", "-c", path.string()});
  ASSERT_TRUE(wait_listening(mixed_port, 10s)) << run.out() << run.err();
  std::size_t baseline = node.connection_count();  // nothing reached the node yet

  const std::string web_port = std::to_string(web.port());
  for (Via via : {Via::kHttpConnect, Via::kSocks5, Via::kAbsoluteGet}) {
    EXPECT_EQ(request_through(mixed_port, via, "check.test", web.port()),
              "HTTP/1.1 204 No Content");
  }
  EXPECT_EQ(node.connection_count(), baseline + 3);
  EXPECT_EQ(node.targets(), std::vector<std::string>(3, "check.test:" + web_port));
  // The absolute-form request reached the server in origin form, without proxy headers.
  ASSERT_EQ(web.requests().size(), 3u);
  const ReceivedRequest forwarded = web.requests()[2];
  EXPECT_EQ(forwarded.target, "/generate_204");
  EXPECT_EQ(forwarded.headers, (std::map<std::string, std::string>{
                                   {"host", "check.test:" + web_port}, {"connection", "close"}}));

  // A private address goes direct by the rules and never touches the node.
  EXPECT_EQ(request_through(mixed_port, Via::kSocks5, "127.0.0.1", web.port()),
            "HTTP/1.1 204 No Content");
  EXPECT_EQ(node.connection_count(), baseline + 3);

  // Nothing is dialed off loopback, whatever the route.
  EXPECT_EQ(request_through(mixed_port, Via::kHttpConnect, "192.0.2.1", 443),
            "http connect: HTTP/1.1 403 Forbidden");
  EXPECT_EQ(request_through(mixed_port, Via::kSocks5, "example.com", 443),
            "socks5: connect failed with code 2");
  EXPECT_EQ(node.connection_count(), baseline + 3);

  ::kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait(10s), std::optional(0));

  const std::string log = run.out();
  EXPECT_EQ(run.err(), "");
  const std::regex started(
      R"(INFO\[\d{4,}\] inbound/mixed\[mixed-in\]: tcp server started at 127\.0\.0\.1:)" +
      std::to_string(mixed_port) + "\n");
  EXPECT_TRUE(std::regex_search(log, started)) << log;
  const std::regex outbound(
      R"((^|\n)INFO\[\d{4,}\] \[\d+ \d+ms\] outbound/socks\[proxy\]: outbound connection to check\.test:)" +
      web_port + "\n");
  EXPECT_TRUE(std::regex_search(log, outbound)) << log;
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(INFO\[\d{4,}\] \[\d+ \d+ms\] outbound/direct\[direct\]: outbound connection to 127\.0\.0\.1:)")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(ERROR\[\d{4,}\] \[\d+ \d+ms\] connection: open connection to 192\.0\.2\.1:443: dial 192\.0\.2\.1: refusing a non-loopback destination)")))
      << log;

  auto records = fake_sing_box_invocations((dir_.path() / "records").string());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].argv,
            (std::vector<std::string>{fake_sing_box_path(), "run", "-c", path.string()}));
  EXPECT_EQ(records[0].cwd, dir_.path().string());
  EXPECT_EQ(records[0].pid, run.pid());
  EXPECT_EQ(records[0].config, json::parse(read_text(path)));
}

TEST_F(FakeSingBoxTest, FollowsDetourChainsAndMapsOtherProtocolsOnlyWhenTold) {
  NoContentServer web;
  Socks5Upstream exit_node(Socks5Upstream::Hosts{{"check.test", "127.0.0.1"}});
  Socks5Upstream entry_node(Socks5Upstream::Hosts{{"node-b.test", "127.0.0.1"}});
  std::uint16_t mixed_port = free_port();
  json config = proxy_mode_config(mixed_port, 1);
  config["outbounds"] = json::array({
      {{"type", "vless"},
       {"tag", "chain-entry"},
       {"server", "node-a.test"},
       {"server_port", entry_node.port()},
       {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}},
      {{"type", "socks"},
       {"tag", "chain-exit"},
       {"server", "node-b.test"},
       {"server_port", exit_node.port()},
       {"detour", "chain-entry"}},
      {{"type", "direct"}, {"tag", "direct"}},
  });
  config["dns"]["servers"][1]["detour"] = "chain-exit";
  config["route"]["final"] = "chain-exit";
  fs::path path = config_path(config);
  {
    // Unmapped, a vless hop cannot be dialed: the request fails and says why.
    StandIn run(dir_.path(), base_control(), {"run", "-c", path.string()});
    ASSERT_TRUE(wait_listening(mixed_port, 10s)) << run.err();
    EXPECT_EQ(request_through(mixed_port, Via::kHttpConnect, "check.test", web.port()),
              "http connect: HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(entry_node.connection_count(), 0u);
    ::kill(run.pid(), SIGTERM);
    ASSERT_EQ(run.wait(10s), std::optional(0));
    EXPECT_NE(
        run.err().find(
            "outbound/vless[chain-entry]: outbound type vless is unreachable in the test stand-in"),
        std::string::npos)
        << run.err();
  }
  json control = base_control();
  control["speak_as"] = {{"vless", "socks"}};
  StandIn run(dir_.path(), control, {"run", "-c", path.string()});
  ASSERT_TRUE(wait_listening(mixed_port, 10s)) << run.err();
  EXPECT_EQ(request_through(mixed_port, Via::kSocks5, "check.test", web.port()),
            "HTTP/1.1 204 No Content");
  EXPECT_EQ(entry_node.targets(),
            std::vector<std::string>{"node-b.test:" + std::to_string(exit_node.port())});
  EXPECT_EQ(exit_node.targets(),
            std::vector<std::string>{"check.test:" + std::to_string(web.port())});
}

TEST_F(FakeSingBoxTest, HttpOutboundAndInboundRulesAcrossTwoInbounds) {
  // The stand-in's own http inbound plays the HTTP proxy node: "hop-in" goes direct by its inbound
  // rule, everything else leaves through the http outbound pointed at "hop-in".
  NoContentServer web;
  std::uint16_t mixed_port = free_port(), hop_port = free_port();
  json config = proxy_mode_config(mixed_port, 1);
  config["inbounds"].push_back(
      {{"type", "http"}, {"tag", "hop-in"}, {"listen", "127.0.0.1"}, {"listen_port", hop_port}});
  config["outbounds"][0] = {
      {"type", "http"}, {"tag", "proxy"}, {"server", "node-a.test"}, {"server_port", hop_port}};
  config["route"]["rules"] = json::array(
      {{{"inbound", json::array({"hop-in"})}, {"action", "route"}, {"outbound", "direct"}}});
  StandIn run(dir_.path(), base_control(), {"run", "-c", config_path(config).string()});
  ASSERT_TRUE(wait_listening(mixed_port, 10s)) << run.err();
  ASSERT_TRUE(wait_listening(hop_port, 10s)) << run.err();

  EXPECT_EQ(request_through(mixed_port, Via::kSocks5, "check.test", web.port()),
            "HTTP/1.1 204 No Content");
  // An http inbound does not speak SOCKS5.
  // (The connection is closed unanswered: EOF or a reset, depending on what was left unread.)
  EXPECT_TRUE(request_through(hop_port, Via::kSocks5, "check.test", web.port())
                  .starts_with("socks5 greeting: "));
  ::kill(run.pid(), SIGTERM);
  ASSERT_EQ(run.wait(10s), std::optional(0));
  const std::string target = "check.test:" + std::to_string(web.port());
  EXPECT_NE(run.err().find("outbound/http[proxy]: outbound connection to " + target),
            std::string::npos)
      << run.err();
  EXPECT_NE(run.err().find("inbound/http[hop-in]: inbound connection to " + target),
            std::string::npos)
      << run.err();
  EXPECT_NE(run.err().find("outbound/direct[direct]: outbound connection to " + target),
            std::string::npos)
      << run.err();
}

TEST_F(FakeSingBoxTest, LogsTheLookupOfADirectNameAndOtherHostsAfterAConnection) {
  NoContentServer web;
  Socks5Upstream node(Socks5Upstream::Hosts{{"check.test", "127.0.0.1"}});
  std::uint16_t mixed_port = free_port();
  json config = proxy_mode_config(mixed_port, node.port());
  config["route"]["rules"].push_back(
      {{"domain", json::array({"check.test"})}, {"action", "route"}, {"outbound", "direct"}});
  json control = base_control();
  control["log"] = {{"stream", "stdout"}, {"other_hosts", {"noise.test", "xcheck.test"}}};
  StandIn run(dir_.path(), control, {"run", "-c", config_path(config).string()});
  ASSERT_TRUE(wait_listening(mixed_port, 10s)) << run.out();
  EXPECT_EQ(request_through(mixed_port, Via::kHttpConnect, "check.test", web.port()),
            "HTTP/1.1 204 No Content");
  ::kill(run.pid(), SIGTERM);
  ASSERT_EQ(run.wait(10s), std::optional(0));

  // Coloured as sing-box writes them; in order: the route, the lookup, the other connections.
  const std::string log = run.out();
  EXPECT_NE(log.find("\x1b[36mINFO\x1b[0m"), std::string::npos) << log;
  const std::string plain = strip_terminal_escapes(log);
  const std::regex order(
      R"(\] outbound/direct\[direct\]: outbound connection to check\.test:\d+\n)"
      R"(INFO\[\d{4,}\] \[\d+ \d+ms\] dns: exchanged check\.test NOERROR 60\n)"
      R"(INFO\[\d{4,}\] \[\d+ \d+ms\] outbound/socks\[proxy\]: outbound connection to noise\.test:443\n)"
      R"(INFO\[\d{4,}\] \[\d+ \d+ms\] outbound/socks\[proxy\]: outbound connection to xcheck\.test:443\n)");
  EXPECT_TRUE(std::regex_search(plain, order)) << plain;
}

TEST_F(FakeSingBoxTest, ScriptsEachRunAndFailsTheCheckOnlyForAMarkedConfiguration) {
  std::uint16_t mixed_port = free_port();
  json config = proxy_mode_config(mixed_port, 1);
  const fs::path plain_path = config_path(config);
  config["route"]["rules"].push_back(
      {{"domain", json::array({"refused.test"})}, {"action", "route"}, {"outbound", "direct"}});
  const fs::path marked_path = dir_.path() / "marked.json";
  write_text(marked_path, config.dump(2));

  json control = base_control();
  control["check"] = {
      {"code", 1}, {"stderr", "refused\n"}, {"when_config_contains", "refused.test"}};
  control["runs"] = {{{"exit", {{"after_ms", 0}, {"code", 3}, {"stderr", "first run fails\n"}}}},
                     nullptr};
  {
    StandIn check(dir_.path(), control, {"check", "-c", plain_path.string()});
    EXPECT_EQ(check.wait(10s), std::optional(0)) << check.err();
  }
  {
    StandIn check(dir_.path(), control, {"check", "-c", marked_path.string()});
    ASSERT_TRUE(check.wait(10s));
    EXPECT_EQ(check.err(), "refused\n");
  }
  {
    // Each stand-in writes the control file afresh; the run count stays with it.
    StandIn first(dir_.path(), control, {"run", "-c", plain_path.string()});
    const auto status = first.wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_EQ(first.err(), "first run fails\n");
  }
  StandIn second(dir_.path(), control, {"run", "-c", plain_path.string()});
  EXPECT_TRUE(wait_listening(mixed_port, 10s)) << second.err();
  StandIn third(dir_.path(), control, {"run", "-c", plain_path.string()});
  // The third run takes "run" (none here): it starts too, and finds the port taken.
  ASSERT_TRUE(third.wait(10s));
  EXPECT_NE(third.err().find("Address already in use"), std::string::npos) << third.err();
}

// A client that waits for the first inbound of a core (as the latency batch does) may use all the
// others as soon as that one answers.
TEST_F(FakeSingBoxTest, WhenTheFirstInboundAnswersEveryOtherOneDoes) {
  constexpr int kInbounds = 200;
  // Held open until the core starts, so that the ports are distinct.
  std::vector<UniqueFd> reserved;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < kInbounds; ++i) {
    reserved.push_back(std::move(wire::listen_loopback(0).value()));
    ports.push_back(wire::local_port(reserved.back().get()));
  }
  json config = proxy_mode_config(ports[0], 1);
  for (int i = 1; i < kInbounds; ++i) {
    config["inbounds"].push_back({{"type", "mixed"},
                                  {"tag", "in_" + std::to_string(i)},
                                  {"listen", "127.0.0.1"},
                                  {"listen_port", ports[i]}});
  }
  reserved.clear();
  StandIn run(dir_.path(), base_control(), {"run", "-c", config_path(config).string()});
  // Asks as often as it can, to catch the first moment it answers.
  const auto deadline = wire::deadline_in(10s);
  while (!wire::connect_tcp("127.0.0.1", ports[0], 100ms).ok())
    ASSERT_LT(wire::Clock::now(), deadline) << run.err();
  for (std::uint16_t port : ports)
    EXPECT_TRUE(wire::connect_tcp("127.0.0.1", port, 100ms).ok()) << port;
}

// A client keeps its plain-HTTP proxy connection for its next request when it asks with
// "Proxy-Connection: keep-alive" over HTTP/1.1 (as curl does), and each request reaches the server
// on a connection of its own, as sing-box's HTTP inbound serves them.
TEST_F(FakeSingBoxTest, PlainHttpProxyConnectionCarriesRequestAfterRequest) {
  LoopbackHttpServer web([](const ReceivedRequest& request) {
    return ScriptedResponse::text(200, "answer to " + request.target);
  });
  Socks5Upstream node(Socks5Upstream::Hosts{{"check.test", "127.0.0.1"}});
  const std::uint16_t mixed_port = free_port();
  StandIn run(dir_.path(), base_control(),
              {"run", "-c", config_path(proxy_mode_config(mixed_port, node.port())).string()});
  ASSERT_TRUE(wait_listening(mixed_port, 10s)) << run.err();
  const std::size_t baseline = node.connection_count();
  const std::string authority = "check.test:" + std::to_string(web.port());

  struct Exchange {
    std::string path;
    std::string version;
    bool asks_to_keep;
    bool kept;
  };
  // Each row a connection's requests in order; after one that is not kept the connection ends.
  const std::vector<std::vector<Exchange>> connections = {
      {{"/first", "HTTP/1.1", true, true},
       {"/second", "HTTP/1.1", true, true},
       {"/third", "HTTP/1.1", false, false}},
      {{"/old-client", "HTTP/1.0", true, false}},
  };
  std::vector<std::string> paths;
  for (const auto& exchanges : connections) {
    auto conn = wire::connect_tcp("127.0.0.1", mixed_port, 2s);
    ASSERT_TRUE(conn.ok()) << conn.error();
    const int fd = conn.value().get();
    for (const Exchange& exchange : exchanges) {
      SCOPED_TRACE(exchange.path);
      paths.push_back(exchange.path);
      const std::string request =
          "GET http://" + authority + exchange.path + " " + exchange.version +
          "\r\nHost: " + authority + "\r\n" +
          (exchange.asks_to_keep ? "Proxy-Connection: keep-alive\r\n" : "") + "\r\n";
      ASSERT_TRUE(wire::write_all(fd, request, wire::deadline_in(5s)).ok());
      auto head = wire::read_http_head(fd, wire::deadline_in(5s));
      ASSERT_TRUE(head.ok()) << head.error();
      EXPECT_TRUE(head.value().starts_with("HTTP/1.1 200 OK\r\n")) << head.value();
      const std::string connection = exchange.kept ? "keep-alive" : "close";
      EXPECT_NE(head.value().find("\r\nConnection: " + connection + "\r\n"), std::string::npos)
          << head.value();
      // The body is passed on by its length, so the next request starts right after it.
      const std::string expected_body = "answer to " + exchange.path;
      std::string body(expected_body.size(), '\0');
      ASSERT_TRUE(wire::read_exact(fd, body.data(), body.size(), wire::deadline_in(5s)).ok());
      EXPECT_EQ(body, expected_body);
    }
    EXPECT_EQ(read_to_end(fd), "") << "the connection ends after the last answer";
  }
  std::vector<std::string> targets;
  for (const ReceivedRequest& received : web.requests()) targets.push_back(received.target);
  EXPECT_EQ(targets, paths);
  EXPECT_EQ(node.connection_count(), baseline + paths.size());
}

}  // namespace
}  // namespace mivra::testing
