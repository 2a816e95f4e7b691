#pragma once
// DNS-level ad blocking: a hosts-format block list becomes one sing-box DNS rule whose action is
// "reject", optionally with an allowlist of suffixes that are never refused.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace mivra::adblock {

// A list with fewer names than this is taken as damaged.
inline constexpr std::size_t kMinHostCount = 100;
inline constexpr std::size_t kMaxAllowlistEntries = 500;

// Distinct lower-case host names of the lines that begin "0.0.0.0", "127.0.0.1" or "::",
// in ascending byte order. Never fails.
std::vector<std::string> parse_hosts(std::string_view text);

// At most 253 bytes, at least one dot, every label 1..63 of [a-z0-9-] not starting or ending
// with "-".
bool is_valid_hostname(std::string_view text);

// The reject rule for the hosts text; with a non-empty allowlist, a logical "and" rule that
// spares names ending in an allowlisted suffix.
Result<Json> dns_rule(std::string_view hosts_text, const std::vector<std::string>& allowlist);
// The same rule from names `parse_hosts` already produced.
Result<Json> dns_rule_for_hosts(const std::vector<std::string>& hosts,
                                const std::vector<std::string>& allowlist);

// The block list compiled into the program, the last fallback; never written to disk.
std::string_view builtin_hosts();

}  // namespace mivra::adblock
