#pragma once
// What the agent side does to the desktop process's connection on an agent's or the user's behalf.
// These write no audit entry and send no page event; their callers do.

#include <optional>
#include <string>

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
Result<Json> host_disconnect(const HostEnv& env, const EngineSettings& settings);

// Notes the connect generation a new disconnect request `id` is made in. Requests no longer
// listed among the pending confirmations are forgotten.
void note_disconnect_request(const HostEnv& env, const std::string& id);

// Carries out the disconnect the user approved for request `id`. Under the operation lock, the
// tunnel is stopped only when nothing has connected, disconnected or restarted since the request
// was made: a tunnel started later is not the one the user was asked about, and is left alone
// (answered as none; so is any tunnel when the request was made before this run of the program).
// Otherwise answers the object of `host_disconnect`, with "message" when no tunnel ran any more.
// Cancels no connect: one still starting began after the request.
Result<std::optional<Json>> carry_out_disconnect_request(const HostEnv& env, const std::string& id,
                                                         const EngineSettings& settings);

}  // namespace mivra
