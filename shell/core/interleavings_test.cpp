// The connection's one owner under the interleavings that used to break it, on the stand-ins (the
// sing-box stand-in, the scripted desktop proxy, a server control that binds nothing or the real
// agent server on loopback): a status poll while a connect replaces an ended core, an agent's
// connect during the exit, agent requests over HTTP in flight at the exit, two starts on one data
// folder, and the agent service switched while it autostarts.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/unique_fd.h"
#include "engine/system_proxy.h"
#include "mcp/service/runtime.h"
#include "mcp/service/testing/agent_test_support.h"
#include "mcp/service/testing/test_agent.h"
#include "mcp/tools/routing_preview.h"
#include "mcp/tools/tool_executor.h"
#include "shell/core/data_folder_lock.h"
#include "shell/core/lifecycle.h"
#include "shell/core/testing/shell_test_support.h"
#include "testing/temp_dir.h"

namespace mivra::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ShellWorld;

Json connect_args(const ShellWorld& world, const std::string& node) {
  return {{"nodeId", node},
          {"smartSplit", false},
          {"token", "session-token"},
          {"nodes", {world.engine.node("node-a"), world.engine.node("node-b")}}};
}

void wait_for_runs(const ShellWorld& world, std::size_t count) {
  const auto deadline = Clock::now() + 20s;
  while (world.engine.run_configs().size() < count) {
    ASSERT_LT(Clock::now(), deadline) << "the core never started";
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<int> core_pid(DesktopStateInner& state) {
  return state.core_child.with([](std::optional<Child>& child) -> std::optional<int> {
    if (!child) return std::nullopt;
    return child->pid();
  });
}

McpAgent connector() {
  McpAgent agent;
  agent.id = "agent_connector";
  agent.name = "connector";
  agent.scopes = {"read", "modify"};
  agent.permissions = AgentPermissions{true, true, true, true, true};
  return agent;
}

// The core dies; the page's status poll runs all along while a connect to another node replaces
// it. The clean-up the polls ask for waits for the connect, so it never takes the proxy backup the
// connect keeps: after the next disconnect the desktop proxy is as it was before the first connect.
TEST(Interleavings, AStatusPollWhileAConnectReplacesAnEndedCore) {
  ShellWorld world;
  ASSERT_EQ(world.ok("connect", connect_args(world, "node-a")).at("ok"), true);
  const std::optional<int> pid = core_pid(*world.services.state);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // The next core takes a while to listen, so the polls overlap its whole start.
  world.engine.control["run"] = {{"listen_delay_ms", 300}};
  world.engine.write_control();

  std::atomic<bool> connecting{true};
  std::thread poller([&] {
    while (connecting.load()) {
      const Json status = world.ok("get_vpn_status");
      EXPECT_TRUE(status.at("connected").is_boolean());
      std::this_thread::sleep_for(2ms);
    }
  });
  const Json connected = world.ok("connect", connect_args(world, "node-b"));
  connecting.store(false);
  poller.join();
  world.services.state->ended_core_cleanup.wait();

  EXPECT_EQ(connected.at("ok"), true);
  EXPECT_EQ(world.ok("get_vpn_status"), (Json{{"connected", true}, {"mode", "proxy"}}));
  EXPECT_EQ(world.services.state->active_node_key.get(), "node-b|");
  EXPECT_EQ(world.engine.networksetup.web_proxy(),
            "127.0.0.1:" + std::to_string(*world.services.state->local_proxy_port.get()));
  EXPECT_TRUE(fs::exists(world.engine.data_dir() / kProxyBackupFileName));
  EXPECT_EQ(world.ok("disconnect"), (Json{{"ok", true}}));
  EXPECT_EQ(world.engine.networksetup.web_proxy(), std::nullopt);
  EXPECT_TRUE(engine_test::child_pids().empty());
}

// An agent's connect that is starting when the exit begins gives up, and one that arrives after
// the clean-up starts nothing: no core outlives the process and the proxy stays put back.
TEST(Interleavings, AnAgentsConnectDuringTheExit) {
  ShellWorld world;
  const HostEnv env{&world.engine.app, world.engine.data_dir(), world.services.state};
  env.runtime()->settings.with([](McpSettings& settings) { settings.enabled = true; });
  world.services.state->account_nodes.set({world.engine.node("node-a")});
  world.engine.control["run"] = {{"listen_delay_ms", 10000}};
  world.engine.write_control();
  const AgentEndpoints endpoints{mivra::testing::refusing_lookup};
  const McpAgent agent = mivra::testing::registered(*env.runtime(), connector());

  auto during = std::async(std::launch::async, [&] {
    return execute_mcp_tool(env, agent, "connect_vpn", {{"smartSplit", false}},
                            world.engine.settings, endpoints);
  });
  wait_for_runs(world, 1);
  EXPECT_TRUE(shut_down(world.services, world.dispatcher));
  const Result<Json> answered = during.get();
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error(), std::string(kConnectCancelled));

  const Result<Json> after = execute_mcp_tool(env, agent, "connect_vpn", {{"smartSplit", false}},
                                              world.engine.settings, endpoints);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), std::string(kConnectCancelled));
  EXPECT_EQ(world.engine.run_configs().size(), 1u);
  EXPECT_TRUE(engine_test::child_pids().empty());
  EXPECT_EQ(world.engine.networksetup.web_proxy(), std::nullopt);
}

