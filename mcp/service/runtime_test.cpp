#include "mcp/service/runtime.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/time.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string contents(const fs::path& path) { return read_file(path).value_or("<missing>"); }

void put(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

class McpRuntimeTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "data"; }
  fs::path settings_file() const { return dir() / "mcp-config.json"; }
  fs::path policy_file() const { return dir() / "custom-routing.json"; }
  void make_dir() const { fs::create_directories(dir()); }

 private:
  testing::TempDir temp_;
};

TEST_F(McpRuntimeTest, FirstStartWritesOnlyTheDefaultPolicyWithItsBaseline) {
  const std::uint64_t before = now_secs();
  const auto runtime = McpRuntime::create(dir());

  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(runtime->settings.get(), McpSettings{});
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(policy_file()), 0600u);

  const auto stored = read_policy_state_file(policy_file());
  ASSERT_TRUE(stored.ok()) << stored.error();
  const RoutingPolicyState& policy = stored.value();
  EXPECT_EQ(policy, runtime->policy.get());
  EXPECT_EQ(policy.policy_version, 1u);
  EXPECT_TRUE(policy.smart_split);
  EXPECT_TRUE(policy.custom_rules.empty());
  EXPECT_GE(policy.updated_at, before);
  ASSERT_EQ(policy.snapshots.size(), 1u);
  const RoutingSnapshot& baseline = policy.snapshots[0];
  EXPECT_EQ(baseline.snapshot_id, "snap_initial");
  EXPECT_EQ(baseline.policy_version, 1u);
  EXPECT_TRUE(baseline.smart_split);
  EXPECT_EQ(baseline.created_by, "system");
  EXPECT_EQ(baseline.reason, "初始安全基线配置");
}

TEST_F(McpRuntimeTest, PolicyVersionZeroWithASnapshotLoadsAsOneAndIsNotRewritten) {
  make_dir();
  RoutingPolicyState policy = RoutingPolicyState::defaults(5);
  policy.policy_version = 0;
  policy.snapshots.push_back(RoutingSnapshot{"snap_v1", 0, true, {}, 5, "user", "r"});
  const std::string text = to_file_text(policy);
  put(policy_file(), text);

  const auto runtime = McpRuntime::create(dir());
  EXPECT_EQ(runtime->policy.get().policy_version, 1u);
  EXPECT_EQ(contents(policy_file()), text);
}

TEST_F(McpRuntimeTest, RulesWithoutASnapshotGetABaselineThatCopiesThem) {
  make_dir();
  RoutingPolicyState policy = RoutingPolicyState::defaults(5);
  policy.policy_version = 4;
  policy.smart_split = false;
  policy.custom_rules.push_back(
      CustomRouteRule{"rule_domain_a.com", "domain", "a.com", "direct", {}, {}, "agent", 3});
  put(policy_file(), to_file_text(policy));

  const auto runtime = McpRuntime::create(dir());
  const auto stored = read_policy_state_file(policy_file());
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored.value(), runtime->policy.get());
  ASSERT_EQ(stored.value().snapshots.size(), 1u);
  const RoutingSnapshot& baseline = stored.value().snapshots[0];
  EXPECT_EQ(baseline.policy_version, 4u);
  EXPECT_FALSE(baseline.smart_split);
  EXPECT_EQ(baseline.custom_rules, policy.custom_rules);
}

// A file that fails to read is copied beside itself before anything default is written; an older
// copy gives way. The settings file itself stays until the next save, the policy file is
// replaced at once.
TEST_F(McpRuntimeTest, AFileThatFailsToReadIsKeptAsACorruptCopy) {
  const std::string settings_text =
      R"({"enabled": true, "port": 4000, "agents": [], "pendingConfirmations": []})";
  const std::string policy_text = R"({"policyVersion": 9, "customRules": "many"})";
  make_dir();
  put(settings_file(), settings_text);
  put(policy_file(), policy_text);
  put(dir() / "custom-routing.json.corrupt", "an older copy");

  const auto runtime = McpRuntime::create(dir());
  EXPECT_EQ(runtime->settings.get(), McpSettings{});
  EXPECT_EQ(runtime->policy.get().policy_version, 1u);
  EXPECT_EQ(contents(dir() / "mcp-config.json.corrupt"), settings_text);
  EXPECT_EQ(contents(dir() / "custom-routing.json.corrupt"), policy_text);
  EXPECT_EQ(mode_of(dir() / "mcp-config.json.corrupt"), 0600u);
  EXPECT_EQ(contents(settings_file()), settings_text);
  EXPECT_EQ(contents(policy_file()), to_file_text(runtime->policy.get()));

  // The next save replaces the damaged settings; the copy stays.
  runtime->settings.with(
      [&](McpSettings& settings) { ASSERT_TRUE(runtime->save_settings(settings).ok()); });
  EXPECT_EQ(contents(settings_file()), to_file_text(McpSettings{}));
  EXPECT_EQ(contents(dir() / "mcp-config.json.corrupt"), settings_text);
}

