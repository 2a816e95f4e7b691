// Fuzz target for the subscription record. The input, stored as "subscription.bin" as it is, never
// reads as a record (the vault did not write it); as JSON it is read both as a stored record
// (whatever an old or damaged file decrypts to) and, when it has a `nodes` array, as the page's
// save. A stored record always gives one summary per stored node; a save reads back as the
// state it answered and keeps only public servers; every stored node resolves by its id, and a
// chain of two stored nodes leaves through its entry.
#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "profile/testing/fuzz_host_oracle.h"
#include "profile/subscription_store.h"
#include "profile/vault.h"
#include "testing/fake_app_context.h"
#include "testing/fuzz_check.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

constexpr std::size_t kResolvedNodes = 4;

void check_stored_record(const Json& record) {
  const SubscriptionState state = subscription_info(record);
  fuzz::require(state.configured, "a stored record counts as configured");
  const Json* nodes = record.is_object() && record.contains("nodes") ? &record["nodes"] : nullptr;
  fuzz::require(state.nodes.size() == (nodes != nullptr && nodes->is_array() ? nodes->size() : 0),
                "one summary per stored node");
  for (const SubscriptionNodeSummary& node : state.nodes) {
    fuzz::require(node.id.starts_with(kImportedNodePrefix), "a stored node lists as imported");
  }
  to_compact(state.to_json());
}

void check_stored_node(const Json& node) {
  const Json& outbounds = node["outbounds"];
  fuzz::require(outbounds.is_array() && !outbounds.empty() && outbounds.size() <= kMaxNodeOutbounds,
                "a stored node keeps 1..4 outbounds");
  for (const Json& outbound : outbounds) {
    fuzz::require(fuzz::host_leads_to_public(outbound["server"].get<std::string>()),
                  "a stored server leads only to public addresses");
  }
}

// The application handle of every run: one data directory for the whole process.
const testing::FakeAppContext& fuzz_app() {
  static const testing::TempDir dir;
  static const testing::FakeAppContext app(dir.path(), dir.path());
  return app;
}

void check_foreign_file(std::string_view bytes) {
  const AppContext& app = fuzz_app();
  const std::filesystem::path file = app.app_data_dir().value() / kSubscriptionFileName;
  // Always a new file: one replaced in place (or renamed over) is flushed to disk on close,
  // which would slow every run down to the disk's pace.
  std::filesystem::remove(file);
  fuzz::require(write_file(file, bytes).ok(), "the fuzz data directory is writable");
  fuzz::require(!read_subscription(app), "bytes the vault did not write never read as a record");
  std::filesystem::remove(file);
}

void check_save(const Json& input) {
  const AppContext& app = fuzz_app();
  const Json url = input.value("url", Json("https://sub.example.com/list"));
  const Json traffic = input.value("traffic", Json(nullptr));
  const Result<SavedSubscription> saved =
      save_subscription(app, url.is_string() ? url.get<std::string>() : "",
                        input["nodes"].get_ref<const Json::array_t&>(),
                        traffic.is_null() ? std::nullopt : std::optional<Json>(traffic),
                        json_unsigned(input.value("expireAt", Json(nullptr))));
  if (!saved.ok()) return;

  const std::optional<Json> stored = read_subscription(app);
  const SubscriptionState& answered = saved.value();
  fuzz::require(stored && subscription_info(stored).to_json() == answered.to_json(),
                "a saved record reads back as the state the save answered");
  const Json& nodes = (*stored)["nodes"];
  for (const Json& node : nodes) check_stored_node(node);

  const std::size_t resolved = std::min(nodes.size(), kResolvedNodes);
  for (std::size_t i = 0; i < resolved; ++i) {
    const std::string id = saved.value().nodes[i].id;
    const Result<Json> node = resolve_node(app, id, std::nullopt, {});
    const auto first = std::find_if(nodes.begin(), nodes.end(), [&](const Json& candidate) {
      return std::string(kImportedNodePrefix) + candidate["id"].get<std::string>() == id;
    });
    fuzz::require(node.ok() && node.value() == *first, "a stored node resolves by its id");
  }
  if (nodes.size() >= 2 && saved.value().nodes[0].id != saved.value().nodes[1].id) {
    const Result<Json> chain =
        resolve_chained_node(app, nodes[0], saved.value().nodes[0].id, saved.value().nodes[1].id);
    if (!chain.ok()) return;  // a node whose outbounds all carry chain tags has no proxy
    fuzz::require(chain.value()["outbounds"][1]["detour"] == "chain-entry",
                  "the exit of a chain leaves through the entry");
    for (const Json& outbound : chain.value()["outbounds"]) {
      fuzz::require(fuzz::host_leads_to_public(outbound["server"].get<std::string>()),
                    "a chained server leads only to public addresses");
    }
  }
}

}  // namespace
}  // namespace mivra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mivra;
  check_foreign_file(fuzz::as_text(data, size));
  const std::optional<Json> value = parse_json(fuzz::as_text(data, size));
  if (!value) return 0;
  check_stored_record(*value);
  if (value->is_object() && value->contains("nodes") && (*value)["nodes"].is_array()) {
    check_save(*value);
  }
  return 0;
}
