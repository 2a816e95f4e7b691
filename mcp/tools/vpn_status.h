#pragma once
// The agent side's view of the connection: whether the core runs, the tunnel modes, the node in
// use, the routing policy's summary and, on request, where the tunnel leaves for the internet.

#include "base/json.h"
#include "base/result.h"
#include "engine/engine_settings.h"
#include "mcp/service/host_env.h"
#include "mcp/tools/agent_endpoints.h"

namespace mivra {

// Whether a status measures the tunnel's exit address (a request through the core) or not.
enum class ExitProbe { kSkip, kMeasure };

// {"activeCustomRuleCount", "connected", "currentNode", "customRules", "exitInfo",
// "lastDiffSummary", "lastSnapshotId", "policyVersion", "preferredTunnelMode", "smartSplit",
// "tunnelMode"}; `smartSplit` is the running tunnel's flag while one runs, else the policy's. A
// core found ended is forgotten, the helper's input closed and the system proxy restored (with an
// application handle). With `ExitProbe::kMeasure` and a running core, the exit is measured
// through the core's local mixed port (trace page first, then the IP-echo service, 3.2 s each);
// without a known local port nothing is sent and `exitInfo` is null, since a request
// outside the tunnel would report the user's own address. Errors: "策略存储不可用。".
Result<Json> host_vpn_status(const HostEnv& env, ExitProbe exit_probe, const EngineSettings& engine,
                             const AgentEndpoints& endpoints);

}  // namespace mivra
