#include "mcp/tools/host_actions.h"

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "base/http.h"
#include "profile/paths.h"
#include "profile/subscription_store.h"
#include "profile/vault.h"
#include "mcp/service/runtime.h"

namespace mivra {
namespace {

constexpr std::chrono::milliseconds kAccountNodesTimeout{4000};

// The account's node list for the stored session, or nothing when there is no session or the
// server gives no usable answer.
std::optional<Json::array_t> fetch_account_nodes(const HostEnv& env) {
  const std::optional<std::string> token = read_session_from_dir(env.data_dir);
  if (!token) return std::nullopt;
  HttpRequest request;
  request.url = api_base_from_opt(env.app) + "/api/client/nodes";
  request.timeout = kAccountNodesTimeout;
  request.proxy_from_environment = true;
  request.extra_headers = {"Authorization: Bearer " + *token};
  const HttpResult answer = http_fetch(request);
  if (!answer.ok() || answer.value().status < 200 || answer.value().status > 299) {
    return std::nullopt;
  }
  const std::optional<Json> body = parse_json(answer.value().body);
  if (!body || !body->is_object()) return std::nullopt;
  const auto nodes = body->find("nodes");
  if (nodes == body->end() || !nodes->is_array()) return std::nullopt;
  return nodes->get<Json::array_t>();
}

// An imported node as agents see it: its id carries the "direct:" prefix exactly once.
Json imported_node(const Json& stored) {
  Json node = stored;
  const std::string id = stored.is_object() && stored.contains("id") && stored["id"].is_string()
                             ? stored["id"].get<std::string>()
                             : "sub";
  if (!is_imported_node_id(id)) {
    if (!node.is_object()) node = Json::object();
    node["id"] = std::string(kImportedNodePrefix) + id;
  }
  return node;
}

Json disconnected_answer(const HostEnv& env) {
  Json out = Json::object();
  out["connected"] = false;
  out["policyVersion"] = env.runtime()->policy.with(
      [](const RoutingPolicyState& policy) { return policy.policy_version; });
  out["status"] = "disconnected";
  return out;
}

}  // namespace

Json::array_t list_authorized_nodes(const HostEnv& env) {
  Json::array_t nodes = env.state->account_nodes.get();
  if (nodes.empty()) {
    if (std::optional<Json::array_t> fetched = fetch_account_nodes(env)) {
      // Kept also when empty; an empty list is asked for again next time.
      env.state->account_nodes.set(*fetched);
      nodes = std::move(*fetched);
    }
  }
  const std::optional<Json> subscription = read_subscription_from_dir(env.data_dir);
  if (subscription && subscription->is_object()) {
    const auto stored = subscription->find("nodes");
    if (stored != subscription->end() && stored->is_array()) {
      for (const Json& node : *stored) nodes.push_back(imported_node(node));
    }
  }
  return nodes;
}

Result<Json> host_disconnect(const HostEnv& env, const EngineSettings& settings) {
  const OperationLock::Guard operation = cancel_connect_and_lock(*env.state);
  if (Status stopped = disconnect_inner_from_dir(env.app, env.data_dir, *env.state, settings);
      !stopped.ok()) {
    return Error{stopped.error()};
  }
  return disconnected_answer(env);
}

void note_disconnect_request(const HostEnv& env, const std::string& id) {
  McpRuntime& runtime = *env.runtime();
  const std::uint64_t generation = env.state->connect_generation.load();
  const std::set<std::string> listed = runtime.settings.with([](const McpSettings& settings) {
    std::set<std::string> ids;
    for (const PendingConfirmation& request : settings.pending_confirmations)
      ids.insert(request.confirmation_id);
    return ids;
  });
  runtime.disconnect_request_generations.with([&](std::map<std::string, std::uint64_t>& made_in) {
    std::erase_if(made_in, [&](const auto& entry) { return !listed.contains(entry.first); });
    made_in[id] = generation;
  });
}

Result<std::optional<Json>> carry_out_disconnect_request(const HostEnv& env, const std::string& id,
                                                         const EngineSettings& settings) {
  const std::optional<std::uint64_t> made_in = env.runtime()->disconnect_request_generations.with(
      [&](const std::map<std::string, std::uint64_t>& generations) -> std::optional<std::uint64_t> {
        const auto found = generations.find(id);
        if (found == generations.end()) return std::nullopt;
        return found->second;
      });
  DesktopStateInner& state = *env.state;
  const OperationLock::Guard operation = state.operation_lock.lock();
  const bool running = core_running(state);
  const bool same_tunnel = made_in && !state.connect_superseded(*made_in);
  if (running && !same_tunnel) return std::optional<Json>{};
  Json answer = disconnected_answer(env);
  if (!running) {
    answer["message"] = "VPN 隧道已处于断开状态，无需再次断开。";
    return std::optional<Json>{std::move(answer)};
  }
  if (Status stopped = disconnect_inner_from_dir(env.app, env.data_dir, state, settings);
      !stopped.ok()) {
    return Error{stopped.error()};
  }
  return std::optional<Json>{std::move(answer)};
}

}  // namespace mivra