TEST_F(McpRuntimeTest, ValidFilesAreTakenAsTheyAre) {
  make_dir();
  McpSettings settings;
  settings.enabled = true;
  settings.port = 40000;
  put(settings_file(), to_file_text(settings));
  const auto runtime = McpRuntime::create(dir());
  EXPECT_EQ(runtime->settings.get(), settings);
  EXPECT_FALSE(fs::exists(dir() / "mcp-config.json.corrupt"));
  EXPECT_FALSE(fs::exists(dir() / "custom-routing.json.corrupt"));
}

TEST_F(McpRuntimeTest, SavesWritePrivateFilesAndAnswerThePlainOsError) {
  const auto runtime = McpRuntime::create(dir());
  McpSettings settings;
  settings.enabled = true;
  ASSERT_TRUE(runtime->save_settings(settings).ok());
  EXPECT_EQ(contents(settings_file()), to_file_text(settings));
  EXPECT_EQ(mode_of(settings_file()), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "mcp-config.tmp"));

  // A data directory that went missing is made again, private.
  fs::remove_all(dir());
  RoutingPolicyState policy = RoutingPolicyState::defaults(1);
  ASSERT_TRUE(runtime->save_policy(policy).ok());
  EXPECT_EQ(contents(policy_file()), to_file_text(policy));
  EXPECT_EQ(mode_of(dir()), 0700u);

  // A data directory that is a file: every save fails with the system's text, nothing else.
  fs::remove_all(dir());
  put(dir(), "not a directory");
  const Status failed = runtime->save_settings(settings);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
}

// A change is kept only once its file is saved: a failed save leaves memory as it was, so what
// the page shows never differs from what the next start reads.
TEST_F(McpRuntimeTest, AChangeWhoseSaveFailsIsNotKept) {
  const auto runtime = McpRuntime::create(dir());
  const McpSettings settings_before = runtime->settings.get();
  const RoutingPolicyState policy_before = runtime->policy.get();
  fs::remove_all(dir());
  put(dir(), "not a directory");

  const Status settings_changed = runtime->change_settings([](McpSettings& settings) {
    settings.enabled = true;
    settings.agents.push_back(McpAgent{});
    return Status::success();
  });
  ASSERT_FALSE(settings_changed.ok());
  EXPECT_EQ(settings_changed.error(), "Not a directory (os error 20)");
  EXPECT_EQ(runtime->settings.get(), settings_before);

  const Result<std::uint64_t> policy_changed =
      runtime->change_policy([](RoutingPolicyState& policy) -> Result<std::uint64_t> {
        policy.snapshots.clear();
        return ++policy.policy_version;
      });
  ASSERT_FALSE(policy_changed.ok());
  EXPECT_EQ(policy_changed.error(), "Not a directory (os error 20)");
  EXPECT_EQ(runtime->policy.get(), policy_before);

  // Saved, the change is kept.
  fs::remove(dir());
  ASSERT_TRUE(runtime
                  ->change_settings([](McpSettings& settings) {
                    settings.enabled = true;
                    return Status::success();
                  })
                  .ok());
  EXPECT_TRUE(runtime->settings.get().enabled);
  EXPECT_EQ(contents(settings_file()), to_file_text(runtime->settings.get()));
}

