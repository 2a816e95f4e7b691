#pragma once
// Makes a saved routing policy effective: the configuration built from it is checked by sing-box,
// a running tunnel is restarted with it in the mode in use, and, when asked, one request to a
// target goes through the new tunnel and the outbound the core logged for it is compared with the
// one expected. Reads and writes no policy, audits nothing and tells the page nothing: that is the
// callers' business (they hold `apply_lock` and saved the policy before the call).
//
// A restart that stopped the old core and could not start the new one leaves the VPN down and keeps
// what is needed to bring it back in `McpRuntime::interrupted_tunnel`; the caller's rollback, made
// right after with the restored policy and `restore_interrupted_tunnel`, starts the tunnel again
// with that node and mode, unless a connect or a disconnect came in meanwhile. Only the next call
// may do so: every call takes the kept tunnel, and one that does not restore forgets it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "engine/engine_settings.h"
#include "mcp/service/host_env.h"
#include "mcp/tools/agent_endpoints.h"
#include "routing/policy_records.h"

namespace mivra {

inline constexpr std::string_view kVerifyCheckFile = "mcp-verify-check.json";
inline constexpr std::string_view kSimulatedVerificationFailure =
    "SIMULATED_KERNEL_VERIFICATION_FAILURE: 模拟内核重载后目标路径校验失败，触发本地自动回滚保护。";
inline constexpr std::string_view kMissingNodeContext = "当前连接缺少活动节点上下文。";
inline constexpr std::string_view kAppliedOnNextConnectNote =
    "sing-box 配置语法校验已通过；当前 VPN 处于未连接状态，下次连接时将直接应用新分流配置。";
// No node to build a configuration for and nothing running: the check waits for the next connect.
inline constexpr std::string_view kCheckSkippedNote =
    "当前没有可用节点，暂无法生成 sing-box 配置进行语法校验；当前 VPN "
    "处于未连接状态，下次连接时将校验并应用新分流配置。";

// The verify request's total time limit, the longest wait for the core to log its decision and
// how often the log is read meanwhile.
inline constexpr std::chrono::milliseconds kVerifyRequestTimeout{4000};
inline constexpr std::chrono::milliseconds kVerifyLogPause{90};
inline constexpr std::chrono::milliseconds kVerifyLogPoll{5};

// What the rules in force after a change say of a verify target.
struct TargetExpectation {
  // "proxy" or "direct": compared with the outbound the core logs for the target, when set.
  std::optional<std::string> outbound;
  // Why no outbound is compared, said in the answer.
  std::optional<std::string> uncompared_reason;
};

struct PolicyApplyRequest {
  std::optional<std::string> verify_target;  // a URL or a host to request through the tunnel
  // The custom rules in force after the change: with the smart split the restarted core runs,
  // they say which way the verify target must go.
  std::vector<CustomRouteRule> rules;
  bool smart_split = false;  // the policy's flag after the change
  // The change moved the policy's flag: only then does a restart take it; otherwise the tunnel
  // keeps the flag it ran with.
  bool smart_split_changed = false;
  bool simulate_failure = false;  // fail at once, touching nothing
  // A rollback right after a failed apply: bring back the tunnel that apply's restart stopped.
  bool restore_interrupted_tunnel = false;
};

// A vetted verify target: its host and the URL requested.
struct VerifyTarget {
  std::string host;
  std::string url;
};

// What the apply needs of the agent side's host actions. The program passes
// `list_authorized_nodes` and `extract_target_host_and_url`.
struct ApplyHostActions {
  // The nodes an agent may use; the first is checked against while no node ever ran.
  std::function<Json::array_t(const HostEnv&)> authorized_nodes;
  // The target's host and URL, or a refusal (the target is then not probed, and the answer says
  // why). A target whose host does not lead only to public addresses (`AgentEndpoints::
  // host_lookup`) is not probed either, whichever way the rules send it: the probe asks the core
  // for the address checked here, never for the name, which the core would look up again.
  std::function<Result<VerifyTarget>(std::string_view)> vet_target;
};

// With no tunnel: {"note", "singBoxConfigCheck": "passed" (or "skipped" when no node exists to
// build for), "tunnelReloaded": false}. After a restart: {"activeTunnelMode", "probePort",
// "singBoxConfigCheck": "passed", "targetVerification", "tunnelReloaded": true}, where the
// verification is null without a target, {"expectedOutbound", "httpStatus", "kernelLogEvidence",
// "latencyMs", "note", "outboundVerified", "probeUrl", "target"} once probed (verified only when
// the core logged the expected outbound; `note` says why not), or {"outboundVerified": false,
// "reason", "skipped": true, "target"} when the target could not be probed. The expected outbound
// is what `request.rules` say of the target with the smart split of the restarted core.
// Errors: the simulated failure, the core path, builder, write or check texts (nothing touched),
// "当前连接缺少活动节点上下文。", the stop, rebuild or start texts ("CONNECT_CANCELLED",
// "PRIVILEGE_REQUIRED: ...": the VPN is then down), or "PATH_MISMATCH: ..." (the new core runs).
// The restart takes `operation_lock` first, then registers its connect generation, then looks
// again whether a tunnel runs, so a disconnect that got the lock first is never undone.
Result<Json> apply_and_verify_policy(const HostEnv& env, const PolicyApplyRequest& request,
                                     const ApplyHostActions& host, const EngineSettings& settings,
                                     const AgentEndpoints& endpoints);

// What `rules` (in force after a change, smart split as given, the shipped domestic list) say of
// the verify target `host`: the route evaluation's outbound, compared unless the evaluation falls
// to the default route while smart split is on. A rule of `added` (the change's new rules) that
// matches the host must be the one that decides it: when an earlier rule does, the answer is
// "RULE_NOT_IN_FORCE: ..." naming both.
Result<TargetExpectation> expect_target_route(const HostEnv& env, std::string_view host,
                                              const std::vector<CustomRouteRule>& rules,
                                              const std::vector<CustomRouteRule>& added,
                                              bool smart_split);

// What the agent is told when a tunnel that ran before a change was stopped and is down.
inline constexpr std::string_view kTunnelStoppedNotRestored =
    "VPN 当前处于未连接状态（隧道已停止，未能恢复），流量不受隧道保护，请重新连接";

// The automatic rollback's answer after an apply failed with `reason`. While a tunnel runs it says
// the tunnel still protects. When none runs it never says the traffic is protected: a tunnel that
// ran before the apply (`tunnel_ran_before`) was stopped and is down, and without one the VPN is
// simply not connected. `rollback_verified`: the second apply succeeded.
std::string auto_rollback_completed_message(const HostEnv& env, std::string_view reason,
                                            std::string_view snapshot_id,
                                            std::uint64_t policy_version, bool rollback_verified,
                                            bool tunnel_ran_before);

}  // namespace mivra
