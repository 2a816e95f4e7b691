#include "mcp/confirmations.h"

#include <algorithm>

namespace mivra {

void add_pending_confirmation(McpSettings& settings, PendingConfirmation confirmation,
                              std::uint64_t now) {
  const auto retention = static_cast<std::uint64_t>(kExpiredConfirmationRetention.count());
  auto& list = settings.pending_confirmations;
  std::erase_if(list, [&](const PendingConfirmation& old) {
    return old.status == kConfirmationRejected || old.status == kConfirmationConsumed ||
           (now >= retention && old.expires_at <= now - retention);
  });
  list.insert(list.begin(), std::move(confirmation));
  if (list.size() > kMaxPendingConfirmations) list.resize(kMaxPendingConfirmations);
}

}  // namespace mivra
