#pragma once
// The inputs of smart split routing: the China site rule set and the China IPv4 route list kept
// in "rules/" of the app data directory (seeded from the shipped copies, refreshed from the
// network at most once a day unless forced), and the shipped domestic domain-suffix list.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "profile/app_context.h"

namespace mivra {

namespace fs = std::filesystem;

inline constexpr std::string_view kRulesManifestFile = "rules-manifest.json";
// A refresh that is not forced keeps files downloaded less than this long ago.
inline constexpr std::uint64_t kRulesFreshSeconds = 86400;
inline constexpr std::size_t kMaxRuleFileBytes = 52'428'800;

// Where the two rule files come from. The program gives the public hosts; tests point every URL
// at loopback. A download from an empty URL fails like an unreachable host.
struct RuleUpdaterSettings {
  std::string geosite_primary_url;
  std::string geosite_mirror_url;
  std::string chnroutes_primary_url;
  std::string chnroutes_mirror_url;
  std::chrono::milliseconds timeout{30000};  // each whole request
};

// One rule file: its name in "rules/", the size below which it counts as missing, and its URLs.
struct RuleFileSpec {
  std::string_view file_name;
  std::uint64_t min_size;
  std::string primary_url;
  std::string mirror_url;
};

// The two rows, always processed in this order: "geosite-cn.srs", then "chnroutes.txt".
std::array<RuleFileSpec, 2> rule_file_table(const RuleUpdaterSettings& settings);

inline constexpr std::string_view kRulesDirName = "rules";

// "rules" in the app data directory, created with its parents.
Result<fs::path> rules_dir(const fs::path& data_dir);
// Both rule files exist in `dir` (links followed) with at least their minimum size.
bool rules_ready(const fs::path& dir);
// At least 1000 lines of canonical dotted-decimal IPv4 "/" prefix (0..32); blank and "#" lines
// are skipped, any other line makes the text invalid.
bool ip_rules_valid(std::string_view text);

// The route-list lines for the smart-split IP rule: the downloaded "chnroutes.txt" when there is
// one (even a damaged one), else the shipped copy.
Result<std::vector<std::string>> local_ip_ranges_from_dir(const AppContext* app,
                                                          const fs::path& data_dir);
// The `domainSuffix` strings of "route-rules/domestic-domains.json" exactly as stored; the first
// success for each resource directory is kept for the rest of the process.
Result<std::vector<std::string>> local_domains_from_opt(const AppContext* app);

// Seeds, checks freshness, downloads both files (primary, then mirror) and installs them only
// when both are valid; answers `reusedCache` and `updatedAt`. A stop request (a disconnect
// during a connect's refresh) aborts the transfer at once and keeps the files on disk.
// Refreshes run one at a time.
Result<Json> update_rule_sets(const AppContext* app, const fs::path& data_dir, bool force,
                              const RuleUpdaterSettings& settings, std::stop_token stop = {});

// The network-free part of a refresh, for a connect that must not wait on the rule hosts: seeds
// "rules/" from the shipped copies when its files are not ready; true when they are.
bool seed_rule_sets(const AppContext* app, const fs::path& data_dir);
// The manifest records a download younger than a day (the test that lets a refresh that is not
// forced skip the network).
bool rule_sets_fresh(const fs::path& data_dir);

// Page command bodies.
// `ready` and `updatedAt` (as stored in the manifest, or null); never downloads.
Result<Json> get_rule_status(const fs::path& data_dir);
// A forced refresh.
Result<Json> update_rules(const AppContext* app, const fs::path& data_dir,
                          const RuleUpdaterSettings& settings, std::stop_token stop = {});

}  // namespace mivra
