/*
 * Pins down the JSON file form of the routing policy, how strictly it is read, and the one-line
 * debug text of a rule. A single sample policy exists twice, as a value built by full_policy() and
 * as kFullPolicyText: writing the value must give the text, and reading the text must give the
 * value. Many failing inputs are that text with one fragment replaced, so a change to the sample
 * has to be made in both places and in the fragments that quote it. Tests that touch the disk each
 * work in a temporary directory of their own.
 */
#include "routing/policy_records.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/replace_once.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;

// Leaves source_preset and note unset, so the tests see how an empty optional is rendered: null in
// JSON, None in the debug text. The debug text test spells out these values literally.
CustomRouteRule page_rule() {
  CustomRouteRule rule;
  rule.id = "rule_suffix_example.com";
  rule.rule_type = "domain_suffix";
  rule.value = "example.com";
  rule.outbound = "proxy";
  rule.created_by = "MIVRA App 用户";
  rule.created_at = 1760000000;
  return rule;
}

// A policy with one of everything, and the exact file text it must be written as.
RoutingPolicyState full_policy() {
  // Supplies updated_at and smart_split = true; the version 1 it also sets is replaced by 3 on the
  // next line.
  RoutingPolicyState policy = RoutingPolicyState::defaults(1760000100);
  policy.policy_version = 3;
  policy.custom_rules = {page_rule()};
  // With the note filled and source_preset still empty, the expected text shows one optional of
  // each kind.
  policy.custom_rules[0].note = "中文";
  RoutingSnapshot snapshot;
  snapshot.snapshot_id = "snap_initial";
  snapshot.policy_version = 1;
  snapshot.smart_split = true;
  snapshot.created_at = 1760000000;
  snapshot.created_by = "system";
  snapshot.reason = "初始安全基线配置";
  // The snapshot keeps no rules. The fragment "customRules": [] therefore occurs once in the text,
  // and the cases below use it to reach the snapshot's list rather than the policy's own.
  policy.snapshots = {snapshot};
  RoutingPlan plan;
  plan.plan_id = "plan_0123456789ab";
  plan.agent_id = "user_ui";
  plan.agent_name = "MIVRA App 用户";
  plan.base_policy_version = 3;
  plan.operation = "add";
  plan.target_smart_split = true;
  // Filled by position: rule type, value, previous outbound, new outbound, conflict source,
  // description. The six are strings, so the compiler would not notice two of them swapped.
  plan.conflicts = {{"domain", "a.cn", "direct", "proxy", "smart_split_domestic", "将改走代理"}};
  plan.reconnect_required = true;
  plan.created_at = 1760000200;
  plan.expires_at = 1760000800;
  policy.pending_plans["plan_0123456789ab"] = plan;
  // The keys are given as ok, message but come out as message, ok: a Json object is ordered by
  // key, whereas a record keeps the order of its kFields.
  policy.applied_idempotency["key-1"] = Json::parse(R"({"ok": true, "message": "已应用"})");
  return policy;
}

// Compared byte for byte, including the two-space indent. Several replacement fragments span line
// breaks and indentation, so reformatting this text breaks them too.
constexpr std::string_view kFullPolicyText = R"({
  "policyVersion": 3,
  "updatedAt": 1760000100,
  "smartSplit": true,
  "customRules": [
    {
      "id": "rule_suffix_example.com",
      "ruleType": "domain_suffix",
      "value": "example.com",
      "outbound": "proxy",
      "sourcePreset": null,
      "note": "中文",
      "createdBy": "MIVRA App 用户",
      "createdAt": 1760000000
    }
  ],
  "snapshots": [
    {
      "snapshotId": "snap_initial",
      "policyVersion": 1,
      "smartSplit": true,
      "customRules": [],
      "createdAt": 1760000000,
      "createdBy": "system",
      "reason": "初始安全基线配置"
    }
  ],
  "pendingPlans": {
    "plan_0123456789ab": {
      "planId": "plan_0123456789ab",
      "agentId": "user_ui",
      "agentName": "MIVRA App 用户",
      "basePolicyVersion": 3,
      "operation": "add",
      "targetSmartSplit": true,
      "proposedRules": [],
      "addedRules": [],
      "removedRules": [],
      "unchangedCount": 0,
      "conflicts": [
        {
          "ruleType": "domain",
          "value": "a.cn",
          "previousOutbound": "direct",
          "newOutbound": "proxy",
          "conflictSource": "smart_split_domestic",
          "description": "将改走代理"
        }
      ],
      "reconnectRequired": true,
      "requiresUserConfirmation": false,
      "confirmationReason": null,
      "userApproved": false,
      "simulateFailure": false,
      "createdAt": 1760000200,
      "expiresAt": 1760000800
    }
  },
  "appliedIdempotency": {
    "key-1": {
      "message": "已应用",
      "ok": true
    }
  },
  "lastDiffSummary": null
})";

