#pragma once
// The ad-block files of the app data directory: the settings, the downloaded block list with its
// previous generation, and the page commands around them. Everything takes the data directory,
// so it works without the window shell.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace mivra::adblock {

namespace fs = std::filesystem;

inline constexpr std::string_view kSettingsFile = "adblock-settings.json";
inline constexpr std::string_view kHostsFile = "adblock-hosts.txt";
inline constexpr std::string_view kHostsDownloadFile = "adblock-hosts.download";
inline constexpr std::string_view kHostsPreviousFile = "adblock-hosts.previous";
// A downloaded list longer than this is refused (also by its declared Content-Length).
inline constexpr std::size_t kMaxDownloadBytes = 2'000'000;

// What "adblock-settings.json" holds, written compact with its keys in byte order.
struct AdblockSettings {
  std::vector<std::string> allowlist;  // normalised suffixes
  bool enabled = true;
};

// Where the block list comes from: a raw-file host, then a CDN. The program gives the public
// hosts; tests point both at loopback. A download from an empty URL fails like an unreachable
// host.
struct AdblockUpdaterSettings {
  std::string raw_url;
  std::string cdn_url;
  std::chrono::milliseconds timeout{25000};  // each whole request
};

// The settings file as a JSON value, whatever it holds; the default object ({"allowlist":[],
// "enabled":true}) when it is missing or not JSON (a file that is not JSON is first kept as
// "adblock-settings.json.corrupt").
Json adblock_settings(const fs::path& data_dir);

// The host names of the block list in use: "adblock-hosts.txt", else "adblock-hosts.previous",
// else the built-in list; a file counts only when it is readable UTF-8 with at least 100 names.
// The names come back parsed, and each file's names are kept while the file is unchanged, so no
// build parses an unchanged list again.
std::shared_ptr<const std::vector<std::string>> adblock_hosts(const fs::path& data_dir);

// Page command bodies.
// `allowlist`, `enabled` and `ruleCount`.
Result<Json> get_adblock_settings(const fs::path& data_dir);
// Normalises and validates the allowlist, then writes the settings; answers `ok` true.
Result<Json> set_adblock_settings(const fs::path& data_dir, bool enabled,
                                  const std::vector<std::string>& allowlist);
// Downloads a new list and moves it into place, keeping the replaced one as the previous
// generation; answers `ruleCount`.
Result<Json> update_adblock_rules(const fs::path& data_dir, const AdblockUpdaterSettings& settings);

}  // namespace mivra::adblock
