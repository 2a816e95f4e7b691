#pragma once
// What every agent tool's body works with: the call (host, agent, runtime, arguments, engine
// settings) and what a body answers besides its value (the audit entry of a call that acted, and
// whether the page must hear of it). Shared by the tool bodies; the executor writes the audit
// entry and sends the event.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "engine/engine_settings.h"
#include "mcp/tools/agent_endpoints.h"
#include "mcp/service/host_env.h"
#include "mcp/service/records.h"
#include "mcp/service/runtime.h"

namespace mivra {

struct ToolCall {
  const HostEnv& env;
  const McpAgent& agent;
  McpRuntime& runtime;
  const Json& arguments;
  const EngineSettings& engine;
  const AgentEndpoints& endpoints;

  // An argument counts only with its own JSON type; a wrong type, or arguments that are not an
  // object, count as absent.
  std::optional<std::string> text(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  // A non-negative JSON integer.
  std::optional<std::uint64_t> count(std::string_view key) const;
  // The argument as sent, whatever its type.
  const Json* raw(std::string_view key) const;
};

struct AuditNote {
  std::string status;
  std::string summary;
  std::optional<std::uint64_t> policy_version;
};

struct ToolOutcome {
  ToolOutcome() = default;
  ToolOutcome(Json value, std::optional<AuditNote> note, bool send_event)
      : answer(std::move(value)), audit(std::move(note)), announce(send_event) {}

  Json answer;
  std::optional<AuditNote> audit;  // none: the call answered without acting
  bool announce = false;           // send "mcp-state-changed" after the audit entry
  // A call that acted and then failed: audited and announced, then answered as this error.
  std::optional<std::string> failure;
};

inline constexpr std::string_view kNeedsConfirmation = "requires_user_confirmation";
// The approve button of a request's card as the page labels it, in Chinese and in English, so an
// agent can tell the user exactly what to press.
inline constexpr std::string_view kApproveButton = "『批准执行』（英文界面为『Approve』）";
inline constexpr std::string_view kPolicyUnavailable = "策略存储不可用。";

// A request of the calling agent that waits for the user's decision in the page.
struct UserRequest {
  // The id is the stem, "_" and a short random tail, so two requests made in the same second, or
  // by two agents for the same plan, never share an id (approving one must not approve another).
  std::string id_stem;
  std::string_view action;
  std::string summary;
  std::optional<std::string> plan_id;
  std::uint64_t expires_at = 0;
  // For a routing change: see `plan_digest` and `restore_digest`.
  std::optional<std::string> plan_digest;
  std::optional<std::string> verify_target;  // for a routing change: the site its check requests
};

// The request as the user's list keeps it, under a new id, waiting for an answer.
PendingConfirmation user_request_record(const ToolCall& call, const UserRequest& request,
                                        std::uint64_t now);

// Puts the request before the user, newest first, and answers its id; when it cannot be saved,
// the save's error, and the list stays as it was.
Result<std::string> request_user_confirmation(const ToolCall& call, const UserRequest& request);

// Uses up the first of the agent's requests that the user approved, that has not expired and that
// `matches`, so an approval serves exactly once; false when none stands now or its use cannot be
// saved.
bool redeem_approval(const ToolCall& call,
                     const std::function<bool(const PendingConfirmation&)>& matches);

// The refusal an agent hears when it redeems a request the user rejected: the newest of its
// requests that `matches` decides. Success when that one was not rejected, or there is none.
Status refuse_if_rejected(const ToolCall& call,
                          const std::function<bool(const PendingConfirmation&)>& matches);

// The value of `answer`'s `key` when it is a non-negative integer.
std::optional<std::uint64_t> answered_policy_version(const Json& answer);

}  // namespace mivra
