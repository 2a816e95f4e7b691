#pragma once
// The step every change of the routing policy shares, whoever makes it (the page or an agent):
// making the saved policy effective. The snapshots taken and put back around it are the routing
// policy's own (routing/policy_snapshots.h).

#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "base/result.h"
#include "engine/engine_settings.h"
#include "mcp/tools/apply_verify.h"
#include "mcp/service/host_env.h"
#include "routing/policy_snapshots.h"

namespace mivra {

// The routing changes, the agents' and the page's alike, keep at most this many snapshots.
inline constexpr std::size_t kSnapshotLimit = 20;

// Makes the saved policy effective (`apply_and_verify_policy`) with the agent side's authorised
// nodes and its vetting of verify targets.
Result<Json> make_policy_effective(const HostEnv& env, const PolicyApplyRequest& request,
                                   const EngineSettings& engine, const AgentEndpoints& endpoints);

// The tunnel as it was before a change was made effective: whether it ran, and the count of
// started tunnels, which every restart or connect since has moved on.
struct TunnelBeforeChange {
  bool running = false;
  std::uint64_t tunnels_started = 0;
};
TunnelBeforeChange tunnel_before_change(const HostEnv& env);

// What the VPN runs after a failed apply whose restore could not be saved (the file and memory
// then hold the applied rules): the core the apply left alone keeps the rules from before it, a
// core started since runs the applied ones (a connect builds from the file, which held them), and
// a tunnel the apply's restart stopped stays down.
enum class TunnelAfterUnsavedRestore { kPreviousRules, kAppliedRules, kStopped, kNotConnected };
TunnelAfterUnsavedRestore tunnel_after_unsaved_restore(const HostEnv& env,
                                                       const TunnelBeforeChange& before);

// What the automatic restore after a failed apply did.
struct SafetyRestore {
  // The restored policy's version, or the save's error text: the file and memory then both keep
  // the applied rules, and nothing is restarted.
  Result<std::uint64_t> version;
  bool made_effective = false;  // the restored rules are in force in the tunnel again
};

// Puts `safety` back in force after an apply failed: the file is written first and only then is
// the policy in memory changed, so the two always agree. Once saved, the restored policy is made
// effective again, bringing back the tunnel a failed restart stopped. An unsaved restore starts
// nothing: the configuration is built from the file, which still holds the applied rules.
SafetyRestore restore_safety_snapshot(const HostEnv& env, const RoutingSnapshot& safety,
                                      const EngineSettings& engine,
                                      const AgentEndpoints& endpoints);

}  // namespace mivra
