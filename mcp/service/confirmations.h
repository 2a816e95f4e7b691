#pragma once
// The list of actions that wait for the user's decision. It is bounded: carried-out requests and
// requests long past their expiry leave it when a new one comes (a rejection stays until then, so
// the agent that asked hears of it), one agent keeps at most
// `kMaxConfirmationsPerAgent` requests in it and the list at most `kMaxPendingConfirmations`,
// newest first, so no single agent can push another's requests out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/service/records.h"

namespace mivra {

inline constexpr std::string_view kConfirmationPending = "pending";
inline constexpr std::string_view kConfirmationApproved = "approved";
inline constexpr std::string_view kConfirmationRejected = "rejected";
inline constexpr std::string_view kConfirmationConsumed = "consumed";

// What a request asks the user to allow.
inline constexpr std::string_view kDisconnectAction = "disconnect_vpn";
inline constexpr std::string_view kApplyRoutingAction = "apply_routing_rules";
inline constexpr std::string_view kRollbackRoutingAction = "rollback_routing_rules";

inline constexpr std::size_t kMaxPendingConfirmations = 50;
inline constexpr std::size_t kMaxConfirmationsPerAgent = 10;
// An expired request stays this long, so the user still sees what was asked.
inline constexpr std::chrono::seconds kExpiredConfirmationRetention{3600};

// Puts `confirmation` at the front after dropping consumed requests and those whose expiry lies
// more than `kExpiredConfirmationRetention` before `now`; then drops the same agent's oldest
// requests beyond `kMaxConfirmationsPerAgent`, and the oldest beyond `kMaxPendingConfirmations`.
void add_pending_confirmation(McpSettings& settings, PendingConfirmation confirmation,
                              std::uint64_t now);

// The user applied the plan `plan_id` from the page: the agents' requests to apply it that still
// wait for an answer or for the agent are carried out ("consumed"); a rejection stays as it was.
void settle_plan_requests(McpSettings& settings, std::string_view plan_id, std::uint64_t now);

}  // namespace mivra