// An agent of the service on loopback, over plain HTTP as a client sends it.
class HttpAgent {
 public:
  explicit HttpAgent(McpRuntime& runtime) : token_(mivra::testing::seed_agent(runtime, "exiter")) {
    runtime.settings.with([this](McpSettings& settings) {
      McpAgent& agent = settings.agents.front();
      agent.scopes = {"read", "diagnose", "modify"};
      agent.permissions = AgentPermissions{true, true, true, true, true};
      id_ = agent.id;
      settings.port = 0;  // any free port
    });
  }

  // The whole answer to one tools/call, "" when the connection was refused.
  static std::string post(std::uint16_t port, const std::string& token, const std::string& tool,
                          const Json& arguments) {
    const std::string body =
        to_compact(Json{{"id", 1},
                        {"jsonrpc", "2.0"},
                        {"method", "tools/call"},
                        {"params", {{"arguments", arguments}, {"name", tool}}}});
    std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return "";
    (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[4096];
    for (pollfd entry{fd.get(), POLLIN, 0}; ::poll(&entry, 1, 20000) == 1;) {
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  std::string call(std::uint16_t port, const std::string& tool, const Json& arguments) const {
    return post(port, token_, tool, arguments);
  }
  McpAgent record(McpRuntime& runtime) const {
    for (const McpAgent& agent : runtime.settings.get().agents)
      if (agent.id == id_) return agent;
    return {};
  }

 private:
  std::string token_;
  std::string id_;
};

// A world whose agent service is the program's own: the real server on loopback handing calls to
// the real tools over the world's stand-ins. Its resolver is `lookup`.
struct AgentServerWorld {
  explicit AgentServerWorld(HostLookup lookup) : endpoints(std::move(lookup)) {
    agent.emplace(*env().runtime());
    start_up(world.services);
    const auto deadline = Clock::now() + 10s;
    while (!env().runtime()->server_port.get()) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the agent server never listened";
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    port = *env().runtime()->server_port.get();
  }
  HostEnv env() const { return make_host_env(world.services.app, world.services.state).value(); }

  AgentEndpoints endpoints;
  ShellWorld world{[this](engine_test::EngineWorld& engine) {
    return make_local_agent_service(engine.settings, endpoints);
  }};
  std::optional<HttpAgent> agent;
  std::uint16_t port = 0;
};

// A resolver that answers only once the test lets it, and says when it is asked.
struct HeldLookup {
  std::promise<void> asked;
  std::promise<void> release;
  HostLookup lookup() {
    return [this, released = release.get_future().share(),
            asked_once = std::make_shared<std::once_flag>()](
               const std::string&, std::uint16_t) -> Result<std::vector<IpAddress>> {
      std::call_once(*asked_once, [this] { asked.set_value(); });
      released.wait();
      return Error{"Name or service not known"};
    };
  }
};

// A diagnosis in flight when the exit begins: the listener closes at once. One that ends within
// the exit's waits is answered and the exit is clean; one that outlasts them leaves the exit
// asking the program to end without freeing what the request still uses, and the request ends
// later on its own.
TEST(ExitWithAgentRequests, ADiagnosisInFlight) {
  for (const bool outlasts_the_exit : {false, true}) {
    SCOPED_TRACE(outlasts_the_exit ? "outlasting the exit" : "ending within the exit");
    HeldLookup resolver;
    AgentServerWorld agents(resolver.lookup());
    auto answer = std::async(std::launch::async, [&] {
      return agents.agent->call(agents.port, "diagnose_connection", {{"target", "web.test"}});
    });
    resolver.asked.get_future().wait();
    std::thread releaser;
    if (!outlasts_the_exit) {
      releaser = std::thread([&] {
        std::this_thread::sleep_for(500ms);
        resolver.release.set_value();
      });
    }
    const bool clean =
        shut_down(agents.world.services, agents.world.dispatcher, ExitLimits{1000ms, 300ms});
    EXPECT_EQ(clean, !outlasts_the_exit);
    EXPECT_EQ(HttpAgent::post(agents.port, "", "get_vpn_status", Json::object()), "")
        << "the listener is still open";
    if (outlasts_the_exit) resolver.release.set_value();
    const std::string answered = answer.get();
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK")) << answered;
    EXPECT_NE(answered.find("web.test"), std::string::npos) << answered;
    EXPECT_TRUE(agents.world.services.agent_service.wait_for_requests(10s));
    if (releaser.joinable()) releaser.join();
  }
}

// An agent's apply whose restart is starting when the exit begins: the restart gives way, the
// request is answered before the exit ends, and nothing the restart or a rollback started
// outlives the exit: no core, the desktop proxy put back, no configuration file.
TEST(ExitWithAgentRequests, AnApplyRestartingTheTunnel) {
  AgentServerWorld agents(mivra::testing::refusing_lookup);
  ShellWorld& world = agents.world;
  ASSERT_EQ(world.ok("connect", connect_args(world, "node-a")).at("ok"), true);
  const McpAgent agent = agents.agent->record(*agents.env().runtime());
  const Result<Json> plan = execute_mcp_tool(
      agents.env(), agent, "preview_routing_rules",
      {{"rules",
        Json::array({{{"ruleType", "domain"}, {"value", "web.test"}, {"outbound", "proxy"}}})}},
      world.engine.settings, agents.endpoints);
  ASSERT_TRUE(plan.ok()) << plan.error();
  // Every later core takes a while to listen.
  world.engine.control["run"] = {{"listen_delay_ms", 1500}};
  world.engine.write_control();

  auto answer = std::async(std::launch::async, [&] {
    return agents.agent->call(agents.port, "apply_routing_rules",
                              {{"planId", plan.value().at("planId")}});
  });
  wait_for_runs(world, 2);
  EXPECT_TRUE(shut_down(world.services, world.dispatcher));
  EXPECT_TRUE(answer.get().starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(engine_test::child_pids().empty());
  EXPECT_EQ(world.engine.networksetup.web_proxy(), std::nullopt);
  EXPECT_FALSE(fs::exists(world.engine.data_dir() / kConnectionConfigFile));
  EXPECT_FALSE(
      world.services.state->core_child.with([](auto& child) { return child.has_value(); }));
}

// Refused requests of the last second wait for a write of their own; the exit writes them.
TEST(ExitWithAgentRequests, RefusalsWaitingForTheirWriteReachTheFile) {
  AgentServerWorld agents(mivra::testing::refusing_lookup);
  for (int refused = 0; refused < 3; ++refused) {
    EXPECT_TRUE(HttpAgent::post(agents.port, "", "get_vpn_status", Json::object())
                    .starts_with("HTTP/1.1 401"));
  }
  const fs::path settings_file = agents.world.engine.data_dir() / "mcp-config.json";
  EXPECT_EQ(read_file(settings_file).value().find("（共 3 次）"), std::string::npos);
  EXPECT_TRUE(shut_down(agents.world.services, agents.world.dispatcher));
  EXPECT_NE(read_file(settings_file).value().find("（共 3 次）"), std::string::npos);
}

// Two starts at once (the login item and a click): exactly one holds the data folder, and the
// folder is free again once it lets go.
TEST(Interleavings, TwoInstancesStartingTogether) {
  mivra::testing::TempDir folder;
  for (int round = 0; round < 20; ++round) {
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    auto start = [&] {
      started.wait();
      return DataFolderLock::take(folder.path());
    };
    auto first = std::async(std::launch::async, start);
    auto second = std::async(std::launch::async, start);
    go.set_value();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_NE(a.value().has_value(), b.value().has_value()) << "round " << round;
  }
  auto alone = DataFolderLock::take(folder.path());
  ASSERT_TRUE(alone.ok());
  EXPECT_TRUE(alone.value().has_value());
  auto refused = DataFolderLock::take(folder.path());
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.value().has_value());
}

// The page switches the service off while the start-up's start is still binding: the switch
// waits for it and then holds, so no server listens while the settings say off.
TEST(Interleavings, TheAgentServiceSwitchedOffWhileItAutostarts) {
  mcp_test::FakeServerControl server;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> binding;
  server.before_start = [&, released] {
    binding.set_value();
    released.wait();
  };
  const EngineSettings engine_settings = engine_test::settings_without_tools();
  const AgentEndpoints endpoints{mivra::testing::refusing_lookup};
  LocalAgentService agents{server, engine_settings, endpoints};
  ShellWorld world{agents};
  const HostEnv env = make_host_env(world.services.app, world.services.state).value();
  env.runtime()->settings.with([](McpSettings& settings) {
    settings.enabled = true;
    settings.port = 41000;
  });

  agents.start_if_enabled(env);
  binding.get_future().wait();
  auto switched_off = std::async(std::launch::async,
                                 [&] { return agents.set_mcp_enabled(env, false, std::nullopt); });
  std::this_thread::sleep_for(100ms);
  release.set_value();
  ASSERT_TRUE(switched_off.get().ok());
  agents.stop();
  EXPECT_FALSE(env.runtime()->settings.get().enabled);
  EXPECT_FALSE(env.runtime()->server_port.get().has_value());
  EXPECT_EQ(server.starts(), std::vector<std::uint16_t>{41000});
}

}  // namespace
}  // namespace mivra::shell
