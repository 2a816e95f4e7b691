/*
 * Keeps a site rule set and an IPv4 route list on disk, with a JSON manifest that dates them, and
 * hands the routes and a shipped domain list to callers. A refresh takes the gate, seeds from the
 * shipped copies when the files are not ready, stops there if the manifest is fresh, and otherwise
 * downloads both bodies into memory, installs them and writes the manifest last. A failed download
 * therefore leaves the files on disk as they were. Readers use separate state: routes go through a
 * file cache, domains through a map with its own mutex.
 */
#include "profile/rules.h"

#include <charconv>
#include <condition_variable>
#include <map>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/http.h"
#include "base/http_caps.h"
#include "base/last_file_cache.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/time.h"
#include "profile/paths.h"

namespace mivra {
namespace {

constexpr std::string_view kUserAgent = "MIVRA/1.0 rule-updater";
constexpr std::string_view kDownloadFailed = "国内分流规则下载失败，请检查网络后重试。";
constexpr std::string_view kRouteListInvalid = "内置国内 IP 路由表缺失或格式无效。";
constexpr std::string_view kDomesticListInvalid = "内置国内域名规则格式无效。";
constexpr std::string_view kShippedRulesDir = "route-rules/sing-box";
constexpr std::string_view kShippedRouteList = "route-rules/sing-box/chnroutes.txt";
constexpr std::string_view kDomesticDomains = "route-rules/domestic-domains.json";
constexpr std::string_view kRouteListName = "chnroutes.txt";
// Counted after blank and comment lines are dropped. It catches a list that was cut short yet
// still consists of well-formed lines.
constexpr std::size_t kMinRouteLines = 1000;
constexpr long kDefaultRedirects = 10;

// One refresh at a time, so two refreshes never install halves of different downloads. A
// waiting refresh gives up as soon as its stop token fires.
class RefreshGate {
 public:
  // The wait returns the value of its condition once a stop is requested, so an idle gate is
  // acquired even with a token that has already fired. Callers that hold the gate must still check
  // the token themselves.
  bool acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!idle_.wait(lock, stop, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    // Sent after the mutex is free so that woken threads do not block on it at once. Each one
    // rechecks `busy_` under the lock, so a single waiter gets the gate and the others sleep
    // again.
    idle_.notify_all();
  }

