#include "routing/policy_rules_reader.h"

#include <mutex>
#include <tuple>

#include <sys/stat.h>

namespace mivra {
namespace {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

std::int64_t nanoseconds(const timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                      nanoseconds(info.st_ctim)};
}

struct CachedRules {
  std::filesystem::path path;
  FileIdentity identity;
  std::shared_ptr<const std::vector<CustomRouteRule>> rules;
};

std::mutex cache_mutex;
std::optional<CachedRules> cache;  // the last file read or written

void keep(const std::filesystem::path& path, const FileIdentity& identity,
          std::shared_ptr<const std::vector<CustomRouteRule>> rules) {
  const std::lock_guard lock(cache_mutex);
  cache = CachedRules{path, identity, std::move(rules)};
}

}  // namespace

void keep_written_rules(const std::filesystem::path& path, std::vector<CustomRouteRule> rules) {
  if (const auto identity = identity_of(path)) {
    keep(path, *identity, std::make_shared<const std::vector<CustomRouteRule>>(std::move(rules)));
  }
}

std::shared_ptr<const std::vector<CustomRouteRule>> custom_rules_in_force(
    const std::filesystem::path& path) {
  const auto identity = identity_of(path);
  if (!identity) return std::make_shared<const std::vector<CustomRouteRule>>();
  {
    const std::lock_guard lock(cache_mutex);
    if (cache && cache->path == path && cache->identity == *identity) return cache->rules;
  }
  auto policy = read_policy_state_file(path);
  auto rules = std::make_shared<const std::vector<CustomRouteRule>>(
      policy.ok() ? std::move(policy.value().custom_rules) : std::vector<CustomRouteRule>{});
  // Keep it only when the file did not change while it was read.
  if (identity_of(path) == identity) keep(path, *identity, rules);
  return rules;
}

}  // namespace mivra
