#include "mcp/tools/apply_verify.h"

#include <thread>

#include "base/files.h"
#include "base/http.h"
#include "base/time.h"
#include "engine/connect_plan.h"
#include "engine/connection.h"
#include "engine/core_launcher.h"
#include "mcp/tools/route_evidence.h"
#include "mcp/tools/site_probe.h"
#include "mcp/service/runtime.h"
#include "profile/config_builder.h"
#include "profile/paths.h"
#include "profile/public_host.h"
#include "profile/rules.h"
#include "profile/subscription_download.h"
#include "routing/route_evaluation.h"

namespace mivra {
namespace {

// The node's id as a connection key without a chain part: "<id>|", "default|" for a node without a
// text id.
std::string node_key_of(const Json& node) {
  const auto id = node.find("id");
  return node_key(id != node.end() && id->is_string() ? id->get<std::string>() : "default",
                  std::nullopt);
}

// The smart split a restart runs with: the change's flag when the change moved it, else the one
// the tunnel ran with (the page or an agent may have connected with a flag of its own).
bool restart_smart_split(const PolicyApplyRequest& request, bool tunnel_flag) {
  return request.smart_split_changed ? request.smart_split : tunnel_flag;
}

// The smart split the configuration is checked with: the running tunnel's restart flag, else the
// policy's.
bool checked_smart_split(const HostEnv& env, const PolicyApplyRequest& request) {
  if (!core_running(*env.state)) return request.smart_split;
  return restart_smart_split(request, env.state->active_smart_split.get());
}

// The node the configuration is built for: the running (or last) connection's, else the first
// node the agent side may use.
std::optional<Json> node_context(const HostEnv& env, const ApplyHostActions& host) {
  if (auto active = env.state->active_node.get()) return active;
  const Json::array_t nodes = host.authorized_nodes(env);
  if (nodes.empty()) return std::nullopt;
  return nodes.front();
}

// Builds the configuration for the saved policy and lets sing-box check it. The check file holds
// the node's credentials: only this user may read it, and it lives only for the check (one that a
// crash left behind goes at the next start-up).
Status check_policy_config(const HostEnv& env, const fs::path& core, const Json& node,
                           bool smart_split, const EngineSettings& settings) {
  auto config =
      make_config_from_dir(env.app, env.data_dir, node, smart_split,
                           effective_tunnel_mode(*env.state, env.data_dir, settings.tun_helper));
  if (!config.ok()) return Error{config.error()};
  auto private_dir = secure_runtime_dir(env.data_dir);
  if (!private_dir.ok()) return Error{private_dir.error()};
  const fs::path check_file = private_dir.value() / kVerifyCheckFile;
  if (Status written = write_file_atomic(check_file, to_pretty(config.value()), 0600);
      !written.ok()) {
    return written;
  }
  Status checked = check_config(core, check_file);
  remove_file_quietly(check_file);
  return checked;
}

Json not_running_answer(std::string_view check, std::string_view note) {
  Json out = Json::object();
  out["note"] = note;
  out["singBoxConfigCheck"] = check;
  out["tunnelReloaded"] = false;
  return out;
}

Json reloaded_answer(const StartedConnection& started, Json verification) {
  Json out = Json::object();
  out["activeTunnelMode"] = tunnel_mode_name(started.mode);
  out["probePort"] = started.local_port;
  out["singBoxConfigCheck"] = "passed";
  out["targetVerification"] = std::move(verification);
  out["tunnelReloaded"] = true;
  return out;
}

// The core logs a connection's route before it dials, so the line is normally there once the
// answer is; the log is read again until it shows a route (not only a lookup) for the host or the
// address the probe was pinned to, for at most `kVerifyLogPause`.
std::optional<RouteEvidence> await_route_evidence(const fs::path& log_path, std::string_view host,
                                                  std::string_view pinned_address,
                                                  std::uint64_t log_mark) {
  const auto give_up = std::chrono::steady_clock::now() + kVerifyLogPause;
  for (;;) {
    auto evidence = find_recent_singbox_route_evidence(log_path, host, log_mark);
    if (!evidence || !evidence->observed_outbound) {
      if (auto by_address = find_recent_singbox_route_evidence(log_path, pinned_address, log_mark))
        evidence = std::move(by_address);
    }
    if ((evidence && evidence->observed_outbound) || std::chrono::steady_clock::now() >= give_up)
      return evidence;
    std::this_thread::sleep_for(kVerifyLogPoll);
  }
}

constexpr std::string_view kRouteNotObserved =
    "内核日志中未找到该目标的路由记录，未能确认实际出站。";

// A target the verification could not probe: never a pass.
Json not_probed(std::string_view target, std::string_view reason) {
  return Json{
      {"outboundVerified", false}, {"reason", reason}, {"skipped", true}, {"target", target}};
}

// Sends the probe through the restarted core at the address checked here, lets the core log its
// decision and compares the outbound it logged with the one the rules in force expect with the
// core's own smart split. Null when there is nothing to verify.
Result<Json> verify_target(const HostEnv& env, const PolicyApplyRequest& request,
                           const ApplyHostActions& host, std::uint16_t port,
                           const AgentEndpoints& endpoints) {
  if (!request.verify_target) return Json(nullptr);
  auto target = host.vet_target(*request.verify_target);
  if (!target.ok()) return not_probed(*request.verify_target, target.error());
  const SubscriptionFetchOptions lookup{resolver_of(endpoints.host_lookup), {}};
  Result<GuardedUrl> guarded = check_subscription_host(target.value().url, lookup);
  if (!guarded.ok()) return not_probed(target.value().host, guarded.error());
  auto judged = expect_target_route(env, target.value().host, request.rules, {},
                                    env.state->active_smart_split.get());
  if (!judged.ok()) return Error{judged.error()};
  const TargetExpectation& expected = judged.value();

  const fs::path log_path = env.data_dir / kCoreLogFile;
  const std::uint64_t log_mark = core_log_offset(log_path);
  PinnedTunnelRequest pinned =
      pinned_tunnel_request(guarded.value(), target.value().url, port, kVerifyRequestTimeout);
  const auto sent = std::chrono::steady_clock::now();
  const Json probed = probe_site(std::move(pinned.request));
  const std::optional<RouteEvidence> evidence =
      await_route_evidence(log_path, target.value().host, pinned.pinned_address, log_mark);
  const std::optional<std::string> observed = evidence ? evidence->observed_outbound : std::nullopt;

  if (expected.outbound && observed && *observed != *expected.outbound) {
    return Error{"PATH_MISMATCH: 目标 " + target.value().host + " 期望走 '" + *expected.outbound +
                 "'，但内核实际观测出站为 '" + *observed + "'。"};
  }
  const bool verified = expected.outbound && observed;
  std::optional<std::string> note;
  if (!expected.outbound) {
    note = expected.uncompared_reason;
  } else if (!verified) {
    note = std::string(kRouteNotObserved);
  }
  Json out = Json::object();
  out["expectedOutbound"] = expected.outbound ? Json(*expected.outbound) : Json(nullptr);
  out["httpStatus"] = probed.value("httpStatus", Json(nullptr));
  out["kernelLogEvidence"] = evidence ? evidence->to_json() : Json(nullptr);
  out["latencyMs"] = elapsed_ms(sent);
  out["note"] = note ? Json(*note) : Json(nullptr);
  out["outboundVerified"] = verified;
  out["probeUrl"] = target.value().url;
  out["target"] = target.value().host;
  return out;
}

// Whether a failed start keeps its tunnel for a rollback: a restart's does, a rollback's own does
// not (the tunnel is brought back once at most).
enum class OnFailure { kKeepForRollback, kForget };

// Starts `target` again in `mode` and records it. A restart that fails for any reason but a
// cancellation keeps the tunnel in `interrupted_tunnel` for the rollback.
Result<StartedConnection> start_tunnel(const HostEnv& env, std::uint64_t generation,
                                       ConnectTarget target, TunnelMode mode, OnFailure on_failure,
                                       const EngineSettings& settings) {
  InterruptedTunnel kept{target.node, target.node_key, mode, generation, target.smart_split};
  auto started = start_connection(env.app, env.data_dir, *env.state, std::move(target), mode,
                                  generation, settings);
  if (!started.ok() && started.error() != kConnectCancelled &&
      on_failure == OnFailure::kKeepForRollback) {
    env.runtime()->interrupted_tunnel.set(std::move(kept));
  }
  return started;
}

// Restarts the running core with the saved policy, keeping the tunnel's node, chain, mode and
// (unless the change moved the policy's) smart split. Under the operation lock the state is read
// afresh: a disconnect that came first leaves nothing running, and nothing is started then.
Result<std::optional<StartedConnection>> restart_running_tunnel(const HostEnv& env,
                                                                const Json& fallback_node,
                                                                const PolicyApplyRequest& request,
                                                                const EngineSettings& settings) {
  DesktopStateInner& state = *env.state;
  const std::uint64_t generation = state.begin_connect();
  if (!core_running(state)) return std::optional<StartedConnection>{};

  TunnelChoices tunnel = recorded_tunnel_choices(state).value_or(TunnelChoices{
      ConnectTarget{fallback_node, node_key_of(fallback_node), request.smart_split}, std::nullopt});
  tunnel.target.smart_split = restart_smart_split(request, tunnel.target.smart_split);
  const TunnelMode mode =
      tunnel.mode.value_or(choose_tunnel_mode(env.data_dir, settings.tun_helper));
  if (Status stopped = disconnect_inner_from_dir(env.app, env.data_dir, state, settings);
      !stopped.ok()) {
    return Error{stopped.error()};
  }
  auto started = start_tunnel(env, generation, std::move(tunnel.target), mode,
                              OnFailure::kKeepForRollback, settings);
  if (!started.ok()) return Error{started.error()};
  return std::optional<StartedConnection>{started.value()};
}

// Brings back the tunnel a failed restart stopped, when nothing has connected or disconnected
// since.
Result<std::optional<StartedConnection>> restore_interrupted_tunnel(
    const HostEnv& env, InterruptedTunnel interrupted, const PolicyApplyRequest& request,
    const EngineSettings& settings) {
  DesktopStateInner& state = *env.state;
  if (state.connect_superseded(interrupted.generation) || core_running(state))
    return std::optional<StartedConnection>{};
  const std::uint64_t generation = state.begin_connect();
  ConnectTarget target{std::move(interrupted.node), std::move(interrupted.node_key),
                       restart_smart_split(request, interrupted.smart_split)};
  auto started = start_tunnel(env, generation, std::move(target), interrupted.mode,
                              OnFailure::kForget, settings);
  if (!started.ok()) return Error{started.error()};
  return std::optional<StartedConnection>{started.value()};
}

}  // namespace

Result<Json> apply_and_verify_policy(const HostEnv& env, const PolicyApplyRequest& request,
                                     const ApplyHostActions& host, const EngineSettings& settings,
                                     const AgentEndpoints& endpoints) {
  // A tunnel that the previous call's restart stopped is this call's to bring back, when it is
  // that call's rollback; any later call has forgotten it.
  std::optional<InterruptedTunnel> interrupted = env.runtime()->interrupted_tunnel.take();
  if (!request.restore_interrupted_tunnel) interrupted.reset();
  if (request.simulate_failure) return Error{std::string(kSimulatedVerificationFailure)};
  auto core = sing_box_path(env.app);
  if (!core.ok()) return Error{core.error()};

  const std::optional<Json> node = node_context(env, host);
  if (node) {
    if (Status checked = check_policy_config(env, core.value(), *node,
                                             checked_smart_split(env, request), settings);
        !checked.ok()) {
      return Error{checked.error()};
    }
  }
  const bool running = core_running(*env.state);
  if (!running && !interrupted) {
    return node ? not_running_answer("passed", kAppliedOnNextConnectNote)
                : not_running_answer("skipped", kCheckSkippedNote);
  }
  if (running && !node) return Error{std::string(kMissingNodeContext)};

  // The lock first, then the generation: a disconnect that holds or waits for the lock has
  // already moved the generation, and this restart then finds the tunnel down and leaves it so.
  const OperationLock::Guard operation = env.state->operation_lock.lock();
  auto started = running
                     ? restart_running_tunnel(env, *node, request, settings)
                     : restore_interrupted_tunnel(env, std::move(*interrupted), request, settings);
  if (!started.ok()) return Error{started.error()};
  if (!started.value()) return not_running_answer("passed", kAppliedOnNextConnectNote);

  auto verification = verify_target(env, request, host, started.value()->local_port, endpoints);
  if (!verification.ok()) return Error{verification.error()};
  return reloaded_answer(*started.value(), std::move(verification).value());
}

Result<TargetExpectation> expect_target_route(const HostEnv& env, std::string_view host,
                                              const std::vector<CustomRouteRule>& rules,
                                              const std::vector<CustomRouteRule>& added,
                                              bool smart_split) {
  const std::vector<std::string> domestic = local_domains_from_opt(env.app).value_or({});
  // A URL's IPv6 host is written in brackets; address rules judge the address inside them.
  const std::string_view address_or_name = strip_brackets(host);
  const RouteEvaluation route =
      evaluate_route_for_target(address_or_name, rules, smart_split, domestic);
  // The first new rule that matches, as the evaluation of the new rules alone finds it. A rule
  // is known by its type and value: a policy holds one rule of each.
  const RouteEvaluation claimed = evaluate_route_for_target(address_or_name, added, false, {});
  const auto identity = [](const Json& rule) {
    return rule.value("ruleType", "") + ":" + rule.value("value", "");
  };
  if (claimed.evidence.value("source", "") == "custom_rule" &&
      identity(claimed.evidence) != identity(route.evidence)) {
    const auto summary = [&](const Json& rule) {
      return identity(rule) + " -> " + rule.value("outbound", "");
    };
    return Error{"RULE_NOT_IN_FORCE: 新增规则 " + summary(claimed.evidence) + " 对目标 " +
                 std::string(host) + " 不会生效：排在它前面的规则 " + summary(route.evidence) +
                 " 先匹配该目标。请先移除或修改该规则后重新预览。"};
  }
  TargetExpectation expected;
  if (smart_split_may_send_direct(route, smart_split)) {
    expected.uncompared_reason =
        "目标未命中任何自定义规则，智能分流可能按国内 IP "
        "段或站点规则集将其直连，因此未比较内核出站。";
    return expected;
  }
  expected.outbound = route.outbound;
  return expected;
}

std::string auto_rollback_completed_message(const HostEnv& env, std::string_view reason,
                                            std::string_view snapshot_id,
                                            std::uint64_t policy_version, bool rollback_verified,
                                            bool tunnel_ran_before) {
  const std::string version = std::to_string(policy_version);
  const std::string tunnel_state =
      core_running(*env.state) ? "，隧道保持安全保护状态，未退化为全局直连"
      : tunnel_ran_before      ? "；" + std::string(kTunnelStoppedNotRestored)
                          : "；VPN 当前处于未连接状态，恢复后的配置将在下次连接时生效";
  return "AUTO_ROLLBACK_COMPLETED: 应用分流方案时验证未通过（原因：" + std::string(reason) +
         "）。本地保护机制已自动恢复至上一份安全配置快照 '" + std::string(snapshot_id) +
         "'（当前策略版本 v" + version + tunnel_state + "；恢复验证：" +
         (rollback_verified ? "通过" : "已还原配置") + "）。";
}

}  // namespace mivra