TEST_F(McpRuntimeTest, AuditLogKeepsTheNewestHundredWithCountedIds) {
  const auto runtime = McpRuntime::create(dir());
  for (int i = 1; i <= 101; ++i) {
    runtime->append_audit("user", "apply_custom_routing", "ok", "entry " + std::to_string(i),
                          i == 101 ? std::optional<std::uint64_t>(7) : std::nullopt);
  }
  const McpSettings settings = runtime->settings.get();
  ASSERT_EQ(settings.audit_log.size(), 100u);
  const AuditLogEntry& newest = settings.audit_log.front();
  EXPECT_EQ(newest.summary, "entry 101");
  EXPECT_EQ(newest.id, "audit_" + std::to_string(newest.timestamp) + "_101");
  EXPECT_EQ(newest.policy_version, 7u);
  EXPECT_EQ(newest.actor, "user");
  const AuditLogEntry& first = settings.audit_log[99];
  EXPECT_EQ(first.summary, "entry 2");  // entry 1 was dropped
  EXPECT_EQ(first.id, "audit_" + std::to_string(first.timestamp) + "_2");
  EXPECT_EQ(first.policy_version, std::nullopt);
  // Every entry of a state change is saved at once.
  EXPECT_EQ(contents(settings_file()), to_file_text(settings));
}

AuditLogEntry audit_entry(std::string actor, std::string tool, std::string status) {
  AuditLogEntry entry;
  entry.id = "audit_1_1";
  entry.timestamp = 1;
  entry.actor = std::move(actor);
  entry.tool = std::move(tool);
  entry.status = std::move(status);
  entry.summary = "s";
  return entry;
}

TEST(AuditLog, TellsStateChangesFromEverythingElse) {
  const struct {
    std::string tool;
    std::string status;
    bool state_change;
  } cases[] = {
      {"connect_vpn", "ok", true},
      {"disconnect_vpn", "ok", true},
      {"disconnect_vpn", "pending_confirmation", false},
      {"apply_routing_rules", "ok", true},
      {"apply_routing_rules", "auto_rollback", true},
      {"apply_routing_rules", "error", false},
      {"rollback_routing_rules", "ok", true},
      {"apply_custom_routing", "ok", true},
      {"rollback_custom_routing", "ok", true},
      {"remove_custom_rule", "ok", true},
      {"set_mcp_enabled", "ok", true},
      {"create_mcp_agent", "ok", true},
      {"update_mcp_agent", "ok", true},
      {"revoke_mcp_agent", "ok", true},
      {"resolve_confirmation", "approved", true},
      {"resolve_confirmation", "rejected", true},
      {"preview_routing_rules", "ok", false},
      {"get_vpn_status", "ok", false},
      {"diagnose_connection", "ok", false},
      {"auth", "rejected", false},
      {"http_guard", "rejected", false},
      {"Connect_VPN", "ok", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records_state_change(audit_entry("a", c.tool, c.status)), c.state_change)
        << c.tool << " " << c.status;
  }
}

// The actors, tools and statuses of the log, newest first.
std::vector<std::string> log_lines(const McpRuntime& runtime, std::size_t count) {
  std::vector<std::string> lines;
  for (const AuditLogEntry& entry : runtime.settings.get().audit_log) {
    if (lines.size() == count) break;
    lines.push_back(entry.actor + " " + entry.tool + " " + entry.status);
  }
  return lines;
}

TEST_F(McpRuntimeTest, RefusalsAndErrorsNeverPushOutAStateChange) {
  const auto runtime = McpRuntime::create(dir());
  runtime->append_audit("Codex", "apply_routing_rules", "ok", "已应用分流计划", 2);
  runtime->append_audit("Codex", "preview_routing_rules", "ok", "预览分流方案", 1);
  runtime->append_audit("user", "revoke_mcp_agent", "ok", "已撤销 Agent", std::nullopt);
  // A diagnose-only agent's batch of failing calls, then refusals of requests without a token.
  for (int i = 0; i < 150; ++i)
    runtime->append_audit("Reader", "tool_" + std::to_string(i), "error", "UNKNOWN_TOOL",
                          std::nullopt);
  for (int i = 0; i < 150; ++i)
    runtime->append_audit("unauthorized", "auth", "rejected", "INVALID_TOKEN " + std::to_string(i),
                          std::nullopt);

  const std::vector<AuditLogEntry> log = runtime->settings.get().audit_log;
  ASSERT_EQ(log.size(), kAuditLogCapacity + 2);
  // The two state changes stay, after the newest 100 of the rest.
  EXPECT_EQ(log[0].summary, "INVALID_TOKEN 149");
  EXPECT_EQ(log[99].summary, "INVALID_TOKEN 50");
  EXPECT_EQ(log_lines(*runtime, 102)[100], "user revoke_mcp_agent ok");
  EXPECT_EQ(log_lines(*runtime, 102)[101], "Codex apply_routing_rules ok");

  // State changes beyond a hundred push out only the oldest state change.
  for (int i = 0; i < 99; ++i)
    runtime->append_audit("user", "update_mcp_agent", "ok", "更新 " + std::to_string(i),
                          std::nullopt);
  const std::vector<AuditLogEntry> full = runtime->settings.get().audit_log;
  ASSERT_EQ(full.size(), 2 * kAuditLogCapacity);
  EXPECT_EQ(full.back().summary, "已撤销 Agent");  // the apply went
  EXPECT_EQ(full[99].summary, "INVALID_TOKEN 149");
}

