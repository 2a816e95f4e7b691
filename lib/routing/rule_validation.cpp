/*
 * Proposed rules are checked one by one and rewritten into the form the policy stores.
 * validate_and_expand_rules checks the batch size and each outbound, then hands the proposal with
 * its context to expand_proposal, which picks a validator by type and builds the id from the
 * normalised value. Most types give one rule, while a service preset gives one per suffix. The
 * first refusal ends the whole batch, so a caller gets either all the rules or a single error.
 * Creator and time are stamped last, on whatever the expansion returned.
 */
#include "routing/rule_validation.h"

#include <algorithm>
#include <cstdint>

#include "base/ip_address.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"

namespace mivra {
namespace {

constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMinKeywordBytes = 3;
constexpr std::size_t kMaxKeywordBytes = 64;
constexpr std::size_t kMaxProcessNameBytes = 120;

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Trimmed, without leading dots, in lower case: the form a domain rule is stored in.
std::string normalise_domain(std::string_view text) {
  // Blanks go before dots, since a dot behind a blank would not be at the front yet: "
  // ..Example.COM " becomes "..Example.COM", then "example.com".
  std::string_view trimmed = trim_white_space(text);
  while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
  return ascii_lower(trimmed);
}

std::string rule_id(std::string_view prefix, std::string_view value) {
  return std::string(prefix) + std::string(value);
}

// Only "/" and ":" are replaced, so dots stay: "2606:4700::ab/64" gives
// "rule_cidr_2606_4700__ab_64".
std::string cidr_rule_id(std::string_view network) {
  std::string tail(network);
  std::replace_if(
      tail.begin(), tail.end(), [](char c) { return c == '/' || c == ':'; }, '_');
  return rule_id("rule_cidr_", tail);
}

bool in_ipv4_block(const IpAddress& address, std::uint8_t a, std::uint8_t b, int prefix) {
  return ip_matches_cidr(address, IpAddress::v4({a, b, 0, 0}), prefix);
}

// The local-network test a CIDR rule faces before the general public-address test, with its own
// sentence.
bool is_lan_or_loopback(const IpAddress& address) {
  if (address.is_v6) {
    const std::string text = address_text(address);
    // The 7-bit prefix on 0xfc covers first bytes 0xfc and 0xfd, so "FD00::" counts as local.
    return text == "::" || text == "::1" || ip_matches_cidr(address, IpAddress::v6({0xfc}), 7);
  }
  const std::uint8_t first = address.bytes[0];
  return first == 0 || first == 10 || first == 127 || in_ipv4_block(address, 169, 254, 16) ||
         in_ipv4_block(address, 172, 16, 12) || in_ipv4_block(address, 192, 168, 16);
}

std::string rule_number(std::size_t n) { return "规则 #" + std::to_string(n); }

// What expand_proposal needs besides the proposal itself. `number` counts from 1 for use in
// messages, and `outbound` is already trimmed, lower-cased and accepted. `platform` and `presets`
// only refer to the caller's data, so a context must not outlive the call.
struct ProposalContext {
  std::size_t number;
  std::string outbound;
  TunnelMode tunnel_mode;
  std::string_view platform;
  const std::vector<ServicePreset>& presets;
};

std::string preset_ids(const std::vector<ServicePreset>& presets) {
  std::string ids;
  for (const ServicePreset& preset : presets) {
    if (!ids.empty()) ids += ", ";
    ids += preset.id;
  }
  return ids;
}

// One rule of `type` for `value` with `id`, the proposal's outbound and note.
CustomRouteRule plain_rule(const ProposedRuleInput& input, const ProposalContext& context,
                           std::string type, std::string id, std::string value) {
  CustomRouteRule rule;
  rule.id = std::move(id);
  rule.rule_type = std::move(type);
  rule.value = std::move(value);
  rule.outbound = context.outbound;
  rule.note = input.note;
  return rule;
}

Result<std::vector<CustomRouteRule>> expand_preset(const ProposedRuleInput& input,
                                                   const ProposalContext& context,
                                                   std::string_view trimmed) {
  // The id is matched without regard to case, but rules record preset->id, so " OpenAI " is stored
  // as "openai".
  const auto preset =
      std::find_if(context.presets.begin(), context.presets.end(),
                   [&](const ServicePreset& p) { return ascii_iequals(p.id, trimmed); });
  if (preset == context.presets.end()) {
    return Error{"UNKNOWN_SERVICE_PRESET: 未找到已验证的服务预设 '" + std::string(trimmed) +
                 "'。为防止模型凭空编造依赖域名，仅允许使用内置已验证预设：[" +
                 preset_ids(context.presets) + "]。"};
  }
  std::vector<CustomRouteRule> rules;
  for (const std::string& suffix : preset->domain_suffix) {
    // The id has the same form as that of a plain domain_suffix rule, so a preset's "github.com"
    // and a direct proposal for it both get "rule_suffix_github.com".
    CustomRouteRule rule =
        plain_rule(input, context, "domain_suffix", rule_id("rule_suffix_", suffix), suffix);
    rule.source_preset = preset->id;
    // Only an absent note is filled in; one that came with the proposal is kept, even if empty.
    if (!rule.note) rule.note = preset->name + " (" + preset->source + ")";
    rules.push_back(std::move(rule));
  }
  // A preset without suffixes gives an empty list, which is a success and not an error.
  return rules;
}

Result<std::vector<CustomRouteRule>> expand_proposal(const ProposedRuleInput& input,
                                                     const ProposalContext& context) {
  // This normalised type is also what gets stored and quoted in the unsupported-type message, so "
  // DOMAIN_SUFFIX " is kept as "domain_suffix".
  const std::string type = ascii_lower(trim_white_space(input.rule_type));
  const std::string_view trimmed = trim_white_space(input.value);
  const std::string n = rule_number(context.number);
  using Rules = std::vector<CustomRouteRule>;

  if (type == "domain" || type == "domain_suffix") {
    const std::string domain = normalise_domain(trimmed);
    if (!is_valid_domain_pattern(domain)) {
      if (type == "domain") {
        // The message quotes the text as typed, apart from outer blanks, rather than the
        // normalised name, so the proposer can recognise it.
        return Error{"INVALID_DOMAIN: " + n + " 的域名 '" + std::string(trimmed) +
                     "' 格式无效（不支持通配符、IP 或全网匹配）。"};
      }
      return Error{"INVALID_DOMAIN_SUFFIX: " + n + " 的域名后缀 '" + std::string(trimmed) +
                   "' 格式无效。"};
    }
    // Separate prefixes keep an exact-name rule and a suffix rule for one name from sharing an id.
    const std::string_view prefix = type == "domain" ? "rule_domain_" : "rule_suffix_";
    return Rules{plain_rule(input, context, type, rule_id(prefix, domain), domain)};
  }
  if (type == "domain_keyword") {
    // Unlike a domain, a keyword keeps its leading dots: ".goo-gle" is matched and stored with the
    // dot.
    const std::string keyword = ascii_lower(trimmed);
    if (!is_valid_domain_keyword(keyword)) {
      return Error{"INVALID_DOMAIN_KEYWORD: " + n + " 的域名关键字 '" + std::string(trimmed) +
                   "' 无效或过于宽泛（至少 3 个字符，且不能为顶级域名）。"};
    }
    return Rules{plain_rule(input, context, type, rule_id("rule_kw_", keyword), keyword)};
  }
  if (type == "ip_cidr") {
    auto network = is_valid_public_cidr(trimmed);
    if (!network.ok()) return Error{"INVALID_IP_CIDR: " + n + " " + network.error()};
    return Rules{plain_rule(input, context, type, cidr_rule_id(network.value()), network.value())};
  }
  if (type == "process_name") {
    // The platform is judged before the mode, because telling a mobile user to switch to TUN would
    // not help: the rule would still be refused.
    if (context.platform == "ios" || context.platform == "android") {
      return Error{
          "UNSUPPORTED_RULE_TYPE_ON_PLATFORM: 当前移动平台不支持 process_name "
          "进程规则；拒绝静默降级为全局规则。"};
    }
    if (context.tunnel_mode != TunnelMode::kTun) {
      return Error{
          "PROCESS_RULE_REQUIRES_TUN_MODE: 当前处于系统代理（proxy）模式，内核无法识别发起连接的"
          "本地进程名；请先切换到 TUN 虚拟网卡模式后再使用 process_name 规则，系统不会将其静默改为"
          "全局规则。"};
    }
    auto name = is_valid_process_name(trimmed);
    if (!name.ok()) return Error{"INVALID_PROCESS_NAME: " + n + " " + name.error()};
    // The id is lower-cased but the value keeps its case: "Google Chrome.app_2" is stored as typed
    // under "rule_proc_google chrome.app_2".
    return Rules{plain_rule(input, context, type, rule_id("rule_proc_", ascii_lower(name.value())),
                            name.value())};
  }
  if (type == "service_preset") return expand_preset(input, context, trimmed);
  return Error{"UNSUPPORTED_RULE_TYPE: 规则类型 '" + type +
               "' 不受支持。当前仅开放内核真实支持的 domain、domain_suffix、domain_keyword、"
               "ip_cidr、process_name（仅 TUN 模式）与 service_preset。"};
}

}  // namespace

bool is_process_name_char(char32_t c) {
  return is_ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_';
}

bool is_valid_domain_pattern(std::string_view text) {
  const std::string domain = normalise_domain(text);
  // The limit applies after normalising, so leading dots and outer blanks do not count towards the
  // 253 bytes.
  if (domain.empty() || domain.size() > kMaxDomainBytes) return false;
  if (domain == "*" || domain == "localhost") return false;
  if (parse_ip_address(domain)) return false;
  // "127.1", "0x7f.1" and "192.168.1" are addresses to a URL parser or a resolver.
  if (ends_in_a_number(domain)) return false;
  return is_dotted_dns_name(domain, DnsLabelChars::kAlsoUnderscores);
}

bool is_valid_domain_keyword(std::string_view text) {
  const std::string keyword = ascii_lower(trim_white_space(text));
  if (keyword.size() < kMinKeywordBytes || keyword.size() > kMaxKeywordBytes) return false;
  if (keyword == "com" || keyword == "net" || keyword == "org") return false;
  // The cast stops a negative char from being sign-extended on its way to char32_t. Bytes above
  // 127 match no range, so keywords are ASCII only.
  return std::all_of(keyword.begin(), keyword.end(), [](char c) {
    return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

Result<std::string> is_valid_public_cidr(std::string_view text) {
  const std::string trimmed(trim_white_space(text));
  const std::size_t slash = trimmed.find('/');
  if (slash == std::string::npos) {
    return Error{"IP CIDR 规则必须包含掩码前缀（例如 1.2.3.0/24）：" + trimmed};
  }
  const std::string_view address_part = std::string_view(trimmed).substr(0, slash);
  const std::string_view prefix_part = std::string_view(trimmed).substr(slash + 1);
  const auto address = parse_ip_address(address_part);
  if (!address) return Error{"无效的 IP 地址：" + std::string(address_part)};
  // A number that does not fit in eight bits, such as 256, is reported as malformed; 33 parses and
  // is refused below as out of range for IPv4.
  const auto prefix = parse_unsigned_decimal<std::uint8_t>(prefix_part);
  if (!prefix) return Error{"无效的 CIDR 掩码长度：" + std::string(prefix_part)};
  const std::string prefix_text = std::to_string(*prefix);

  if (address->is_v6 && (*prefix < 16 || *prefix > 128)) {
    return Error{"拒绝应用过宽或全网段 IPv6 CIDR（/" + prefix_text +
                 "），子网掩码需在 /16 到 /128 之间。"};
  }
  if (!address->is_v6 && (*prefix < 8 || *prefix > 32)) {
    return Error{"拒绝应用过宽或全网段 IPv4 CIDR（/" + prefix_text +
                 "），为防止误劫持全局流量，子网掩码需在 /8 到 /32 之间。"};
  }
  if (is_lan_or_loopback(*address)) {
    return Error{address->is_v6
                     ? "不能对本地或私有 IPv6 地址段（" + trimmed + "）设置自定义分流规则。"
                     : "不能对局域网或回环私有地址段（" + trimmed + "）设置自定义分流规则。"};
  }
  if (!is_public(*address)) {
    return Error{"不能对私有、回环、链路本地或保留地址段（" + trimmed + "）设置自定义分流规则。"};
  }
  return address_text(*address) + "/" + prefix_text;
}

Result<std::string> is_valid_process_name(std::string_view text) {
  const std::string name(trim_white_space(text));
  if (name.empty() || name.size() > kMaxProcessNameBytes) {
    return Error{"进程名称不能为空且长度不能超过 120 个字符。"};
  }
  // The search for ".." is needed because single dots are allowed characters and the check below
  // would let it through. The other characters would fail there too, but here they get the message
  // about paths and wildcards.
  if (name.find_first_of("/\\*:") != std::string::npos || name.find("..") != std::string::npos) {
    return Error{
        "process_name 仅支持可执行文件名称（如 chrome.exe、curl.exe 或 "
        "Claude），不支持路径或通配符。"};
  }
  // Decoding first lets the check judge whole characters instead of UTF-8 bytes; anything outside
  // ASCII is then refused.
  const std::u32string scalars = utf32_lossy(name);
  if (!std::all_of(scalars.begin(), scalars.end(), is_process_name_char)) {
    return Error{"进程名称包含非法字符：" + name};
  }
  return name;
}

Result<std::vector<CustomRouteRule>> validate_and_expand_rules(
    const std::vector<ProposedRuleInput>& proposed, TunnelMode tunnel_mode,
    std::string_view platform, const std::string& creator,
    const std::vector<ServicePreset>& presets) {
  if (proposed.empty()) return Error{"INVALID_RULES_EMPTY: 拟议规则列表不能为空。"};
  // The limit counts proposals, not resulting rules, so presets can take the result beyond 50.
  if (proposed.size() > kMaxProposedRules) {
    return Error{"INVALID_RULES_TOO_MANY: 单次最多允许预览或变更 50 条规则。"};
  }
  // Read once, before the loop, so that all rules of a batch carry the same created_at.
  const std::uint64_t now = now_secs();
  std::vector<CustomRouteRule> rules;
  for (std::size_t i = 0; i < proposed.size(); ++i) {
    const ProposedRuleInput& input = proposed[i];
    const ProposalContext context{i + 1, ascii_lower(trim_white_space(input.outbound)), tunnel_mode,
                                  platform, presets};
    // The outbound is judged before the type, so a proposal wrong in both is reported for its
    // outbound.
    if (context.outbound != "proxy" && context.outbound != "direct") {
      return Error{"UNSUPPORTED_OUTBOUND: " + rule_number(context.number) + " 的出站类型 '" +
                   input.outbound +
                   "' 不受支持。当前内核仅支持 'proxy'（当前 VPN 出口）和 'direct'（直连）。"};
    }
    auto expanded = expand_proposal(input, context);
    if (!expanded.ok()) return Error{expanded.error()};
    for (CustomRouteRule& rule : expanded.value()) {
      rule.created_by = creator;
      rule.created_at = now;
      rules.push_back(std::move(rule));
    }
  }
  return rules;
}

}  // namespace mivra
