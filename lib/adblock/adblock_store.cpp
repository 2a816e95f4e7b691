/*
 * Reads and writes the ad-block files in the data directory and answers the page commands about
 * them. Readers get a parsed list from the current file, else the previous one, else the built-in
 * list, with both files behind caches. Saving settings checks the allowlist before anything is
 * written. An update downloads and checks a list first, then takes the install lock to stage the
 * new file, copy the current one to the previous name and rename the staged one into place.
 */
#include "adblock_store.h"

#include <mutex>
#include <system_error>

#include "adblock.h"
#include "base/files.h"
#include "base/http.h"
#include "base/http_caps.h"
#include "base/last_file_cache.h"
#include "base/text.h"

namespace mivra::adblock {
namespace {

constexpr std::string_view kUserAgent = "MIVRA/1.0 adblock-updater";
constexpr std::string_view kDownloadFailed = "广告规则下载失败，继续使用现有规则。";
constexpr std::string_view kSaveFailed = "保存广告规则失败：";
constexpr long kDefaultRedirects = 10;

// Settings writes and list installations each run one at a time, so two concurrent calls
// never leave a file holding parts of both.
std::mutex g_settings_mutex;
std::mutex g_install_mutex;

// Stands in for a missing or unparsable file only. A file that parses but lacks "enabled" does not
// come here and is reported as off by get_adblock_settings.
Json default_settings() {
  Json settings = Json::object();
  settings["allowlist"] = Json::array();
  settings["enabled"] = true;
  return settings;
}

using HostList = std::vector<std::string>;
// The parsed lists, kept while their files are unchanged: every configuration build needs them.
LastFileCache<std::optional<HostList>> g_current_list;
LastFileCache<std::optional<HostList>> g_previous_list;

// The names of a block-list file when it is readable UTF-8 and names enough hosts.
std::optional<std::vector<std::string>> usable_list(const fs::path& path) {
  Result<std::string> text = read_file(path);
  if (!text.ok() || !is_valid_utf8(text.value())) return std::nullopt;
  std::vector<std::string> hosts = parse_hosts(text.value());
  // Counts distinct names after parsing, so a hundred lines repeating one host count as one.
  if (hosts.size() < kMinHostCount) return std::nullopt;
  return hosts;
}

// The body of the first URL that answers a usable list.
std::optional<std::string> download_list(const AdblockUpdaterSettings& settings) {
  // The order matters: the CDN is asked only after the raw host's answer failed one of the checks
  // below.
  for (const std::string& url : {settings.raw_url, settings.cdn_url}) {
    HttpRequest request;
    request.url = url;
    request.timeout = settings.timeout;
    request.user_agent = std::string(kUserAgent);
    request.max_redirects = kDefaultRedirects;
    request.proxy_from_environment = true;  // the client's default proxy handling
    request.max_body_bytes = kMaxDownloadBytes;
    // Judges the declared length before the body is transferred; max_body_bytes covers answers
    // that declare none.
    request.on_headers = [](long status, const std::map<std::string, std::string>& headers) {
      return content_length_within(status, headers, kMaxDownloadBytes);
    };
    HttpResult result = http_fetch(request);
    if (!result.ok()) continue;
    HttpResponse& response = result.value();
    if (response.status < 200 || response.status > 299) continue;
    if (response.body.size() > kMaxDownloadBytes || !is_valid_utf8(response.body)) continue;
    // Encoding and host count are held to the same tests as in usable_list, so an installed list
    // is accepted when it is read back.
    if (parse_hosts(response.body).size() < kMinHostCount) continue;
    return std::move(response.body);
  }
  return std::nullopt;
}

}  // namespace

Json adblock_settings(const fs::path& data_dir) {
  std::optional<Json> parsed = read_json_file(data_dir / kSettingsFile);
  if (!parsed) return default_settings();
  return std::move(*parsed);
}

std::shared_ptr<const std::vector<std::string>> adblock_hosts(const fs::path& data_dir) {
  const auto usable = [](LastFileCache<std::optional<HostList>>& cache, const fs::path& path) {
    const std::shared_ptr<const std::optional<HostList>> list = cache.get(path, usable_list);
    // The returned pointer shares ownership of the cached optional but points at the vector inside
    // it, so a caller's list stays alive even if the cache moves on to a newer one.
    return list && *list ? std::shared_ptr<const HostList>(list, &**list) : nullptr;
  };
  if (auto current = usable(g_current_list, data_dir / kHostsFile)) return current;
  if (auto previous = usable(g_previous_list, data_dir / kHostsPreviousFile)) return previous;
  // Parsed once, on the first call that finds neither file usable, and shared by later calls.
  static const auto builtin = std::make_shared<const HostList>(parse_hosts(builtin_hosts()));
  return builtin;
}

Result<Json> get_adblock_settings(const fs::path& data_dir) {
  const Json settings = adblock_settings(data_dir);
  // These starting values apply when the file holds another JSON type or a key of the wrong type:
  // {"enabled":"yes"} reads as false.
  bool enabled = false;
  Json allowlist = Json::array();
  if (settings.is_object()) {
    if (const auto found = settings.find("enabled");
        found != settings.end() && found->is_boolean()) {
      enabled = found->get<bool>();
    }
    if (const auto found = settings.find("allowlist");
        found != settings.end() && found->is_array()) {
      allowlist = *found;
    }
  }
  Json answer = Json::object();
  answer["allowlist"] = std::move(allowlist);
  answer["enabled"] = enabled;
  answer["ruleCount"] = adblock_hosts(data_dir)->size();
  return answer;
}

Result<Json> set_adblock_settings(const fs::path& data_dir, bool enabled,
                                  const std::vector<std::string>& allowlist) {
  AdblockSettings settings;
  settings.enabled = enabled;
  for (const std::string& entry : allowlist) {
    std::string normalised = ascii_lower(trim_white_space(entry));
    if (!normalised.empty()) settings.allowlist.push_back(std::move(normalised));
  }
  // The rule is built only for its checks and then dropped. Returning here leaves the old settings
  // file untouched.
  if (Result<Json> rule = dns_rule_for_hosts(*adblock_hosts(data_dir), settings.allowlist);
      !rule.ok()) {
    return Error{rule.error()};
  }
  Json file = Json::object();
  file["allowlist"] = settings.allowlist;
  file["enabled"] = settings.enabled;
  {
    std::lock_guard lock(g_settings_mutex);
    if (Status written = write_file_atomic(data_dir / kSettingsFile, to_compact(file));
        !written.ok()) {
      return Error{written.error()};
    }
  }
  Json answer = Json::object();
  answer["ok"] = true;
  return answer;
}

Result<Json> update_adblock_rules(const fs::path& data_dir,
                                  const AdblockUpdaterSettings& settings) {
  std::optional<std::string> body = download_list(settings);
  if (!body) return Error{std::string(kDownloadFailed)};
  const std::size_t rule_count = parse_hosts(*body).size();

  // Taken after the download, so a slow server does not hold up another installation. The lock
  // also guards the download name, which concurrent updates share.
  std::lock_guard lock(g_install_mutex);
  const fs::path current = data_dir / kHostsFile;
  const fs::path download = data_dir / kHostsDownloadFile;
  const fs::path previous = data_dir / kHostsPreviousFile;
  if (Status staged = stage_file(download, *body); !staged.ok()) return Error{staged.error()};

  // The list in use stays under its name until the new one replaces it in one rename, so a crash
  // at any step leaves a whole list there; the copy kept as the previous list is whole as well.
  std::error_code ec;
  // A first installation has nothing to keep, so no previous file appears.
  if (fs::exists(current, ec)) {
    Result<std::string> kept = read_file(current);
    Status backed_up = kept.ok() ? write_file_atomic(previous, kept.value()) : Error{kept.error()};
    if (!backed_up.ok()) {
      // Without its backup the current list must not be replaced, so the staged file is dropped.
      remove_file_quietly(download);
      return Error{backed_up.error()};
    }
  }
  if (Status installed = install_staged_file(download, current); !installed.ok()) {
    return Error{std::string(kSaveFailed) + installed.error()};
  }
  Json answer = Json::object();
  answer["ruleCount"] = rule_count;
  return answer;
}

}  // namespace mivra::adblock
