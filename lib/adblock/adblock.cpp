#include "adblock.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"

#include "builtin_hosts_data.h"

namespace mivra::adblock {
namespace {

constexpr std::string_view kTooFewHosts = "广告规则无效，已保留之前的规则。";
constexpr std::string_view kBadAllowlist = "允许名单包含无效域名。";

// Byte length of the Unicode White_Space character starting at `pos`, or 0. The input is
// UTF-8; other bytes simply never match.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  const auto at = [&](std::size_t i) -> unsigned char {
    return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0;
  };
  const unsigned char b0 = at(0);
  if (b0 > 0x20 && b0 < 0x80) return 0;  // the common case: printable ASCII
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && at(1) == 0x80) {
    const unsigned char b2 = at(2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The next token of `line` from `pos` on, moving `pos` past it; empty at the end of the line.
std::string_view next_token(std::string_view line, std::size_t& pos) {
  while (pos < line.size()) {
    const std::size_t ws = white_space_at(line, pos);
    if (ws == 0) break;
    pos += ws;
  }
  const std::size_t start = pos;
  while (pos < line.size() && white_space_at(line, pos) == 0) ++pos;
  return line.substr(start, pos - start);
}

}  // namespace

bool is_valid_hostname(std::string_view text) {
  return is_dotted_dns_name(text, DnsLabelChars::kLettersDigitsHyphens);
}

std::vector<std::string> parse_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  std::string host;  // one buffer for every token
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    std::size_t at = 0;
    const std::string_view address = next_token(line, at);
    if (address != "0.0.0.0" && address != "127.0.0.1" && address != "::") continue;
    for (std::string_view token = next_token(line, at); !token.empty();
         token = next_token(line, at)) {
      host.assign(token);
      ascii_lower_in_place(host);
      if (!is_valid_hostname(host)) continue;
      if (host == "localhost.localdomain" || host.ends_with(".localhost")) continue;
      hosts.push_back(host);
    }
  }
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

Result<Json> dns_rule(std::string_view hosts_text, const std::vector<std::string>& allowlist) {
  return dns_rule_for_hosts(parse_hosts(hosts_text), allowlist);
}

Result<Json> dns_rule_for_hosts(const std::vector<std::string>& hosts,
                                const std::vector<std::string>& allowlist) {
  if (hosts.size() < kMinHostCount) return Error{std::string(kTooFewHosts)};
  if (allowlist.size() > kMaxAllowlistEntries) return Error{std::string(kBadAllowlist)};
  for (const std::string& entry : allowlist) {
    if (!is_valid_hostname(entry)) return Error{std::string(kBadAllowlist)};
  }
  Json rule = Json::object();
  rule["action"] = "reject";
  if (allowlist.empty()) {
    rule["domain"] = hosts;
    return rule;
  }
  Json listed = Json::object();
  listed["domain"] = hosts;
  Json spared = Json::object();
  spared["domain_suffix"] = allowlist;
  spared["invert"] = true;
  rule["mode"] = "and";
  rule["rules"] = Json::array({std::move(listed), std::move(spared)});
  rule["type"] = "logical";
  return rule;
}

std::string_view builtin_hosts() {
  return {reinterpret_cast<const char*>(kBuiltinHostsData), kBuiltinHostsSize};
}

}  // namespace mivra::adblock
