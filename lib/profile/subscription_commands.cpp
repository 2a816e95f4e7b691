#include "profile/subscription_commands.h"

#include <filesystem>
#include <system_error>

#include "base/os_error.h"
#include "base/time.h"
#include "profile/paths.h"
#include "profile/vault.h"

namespace mivra {
namespace {

bool missing_or_null(const Json& record, std::string_view key) {
  auto it = record.find(key);
  return it == record.end() || it->is_null();
}

bool needs_refresh(const Json& record, std::uint64_t now) {
  if (!record.is_object()) return false;
  // Once both figures are known they are never fetched again.
  if (!missing_or_null(record, "traffic") && !missing_or_null(record, "expireAt")) return false;
  std::uint64_t last_check = 0;
  if (auto it = record.find("userinfoCheckedAt"); it != record.end()) {
    last_check = json_unsigned(*it).value_or(0);
  }
  const std::uint64_t elapsed = now > last_check ? now - last_check : 0;
  if (elapsed <= kUserinfoRefreshSeconds) return false;
  auto url = record.find("url");
  return url != record.end() && url->is_string();
}

// A record is the same one when its `url` and `updatedAt` are: every save stamps a new time.
bool same_record(const Json& a, const Json& b) {
  const auto member = [](const Json& record, std::string_view key) {
    auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
  };
  return a.is_object() && b.is_object() && member(a, "url") == member(b, "url") &&
         member(a, "updatedAt") == member(b, "updatedAt");
}

void apply_figures(Json& record, const SubscriptionUserinfo& userinfo, std::uint64_t now) {
  record["traffic"] = userinfo.traffic ? userinfo.traffic->to_json() : Json(nullptr);
  record["expireAt"] = userinfo.expire_at ? Json(*userinfo.expire_at) : Json(nullptr);
  record["userinfoCheckedAt"] = now;
}

}  // namespace

SubscriptionState get_subscription(const AppContext& app, const SubscriptionFetchOptions& options) {
  const std::optional<Json> record = read_subscription(app);
  const std::uint64_t now = unix_stamp();
  if (!record || !needs_refresh(*record, now)) return subscription_info(record);

  // Only the figures are used; the downloaded nodes are ignored.
  const Result<FetchedSubscription> fetched =
      download_subscription(record->at("url").get_ref<const std::string&>(), options);
  if (!fetched.ok()) return subscription_info(record);

  Result<fs::path> dir = app_data(app);
  if (!dir.ok()) {
    Json refreshed = *record;
    apply_figures(refreshed, fetched.value().userinfo, now);
    return subscription_info(refreshed);
  }

  // The download may take a minute; the figures go only into the record stored now, and only
  // when that is still the one they were fetched for.
  auto lock = lock_subscription_writes();
  std::optional<Json> current = read_subscription_from_dir(dir.value());
  if (!current || !same_record(*current, *record)) return subscription_info(current);
  apply_figures(*current, fetched.value().userinfo, now);
  // A failed write loses only the figures; the answer still shows them.
  (void)encrypted_write(dir.value() / kSubscriptionFileName, to_compact(*current));
  return subscription_info(current);
}

bool uses_imported_node(std::string_view active_node_key) {
  return active_node_key.starts_with(kImportedNodePrefix) ||
         active_node_key.find(std::string("|") + std::string(kImportedNodePrefix)) !=
             std::string_view::npos;
}

Result<Json> remove_subscription(const AppContext& app, OperationLock& operation_lock,
                                 const RunningConnection& connection) {
  const OperationLock::Guard operation = operation_lock.lock();

  // A connection through an imported node must not outlive the subscription.
  const std::optional<std::string> key = connection.active_node_key();
  if (key && uses_imported_node(*key)) {
    Status stopped = connection.disconnect();
    if (!stopped.ok()) return Error{stopped.error()};
  }

  Result<fs::path> dir = app_data(app);
  if (!dir.ok()) return Error{dir.error()};
  auto lock = lock_subscription_writes();
  std::error_code failure;
  std::filesystem::remove(dir.value() / kSubscriptionFileName, failure);
  if (failure && failure != std::errc::no_such_file_or_directory) {
    return Error{os_error_text(failure.value())};
  }
  return Json{{"ok", true}};
}

}  // namespace mivra