 private:
  std::mutex mutex_;
  // The `_any` variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any idle_;
  bool busy_ = false;
};

RefreshGate g_refresh_gate;

// Scope-bound ownership of the gate, so every return path of a refresh releases it. Check `held()`
// after construction, because a stop during the wait leaves the object without the gate.
class GateHold {
 public:
  GateHold(RefreshGate& gate, std::stop_token stop)
      : gate_(gate), held_(gate.acquire(std::move(stop))) {}
  ~GateHold() {
    // Releasing without holding would clear `busy_` while another refresh is still running and let
    // a third one in.
    if (held_) gate_.release();
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  bool held() const { return held_; }

 private:
  RefreshGate& gate_;
  bool held_;
};

// The manifest as JSON, or nothing when it is missing, unreadable or not JSON.
std::optional<Json> read_manifest(const fs::path& path) { return read_json_file(path); }

// The manifest's `updatedAt` exactly as stored, or null.
Json stored_updated_at(const std::optional<Json>& manifest) {
  // A manifest that parses but is not an object, such as `[]`, counts as having no date.
  if (!manifest || !manifest->is_object()) return nullptr;
  const auto found = manifest->find("updatedAt");
  return found == manifest->end() ? Json(nullptr) : *found;
}

// A text `updatedAt` younger than a day. Numbers (the seeded form) never count as fresh.
bool manifest_is_fresh(const std::optional<Json>& manifest) {
  std::string text;
  if (manifest && manifest->is_object()) {
    if (const auto found = manifest->find("updatedAt");
        found != manifest->end() && found->is_string()) {
      text = found->get<std::string>();
    }
  }
  // RFC 3339 text is tried first, then plain decimal seconds. Text that fits neither leaves the
  // stamp at 0, which is rejected below.
  std::int64_t stamp = 0;
  if (const auto parsed = parse_rfc3339(text)) {
    stamp = *parsed;
  } else if (const auto seconds = parse_unsigned_decimal<std::uint64_t>(text)) {
    // Clamped before the cast, so a value above INT64_MAX cannot turn into a negative time.
    stamp = *seconds > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                             : static_cast<std::int64_t>(*seconds);
  }
  if (stamp <= 0) return false;
  const auto now = static_cast<std::int64_t>(unix_stamp());
  // A stamp in the future gets age 0 and so counts as fresh. With now at 1700100000, a stamp of
  // 1700013601 has age 86399 and is fresh, while 1700013600 has age 86400 and is stale.
  const std::int64_t age = now > stamp ? now - stamp : 0;
  return age < static_cast<std::int64_t>(kRulesFreshSeconds);
}

// What a refresh answers when it keeps the files on disk.
Result<Json> kept_files(bool ready, const std::optional<Json>& manifest) {
  // A failed or stopped download becomes an error only when there are no usable files. Otherwise
  // the caller gets a success with `reusedCache` set to true.
  if (!ready) return Error{std::string(kDownloadFailed)};
  Json answer = Json::object();
  answer["reusedCache"] = true;
  answer["updatedAt"] = stored_updated_at(manifest);
  return answer;
}

// Copies the shipped rule files into `rules`; true when every row was copied.
bool seed_from_shipped(const AppContext* app, const std::array<RuleFileSpec, 2>& table,
                       const fs::path& rules) {
  Result<fs::path> shipped = resource_file_from_opt(app, kShippedRulesDir);
  if (!shipped.ok()) return false;
  bool all_copied = true;
  for (const RuleFileSpec& row : table) {
    const fs::path source = shipped.value() / row.file_name;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(source, ec);
    // The source is measured before the copy so that an undersized shipped file does not overwrite
    // what is in `rules`. The loop goes on to the other row, but the result is already false.
    if (ec || size < row.min_size) {
      all_copied = false;
      continue;
    }
    fs::copy_file(source, rules / row.file_name, fs::copy_options::overwrite_existing, ec);
    if (ec) all_copied = false;
  }
  return all_copied;
}

// Seeds `rules` from the shipped copies when its files are not ready, writing the seeded manifest
// (a write error ignored); true when the files are ready.
bool seed_when_not_ready(const AppContext* app, const std::array<RuleFileSpec, 2>& table,
                         const fs::path& rules, const fs::path& manifest_path) {
  // Ready files keep their manifest untouched, so a recorded download date survives later calls.
  if (rules_ready(rules)) return true;
  if (!seed_from_shipped(app, table, rules) || !rules_ready(rules)) return false;
  Json seeded = Json::object();
  seeded["source"] = "bundled";
  // Stored as a number on purpose: `manifest_is_fresh` reads text only, so the next refresh that
  // is not forced still goes to the network.
  seeded["updatedAt"] = unix_stamp();
  (void)write_file_atomic(manifest_path, to_compact(seeded));
  return true;
}

// `update_rule_sets` treats the last two alike and keeps the files on disk. A cancelled fetch
// differs inside `fetch_row`, where it ends the row without trying the mirror.
enum class FetchOutcome { kAccepted, kFailed, kCancelled };

// The primary, then the mirror; the first acceptable body ends the row.
FetchOutcome fetch_row(const RuleFileSpec& row, std::chrono::milliseconds timeout,
                       const std::stop_token& stop, std::string* body) {
  for (const std::string& url : {row.primary_url, row.mirror_url}) {
    // Checked before each URL, because the gate can be acquired with a token that has already
    // fired and a stop may also arrive between the two attempts.
    if (stop.stop_requested()) return FetchOutcome::kCancelled;
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    request.user_agent = std::string(kUserAgent);
    request.max_redirects = kDefaultRedirects;
    request.proxy_from_environment = true;  // the client's default proxy handling
    request.max_body_bytes = kMaxRuleFileBytes;
    // Looks at the declared length as soon as the headers arrive. The size test on the finished
    // body below is still needed, since a response may declare no length.
    request.on_headers = [](long status, const std::map<std::string, std::string>& headers) {
      return content_length_within(status, headers, kMaxRuleFileBytes);
    };
    HttpResult result = http_fetch(request, stop);
    if (!result.ok()) {
      // A stop must not look like an unreachable host, or the loop would go on to the mirror.
      if (result.error().cancelled || stop.stop_requested()) return FetchOutcome::kCancelled;
      continue;
    }
    HttpResponse& response = result.value();
    if (response.status < 200 || response.status > 299) continue;
    // Both limits are inclusive: a body of exactly `min_size` or exactly 52428800 bytes passes.
    if (response.body.size() > kMaxRuleFileBytes || response.body.size() < row.min_size) continue;
    // The route list is text and can be checked line by line. The other row is judged by status
    // and size alone.
    if (row.file_name == kRouteListName && !ip_rules_valid(utf8_lossy(response.body))) continue;
    *body = std::move(response.body);
    return FetchOutcome::kAccepted;
  }
  return FetchOutcome::kFailed;
}

// Writes each body under its ".download" name, then renames it over the rule file.
Status install_rows(const std::array<RuleFileSpec, 2>& table,
                    const std::array<std::string, 2>& bodies, const fs::path& rules) {
  // The first failure ends the install, and `update_rule_sets` then returns its error without
  // writing a manifest.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const fs::path target = rules / table[i].file_name;
    const fs::path download = temp_sibling_path(target, TempSibling::kAppendDownload);
    if (Status installed = replace_file_atomic(target, download, bodies[i]); !installed.ok()) {
      return installed;
    }
  }
  return {};
}

bool is_canonical_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = s.find('.', pos);
    const std::string_view part =
        s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    // At most three digits reach this point, so the conversion cannot overflow and its error code
    // needs no check.
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// Calls `visit` with each trimmed line that is neither blank nor a comment.
template <class Visit>
void for_each_route_line(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  // With `<=`, text ending in a newline yields one last empty line, which is skipped, and a last
  // line without a newline is still visited. `visit` returns false to end the walk early.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_white_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (!visit(line)) return;
  }
}

// The first successful read of each domestic list file, kept for the rest of the process.
std::mutex g_domains_mutex;
// Keyed by the resolved path and guarded by `g_domains_mutex`. Failures are not stored, so a later
// call reads the file again.
std::map<fs::path, std::vector<std::string>> g_domains;

Result<std::vector<std::string>> read_domestic_domains(const fs::path& path) {
  Result<std::string> text = read_file(path);
  if (!text.ok()) return Error{text.error()};
  Json document;
  try {
    document = Json::parse(text.value());
  } catch (const Json::exception& e) {
    return Error{e.what()};
  }
  const auto found = document.is_object() ? document.find("domainSuffix") : document.end();
  if (!document.is_object() || found == document.end() || !found->is_array()) {
    return Error{std::string(kDomesticListInvalid)};
  }
  std::vector<std::string> suffixes;
  for (const Json& item : *found) {
    // Entries that are not strings are dropped without an error. Order, case, spaces and
    // duplicates stay as they are in the file.
    if (item.is_string()) suffixes.push_back(item.get<std::string>());
  }
  return suffixes;
}

}  // namespace