TEST(PolicyFileForm, WritesDeclaredOrderWithRawUtf8AndNoFinalNewline) {
  EXPECT_EQ(to_file_text(full_policy()), kFullPolicyText);
}

TEST(PolicyFileForm, ReadsBackWhatItWrote) {
  // The comparison uses the records' defaulted operator==. A field that the sample leaves at its
  // default would compare equal even if its value were dropped on reading, so a new field is best
  // given a distinct value in full_policy().
  const auto read = read_record_text<RoutingPolicyState>(kFullPolicyText);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), full_policy());
}

TEST(PolicyStateFile, ReadsTheRulesAloneAsStrictlyAsTheWholePolicy) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "custom-routing.json";
  // write_file is used because write_policy_state_file can only produce a well-formed policy, and
  // the cases below need broken text at the same path.
  ASSERT_TRUE(write_file(path, kFullPolicyText).ok());
  const auto rules = read_policy_rules_file(path);
  ASSERT_TRUE(rules.ok()) << rules.error();
  EXPECT_EQ(rules.value(), full_policy().custom_rules);

  // The reason is the snapshot's last member, so the comma before it has to go as well. Cutting
  // the reason alone would leave a trailing comma, a JSON syntax error instead of the missing
  // field wanted here.
  const std::string snapshot_tail =
      "\"createdBy\": \"system\",\n      \"reason\": \"初始安全基线配置\"";
  // One fault each, away from the rules; an empty text: the JSON parser's own description.
  const struct {
    std::string text;
    // Empty for texts that fail as JSON: a leading zero, 1e400 beyond the range of a double, byte
    // C3 followed by 28, which cannot continue a UTF-8 sequence, a lone surrogate, a raw tab
    // inside a string, and text after the closing brace.
    std::string error;
  } cases[] = {
      {testing::replace_once(kFullPolicyText, "\"snapshotId\": \"snap_initial\",",
                             "\"snapshotId\": \"snap_initial\", \"snapshotId\": \"b\","),
       "duplicate field `snapshotId`"},
      {testing::replace_once(kFullPolicyText,
                             "\"snapshotId\":", "\"\\u0073napshotId\": \"a\", \"snapshotId\":"),
       "duplicate field `snapshotId`"},
      {testing::replace_once(kFullPolicyText, "\"customRules\": []",
                             "\"customRules\": [{\"id\": \"a\", \"id\": \"b\"}]"),
       "duplicate field `id`"},
      {testing::replace_once(kFullPolicyText, "\"smartSplit\": true,",
                             "\"smartSplit\": true, \"customRules\": [],"),
       "duplicate field `customRules`"},
      {testing::replace_once(kFullPolicyText, snapshot_tail, "\"createdBy\": \"system\""),
       "missing field `reason`"},
      {testing::replace_once(kFullPolicyText, "\"unchangedCount\": 0", "\"unchangedCount\": -1"),
       "invalid value: integer `-1`, expected u64"},
      {testing::replace_once(kFullPolicyText, "\"createdAt\": 1760000200", "\"createdAt\": 1.5e3"),
       "invalid type: floating point `1.5e3`, expected u64"},
      {testing::replace_once(kFullPolicyText, "\"newOutbound\": \"proxy\"", "\"newOutbound\": 7"),
       "invalid type: integer `7`, expected a string"},
      {testing::replace_once(kFullPolicyText, "\"policyVersion\": 1,", "\"policyVersion\": 01,"),
       ""},
      {testing::replace_once(kFullPolicyText, "\"policyVersion\": 1,", "\"policyVersion\": 1e400,"),
       ""},
      {testing::replace_once(kFullPolicyText, "初始安全基线配置", "\xC3\x28"), ""},
      {testing::replace_once(kFullPolicyText, "初始安全基线配置", "\\ud800"), ""},
      {testing::replace_once(kFullPolicyText, "初始安全基线配置", "a\tb"), ""},
      {std::string(kFullPolicyText) + " x", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(path, c.text).ok());
    const auto whole = read_policy_state_file(path);
    const auto alone = read_policy_rules_file(path);
    ASSERT_FALSE(whole.ok()) << c.text;
    ASSERT_FALSE(alone.ok()) << c.text;
    // Asking the parser for its message keeps its wording out of this test; what counts is that
    // both readers pass it on unchanged.
    const std::string expected = c.error.empty() ? parse_json_node(c.text).error() : c.error;
    EXPECT_EQ(whole.error(), expected);
    EXPECT_EQ(alone.error(), expected);
  }
}

