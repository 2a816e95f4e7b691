#pragma once
// What the agent side does to the desktop process's connection on an agent's or the user's behalf.
// These write no audit entry and send no page event; their callers do.

#include "base/json.h"
#include "base/result.h"
#include "engine/engine_settings.h"
#include "mcp/service/host_env.h"

namespace mivra {

// The nodes an agent may see and connect: the account's nodes (`account_nodes`, or, while that
// is empty, the list the account server answers for the stored session, which is then kept),
// followed by the imported subscription nodes with their "direct:" ids. Never fails: a missing
// session, an unreachable or refusing server or an unexpected answer only shortens the list.
Json::array_t list_authorized_nodes(const HostEnv& env);

// Stops the running tunnel as the page's disconnect does: a connect still starting gives up first,
// then, under the operation lock, the system proxy is restored (with an application handle), the
// core stopped and the connection fields cleared. Answers {"connected": false, "policyVersion":
// <the routing policy's version>, "status": "disconnected"}, also when nothing ran, or the
// disconnect's error text.
Result<Json> host_disconnect(const HostEnv& env,
                             const EngineSettings& settings = default_engine_settings());

}  // namespace mivra
