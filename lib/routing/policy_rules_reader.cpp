/*
 * Holds one cache of parsed policy rules, which a read fills through its loader and a write fills
 * directly.
 */
#include "routing/policy_rules_reader.h"

#include "base/last_file_cache.h"

namespace mivra {
namespace {

LastFileCache<std::vector<CustomRouteRule>> cache;  // the last policy file read or written

}  // namespace

void keep_written_rules(const std::filesystem::path& path, std::vector<CustomRouteRule> rules) {
  cache.keep_for_current_file(
      path, std::make_shared<const std::vector<CustomRouteRule>>(std::move(rules)));
}

std::shared_ptr<const std::vector<CustomRouteRule>> custom_rules_in_force(
    const std::filesystem::path& path) {
  auto rules = cache.get(path, [](const std::filesystem::path& file) {
    auto rules = read_policy_rules_file(file);
    // A failed read becomes an empty list, so callers see no error.
    return rules.ok() ? std::move(rules).value() : std::vector<CustomRouteRule>{};
  });
  // Callers may dereference the result unchecked: a null from the cache becomes an empty list.
  return rules ? rules : std::make_shared<const std::vector<CustomRouteRule>>();
}

}  // namespace mivra
