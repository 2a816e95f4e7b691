#pragma once
// Every proposed custom rule passes here before it can reach the policy: each is normalised,
// anything the core cannot enforce or that would capture far more traffic than asked for is
// refused, a service preset becomes its domain-suffix rules, and every rule gets its id.
// Pure apart from reading the clock once.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "routing/policy_records.h"
#include "routing/tunnel_mode_kind.h"

namespace mivra {

inline constexpr std::size_t kMaxProposedRules = 50;

// The rules in proposal order (a preset's rules at its place), each made by `creator` now, or the
// refusal of the first rule that fails ("CODE: sentence"). `tunnel_mode` is the mode the next
// start will use: process-name rules need TUN mode. `platform` is the operating system's name.
Result<std::vector<CustomRouteRule>> validate_and_expand_rules(
    const std::vector<ProposedRuleInput>& proposed, TunnelMode tunnel_mode,
    std::string_view platform, const std::string& creator,
    const std::vector<ServicePreset>& presets);

// A domain name or suffix the core can match: two or more labels of letters, digits, "-" and
// "_", no wildcard, and nothing a resolver would read as an address ("1.2.3.4", "127.1",
// "0x7f.1", "a.123"). Leading dots, blanks and case are ignored.
bool is_valid_domain_pattern(std::string_view text);
// 3 to 64 of letters, digits, "-" and "."; not "com", "net" or "org".
bool is_valid_domain_keyword(std::string_view text);
// A public network "address/prefix" in its standard text (host bits kept), or why not.
Result<std::string> is_valid_public_cidr(std::string_view text);
// The trimmed executable name, or why it is not one.
Result<std::string> is_valid_process_name(std::string_view text);
// An ASCII letter or digit, a space, "-", "." or "_".
bool is_process_name_char(char32_t c);

}  // namespace mivra
