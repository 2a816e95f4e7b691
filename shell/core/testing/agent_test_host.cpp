// A test-only desktop program for end-to-end tests of the agent road in other languages: the
// page's command dispatcher with the local agent service and the real agent tools, over the
// engine's loopback world (the sing-box stand-in as the core, a SOCKS5 upstream as the node).
//
// It prints one line {"ready": true, "nodes": [...], "sitePort": N, "siteAddress": "..."} (the
// nodes a page connect may send, the port of the site the test names lead to, and the address
// this machine's resolver gives "web.test"; the agent server, once switched on, listens on a port
// the system picks: see the state's endpoint)
// and then answers one JSON line per request line on standard input:
//   {"id": N, "command": "<page command>", "args": {...}}
//     -> {"id": N, "ok": true, "value": ...} or {"id": N, "ok": false, "error": "..."}
// plus a few looks into the world that the page cannot take, as commands beginning "host:":
//   "host:events"      -> {"mcp-state-changed": <events sent so far>}
//   "host:core_log"    -> the text of "sing-box.log"
//   "host:expire_plan" {"planId"} -> moves the plan's expiry into the past
//   "host:hold_apply_lock" / "host:release_apply_lock" -> takes / gives back the routing changes'
//                         lock, so a test can keep an agent's routing call waiting
//   "host:apply_lock_queued" -> the holder and waiters of that lock
// It stops the server and the core when its standard input closes.

#include <iostream>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "base/time.h"
#include "mcp/service/runtime.h"
#include "shell/core/agent_service.h"
#include "shell/core/testing/shell_test_support.h"
#include "testing/loopback_http_server.h"

namespace mivra::shell::testing {
namespace {

// Where this machine's resolver says "web.test" is.
constexpr char kSiteAddress[] = "11.222.0.2";

// What this machine's resolver says: "web.test" is a public site, so a verification may probe it.
Result<std::vector<IpAddress>> site_lookup(const std::string& name, std::uint16_t) {
  if (name == "web.test") return std::vector<IpAddress>{*parse_ip_address(kSiteAddress)};
  return Error{"Name or service not known"};
}

class AgentTestHost {
 public:
  AgentTestHost() {
    // "web.test" is the site the tests route; it also serves the exit trace, reached through
    // the tunnel, so the status never asks a public service.
    world_.engine.control["hosts"]["web.test"] = "127.0.0.1";
    // A routing check asks the core for the address this machine's resolver gave for the name.
    // The stand-in does not read the name back from the request (the real core does), so that
    // address leads to this machine too and the tests give it its own rule next to the name's.
    world_.engine.control["hosts"][kSiteAddress] = "127.0.0.1";
    // A name only the node resolves, and an address of the China list that smart split sends
    // direct: both lead to this machine in the tests.
    world_.engine.control["hosts"]["tunnel-only.test"] = "127.0.0.1";
    world_.engine.control["hosts"]["1.0.1.1"] = "127.0.0.1";
    world_.engine.write_control();
    const std::string site = "http://web.test:" + std::to_string(site_.port());
    agent_endpoints_.exit_trace_url = site + "/cdn-cgi/trace";
    agent_endpoints_.exit_ip_echo_url = site + "/ip";
    // Smart split needs the shipped rule data; its downloads go to the same loopback site.
    world_.engine.ship_route_rules(site_);
    world_.services.settings.engine = world_.engine.settings;
    engine_settings_ = world_.engine.settings;
    // The service switch binds a port the system picks, so parallel runs never collide.
    runtime().settings.with([](McpSettings& settings) { settings.port = 0; });
  }

  Json ready() const {
    return Json{
        {"ready", true},
        {"nodes", Json::array({world_.engine.node("node-a"), world_.engine.node("node-b")})},
        {"sitePort", site_.port()},
        {"siteAddress", kSiteAddress}};
  }

  Result<Json> answer(const std::string& command, const Json& args) {
    if (command == "host:events") return Json{{"mcp-state-changed", state_events()}};
    if (command == "host:core_log") {
      auto log = read_file(world_.engine.data_dir() / "sing-box.log");
      return Json(log.ok() ? log.value() : std::string());
    }
    if (command == "host:expire_plan") return expire_plan(args.value("planId", ""));
    if (command == "host:hold_apply_lock") {
      if (!held_apply_lock_) held_apply_lock_.emplace(runtime().apply_lock.lock());
      return Json(true);
    }
    if (command == "host:release_apply_lock") {
      held_apply_lock_.reset();
      return Json(true);
    }
    if (command == "host:apply_lock_queued") return Json(runtime().apply_lock.queued());
    return world_.call(command, args);
  }

  void stop() {
    held_apply_lock_.reset();
    agents_->stop();
    (void)world_.call("disconnect");
  }

 private:
  McpRuntime& runtime() {
    return *HostEnv{&world_.engine.app, world_.engine.data_dir(), world_.services.state}.runtime();
  }

  std::size_t state_events() const {
    std::size_t count = 0;
    for (const auto& event : world_.engine.app.events())
      count += event.name == kMcpStateChangedEvent;
    return count;
  }

  Result<Json> expire_plan(const std::string& plan_id) {
    return runtime().policy.with([&](RoutingPolicyState& policy) -> Result<Json> {
      const auto plan = policy.pending_plans.find(plan_id);
      if (plan == policy.pending_plans.end()) return Error{"no such plan"};
      plan->second.expires_at = now_secs() - 1;
      return Json(plan->second.expires_at);
    });
  }

  mivra::testing::LoopbackHttpServer site_{[](const mivra::testing::ReceivedRequest& request) {
    if (request.target.ends_with("/cdn-cgi/trace"))
      return mivra::testing::ScriptedResponse::text(200, "ip=198.51.100.7\nloc=ZZ\ncolo=TST\n");
    return mivra::testing::ScriptedResponse::text(200, "web.test answers");
  }};
  // The world's, copied in once the world stands.
  EngineSettings engine_settings_ = engine_test::settings_without_tools();
  AgentEndpoints agent_endpoints_{site_lookup};
  const std::unique_ptr<AgentService> agents_ =
      make_local_agent_service(engine_settings_, agent_endpoints_);
  ShellWorld world_{*agents_};
  std::optional<OperationLock::Guard> held_apply_lock_;
};

}  // namespace
}  // namespace mivra::shell::testing

int main() {
  mivra::ignore_sigpipe();
  mivra::shell::testing::AgentTestHost host;
  std::cout << mivra::to_compact(host.ready()) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::optional<mivra::Json> request = mivra::parse_json(line);
    if (!request || !request->is_object()) continue;
    const mivra::Json id = request->value("id", mivra::Json());
    const mivra::Result<mivra::Json> answer =
        host.answer(request->value("command", ""), request->value("args", mivra::Json::object()));
    mivra::Json reply{{"id", id}, {"ok", answer.ok()}};
    if (answer.ok()) {
      reply["value"] = answer.value();
    } else {
      reply["error"] = answer.error();
    }
    std::cout << mivra::to_compact(reply) << std::endl;
  }
  host.stop();
  return 0;
}
