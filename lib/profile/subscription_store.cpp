/*
 * Keeps one imported subscription as a single encrypted record in the app data directory and finds
 * nodes to connect with. Saving vets the nodes, builds the record's JSON, writes it under a
 * process-wide lock and answers with a summary made from that same JSON. Reads go through a cached
 * copy of the file and tolerate a malformed record, since its shape is checked at each use. Ids of
 * stored nodes gain a prefix when listed, and node lookup uses that prefix to choose between this
 * record and the account's list. A chain joins one outbound from each of two nodes into a new
 * node.
 */
#include "profile/subscription_store.h"

#include "base/last_file_cache.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "profile/outbound_sanitizer.h"
#include "profile/paths.h"
#include "profile/vault.h"

namespace mivra {
namespace {

constexpr std::string_view kBadNodeCount = "订阅线路数量无效。";
constexpr std::string_view kIncompleteNode = "订阅线路配置不完整。";
constexpr std::string_view kNoProxyOutbound = "订阅中包含缺少有效代理服务器的线路。";
constexpr std::string_view kImportedNodeMissing = "订阅线路不存在，请重新导入订阅链接。";
constexpr std::string_view kSignedOut = "登录状态已失效，请重新登录。";
constexpr std::string_view kNoAccountNodes = "账户当前没有可用线路，请联系管理员配置服务节点。";
constexpr std::string_view kBadChainExit = "链式代理出口必须是另一条已导入的本机订阅线路。";
constexpr std::string_view kChainNeedsProxies = "链式代理需要两条代理线路。";
constexpr std::string_view kChainNoOutbound = "链式代理线路缺少可用的代理出站。";

// The exit's "detour" must equal the entry's "tag", so both are written from this one constant.
constexpr std::string_view kChainEntryTag = "chain-entry";
constexpr std::string_view kChainExitTag = "chain-exit";

Error error(std::string_view text) { return Error{std::string(text)}; }

// The stored record, decrypted and parsed once per version of its file: every connect and every
// configuration build of an imported node looks its node up there.
LastFileCache<std::optional<Json>> g_stored_record;

// Absence has two forms: a null pointer when there is no data directory, and a pointer to an empty
// optional when the file yields no record. Callers have to test both before they touch the JSON.
std::shared_ptr<const std::optional<Json>> stored_record(const AppContext& app) {
  Result<fs::path> dir = app_data(app);
  if (!dir.ok()) return nullptr;
  return g_stored_record.get(dir.value() / kSubscriptionFileName, [&](const fs::path&) {
    return read_subscription_from_dir(dir.value());
  });
}

// The member when present, else null.
Json member_or_null(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

bool member_text_is(const Json& object, std::string_view key, std::string_view want) {
  const std::optional<std::string> text = json_string_member(object, key);
  return text && *text == want;
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  return json_string_member(object, key).value_or(std::string(fallback));
}

// Outbounds that only route locally ("direct", DNS) are no proxy servers and are left out.
bool is_local_outbound(const Json& outbound) {
  // A non-object is not treated as local, so it goes on to the checks in vet_node instead of being
  // dropped silently.
  if (!outbound.is_object()) return false;
  return member_text_is(outbound, "type", "dns") || member_text_is(outbound, "type", "direct") ||
         member_text_is(outbound, "tag", "dns-out") || member_text_is(outbound, "tag", "direct");
}

// A vetted node: stored, or left out with the core's reason.
struct VettedNode {
  // When core_refusal is set, the outbounds here may be incomplete; only id, name and region are
  // filled in by then.
  SubscriptionNode node;
  std::optional<std::string> core_refusal;
};

// Has three outcomes: an error, which makes the whole save fail; a node with core_refusal set,
// which is skipped while the others are kept; or a node ready to store.
Result<VettedNode> vet_node(const Json& node) {
  if (!node.is_object()) return error(kIncompleteNode);
  auto outbounds = node.find("outbounds");
  // The limit applies to the list as received, before local outbounds are dropped, so "direct" and
  // DNS entries count towards it.
  if (outbounds == node.end() || !outbounds->is_array() || outbounds->empty() ||
      outbounds->size() > kMaxNodeOutbounds) {
    return error(kIncompleteNode);
  }
  const auto cut_text = [&](std::string_view key, std::size_t max, std::string_view fallback) {
    const std::optional<std::string> text = json_string_member(node, key);
    return text ? cut_scalars(*text, max) : std::string(fallback);
  };
  VettedNode vetted;
  // A reference into the result, so the early return on a refusal still carries the id and name
  // that the skipped list reports.
  SubscriptionNode& stored = vetted.node;
  stored.id = cut_text("id", 96, "node");
  stored.name = cut_text("name", 120, "Node");
  stored.region = cut_text("region", 16, "");
  for (const Json& outbound : *outbounds) {
    if (is_local_outbound(outbound)) continue;
    // One refused outbound leaves out the whole node. The outbounds after it are not looked at, so
    // a bad one among them cannot fail the save.
    if (auto refusal = core_refusal(outbound)) {
      vetted.core_refusal = std::move(refusal);
      return vetted;
    }
    Result<Json> clean = sanitize_outbound_value(outbound, false);
    if (!clean.ok()) return Error{clean.error()};
    stored.outbounds.push_back(std::move(clean).value());
  }
  // Reached when each outbound was local: a node with just "direct" and "dns" passes the size
  // check with 2 and ends here with 0.
  if (stored.outbounds.empty()) return error(kNoProxyOutbound);
  return vetted;
}

// The record holds ids without the prefix; it is added here and taken off again in resolve_node.
// Each element gives a summary, even a non-object, which gets the bare prefix as its id.
SubscriptionNodeSummary summarize_stored_node(const Json& node) {
  return SubscriptionNodeSummary{std::string(kImportedNodePrefix) + text_or(node, "id", ""),
                                 text_or(node, "name", "线路"), text_or(node, "region", "")};
}

}  // namespace

Json SubscriptionNode::to_json() const {
  return Json{{"id", id},
              {"name", name},
              {"outbounds", outbounds},
              {"proxyTag", proxy_tag},
              {"region", region}};
}

// subscription_info and resolve_node look these keys up by name, so a key renamed here must be
// renamed there too, and files already written would still hold the former one.
Json SubscriptionRecord::to_json() const {
  Json stored_nodes = Json::array();
  for (const SubscriptionNode& node : nodes) stored_nodes.push_back(node.to_json());
  return Json{{"expireAt", expire_at},
              {"nodes", std::move(stored_nodes)},
              {"traffic", traffic},
              {"updatedAt", updated_at},
              {"url", url}};
}

Json SubscriptionNodeSummary::to_json() const {
  return Json{{"id", id}, {"name", name}, {"region", region}};
}

Json SubscriptionState::to_json() const {
  Json summaries = Json::array();
  for (const SubscriptionNodeSummary& node : nodes) summaries.push_back(node.to_json());
  return Json{{"configured", configured},
              {"expireAt", expire_at},
              {"host", host},
              {"nodes", std::move(summaries)},
              {"traffic", traffic},
              {"updatedAt", updated_at},
              {"url", url}};
}

Json SkippedNode::to_json() const { return Json{{"id", id}, {"name", name}, {"reason", reason}}; }

// "skipped" appears only when a node was left out; otherwise the answer has the same shape as the
// plain state.
Json SavedSubscription::to_json() const {
  Json answer = SubscriptionState::to_json();
  if (skipped.empty()) return answer;
  answer["skipped"] = Json::array();
  for (const SkippedNode& node : skipped) answer["skipped"].push_back(node.to_json());
  return answer;
}

Json NodeSummary::to_json() const {
  return Json{
      {"id", id}, {"name", name}, {"protocol", protocol}, {"region", region}, {"source", source}};
}

// The lock passes to the caller and lasts as long as the returned object. The mutex is not
// recursive, so a thread that holds it must not call save_subscription, which takes it again.
std::unique_lock<std::mutex> lock_subscription_writes() {
  static std::mutex writes;
  return std::unique_lock<std::mutex>(writes);
}

Result<SavedSubscription> save_subscription(const AppContext& app, std::string_view url,
                                            const Json::array_t& nodes,
                                            const std::optional<Json>& traffic,
                                            std::optional<std::uint64_t> expire_at) {
  if (nodes.empty() || nodes.size() > kMaxSubscriptionNodes) return error(kBadNodeCount);
  SubscriptionRecord record;
  std::vector<SkippedNode> skipped;
  for (const Json& node : nodes) {
    Result<VettedNode> vetted = vet_node(node);
    // Nothing has been written at this point, so a malformed node leaves the earlier record as it
    // was.
    if (!vetted.ok()) return Error{vetted.error()};
    SubscriptionNode& stored = vetted.value().node;
    if (auto& refusal = vetted.value().core_refusal) {
      skipped.push_back({stored.id, stored.name, std::move(*refusal)});
      continue;
    }
    record.nodes.push_back(std::move(stored));
  }
  // The input was not empty and each node went to one of the two lists, so with no stored node
  // there is at least one skipped entry and front() is valid.
  if (record.nodes.empty()) return Error{skipped.front().reason};
  record.url = std::string(url);
  record.updated_at = chrono_free_now();
  record.traffic = traffic.value_or(Json(nullptr));
  // A missing expiry is stored as null, which keeps it distinct from an expiry of 0.
  record.expire_at = expire_at ? Json(*expire_at) : Json(nullptr);

  Result<fs::path> dir = app_data(app);
  if (!dir.ok()) return Error{dir.error()};
  // The file and the answer both come from this value, so the caller sees what a later read of
  // this record gives.
  const Json stored = record.to_json();
  {
    // Only the write is locked. The record replaces the former one whole, with no merging, so of
    // two concurrent saves the later write wins.
    auto lock = lock_subscription_writes();
    Status written = encrypted_write(dir.value() / kSubscriptionFileName, to_compact(stored));
    if (!written.ok()) return Error{written.error()};
  }
  // The summary fills the SubscriptionState base, and the skipped list follows as the derived
  // part.
  SavedSubscription saved{subscription_info(stored), std::move(skipped)};
  return saved;
}

// Returns a copy of the whole record, so the caller may keep it; resolve_node reads the shared one
// and copies a single node.
std::optional<Json> read_subscription(const AppContext& app) {
  const auto record = stored_record(app);
  return record ? *record : std::nullopt;
}

SubscriptionState subscription_info(const std::optional<Json>& record) {
  SubscriptionState state;
  if (!record) return state;
  // Set before the shape is checked: a record that is not an object still counts as configured,
  // with no nodes and no host.
  state.configured = true;
  if (!record->is_object()) return state;

  state.url = member_or_null(*record, "url");
  if (state.url.is_string()) {
    const UrlParse parsed = parse_url(state.url.get_ref<const std::string&>());
    // A URL that does not parse is still reported in url; just the host stays unset.
    if (parsed.url) state.host = parsed.url->host;
  }
  state.updated_at = member_or_null(*record, "updatedAt");
  state.traffic = member_or_null(*record, "traffic");
  state.expire_at = member_or_null(*record, "expireAt");
  const Json nodes = member_or_null(*record, "nodes");
  if (nodes.is_array()) {
    for (const Json& node : nodes) state.nodes.push_back(summarize_stored_node(node));
  }
  return state;
}

// The protocol is the type of the first outbound alone, or "vless" when that cannot be read. An
// imported id overrides the source the caller passed.
NodeSummary sanitize_node_metadata(const Json& node, std::string_view source) {
  NodeSummary summary;
  summary.id = text_or(node, "id", "node");
  summary.name = text_or(node, "name", "VPN 节点");
  summary.region = text_or(node, "region", "");
  summary.protocol = "vless";
  if (node.is_object()) {
    auto outbounds = node.find("outbounds");
    if (outbounds != node.end() && outbounds->is_array() && !outbounds->empty() &&
        outbounds->front().is_object()) {
      if (auto type = json_string_member(outbounds->front(), "type")) summary.protocol = *type;
    }
  }
  summary.source = is_imported_node_id(summary.id) ? "subscription" : std::string(source);
  return summary;
}

bool is_imported_node_id(std::string_view id) { return id.starts_with(kImportedNodePrefix); }

// The id's prefix picks the source. An imported node needs neither a token nor the account list,
// while any other id needs both.
Result<Json> resolve_node(const AppContext& app, std::string_view id,
                          const std::optional<std::string>& token,
                          const Json::array_t& account_nodes) {
  if (is_imported_node_id(id)) {
    const auto kept = stored_record(app);
    if (!kept || !*kept || !(*kept)->is_object()) return error(kImportedNodeMissing);
    // Points into the cached record, so kept has to stay in scope for the loop; the returned node
    // is a copy.
    const Json* record = &**kept;
    auto nodes = record->find("nodes");
    if (nodes == record->end() || !nodes->is_array()) return error(kImportedNodeMissing);
    // What remains is the id as stored. For a bare prefix it is empty, which matches a node
    // without id text, just as summarize_stored_node lists it. With duplicate ids the first node
    // wins.
    const std::string_view wanted = id.substr(kImportedNodePrefix.size());
    for (const Json& node : *nodes) {
      if (text_or(node, "id", "") == wanted) return node;
    }
    return error(kImportedNodeMissing);
  }

  // Only the token's presence is tested here, not whether it is still accepted.
  if (!token || token->empty()) return error(kSignedOut);
  if (account_nodes.empty()) return error(kNoAccountNodes);
  for (const Json& node : account_nodes) {
    if (node.is_object() && member_text_is(node, "id", id)) return node;
  }
  // An id the list does not know still connects, through the list's first node.
  return account_nodes.front();
}

Result<Json> resolve_chained_node(const AppContext& app, const Json& entry,
                                  std::string_view entry_id,
                                  const std::optional<std::string>& chain_id) {
  // Without a chain id the entry is returned unchanged.
  if (!chain_id || chain_id->empty()) return entry;
  if (!is_imported_node_id(*chain_id) || *chain_id == entry_id) return error(kBadChainExit);

  // The prefix was checked above, so this lookup stays within the stored record and needs no token
  // or account nodes.
  Result<Json> exit = resolve_node(app, *chain_id, std::nullopt, {});
  if (!exit.ok()) return Error{exit.error()};
  Result<Json> entry_outbound = find_outbound_by_proxy_tag(entry);
  if (!entry_outbound.ok()) return Error{entry_outbound.error()};
  Result<Json> exit_outbound = find_outbound_by_proxy_tag(exit.value());
  if (!exit_outbound.ok()) return Error{exit_outbound.error()};
  for (const Json* outbound : {&entry_outbound.value(), &exit_outbound.value()}) {
    if (outbound->is_object() && member_text_is(*outbound, "type", "direct")) {
      return error(kChainNeedsProxies);
    }
  }

  Result<Json> entry_clean = sanitize_outbound_value(entry_outbound.value(), false);
  if (!entry_clean.ok()) return Error{entry_clean.error()};
  Result<Json> exit_clean = sanitize_outbound_value(exit_outbound.value(), false);
  if (!exit_clean.ok()) return Error{exit_clean.error()};
  Json first = std::move(entry_clean).value();
  Json second = std::move(exit_clean).value();
  // Tags are set after cleaning and replace those the outbounds came with. Two nodes may both use
  // "proxy", and the detour needs names that differ.
  first["tag"] = kChainEntryTag;
  second["tag"] = kChainExitTag;
  // The exit server is dialled through the entry: traffic goes to the entry first, then to the
  // exit, and proxyTag below names the exit as the outbound to use.
  second["detour"] = kChainEntryTag;
  // The chain keeps the entry's id and name, so the running connection is shown as that node and a
  // restart records the same node.
  Json chained = Json{{"id", std::string(entry_id)},
                      {"proxyTag", kChainExitTag},
                      {"outbounds", Json::array({first, second})}};
  // The entry is known to be an object here, because find_outbound_by_proxy_tag fails for anything
  // else.
  if (auto name = entry.find("name"); name != entry.end() && name->is_string())
    chained["name"] = *name;
  return chained;
}

// Picks the first outbound whose tag equals the node's proxyTag, or "proxy" when the node names
// none. With tags "a" and "proxy" and no proxyTag, the second is returned. There is no fallback to
// another outbound when no tag matches.
Result<Json> find_outbound_by_proxy_tag(const Json& node) {
  if (!node.is_object()) return error(kChainNoOutbound);
  const std::string wanted = text_or(node, "proxyTag", "proxy");
  auto outbounds = node.find("outbounds");
  if (outbounds == node.end() || !outbounds->is_array()) return error(kChainNoOutbound);
  for (const Json& outbound : *outbounds) {
    if (outbound.is_object() && member_text_is(outbound, "tag", wanted)) return outbound;
  }
  return error(kChainNoOutbound);
}

}  // namespace mivra