std::array<RuleFileSpec, 2> rule_file_table(const RuleUpdaterSettings& settings) {
  // The row order matters: `bodies` and the manifest's `sources` use the same indexes.
  return {RuleFileSpec{"geosite-cn.srs", 2048, settings.geosite_primary_url,
                       settings.geosite_mirror_url},
          RuleFileSpec{kRouteListName, 1024, settings.chnroutes_primary_url,
                       settings.chnroutes_mirror_url}};
}

Result<fs::path> rules_dir(const fs::path& data_dir) {
  fs::path rules = data_dir / kRulesDirName;
  if (Status created = create_dir_all(rules); !created.ok()) return Error{created.error()};
  return rules;
}

bool rules_ready(const fs::path& dir) {
  // Empty settings are enough here, since names and minimum sizes do not depend on the URLs.
  // Contents are not examined: 1024 bytes of "#" pass as a route list.
  for (const RuleFileSpec& row : rule_file_table({})) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(dir / row.file_name, ec);
    if (ec || size < row.min_size) return false;
  }
  return true;
}

bool ip_rules_valid(std::string_view text) {
  std::size_t valid = 0;
  bool all_valid = true;
  for_each_route_line(text, [&](std::string_view line) {
    const std::size_t slash = line.find('/');
    const bool ok =
        slash != std::string_view::npos && is_canonical_ipv4(line.substr(0, slash)) && [&] {
          const auto prefix = parse_unsigned_decimal<std::uint8_t>(line.substr(slash + 1));
          return prefix && *prefix <= 32;
        }();
    if (!ok) {
      all_valid = false;
      return false;
    }
    ++valid;
    return true;
  });
  return all_valid && valid >= kMinRouteLines;
}

