#include "adblock.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "base/url.h"

#include "builtin_hosts_data.h"

namespace mivra::adblock {
namespace {

constexpr std::string_view kTooFewHosts = "广告规则无效，已保留之前的规则。";
constexpr std::string_view kBadAllowlist = "允许名单包含无效域名。";

// Whether a token may end before the byte: it can begin a Unicode White_Space character in UTF-8
// (an ASCII space, or the lead byte of U+0085, U+00A0, U+1680, U+2000..U+205F or U+3000), or it
// begins a comment.
constexpr std::array<bool, 256> kMayEndToken = [] {
  std::array<bool, 256> table{};
  for (const unsigned char byte :
       {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x23, 0xC2, 0xE1, 0xE2, 0xE3}) {
    table[byte] = true;
  }
  return table;
}();

// Byte length of the Unicode White_Space character starting at `pos`, or 0. The input is
// UTF-8; other bytes simply never match.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  const auto at = [&](std::size_t i) -> unsigned char {
    return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0;
  };
  const unsigned char b0 = at(0);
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

// The first position from `pos` on whose byte may end a token, or the end of the text. Host names
// never hold such bytes, so they are passed over eight at a time while each of the eight is
// printable ASCII above "#" (subtracting 0x24 from every byte then borrows nothing).
std::size_t end_of_plain_run(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kEachByte = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = kEachByte * 0x80;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + pos, 8);
    if ((((word - kEachByte * 0x24) | word) & kHighBits) != 0) break;
  }
  while (pos < text.size() && !kMayEndToken[static_cast<unsigned char>(text[pos])]) ++pos;
  return pos;
}

// The next token of the line at `pos`, moving `pos` past it; empty at the line break, a comment
// or the end of the text. Tokens are separated by White_Space.
std::string_view next_token(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && text[pos] != '\n') {
    const std::size_t ws = white_space_at(text, pos);
    if (ws == 0) break;
    pos += ws;
  }
  const std::size_t start = pos;
  while (pos < text.size()) {
    pos = end_of_plain_run(text, pos);
    if (pos == text.size() || text[pos] == '#' || white_space_at(text, pos) != 0) break;
    ++pos;
  }
  return text.substr(start, pos - start);
}

// A name with its first eight bytes as one number whose order is their byte order, so most
// comparisons while sorting never read the name itself.
struct SortableName {
  std::uint64_t head = 0;
  std::string_view name;

  explicit SortableName(std::string_view text) : name(text) {
    for (std::size_t i = 0; i < 8; ++i) {
      head = head << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
    }
  }
  bool operator<(const SortableName& other) const {
    return head != other.head ? head < other.head : name < other.name;
  }
  bool operator==(const SortableName& other) const {
    return head == other.head && name == other.name;
  }
};

// The block-listed names of the line of lower-cased hosts text at `pos`, moving `pos` to the
// start of the next line.
void add_line_names(std::string_view text, std::size_t& pos, std::vector<SortableName>& names) {
  const std::string_view address = next_token(text, pos);
  if (address == "0.0.0.0" || address == "127.0.0.1" || address == "::") {
    for (std::string_view host = next_token(text, pos); !host.empty();
         host = next_token(text, pos)) {
      if (!is_valid_hostname(host)) continue;
      if (host == "localhost.localdomain" || host.ends_with(".localhost")) continue;
      names.emplace_back(host);
    }
  }
  pos = std::min(text.find('\n', pos), text.size()) + 1;
}

// The distinct names in ascending byte order.
std::vector<std::string> sorted_distinct(std::vector<SortableName> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (const SortableName& entry : names) sorted.emplace_back(entry.name);
  return sorted;
}

}  // namespace

bool is_valid_hostname(std::string_view text) {
  return is_dotted_dns_name(text, DnsLabelChars::kLettersDigitsHyphens);
}

std::vector<std::string> parse_hosts(std::string_view text) {
  // Lower-casing first changes no line break, comment mark, White_Space or address token.
  const std::string lowered = ascii_lower(text);
  std::vector<SortableName> names;
  for (std::size_t pos = 0; pos < lowered.size();) add_line_names(lowered, pos, names);
  return sorted_distinct(std::move(names));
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
