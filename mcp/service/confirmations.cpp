#include "mcp/service/confirmations.h"

#include <algorithm>

namespace mivra {

void add_pending_confirmation(McpSettings& settings, PendingConfirmation confirmation,
                              std::uint64_t now) {
  const auto retention = static_cast<std::uint64_t>(kExpiredConfirmationRetention.count());
  auto& list = settings.pending_confirmations;
  std::erase_if(list, [&](const PendingConfirmation& old) {
    return old.status == kConfirmationConsumed ||
           (now >= retention && old.expires_at <= now - retention);
  });
  const std::string agent_id = confirmation.agent_id;
  list.insert(list.begin(), std::move(confirmation));
  // The agent's own oldest requests beyond its share go first, so that one agent's requests
  // cannot crowd another's out of the list.
  std::size_t own = 0;
  std::erase_if(list, [&](const PendingConfirmation& request) {
    return request.agent_id == agent_id && ++own > kMaxConfirmationsPerAgent;
  });
  if (list.size() > kMaxPendingConfirmations) list.resize(kMaxPendingConfirmations);
}

void settle_plan_requests(McpSettings& settings, std::string_view plan_id, std::uint64_t now) {
  for (PendingConfirmation& request : settings.pending_confirmations) {
    const bool open =
        request.status == kConfirmationPending || request.status == kConfirmationApproved;
    if (open && request.action == kApplyRoutingAction && request.plan_id == plan_id) {
      request.status = kConfirmationConsumed;
      request.resolved_at = now;
    }
  }
}

}  // namespace mivra