namespace {

using RouteLines = std::vector<std::string>;
// The lines of the last route list read, kept while its file is unchanged: every configuration
// build with smart split needs them.
LastFileCache<std::optional<RouteLines>> g_route_lines;

// The lines of a route list when it is readable UTF-8 and valid as a whole.
std::optional<RouteLines> valid_route_lines(const fs::path& path) {
  Result<std::string> text = read_file(path);
  if (!text.ok() || !is_valid_utf8(text.value()) || !ip_rules_valid(text.value())) {
    return std::nullopt;
  }
  // Filled in a second pass, once the whole list is known to be valid. Each line is copied because
  // the views point into `text`, which ends with this function.
  RouteLines lines;
  for_each_route_line(text.value(), [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

}  // namespace

Result<std::vector<std::string>> local_ip_ranges_from_dir(const AppContext* app,
                                                          const fs::path& data_dir) {
  const fs::path rules = data_dir / kRulesDirName;
  (void)create_dir_all(rules);
  fs::path source = rules / kRouteListName;
  std::error_code ec;
  // Existence alone decides the source. A damaged list in "rules/" therefore gives an error below
  // instead of falling back to the shipped copy.
  if (!fs::exists(source, ec)) {
    Result<fs::path> shipped = resource_file_from_opt(app, kShippedRouteList);
    if (!shipped.ok()) return Error{shipped.error()};
    source = shipped.value();
  }
  const auto lines = g_route_lines.get(source, valid_route_lines);
  if (!lines || !*lines) return Error{std::string(kRouteListInvalid)};
  // Returns a copy, so callers may change their list without touching the cached one.
  return **lines;
}

Result<std::vector<std::string>> local_domains_from_opt(const AppContext* app) {
  Result<fs::path> path = resource_file_from_opt(app, kDomesticDomains);
  if (!path.ok()) return Error{path.error()};
  {
    std::lock_guard lock(g_domains_mutex);
    if (const auto kept = g_domains.find(path.value()); kept != g_domains.end())
      return kept->second;
  }
  // The file is read without the lock, so a slow read does not block other callers. Two threads
  // may both load it; `try_emplace` keeps the first list and both return that one.
  Result<std::vector<std::string>> loaded = read_domestic_domains(path.value());
  if (!loaded.ok()) return loaded;
  std::lock_guard lock(g_domains_mutex);
  return g_domains.try_emplace(path.value(), std::move(loaded).value()).first->second;
}

Result<Json> update_rule_sets(const AppContext* app, const fs::path& data_dir, bool force,
                              const RuleUpdaterSettings& settings, std::stop_token stop) {
  Result<fs::path> rules_result = rules_dir(data_dir);
  if (!rules_result.ok()) return Error{rules_result.error()};
  const fs::path& rules = rules_result.value();
  const fs::path manifest_path = data_dir / kRulesManifestFile;
  const std::array<RuleFileSpec, 2> table = rule_file_table(settings);

  // Held until the function returns, which covers the manifest write. The manifest is read after
  // this point so that a refresh that had to wait sees what the previous one recorded.
  GateHold hold(g_refresh_gate, stop);
  if (!hold.held()) return kept_files(rules_ready(rules), read_manifest(manifest_path));

  std::optional<Json> manifest = read_manifest(manifest_path);
  const bool ready = seed_when_not_ready(app, table, rules, manifest_path);
  // Seeding may have replaced the manifest. If this second read yields nothing, the earlier one
  // stands.
  if (std::optional<Json> reread = read_manifest(manifest_path)) manifest = std::move(reread);

  if (!force && ready && manifest_is_fresh(manifest)) {
    Json answer = Json::object();
    answer["reusedCache"] = true;
    // `manifest_is_fresh` has just shown that this is an object with a text `updatedAt`, so the
    // access cannot insert a null.
    answer["updatedAt"] = (*manifest)["updatedAt"];
    return answer;
  }

  // Both bodies stay in memory until both are accepted, so a failure on the second row discards
  // the first without touching the disk.
  std::array<std::string, 2> bodies;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (fetch_row(table[i], settings.timeout, stop, &bodies[i]) != FetchOutcome::kAccepted) {
      return kept_files(ready, manifest);
    }
  }
  if (Status installed = install_rows(table, bodies, rules); !installed.ok()) {
    return Error{installed.error()};
  }

  const std::string updated_at = chrono_free_now();
  Json downloaded = Json::object();
  // Lists the primary URLs even when a mirror served the body.
  downloaded["sources"] = Json::array({table[0].primary_url, table[1].primary_url});
  downloaded["updatedAt"] = updated_at;
  // Written after both files are in place. Written earlier, it could make `manifest_is_fresh`
  // vouch for files that were not yet installed.
  if (Status written = write_file_atomic(manifest_path, to_compact(downloaded)); !written.ok()) {
    return Error{written.error()};
  }
  Json answer = Json::object();
  answer["reusedCache"] = false;
  answer["updatedAt"] = updated_at;
  return answer;
}

bool seed_rule_sets(const AppContext* app, const fs::path& data_dir) {
  Result<fs::path> rules = rules_dir(data_dir);
  if (!rules.ok()) return false;
  // Seeding uses only names and minimum sizes, so the table is built without URLs.
  return seed_when_not_ready(app, rule_file_table({}), rules.value(),
                             data_dir / kRulesManifestFile);
}

bool rule_sets_fresh(const fs::path& data_dir) {
  // Looks at the manifest alone, not at the rule files. It is false after a seed, because the
  // seeded date is a number.
  return manifest_is_fresh(read_manifest(data_dir / kRulesManifestFile));
}

Result<Json> get_rule_status(const fs::path& data_dir) {
  Result<fs::path> rules = rules_dir(data_dir);
  if (!rules.ok()) return Error{rules.error()};
  Json answer = Json::object();
  answer["ready"] = rules_ready(rules.value());
  answer["updatedAt"] = stored_updated_at(read_manifest(data_dir / kRulesManifestFile));
  return answer;
}

Result<Json> update_rules(const AppContext* app, const fs::path& data_dir,
                          const RuleUpdaterSettings& settings, std::stop_token stop) {
  // Forcing skips the freshness test but not the seeding, so a failed first download can still
  // answer with the shipped copies.
  return update_rule_sets(app, data_dir, /*force=*/true, settings, std::move(stop));
}

}  // namespace mivra
