#include "mcp/service/records.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/replace_once.h"

namespace mivra {
namespace {

McpSettings sample_settings() {
  McpSettings settings;
  settings.enabled = true;
  McpAgent agent;
  agent.id = "agent_0123456789";
  agent.name = "编码助手";
  agent.client_type = "claude-code";
  agent.token_hash = std::string(64, 'a');
  agent.token_preview = "mivra_mcp_abcd...";
  agent.scopes = {"read", "modify"};
  agent.permissions.allow_connect = true;
  agent.permissions.allow_disconnect = true;
  agent.created_at = 1760000000;
  agent.last_used_at = 1760000500;
  settings.agents = {agent};
  PendingConfirmation confirmation;
  confirmation.confirmation_id = "confirm_disc_1760000600";
  confirmation.agent_id = agent.id;
  confirmation.agent_name = agent.name;
  confirmation.action = "disconnect_vpn";
  confirmation.summary = "断开 VPN";
  confirmation.status = "pending";
  confirmation.created_at = 1760000600;
  confirmation.expires_at = 1760001200;
  settings.pending_confirmations = {confirmation};
  AuditLogEntry entry;
  entry.id = "audit_1760000700_1";
  entry.timestamp = 1760000700;
  entry.actor = "user";
  entry.tool = "create_mcp_agent";
  entry.status = "ok";
  entry.summary = "已创建 Agent \"编码助手\"";
  entry.policy_version = 2;
  settings.audit_log = {entry};
  return settings;
}

// What "mcp-config.json" must hold for `sample_settings()`, byte for byte.
constexpr std::string_view kSampleSettingsText = R"({
  "enabled": true,
  "port": 38410,
  "agents": [
    {
      "id": "agent_0123456789",
      "name": "编码助手",
      "clientType": "claude-code",
      "tokenHash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "tokenPreview": "mivra_mcp_abcd...",
      "scopes": [
        "read",
        "modify"
      ],
      "permissions": {
        "allowConnect": true,
        "allowSwitchNode": false,
        "allowAddProxyRules": false,
        "allowAddDirectRules": false,
        "allowDisconnect": true
      },
      "createdAt": 1760000000,
      "lastUsedAt": 1760000500,
      "revokedAt": null
    }
  ],
  "pendingConfirmations": [
    {
      "confirmationId": "confirm_disc_1760000600",
      "agentId": "agent_0123456789",
      "agentName": "编码助手",
      "action": "disconnect_vpn",
      "summary": "断开 VPN",
      "planId": null,
      "nodeId": null,
      "status": "pending",
      "createdAt": 1760000600,
      "expiresAt": 1760001200,
      "resolvedAt": null,
      "planDigest": null,
      "verifyTarget": null
    }
  ],
  "auditLog": [
    {
      "id": "audit_1760000700_1",
      "timestamp": 1760000700,
      "actor": "user",
      "tool": "create_mcp_agent",
      "status": "ok",
      "summary": "已创建 Agent \"编码助手\"",
      "policyVersion": 2
    }
  ]
})";

TEST(McpSettingsFileForm, WritesDeclaredOrderNullsAndRawUtf8) {
  EXPECT_EQ(to_file_text(sample_settings()), kSampleSettingsText);
  EXPECT_EQ(to_file_text(McpSettings{}),
            "{\n  \"enabled\": false,\n  \"port\": 38410,\n  \"agents\": [],\n"
            "  \"pendingConfirmations\": [],\n  \"auditLog\": []\n}");
}

TEST(McpSettingsFileForm, ReadsBackWhatItWrote) {
  const auto read = read_record_text<McpSettings>(kSampleSettingsText);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), sample_settings());
}

TEST(McpAgentValueForm, KeysInByteOrder) {
  const Json value = to_value_json(sample_settings().agents[0]);
  std::vector<std::string> keys;
  for (const auto& [key, unused] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"clientType", "createdAt", "id", "lastUsedAt", "name",
                                            "permissions", "revokedAt", "scopes", "tokenHash",
                                            "tokenPreview"}));
  EXPECT_EQ(value.at("permissions").dump(),
            R"({"allowAddDirectRules":false,"allowAddProxyRules":false,"allowConnect":true,)"
            R"("allowDisconnect":true,"allowSwitchNode":false})");
  EXPECT_TRUE(value.at("revokedAt").is_null());
}

