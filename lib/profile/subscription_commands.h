#pragma once
// The page's asynchronous subscription commands: reading the stored subscription (with a daily
// refresh of its traffic figures while they are missing) and removing it. Both block the calling
// worker thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "profile/app_context.h"
#include "profile/subscription_download.h"
#include "profile/subscription_store.h"

namespace mivra {

// A record whose figures are still missing is refreshed when its last check is older than this.
inline constexpr std::uint64_t kUserinfoRefreshSeconds = 86399;

// The stored subscription's summary. When `traffic` or `expireAt` is missing, at most once a day
// the figures are downloaded again and written into the record, but only into the record that is
// still stored when they arrive: a subscription saved or removed meanwhile is never undone.
SubscriptionState get_subscription(const AppContext& app,
                                   const SubscriptionFetchOptions& options = {});

// What removal needs of the running connection.
struct RunningConnection {
  // The running node key ("node id" or "node id|chain node id"), read under its own lock.
  std::function<std::optional<std::string>()> active_node_key;
  // Stops the core, restores the system proxy and clears the connection fields.
  std::function<Status()> disconnect;
};

// Whether a running node key uses an imported node, as the node itself or as the chain's exit.
bool uses_imported_node(std::string_view active_node_key);

// Deletes "subscription.bin" under the operation lock, disconnecting first when the running
// connection goes through one of its nodes. Answers {"ok": true} or the first error text; on error
// the record stays.
Result<Json> remove_subscription(const AppContext& app, OperationLock& operation_lock,
                                 const RunningConnection& connection);

}  // namespace mivra
