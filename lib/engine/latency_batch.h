#pragma once
// The latency of many nodes at once through one throw-away core: one local mixed inbound per node,
// each routed to that node's own outbounds ("n{i}_" tags), and at most 32 nodes probed at a time.
// A core that refuses one node's outbound names it as it ends; that node is left out and the core
// runs again for the others. A core that refuses the batch as a whole makes the answer an error
// with its words, and no node gets a value. Node server names are looked up and pinned before the
// core starts (server_pins.h); a node whose name leads to a non-public address is refused with the
// reason. Every node's value goes to the page at once as "node-ping-progress"; the answer collects
// all. The batch takes no operation lock and never touches the running connection; its files are
// numbered from `BATCH_SEQ`, so concurrent batches never share one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "engine/connection.h"
#include "engine/engine_settings.h"
#include "profile/app_context.h"

namespace mivra {

inline constexpr std::string_view kNodePingProgressEvent = "node-ping-progress";
// The answer's error when the core refuses the batch as a whole (its refusal names no node),
// followed by the core's words.
inline constexpr std::string_view kBatchRefused = "测速内核拒绝了整批线路：";

// The number of the next batch's files "probe-batch-{n}.json" / ".log"; starts at 1.
inline std::atomic<std::uint64_t> BATCH_SEQ{1};  // NOLINT: the process-wide counter's own name

namespace batch_limits {
inline constexpr std::size_t kMaxNodesInFlight = 32;
inline constexpr std::chrono::milliseconds kRequestTimeout{3200};
inline constexpr std::chrono::milliseconds kTimedHeadDeadline{1200};
// A core that refuses a node runs again without it, for at most this many refused nodes; after
// that every node left is null.
inline constexpr std::size_t kMaxRefusedNodes = 8;
// Node server names looked up at the same time before the core starts.
inline constexpr std::size_t kParallelLookups = 16;
}  // namespace batch_limits

struct PingRequest {
  std::vector<std::string> node_ids;
  std::optional<std::string> token;
  Json::array_t nodes;
  std::optional<std::string> chain_node_id;
  std::string run_id;
};

struct PingResults {
  // Node id -> whole milliseconds (at least 1), or nothing when the node could not be measured.
  std::map<std::string, std::optional<std::uint64_t>> results;
  // Node id -> why a node was refused (its value is null): the core's words for an outbound it
  // refused, or the server check's for a server name that leads to a non-public address.
  std::map<std::string, std::string> refused;
  // {"results": {id: ms or null, ...}}, with "refused": {id: text, ...} when the core refused one.
  Json to_json() const;
};

// Reads `active_mode` only (TUN mode binds the batch core to the physical interface).
Result<PingResults> ping_nodes(const AppContext& app, DesktopStateInner& state,
                               const PingRequest& request, const EngineSettings& settings);

// Tags of the outbound objects with a text "tag", except "dns-out" and "direct".
std::set<std::string> collect_outbound_tags(const Json& outbounds);

// One URL test's latency from its warm-up and its timed request (none when that failed or its
// head came too late): the smaller of the two, each counted as at least 1 ms.
std::uint64_t urltest_latency(std::uint64_t warm_up_ms, std::optional<std::uint64_t> timed_ms);

// The first interface of a "Network interfaces:" line of `scutil --nwi` that is no tunnel,
// point-to-point or loopback interface.
std::optional<std::string> parse_nwi_interface(std::string_view output);
// Runs "/usr/sbin/scutil --nwi" and parses it; nothing when it cannot run.
std::optional<std::string> detect_physical_default_interface(CommandRunner& runner);

}  // namespace mivra
