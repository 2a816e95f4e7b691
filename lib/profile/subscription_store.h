#pragma once
// The imported subscription as stored in the vault file "subscription.bin", the summaries the page
// and the agent tools see, and the resolution of a node id into the node record the configuration
// builder consumes (an account node, an imported node, or a two-hop chain).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "profile/app_context.h"

namespace mivra {

inline constexpr std::string_view kImportedNodePrefix = "direct:";
inline constexpr std::size_t kMaxSubscriptionNodes = 500;
inline constexpr std::size_t kMaxNodeOutbounds = 4;

// One stored node (imported nodes keep their page id, without "direct:").
struct SubscriptionNode {
  std::string id;
  std::string name;
  std::string region;
  std::string proxy_tag = "proxy";
  Json outbounds = Json::array();

  Json to_json() const;  // `id`, `name`, `outbounds`, `proxyTag`, `region`
};

// The plaintext of "subscription.bin" as a save writes it (a refresh adds `userinfoCheckedAt`).
struct SubscriptionRecord {
  std::string url;
  std::string updated_at;
  std::vector<SubscriptionNode> nodes;
  Json traffic;    // any value, null when absent
  Json expire_at;  // unsigned number or null

  Json to_json() const;
};

struct SubscriptionNodeSummary {
  std::string id;  // "direct:" + the stored id
  std::string name;
  std::string region;

  Json to_json() const;
};

// The subscription summary the page gets.
struct SubscriptionState {
  bool configured = false;
  Json url;          // the stored value, null when missing
  std::string host;  // host of `url` as a browser gives it, "" when none
  Json updated_at;   // null when missing
  std::vector<SubscriptionNodeSummary> nodes;
  Json traffic;    // null when missing
  Json expire_at;  // null when missing

  Json to_json() const;
};

// A node a save left out because the core could not run it.
struct SkippedNode {
  std::string id;
  std::string name;
  std::string reason;  // the refusal as the user sees it

  Json to_json() const;  // `id`, `name`, `reason`
};

// A save's answer: the new summary and, in the order given, the nodes it left out.
struct SavedSubscription : SubscriptionState {
  std::vector<SkippedNode> skipped;

  Json to_json() const;  // the summary's keys, and `skipped` when a node was left out
};

// An entry of the agent tools' node lists; never carries outbounds.
struct NodeSummary {
  std::string id;
  std::string name;
  std::string region;
  std::string protocol;
  std::string source;

  Json to_json() const;
};

// Every writer of "subscription.bin" (save, the traffic refresh, removal) holds this lock, so a
// writer that re-reads the file under it sees the latest complete record and cannot undo it.
std::unique_lock<std::mutex> lock_subscription_writes();

// Vets the page's nodes (1..500; each 1..4 outbounds, "direct"/"dns" ones dropped, the rest
// sanitised), stores the new record in place of the old one and answers its summary. A node with a
// setting the core does not implement is left out and listed with the reason; when that leaves no
// node, the first one's reason is the error. Any other refusal ends the save.
Result<SavedSubscription> save_subscription(const AppContext& app, std::string_view url,
                                            const Json::array_t& nodes,
                                            const std::optional<Json>& traffic,
                                            std::optional<std::uint64_t> expire_at);

// The stored record, or nothing when absent, unreadable or not JSON.
std::optional<Json> read_subscription(const AppContext& app);

// Summary of a stored record (not configured when there is none). Never fails.
SubscriptionState subscription_info(const std::optional<Json>& record);

// Summary of a node for the agent tools; `source` labels nodes that are not imported.
NodeSummary sanitize_node_metadata(const Json& node, std::string_view source);

// Whether a node id names an imported node ("direct:" + stored id).
bool is_imported_node_id(std::string_view id);

// An imported node ("direct:" ids) from the vault, else an account node from `account_nodes`.
Result<Json> resolve_node(const AppContext& app, std::string_view id,
                          const std::optional<std::string>& token,
                          const Json::array_t& account_nodes);

// The entry unchanged without a chain id; otherwise {"id": the entry's id, "name": the entry's
// name (when it has one), "proxyTag": "chain-exit", "outbounds": [entry, exit]}, the exit (another
// imported node) leaving through the entry.
Result<Json> resolve_chained_node(const AppContext& app, const Json& entry,
                                  std::string_view entry_id,
                                  const std::optional<std::string>& chain_id);

// A copy of the node's first outbound tagged with its `proxyTag` (default "proxy").
Result<Json> find_outbound_by_proxy_tag(const Json& node);

}  // namespace mivra