TEST(PolicyValueForm, KeysInByteOrder) {
  // Unlike the file form, this one loses the declared order: createdAt comes first here although
  // kFields lists it last.
  const Json value = to_value_json(page_rule());
  std::vector<std::string> keys;
  for (const auto& [key, unused] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "createdBy", "id", "note", "outbound",
                                            "ruleType", "sourcePreset", "value"}));
  // An unset optional keeps its key with a null value; it is not left out.
  EXPECT_TRUE(value.at("note").is_null());
}

TEST(PolicyReader, OneBadFieldAnywhereFailsTheWholeFile) {
  const struct {
    // Where a value occurs more than once, the fragment runs on until it is unique: "createdAt":
    // 1760000000 stands in the rule and in the snapshot, but only the rule's is followed by
    // "snapshots". That case also shows that the notation decides: 1.76e9 is a whole number, yet
    // is refused as a u64. In the pendingPlans case the old map moves to the unknown key x,
    // leaving the empty list as the one fault.
    std::string_view from, to, error;
  } cases[] = {
      {"      \"simulateFailure\": false,\n", "", "missing field `simulateFailure`"},
      {"\"unchangedCount\": 0", "\"unchangedCount\": -1",
       "invalid value: integer `-1`, expected u64"},
      {"\"createdAt\": 1760000000\n    }\n  ],\n  \"snapshots\"",
       "\"createdAt\": 1.76e9\n    }\n  ],\n  \"snapshots\"",
       "invalid type: floating point `1.76e9`, expected u64"},
      {"\"reason\": \"初始安全基线配置\"", "\"reason\": null",
       "invalid type: null, expected a string"},
      {"\"customRules\": [],", "\"customRules\": {},", "invalid type: map, expected a sequence"},
      {"\"pendingPlans\": {", "\"pendingPlans\": [], \"x\": {",
       "invalid type: sequence, expected a map"},
      {"\"smartSplit\": true,\n  \"customRules\"",
       "\"smartSplit\": true,\n  \"smartSplit\": false,\n  \"customRules\"",
       "duplicate field `smartSplit`"},
      {"\"conflicts\": [\n        {", "\"conflicts\": [\n        7, {",
       "invalid type: integer `7`, expected struct RuleConflict"},
  };
  for (const auto& c : cases) {
    const std::string text = testing::replace_once(kFullPolicyText, c.from, c.to);
    const auto read = read_record_text<RoutingPolicyState>(text);
    ASSERT_FALSE(read.ok()) << c.from;
    EXPECT_EQ(read.error(), c.error) << c.from;
  }
}

TEST(PolicyReader, ToleratesWhatTheFormatAllows) {
  // A rule without its two optional keys, unknown keys at any depth, a plan id given twice (the
  // later plan counts), a plan that asks to fail its verification (kept as read).
  const std::string text = R"({"policyVersion": 0, "updatedAt": 5, "smartSplit": false,
    "customRules": [{"id": "r", "ruleType": "domain", "value": "a.com", "outbound": "direct",
                     "createdBy": "agent", "createdAt": 1, "extra": {"deep": [1, 2]}}],
    "snapshots": [], "future": true,
    "pendingPlans": {
      "plan_a": ["plan_a", "g", "G", 1, "add", true, [], [], [], 0, [], true, false, null, true,
                 false, 1, 601],
      "plan_a": ["plan_a", "g", "G", 2, "add", true, [], [], [], 0, [], true, false, null, true,
                 true, 1, 601]},
    "appliedIdempotency": {"k": [1, 2.5, "x"]}})";
  // The plans come as arrays, whose 18 elements fill the fields in kFields order. The fourth is
  // basePolicyVersion, 1 and then 2; the sixteenth is simulateFailure, false and then true. The
  // checks below thus tell which plan was kept.
  const auto read = read_record_text<RoutingPolicyState>(text);
  ASSERT_TRUE(read.ok()) << read.error();
  const RoutingPolicyState& policy = read.value();
  ASSERT_EQ(policy.custom_rules.size(), 1u);
  EXPECT_EQ(policy.custom_rules[0].source_preset, std::nullopt);
  EXPECT_EQ(policy.custom_rules[0].note, std::nullopt);
  // A repeated key in a map is accepted, while a repeated field of a record fails as a duplicate.
  ASSERT_EQ(policy.pending_plans.size(), 1u);
  EXPECT_EQ(policy.pending_plans.at("plan_a").base_policy_version, 2u);
  EXPECT_TRUE(policy.pending_plans.at("plan_a").simulate_failure);
  EXPECT_EQ(policy.applied_idempotency.at("k"), Json::parse("[1, 2.5, \"x\"]"));
  // The input has no lastDiffSummary key at all; for an optional field that reads the same as
  // null.
  EXPECT_EQ(policy.last_diff_summary, std::nullopt);

  // Writing back normalizes the file: absent optionals appear as null, and unknown keys are gone.
  // Reading and rewriting a file with additional keys therefore loses them.
  const std::string written = to_file_text(policy);
  EXPECT_NE(written.find("\"sourcePreset\": null,\n      \"note\": null,"), std::string::npos);
  EXPECT_NE(written.find("\"simulateFailure\": true"), std::string::npos);
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("future"), std::string::npos);
}