TEST(McpSettingsReader, FailsAsAWholeOnAnyBadField) {
  const struct {
    std::string_view from, to, error;
  } cases[] = {
      {"\"port\": 38410,", "\"port\": 38410, \"port\": 38410,", "duplicate field `port`"},
      {"\"port\": 38410,", "\"port\": 70000,", "invalid value: integer `70000`, expected u16"},
      {"\"port\": 38410,", "\"port\": -1,", "invalid value: integer `-1`, expected u16"},
      {"\"port\": 38410,", "\"port\": 38410.0,",
       "invalid type: floating point `38410.0`, expected u16"},
      {"\"port\": 38410,", "\"port\": \"38410\",", "invalid type: string \"38410\", expected u16"},
      {"\"enabled\": true,", "\"enabled\": 1,", "invalid type: integer `1`, expected a boolean"},
      {"\"enabled\": true,", "\"enabled\": null,", "invalid type: null, expected a boolean"},
      {",\n  \"auditLog\": [", ",\n  \"auditLogs\": [", "missing field `auditLog`"},
      {"      \"createdAt\": 1760000000,\n", "", "missing field `createdAt`"},
      {"\"allowDisconnect\": true\n", "\"allowDisconnect\": true, \"allowConnect\": false\n",
       "duplicate field `allowConnect`"},
      {",\n        \"allowDisconnect\": true", "", "missing field `allowDisconnect`"},
      {"\"scopes\": [\n", "\"scopes\": [\n        1,\n",
       "invalid type: integer `1`, expected a string"},
      {"\"agents\": [\n    {", "\"agents\": [\n    \"agent\", {",
       "invalid type: string \"agent\", expected struct McpAgent"},
      {"\"lastUsedAt\": 1760000500,", "\"lastUsedAt\": 1e9,",
       "invalid type: floating point `1e9`, expected u64"},
  };
  for (const auto& c : cases) {
    const std::string text = testing::replace_once(kSampleSettingsText, c.from, c.to);
    const auto read = read_record_text<McpSettings>(text);
    ASSERT_FALSE(read.ok()) << c.to;
    EXPECT_EQ(read.error(), c.error) << c.to;
  }
  const auto trailing = read_record_text<McpSettings>(std::string(kSampleSettingsText) + " x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_TRUE(trailing.error().starts_with("parse error at line")) << trailing.error();
}

TEST(McpSettingsReader, ToleratesUnknownKeysAndMissingOptionals) {
  // Unknown keys at every level (each skipped with its value, however nested), an agent without
  // its two optional times.
  std::string edited =
      testing::replace_once(kSampleSettingsText, "      \"lastUsedAt\": 1760000500,\n", "");
  edited.replace(edited.find("\"revokedAt\": null"), 17, "\"extra\": {\"x\": [null]}");
  edited.insert(edited.find("\"allowConnect\""), "\"allowEverything\": true, ");
  edited.insert(1, "\"version\": 2, ");
  const auto read = read_record_text<McpSettings>(edited);
  ASSERT_TRUE(read.ok()) << read.error() << "\n" << edited;
  EXPECT_EQ(read.value().agents.at(0).last_used_at, std::nullopt);
  EXPECT_EQ(read.value().agents.at(0).revoked_at, std::nullopt);
  // Written back, the unknown keys are gone and the empty optionals are there as null.
  const std::string written = to_file_text(read.value());
  EXPECT_NE(written.find("\"lastUsedAt\": null,\n      \"revokedAt\": null"), std::string::npos);
  for (const char* dropped : {"version", "extra", "allowEverything"}) {
    EXPECT_EQ(written.find(dropped), std::string::npos) << dropped;
  }
}

TEST(McpSettingsReader, AgentArrayFormNeedsExactlyTenValues) {
  const std::string values =
      R"("agent_1", "n", "t", "hash", "preview", ["read"], [true, true, true, true, true], 7)";
  const struct {
    std::string agent;
    std::string error;  // empty: reads
  } cases[] = {
      {"[" + values + ", null, null]", ""},
      {"[" + values + ", 8, 9]", ""},
      {"[" + values + ", null]", "invalid length 9, expected struct McpAgent with 10 elements"},
      {"[" + values + ", null, null, null]",
       "invalid length 11, expected struct McpAgent with 10 elements"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"enabled": false, "port": 1, "agents": [)" + c.agent +
                             R"(], "pendingConfirmations": [], "auditLog": []})";
    const auto read = read_record_text<McpSettings>(text);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok()) << c.agent;
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    const McpAgent& agent = read.value().agents.at(0);
    EXPECT_EQ(agent.token_hash, "hash");
    EXPECT_EQ(agent.scopes, std::vector<std::string>{"read"});
    EXPECT_TRUE(agent.permissions.allow_disconnect);
    EXPECT_EQ(agent.created_at, 7u);
  }
}

TEST(AgentPermissionsReader, ObjectAndArrayFormsAsAPageArgument) {
  const AgentPermissions all{true, true, true, true, true};
  const AgentPermissions connect_only{true, false, false, false, false};
  const struct {
    std::string value;
    std::optional<AgentPermissions> expected;
    std::string error;
  } cases[] = {
      {"[true, true, true, true, true]", all, ""},
      {R"({"allowConnect": true, "allowSwitchNode": true, "allowAddProxyRules": true,
           "allowAddDirectRules": true, "allowDisconnect": true})",
       all, ""},
      {"[true, false, false, false, false]", connect_only, ""},
      {R"({"allowDisconnect": false, "allowAddDirectRules": false, "allowAddProxyRules": false,
           "allowSwitchNode": false, "allowConnect": true, "allowAll": true})",
       connect_only, ""},
      {R"({"allowConnect": true, "allowSwitchNode": true, "allowAddProxyRules": true,
           "allowAddDirectRules": true})",
       std::nullopt, "missing field `allowDisconnect`"},
      {"[true, true, true, true]", std::nullopt,
       "invalid length 4, expected struct AgentPermissions with 5 elements"},
      {"[true, true, 1, true, true]", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct AgentPermissions"},
  };
  for (const auto& c : cases) {
    const auto read = read_record_value<AgentPermissions>(Json::parse(c.value));
    if (c.expected) {
      ASSERT_TRUE(read.ok()) << c.value << ": " << read.error();
      EXPECT_EQ(read.value(), *c.expected) << c.value;
    } else {
      ASSERT_FALSE(read.ok()) << c.value;
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(McpSettingsReader, ReadsAnyNumberOfAuditEntries) {
  McpSettings settings;
  settings.audit_log.resize(150, sample_settings().audit_log[0]);
  const auto read = read_record_text<McpSettings>(to_file_text(settings));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value().audit_log.size(), 150u);
}

}  // namespace
}  // namespace mivra
