#pragma once
// A loopback world for the engine's tests: app data and resource directories with the sing-box
// stand-in as the shipped core, a 204 check server that the check URL names by a test host, a
// SOCKS5 upstream standing for the node, a scripted networksetup that remembers where the web
// proxy points, and a way to see every child this process still has.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "engine/connection.h"
#include "engine/core_launcher.h"
#include "engine/engine_settings.h"
#include "testing/fake_app_context.h"
#include "testing/fake_sing_box/fake_sing_box.h"
#include "testing/loopback_http_server.h"
#include "testing/scripted_command_runner.h"
#include "testing/scripted_lookup.h"
#include "testing/socks5_upstream.h"
#include "testing/temp_dir.h"

namespace mivra::engine_test {

namespace fs = std::filesystem;
using testing::FakeAppContext;
using testing::ScriptedCommandRunner;

// Process ids of this process's children, zombies included (every thread's list).
inline std::vector<int> child_pids() {
  std::vector<int> pids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return pids;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
    int pid = 0;
    while (in >> pid) pids.push_back(pid);
  }
  ::closedir(tasks);
  return pids;
}

// A macOS machine with one enabled service, "Wi-Fi", whose proxies start switched off. Remembers
// where the web proxy points.
class Networksetup {
 public:
  Result<CommandOutput> operator()(const CommandRequest& request) {
    std::lock_guard lock(mutex_);
    const auto& a = request.args;
    if (a.size() == 1 && a[0] == "-listallnetworkservices")
      return ScriptedCommandRunner::exited(
          0, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
    if (a.size() == 2 && a[0] == "-getproxybypassdomains")
      return ScriptedCommandRunner::exited(
          0, "There aren't any bypass domains set on " + a[1] + ".\n");
    if (a.size() == 2 && a[0].starts_with("-get"))
      return ScriptedCommandRunner::exited(
          0, "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n");
    if (a.size() == 4 && a[0] == "-setwebproxy") web_proxy_ = a[2] + ":" + a[3];
    if (a.size() == 3 && a[0] == "-setwebproxystate" && a[2] == "off") web_proxy_.reset();
    return ScriptedCommandRunner::exited(0);
  }
  // "127.0.0.1:PORT" while the web proxy is on.
  std::optional<std::string> web_proxy() const {
    std::lock_guard lock(mutex_);
    return web_proxy_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> web_proxy_;
};

// Settings for routines that run no system tool (probes, downloads): a tool call is refused and
// no helper is installed. Each test sets the endpoints it uses.
inline EngineSettings settings_without_tools() {
  static ScriptedCommandRunner refusing;
  return EngineSettings(refusing, TunHelperSite{"/nonexistent/no-helper", refusing});
}

class EngineWorld {
 public:
  // `test_hosts` are further test names (mapped to loopback literals) that both the stand-in and
  // the node's upstream can reach.
  // Node names resolve to a public test address (the stand-in maps them to loopback itself).
  explicit EngineWorld(testing::Socks5Upstream::Hosts test_hosts = {})
      : EngineWorld(testing::fake_sing_box_path(), "node-a.test", "127.0.0.1",
                    std::move(test_hosts)) {
    settings.server_lookup = testing::scripted_lookup();
  }
  // Ships `core` instead of the stand-in; the node's upstream listens on `node_ip`, a test
  // address of the test's own network, whose hosts file the system resolver reads for node names.
  EngineWorld(const fs::path& core, const std::string& node_ip)
      : EngineWorld(core, node_ip, node_ip, {}) {
    settings.server_lookup = system_lookup;
  }

 private:
  EngineWorld(const fs::path& core, std::string node_server, const std::string& upstream_ip,
              const testing::Socks5Upstream::Hosts& test_hosts)
      : upstream(with_test_hosts(test_hosts), upstream_ip), node_server_(std::move(node_server)) {
    fs::create_directories(data_dir());
    fs::create_directories(resource_dir() / "sing-box");
    fs::create_symlink(core, resource_dir() / "sing-box" / "sing-box");
    settings.connectivity_check_urls = {"http://check.test:" + std::to_string(check_server.port()) +
                                        "/generate_204"};
    // No resolver answers here: a batch core names hosts only from the stand-in's table.
    settings.batch_dns_server = "127.0.0.1";
    control = Json::object();
    control["hosts"] = {{"node-a.test", "127.0.0.1"}, {"check.test", "127.0.0.1"}};
    for (const auto& [name, address] : test_hosts) control["hosts"][name] = address;
    control["record_dir"] = record_dir().string();
    write_control();
  }

 public:
  ~EngineWorld() { ::unsetenv(testing::kFakeSingBoxControlEnv); }

  fs::path data_dir() const { return root_.path() / "data"; }
  fs::path resource_dir() const { return root_.path() / "resources"; }
  fs::path record_dir() const { return root_.path() / "records"; }
  fs::path core_path() const { return resource_dir() / "sing-box" / "sing-box"; }

  // Writes `control` and points the stand-in at it; children inherit the environment.
  void write_control() {
    const fs::path path = root_.path() / "control.json";
    ASSERT_TRUE(write_file(path, to_pretty(control)).ok());
    ::setenv(testing::kFakeSingBoxControlEnv, path.c_str(), 1);
  }

  // A node whose one outbound is the SOCKS5 upstream, reached under a public-looking name.
  Json node(const std::string& id = "node-a") const {
    Json outbound = Json::object();
    outbound["type"] = "socks";
    outbound["tag"] = "proxy";
    outbound["server"] = node_server_;
    outbound["server_port"] = upstream.port();
    Json node = Json::object();
    node["id"] = id;
    node["name"] = id;
    node["proxyTag"] = "proxy";
    node["outbounds"] = Json::array({outbound});
    return node;
  }

  ConnectRequest request(const std::string& id = "node-a") const {
    ConnectRequest r;
    r.node_id = id;
    r.token = "session-token";
    r.nodes = {node("node-a"), node("node-b")};
    return r;
  }

  // Ships the source tree's rule data (smart split needs it) and points the rule downloads at
  // `server`.
  void ship_route_rules(const testing::LoopbackHttpServer& server) {
    fs::create_directories(resource_dir());
    fs::create_directory_symlink(fs::path(MIVRA_RESOURCES_DIR) / "route-rules",
                                 resource_dir() / "route-rules");
    settings.rule_updater.geosite_primary_url = server.url("/geosite-cn.srs");
    settings.rule_updater.geosite_mirror_url = server.url("/mirror/geosite-cn.srs");
    settings.rule_updater.chnroutes_primary_url = server.url("/chnroutes.txt");
    settings.rule_updater.chnroutes_mirror_url = server.url("/mirror/chnroutes.txt");
  }

  static testing::Socks5Upstream::Hosts with_test_hosts(testing::Socks5Upstream::Hosts hosts) {
    hosts.insert(kTestHosts.begin(), kTestHosts.end());
    return hosts;
  }

  // The configurations the stand-in was started with by "run".
  std::vector<Json> run_configs() const {
    std::vector<Json> configs;
    for (const auto& record : testing::fake_sing_box_invocations(record_dir().string())) {
      if (record.argv.size() > 1 && record.argv[1] == "run") configs.push_back(record.config);
    }
    return configs;
  }

  testing::TempDir root_;
  FakeAppContext app{data_dir(), resource_dir()};
  testing::LoopbackHttpServer check_server{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(204, ""); }};
  // The node's upstream reaches the check server, the web server ("web.test", or the test
  // address 11.222.0.2 that only a tunnel leads to, or "tunnel-only.test", a name only the node
  // resolves) and the exit of a chain (the test address 11.222.0.3) on loopback.
  inline static const testing::Socks5Upstream::Hosts kTestHosts = {
      {"check.test", "127.0.0.1"},
      {"web.test", "127.0.0.1"},
      {"11.222.0.2", "127.0.0.1"},
      {"11.222.0.3", "127.0.0.1"},
      {"tunnel-only.test", "127.0.0.1"}};
  testing::Socks5Upstream upstream;
  Networksetup networksetup;
  ScriptedCommandRunner networksetup_runner{std::ref(networksetup)};
  // networksetup and scutil go to the scripted runner; the helper is a real file run for real.
  EngineSettings settings{networksetup_runner,
                          TunHelperSite{root_.path() / "helper", system_command_runner()}};
  Json control;

 private:
  std::string node_server_;
};

// A tunnel helper stand-in installed like the real one (root-owned, set-user-ID): "--verify"
// passes; "--run-stdin" reads exactly one frame, keeps it, then refuses the way the helper does
// or runs the core on it.
class HelperWorld : public EngineWorld {
 public:
  explicit HelperWorld(bool refuse, testing::Socks5Upstream::Hosts test_hosts = {})
      : EngineWorld(std::move(test_hosts)) {
    const fs::path dir = settings.tun_helper.install_dir;
    fs::create_directories(dir);
    std::string script =
        "#!/bin/sh\n"
        "[ \"$1\" = --verify ] && exit 0\n"
        "set -- $(dd bs=1 count=4 2>/dev/null | od -An -tu1)\n"
        "head -c $(( ($1 << 24) + ($2 << 16) + ($3 << 8) + $4 )) > '" +
        frame_path().string() + "'\n";
    script += refuse
                  ? "echo 'mivra-tun-helper: configuration refused' >&2\nexit 21\n"
                  : "exec '" + core_path().string() + "' run -c '" + frame_path().string() + "'\n";
    const fs::path helper = settings.tun_helper.helper_path();
    EXPECT_TRUE(write_file(helper, script).ok());
    EXPECT_EQ(::chown(helper.c_str(), 0, 0), 0);
    EXPECT_EQ(::chmod(helper.c_str(), 04755), 0);
  }
  fs::path frame_path() const {
    return settings.tun_helper.install_dir.parent_path() / "frame.json";
  }
};

// The tags of a configuration's inbounds, in order.
inline std::vector<std::string> inbound_tags(const Json& config) {
  std::vector<std::string> tags;
  for (const Json& inbound : config.value("inbounds", Json::array()))
    tags.push_back(inbound.value("tag", ""));
  return tags;
}

}  // namespace mivra::engine_test