TEST(ServicePresetReader, AliasesFillTheSameFieldAndCountAsRepeats) {
  const struct {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"id":"p","name":"P","category":"c","recommendedOutbound":"proxy","domainSuffix":["a.com"],"sourceDoc":"doc"})",
       ""},
      {R"({"id":"p","name":"P","category":"c","defaultOutbound":"proxy","domainSuffix":["a.com"],"source":"doc"})",
       ""},
      {R"(["p","P","c","proxy",["a.com"],"doc"])", ""},
      {R"({"id":"p","name":"P","category":"c","defaultOutbound":"proxy","domainSuffix":["a.com"],"source":"doc","sourceDoc":"doc"})",
       "duplicate field `source`"},
      {R"({"id":"p","name":"P","category":"c","defaultOutbound":"proxy","domainSuffix":["a.com"]})",
       "missing field `source`"},
  };
  for (const auto& c : cases) {
    // A parsed Json object holds a key only once, so in this form a field can repeat only under
    // two of its names, as source and sourceDoc do. The error gives the main name, whichever alias
    // was used.
    const auto read = read_record_value<ServicePreset>(Json::parse(c.text, nullptr, true, false));
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
      // Whichever names or form came in, the output carries only the main names.
      EXPECT_EQ(to_value_json(read.value()),
                Json::parse(R"({"id":"p","name":"P","category":"c","defaultOutbound":"proxy",
                                "domainSuffix":["a.com"],"source":"doc"})"));
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(ProposedRuleReader, AliasesArrayFormAndMissingFields) {
  const ProposedRuleInput plain{"domain", "a.com", "proxy", std::nullopt};
  const struct {
    std::string text;
    // An object may omit the optional note, but an array must have an element for it: three
    // elements fail on length where the same three as an object read well.
    std::string error;  // empty: reads as `plain`
  } cases[] = {
      {R"({"ruleType":"domain","value":"a.com","outbound":"proxy"})", ""},
      {R"({"type":"domain","value":"a.com","outbound":"proxy","note":null})", ""},
      {R"({"rule_type":"domain","value":"a.com","outbound":"proxy"})", ""},
      {R"(["domain","a.com","proxy",null])", ""},
      {R"({"type":"domain","rule_type":"domain","value":"a.com","outbound":"proxy"})",
       "duplicate field `ruleType`"},
      {R"({"ruleType":"domain","value":"a.com"})", "missing field `outbound`"},
      {R"(["domain","a.com","proxy"])",
       "invalid length 3, expected struct ProposedRuleInput with 4 elements"},
      {R"(["domain","a.com","proxy",null,1])",
       "invalid length 5, expected struct ProposedRuleInput with 4 elements"},
      {R"("domain")", "invalid type: string \"domain\", expected struct ProposedRuleInput"},
  };
  for (const auto& c : cases) {
    // The reader takes a list, so each text is wrapped as its only element. The element's error
    // comes through as it is, with no index added.
    const auto read = read_record_list_value<ProposedRuleInput>(Json::array({Json::parse(c.text)}));
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
      EXPECT_EQ(read.value(), std::vector<ProposedRuleInput>{plain}) << c.text;
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Even an empty object is refused, not taken as an empty list.
  const auto not_a_list = read_record_list_value<ProposedRuleInput>(Json::object());
  ASSERT_FALSE(not_a_list.ok());
  EXPECT_EQ(not_a_list.error(), "invalid type: map, expected a sequence");
}

TEST(RuleDebugText, NamesEveryFieldOnOneLine) {
  // The labels are the C++ member names, such as rule_type, not the JSON keys such as ruleType.
  EXPECT_EQ(debug_text(page_rule()),
            "CustomRouteRule { id: \"rule_suffix_example.com\", rule_type: \"domain_suffix\", "
            "value: \"example.com\", outbound: \"proxy\", source_preset: None, note: None, "
            "created_by: \"MIVRA App 用户\", created_at: 1760000000 }");
  CustomRouteRule preset = page_rule();
  preset.source_preset = "netflix";
  EXPECT_NE(debug_text(preset).find("source_preset: Some(\"netflix\"), note: None"),
            std::string::npos);
  EXPECT_EQ(debug_text(std::vector<CustomRouteRule>{}), "[]");
  EXPECT_EQ(debug_text(std::vector<CustomRouteRule>{page_rule(), preset}),
            "[" + debug_text(page_rule()) + ", " + debug_text(preset) + "]");
}

// Expected renderings recorded from Rust's `{:?}` of `Some(String)`, a well-known escaper that
// follows the same rules.
TEST(RuleDebugText, EscapesControlNonPrintableAndCombiningCharacters) {
  const struct {
    // The text with a NUL needs its length, 9, spelled out; built from the bare literal, the
    // string would end before the NUL.
    std::string note;
    std::string rendered;
  } cases[] = {
      {"say \"hi\"", R"(Some("say \"hi\""))"},
      {"中文备注", R"(Some("中文备注"))"},
      {"e\u0301", R"(Some("e\u{301}"))"},
      {"\u0301start", R"(Some("\u{301}start"))"},
      {std::string("a\tb\rc\nd\0e", 9), R"(Some("a\tb\rc\nd\0e"))"},
      {"back\\slash", R"(Some("back\\slash"))"},
      {"\x01\x7f\u009f", R"(Some("\u{1}\u{7f}\u{9f}"))"},
      {"zw\u200bsp\u00ad", R"(Some("zw\u{200b}sp\u{ad}"))"},
      {"\ue000\u0378\ufeff", R"(Some("\u{e000}\u{378}\u{feff}"))"},
      {"家\u200d人", R"(Some("家\u{200d}人"))"},
      {"\u3000\u00a0\u2028\u2029", R"(Some("\u{3000}\u{a0}\u{2028}\u{2029}"))"},
      {"😀 ok", R"(Some("😀 ok"))"},
      {"\U0010ffff", R"(Some("\u{10ffff}"))"},
      {"a\u20e3", R"(Some("a\u{20e3}"))"},
  };
  for (const auto& c : cases) {
    CustomRouteRule rule = page_rule();
    rule.note = c.note;
    const std::string text = debug_text(rule);
    // Searching with the label before and the next field after pins both ends of the rendering, so
    // a stray character on either side fails.
    EXPECT_NE(text.find("note: " + c.rendered + ", created_by"), std::string::npos)
        << c.rendered << " in " << text;
  }
}

TEST(PolicyStateFile, WritesPrivatelyAndReadsBack) {
  testing::TempDir dir;
  // Neither new nor deeper exists yet, so the write has to create two levels, and both are checked
  // for mode 0700 below.
  const fs::path path = dir.path() / "new" / "deeper" / "custom-routing.json";
  ASSERT_TRUE(write_policy_state_file(path, full_policy()).ok());
  EXPECT_EQ(read_file(path).value(), kFullPolicyText);
  // The temporary file takes the stem, custom-routing, with .tmp in place of .json; after the
  // rename nothing of it may remain.
  EXPECT_FALSE(fs::exists(path.parent_path() / "custom-routing.tmp"));
  struct stat info {};
  for (const auto& [p, mode] : {std::pair{path, 0600u}, std::pair{path.parent_path(), 0700u},
                                std::pair{path.parent_path().parent_path(), 0700u}}) {
    ASSERT_EQ(::stat(p.c_str(), &info), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits along with the permissions, so none
    // of them may be set either.
    EXPECT_EQ(info.st_mode & 07777, mode) << p;
  }
  const auto read = read_policy_state_file(path);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), full_policy());

  // A parent that is a file: the plain OS error text.
  std::ofstream(dir.path() / "file") << "x";
  // The policy's content does not matter, as the path fails first: file is a regular file, which
  // gives ENOTDIR, number 20. The expected text names no path.
  const Status blocked = write_policy_state_file(dir.path() / "file" / "custom-routing.json", {});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace mivra