TEST_F(McpRuntimeTest, AnOlderLogOfAnyLengthLoadsAndIsCutByKindWhenAnEntryComes) {
  make_dir();
  McpSettings settings;
  for (int i = 0; i < 150; ++i)
    settings.audit_log.push_back(audit_entry("Reader", "get_vpn_status", "ok"));
  for (int i = 0; i < 110; ++i)
    settings.audit_log.push_back(audit_entry("user", "set_mcp_enabled", "ok"));
  put(settings_file(), to_file_text(settings));
  const auto runtime = McpRuntime::create(dir());
  ASSERT_EQ(runtime->settings.get().audit_log.size(), 260u);

  runtime->append_audit("Reader", "list_servers", "ok", "列出", std::nullopt);
  const std::vector<AuditLogEntry> log = runtime->settings.get().audit_log;
  EXPECT_EQ(std::count_if(log.begin(), log.end(), records_state_change), 110);
  EXPECT_EQ(log.size(), 210u);
  EXPECT_EQ(log.front().tool, "list_servers");
}

TEST_F(McpRuntimeTest, OnlyStateChangesAreSavedAtOnceTheRestWithTheRequest) {
  const auto runtime = McpRuntime::create(dir());
  runtime->append_audit("user", "create_mcp_agent", "ok", "创建", std::nullopt);
  const std::string after_state_change = contents(settings_file());
  EXPECT_EQ(after_state_change, to_file_text(runtime->settings.get()));

  for (int i = 0; i < 5000; ++i)
    runtime->append_audit("Reader", "x", "error", "UNKNOWN_TOOL", std::nullopt);
  EXPECT_EQ(contents(settings_file()), after_state_change);
  runtime->save_waiting_settings();
  EXPECT_EQ(contents(settings_file()), to_file_text(runtime->settings.get()));

  // A state change saves what waited as well.
  runtime->append_audit("Reader", "y", "error", "UNKNOWN_TOOL", std::nullopt);
  runtime->append_audit("Codex", "connect_vpn", "ok", "连接 VPN 节点 n1", 1);
  EXPECT_EQ(contents(settings_file()), to_file_text(runtime->settings.get()));
}

// Refused requests (no token, a bad Host) reach the file at most about once a second: a loop of
// them, which anyone on the machine can start, must not rewrite the file each time.
TEST_F(McpRuntimeTest, RefusalsReachTheFileAtMostOnceASecond) {
  const auto runtime = McpRuntime::create(dir());
  runtime->append_audit("user", "create_mcp_agent", "ok", "创建", std::nullopt);
  const auto inode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(settings_file().c_str(), &info), 0);
    return info.st_ino;
  };
  std::set<ino_t> files{inode()};
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    runtime->append_refusal_audit("unauthorized", "auth", "MISSING_TOKEN: 缺少",
                                  std::chrono::seconds(10));
    runtime->save_waiting_settings();
    files.insert(inode());
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // Each write replaces the file, so each leaves a new inode: one write for the first refusal,
  // and one more for each second the loop took.
  EXPECT_LE(files.size(), 2 + std::chrono::duration_cast<std::chrono::seconds>(took).count());
  EXPECT_NE(contents(settings_file()), to_file_text(runtime->settings.get()));

  // A change other than a refusal is written with the request as before, and the count with it.
  runtime->append_audit("Reader", "get_vpn_status", "ok", "读取", std::nullopt);
  runtime->save_waiting_settings();
  EXPECT_EQ(contents(settings_file()), to_file_text(runtime->settings.get()));
  EXPECT_NE(contents(settings_file()).find("（共 200 次）"), std::string::npos);

  // Once the interval has passed, a refusal alone is written again.
  runtime->append_refusal_audit("unauthorized", "auth", "MISSING_TOKEN: 缺少",
                                std::chrono::seconds(10));
  std::this_thread::sleep_for(kRefusalSaveInterval + std::chrono::milliseconds(50));
  runtime->save_waiting_settings();
  EXPECT_NE(contents(settings_file()).find("（共 201 次）"), std::string::npos);
}

