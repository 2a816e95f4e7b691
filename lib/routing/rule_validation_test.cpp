/*
 * Proposals go through validate_and_expand_rules with a small fixed preset list, and the stored
 * fields or the exact refusal text are compared. Tables cover the accepted forms of each plain
 * type and the refusals, and further tests take the batch limit, preset expansion, and the domain
 * and keyword predicates on their own. The refusal texts are compared in full, so rewording a
 * message in the validator means changing it here as well. The rows also pin the order of the
 * checks, because an input wrong in several ways must give one particular error.
 */
#include "routing/rule_validation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"

namespace mivra {
namespace {

// Being a function-local static, the list is built on first use and outlives each call that refers
// to it. Its order matters, since the unknown-preset message lists the ids as they stand here.
// "empty" has no suffixes and serves to show that such a preset adds no rules.
const std::vector<ServicePreset>& presets() {
  static const std::vector<ServicePreset> list = {
      {"github",
       "GitHub",
       "developer",
       "proxy",
       {"github.com", "githubusercontent.com"},
       "https://docs.github.com"},
      {"openai",
       "OpenAI / ChatGPT",
       "ai",
       "proxy",
       {"openai.com", "chatgpt.com", "oaistatic.com"},
       "https://openai.com"},
      {"empty", "Empty", "ai", "proxy", {}, "nowhere"},
  };
  return list;
}

// With the defaults, a row names only what it is about: the outbound is "proxy" and there is no
// note, so a note in the result must come from the validator.
ProposedRuleInput proposal(std::string type, std::string value, std::string outbound = "proxy",
                           std::optional<std::string> note = std::nullopt) {
  return {std::move(type), std::move(value), std::move(outbound), std::move(note)};
}

// The defaults, TUN mode on a desktop platform, let every rule type through to its own check.
// Tests override them to reach the mode and platform refusals.
Result<std::vector<CustomRouteRule>> validate(const std::vector<ProposedRuleInput>& proposed,
                                              TunnelMode mode = TunnelMode::kTun,
                                              std::string_view platform = "macos") {
  return validate_and_expand_rules(proposed, mode, platform, "agent-7", presets());
}

// What one accepted rule is stored as: id, type, value, outbound.
struct Stored {
  std::string id, type, value, outbound;
};

// Each row pairs a loosely written proposal with its one stored form. Blanks, case, leading dots,
// the "+" in a prefix and a long IPv6 spelling must all be gone from the stored value, while the
// process name keeps its case and the CIDR its host bits. "coma" shows that only the whole word
// "com" is refused as a keyword.
TEST(RuleValidation, NormalisesEachAcceptedRuleType) {
  const struct {
    ProposedRuleInput in;
    Stored out;
  } cases[] = {
      {proposal("domain", "  ..Example.COM "),
       {"rule_domain_example.com", "domain", "example.com", "proxy"}},
      {proposal(" DOMAIN_SUFFIX ", ".My_Host.example.org", " DIRECT "),
       {"rule_suffix_my_host.example.org", "domain_suffix", "my_host.example.org", "direct"}},
      {proposal("domain_keyword", "ABC"), {"rule_kw_abc", "domain_keyword", "abc", "proxy"}},
      {proposal("domain_keyword", "coma"), {"rule_kw_coma", "domain_keyword", "coma", "proxy"}},
      {proposal("domain_keyword", ".goo-gle"),
       {"rule_kw_.goo-gle", "domain_keyword", ".goo-gle", "proxy"}},
      {proposal("ip_cidr", " 1.2.3.4/24 "),
       {"rule_cidr_1.2.3.4_24", "ip_cidr", "1.2.3.4/24", "proxy"}},
      {proposal("ip_cidr", "8.8.8.0/+24"),
       {"rule_cidr_8.8.8.0_24", "ip_cidr", "8.8.8.0/24", "proxy"}},
      {proposal("ip_cidr", "2606:4700:0000:0000:0000:0000:0000:00AB/64", "direct"),
       {"rule_cidr_2606_4700__ab_64", "ip_cidr", "2606:4700::ab/64", "direct"}},
      {proposal("process_name", " Google Chrome.app_2 "),
       {"rule_proc_google chrome.app_2", "process_name", "Google Chrome.app_2", "proxy"}},
  };
  for (const auto& c : cases) {
    const auto rules = validate({c.in});
    // A failure must stop the test here, because the lines below read value() and its first
    // element.
    ASSERT_TRUE(rules.ok()) << c.in.value << ": " << rules.error();
    ASSERT_EQ(rules.value().size(), 1u);
    const CustomRouteRule& rule = rules.value()[0];
    EXPECT_EQ(rule.id, c.out.id);
    EXPECT_EQ(rule.rule_type, c.out.type);
    EXPECT_EQ(rule.value, c.out.value);
    EXPECT_EQ(rule.outbound, c.out.outbound);
    // Only preset expansion sets source_preset, and no note was given, so both must stay absent
    // for a plain rule.
    EXPECT_EQ(rule.source_preset, std::nullopt);
    EXPECT_EQ(rule.note, std::nullopt);
    EXPECT_EQ(rule.created_by, "agent-7");
  }
}

TEST(RuleValidation, RefusesTheFirstBadRuleWithItsNumberAndText) {
  // This is the validator's own sentence; the row that uses it adds the code and rule number that
  // expand_proposal puts in front.
  const std::string too_wide_v4 =
      "拒绝应用过宽或全网段 IPv4 CIDR（/7），为防止误劫持全局流量，子网掩码需在 /8 到 /32 之间。";
  // Several rows are wrong in more than one way to fix which check wins. The first non-empty row
  // has both an unknown type and an unknown outbound, and must be reported for the outbound,
  // quoted with its blanks. The type message, by contrast, quotes " Geoip " as 'geoip', and the
  // CIDR rows keep "FD00" in capitals because the message uses the trimmed input.
  const struct {
    std::vector<ProposedRuleInput> in;
    TunnelMode mode;
    std::string error;
  } cases[] = {
      {{}, TunnelMode::kTun, "INVALID_RULES_EMPTY: 拟议规则列表不能为空。"},
      {{proposal("nonsense", "x", " Reject ")},
       TunnelMode::kTun,
       "UNSUPPORTED_OUTBOUND: 规则 #1 的出站类型 ' Reject ' 不受支持。当前内核仅支持 'proxy'（当前 "
       "VPN 出口）和 'direct'（直连）。"},
      {{proposal(" Geoip ", "cn")},
       TunnelMode::kTun,
       "UNSUPPORTED_RULE_TYPE: 规则类型 'geoip' 不受支持。当前仅开放内核真实支持的 "
       "domain、domain_suffix、domain_keyword、ip_cidr、process_name（仅 TUN 模式）与 "
       "service_preset。"},
      // The second rule is reported; the third is never looked at.
      {{proposal("domain", "ok.example.com"), proposal("domain", "..Local-"), proposal("bad", "x")},
       TunnelMode::kTun,
       "INVALID_DOMAIN: 规则 #2 的域名 '..Local-' 格式无效（不支持通配符、IP 或全网匹配）。"},
      {{proposal("domain_suffix", "*.example.com")},
       TunnelMode::kTun,
       "INVALID_DOMAIN_SUFFIX: 规则 #1 的域名后缀 '*.example.com' 格式无效。"},
      {{proposal("domain_keyword", "com")},
       TunnelMode::kTun,
       "INVALID_DOMAIN_KEYWORD: 规则 #1 的域名关键字 'com' 无效或过于宽泛（至少 3 "
       "个字符，且不能为顶级域名）。"},
      {{proposal("ip_cidr", "1.2.3.4")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 IP CIDR 规则必须包含掩码前缀（例如 1.2.3.0/24）：1.2.3.4"},
      {{proposal("ip_cidr", "1.2.3.0 /24")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 无效的 IP 地址：1.2.3.0 "},
      {{proposal("ip_cidr", "1.2.3.0/256")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 无效的 CIDR 掩码长度：256"},
      {{proposal("ip_cidr", "1.2.3.0/-1")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 无效的 CIDR 掩码长度：-1"},
      {{proposal("ip_cidr", "1.2.3.0/7")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 " + too_wide_v4},
      {{proposal("ip_cidr", "1.2.3.0/33")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 拒绝应用过宽或全网段 IPv4 "
       "CIDR（/33），为防止误劫持全局流量，子网掩码需在 /8 到 /32 之间。"},
      {{proposal("ip_cidr", "2001:4860::/15")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 拒绝应用过宽或全网段 IPv6 CIDR（/15），子网掩码需在 /16 到 /128 "
       "之间。"},
      {{proposal("ip_cidr", "10.1.0.0/16")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 不能对局域网或回环私有地址段（10.1.0.0/16）设置自定义分流规则。"},
      {{proposal("ip_cidr", "172.20.0.0/16")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 "
       "不能对局域网或回环私有地址段（172.20.0.0/16）设置自定义分流规则。"},
      {{proposal("ip_cidr", "FD00::/64")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 不能对本地或私有 IPv6 地址段（FD00::/64）设置自定义分流规则。"},
      {{proposal("ip_cidr", "::1/128")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 不能对本地或私有 IPv6 地址段（::1/128）设置自定义分流规则。"},
      // Past the local test, caught by the public one.
      {{proposal("ip_cidr", "100.64.0.0/10")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 "
       "不能对私有、回环、链路本地或保留地址段（100.64.0.0/10）设置自定义分流规则。"},
      {{proposal("ip_cidr", "::ffff:10.0.0.0/104")},
       TunnelMode::kTun,
       "INVALID_IP_CIDR: 规则 #1 "
       "不能对私有、回环、链路本地或保留地址段（::ffff:10.0.0.0/104）设置自定义分流规则。"},
      // The mode is judged before the name.
      {{proposal("process_name", "/bin/sh")},
       TunnelMode::kProxy,
       "PROCESS_RULE_REQUIRES_TUN_MODE: "
       "当前处于系统代理（proxy）模式，内核无法识别发起连接的本地进程名；请先切换到 TUN "
       "虚拟网卡模式后再使用 process_name 规则，系统不会将其静默改为全局规则。"},
      {{proposal("process_name", "bin/curl")},
       TunnelMode::kTun,
       "INVALID_PROCESS_NAME: 规则 #1 process_name 仅支持可执行文件名称（如 chrome.exe、curl.exe "
       "或 Claude），不支持路径或通配符。"},
      {{proposal("process_name", "a..b")},
       TunnelMode::kTun,
       "INVALID_PROCESS_NAME: 规则 #1 process_name 仅支持可执行文件名称（如 chrome.exe、curl.exe "
       "或 Claude），不支持路径或通配符。"},
      {{proposal("process_name", "微信")},
       TunnelMode::kTun,
       "INVALID_PROCESS_NAME: 规则 #1 进程名称包含非法字符：微信"},
      {{proposal("process_name", std::string(121, 'a'))},
       TunnelMode::kTun,
       "INVALID_PROCESS_NAME: 规则 #1 进程名称不能为空且长度不能超过 120 个字符。"},
      {{proposal("service_preset", " Netflix ")},
       TunnelMode::kTun,
       "UNKNOWN_SERVICE_PRESET: 未找到已验证的服务预设 "
       "'Netflix'。为防止模型凭空编造依赖域名，仅允许使用内置已验证预设：[github, openai, "
       "empty]。"},
  };
  for (const auto& c : cases) {
    const auto rules = validate(c.in, c.mode);
    ASSERT_FALSE(rules.ok()) << c.error;
    EXPECT_EQ(rules.error(), c.error);
  }
  // The mode is kTun and the name is valid, so only the platform can cause this refusal.
  EXPECT_EQ(validate({proposal("process_name", "curl")}, TunnelMode::kTun, "android").error(),
            "UNSUPPORTED_RULE_TYPE_ON_PLATFORM: 当前移动平台不支持 process_name "
            "进程规则；拒绝静默降级为全局规则。");
}

// The same proposal is repeated 50 times and gives 50 rules, which also shows that duplicates are
// not merged. One more makes 51, and the whole batch is refused rather than cut short.
TEST(RuleValidation, AllowsFiftyProposalsAndNoMore) {
  std::vector<ProposedRuleInput> fifty(50, proposal("domain", "example.com"));
  EXPECT_EQ(validate(fifty).value().size(), 50u);
  fifty.push_back(proposal("domain", "example.com"));
  EXPECT_EQ(validate(fifty).error(), "INVALID_RULES_TOO_MANY: 单次最多允许预览或变更 50 条规则。");
}

TEST(RuleValidation, ExpandsAPresetAtItsPlaceWithTheProposalsOutbound) {
  // Taken before the call, so it is a lower bound for created_at whatever second the validator
  // reads.
  const std::uint64_t before = now_secs();
  const auto rules = validate(
      {proposal("domain", "a.example.com"), proposal("service_preset", " OpenAI ", "direct"),
       proposal("service_preset", "github", "proxy", "mine"), proposal("service_preset", "empty")});
  ASSERT_TRUE(rules.ok()) << rules.error();
  std::vector<std::string> ids;
  for (const CustomRouteRule& rule : rules.value()) {
    ids.push_back(rule.id);
    EXPECT_GE(rule.created_at, before);
    // Equality with the first rule holds for the whole batch only if the clock is read once, not
    // per proposal or per preset suffix.
    EXPECT_EQ(rule.created_at, rules.value()[0].created_at);
  }
  // Four proposals become six rules: one for the domain, three from "openai", two from "github"
  // and none from "empty". Their order follows the proposals, and within a preset its suffix list.
  EXPECT_EQ(ids, (std::vector<std::string>{"rule_domain_a.example.com", "rule_suffix_openai.com",
                                           "rule_suffix_chatgpt.com", "rule_suffix_oaistatic.com",
                                           "rule_suffix_github.com",
                                           "rule_suffix_githubusercontent.com"}));
  // Index 1 is the first "openai" rule. The preset lists "proxy" itself, yet the proposal's
  // "direct" must win, and the missing note is filled with the preset's name and source.
  const CustomRouteRule& openai = rules.value()[1];
  EXPECT_EQ(openai.rule_type, "domain_suffix");
  EXPECT_EQ(openai.outbound, "direct");
  EXPECT_EQ(openai.source_preset, "openai");
  EXPECT_EQ(openai.note, "OpenAI / ChatGPT (https://openai.com)");
  // Index 4 is the first "github" rule, whose proposal brought a note that the preset's text must
  // not replace.
  EXPECT_EQ(rules.value()[4].note, "mine");
  EXPECT_EQ(rules.value()[4].outbound, "proxy");
}

// The predicate is called directly, so rows need no proposal and refusals carry no message. Among
// them are the 63-byte label limit from both sides, single labels, a trailing dot, and numeric
// last labels. "123.example" is accepted because only the last label decides whether a name reads
// as an address, and "example.0xg" because "g" is no hex digit.
TEST(RuleValidation, DomainPatternRefusesWhatIsNoDomain) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"example.com", true},
      {"my_host.example.com", true},
      {"..EXAMPLE.com", true},
      {"xn--fiqs8s.cn", true},
      {"a1.b2.c3d", true},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {"", false},
      {"...", false},
      {"*", false},
      {"localhost", false},
      {"example", false},
      {"example.com.", false},
      {"a..b.com", false},
      {"-a.example.com", false},
      {"a-.example.com", false},
      {"*.example.com", false},
      {"exa mple.com", false},
      {"例子.com", false},
      {"1.2.3.4", false},
      {"::1", false},
      // Names a URL parser or a resolver reads as IPv4 addresses.
      {"127.1", false},
      {"0x7f.1", false},
      {"192.168.1", false},
      {"example.123", false},
      {"example.0x1f", false},
      {"example.0x", false},
      {"123.example", true},
      {"example.0xg", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_domain_pattern(c.text), c.valid) << c.text;
  // Each round adds a nine-letter label and its dot, ten bytes, so the loop stops at exactly 250
  // after 25 rounds.
  std::string long_name;
  while (long_name.size() < 250) long_name += "abcdefghi.";
  EXPECT_TRUE(is_valid_domain_pattern(long_name + "com"));  // 253 bytes
  // One letter more makes 254 bytes. Each label is still short and well formed, so the total
  // length alone causes the refusal.
  EXPECT_FALSE(is_valid_domain_pattern(long_name + "coms"));
}

// The rows stand on both sides of the limits, 3 and 64 bytes. "NET" shows that case is folded
// before the comparison with the refused words, and " ABC " that outer blanks are dropped, while
// an inner blank, an underscore or a wildcard is refused. Underscores are thus allowed in domains
// but not in keywords.
TEST(RuleValidation, KeywordNeedsThreeSafeCharacters) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"abc", true},
      {" ABC ", true},
      {"coma", true},
      {"a.b-c", true},
      {std::string(64, 'k'), true},
      {std::string(65, 'k'), false},
      {"ab", false},
      {"com", false},
      {"NET", false},
      {"org", false},
      {"a_b", false},
      {"a b c", false},
      {"ab*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_domain_keyword(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace mivra