TEST(RedactSensitiveText, MasksEveryAgentTokenAndJwtsWhenAWordAsksForIt) {
  const std::string token = "mivra_mcp_" + std::string(64, 'a');
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.e30.sig";
  const struct {
    std::string summary;
    std::string masked;
  } cases[] = {
      {"token " + token + " done", "token mivra_mcp_[REDACTED] done"},
      {"used " + token + " done", "used mivra_mcp_[REDACTED] done"},
      {token + " " + token, "mivra_mcp_[REDACTED] mivra_mcp_[REDACTED]"},
      {"jwt " + jwt + " alone", "jwt " + jwt + " alone"},
      {"TOKEN and Authorization: " + token + " " + token + "!",
       "TOKEN and Authorization: mivra_mcp_[REDACTED] mivra_mcp_[REDACTED]!"},
      {"token and authorization " + token + " tail",
       "token and authorization mivra_mcp_[REDACTED] tail"},
      {"password=" + jwt + " next", "password=[JWT_REDACTED] next"},
      {"uuid '" + jwt + "' \"" + jwt + "\"", "uuid '[JWT_REDACTED]' \"" + jwt + "\""},
      {"private_key " + jwt + "\u3000after", "private_key [JWT_REDACTED]\u3000after"},
      {"token mivra_mcp_short", "token mivra_mcp_[REDACTED]"},
      {"token eyJ", "token [JWT_REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_sensitive_text(c.summary), c.masked) << c.summary;
}

TEST(RedactSensitiveText, RemovesTheQueryOfEveryUrl) {
  const std::string token = "mivra_mcp_" + std::string(64, 'a');
  const struct {
    std::string summary;
    std::string kept;
  } cases[] = {
      {"诊断目标 https://sub.example.com/api/v1/client/subscribe?token=5f3a9c（匹配出站：proxy）",
       "诊断目标 https://sub.example.com/api/v1/client/subscribe（匹配出站：proxy）"},
      {"GET https://a.test/x?token=1&b=%20|{}#part done", "GET https://a.test/x#part done"},
      {"vless://id@node.test:443?security=reality&pbk=KEY&sid=1#name",
       "vless://id@node.test:443#name"},
      {"two https://a.test?x=1 and HTTP://b.test/p?y=2,3;z.",
       "two https://a.test and HTTP://b.test/p"},
      {"'https://a.test/?t=1' \"http://例子.测试/路径?t=2\"",
       "'https://a.test/' \"http://例子.测试/路径\""},
      {"https://a.test/?k=" + token + "&next", "https://a.test/"},
      {"https://a.test/?", "https://a.test/"},
      {"https://a.test/path#frag?not-a-query", "https://a.test/path#frag?not-a-query"},
      {"no url? token=x ://?y a.b?c", "no url? token=x ://?y a.b?c"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_sensitive_text(c.summary), c.kept) << c.summary;
}

TEST(RedactSensitiveText, CutsToFourHundredEightyCharactersWithoutSplittingOne) {
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "中";
  std::string expected;
  for (int i = 0; i < 480; ++i) expected += "中";
  EXPECT_EQ(redact_sensitive_text(chinese), expected);
  EXPECT_EQ(redact_sensitive_text(std::string(481, 'x')), std::string(480, 'x'));
  EXPECT_EQ(redact_sensitive_text("short"), "short");
}

}  // namespace
}  // namespace mivra
