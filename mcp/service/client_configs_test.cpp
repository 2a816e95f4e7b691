#include "mcp/service/client_configs.h"

#include <gtest/gtest.h>

#include "base/process.h"

namespace mivra {
namespace {

TEST(ClientConfigs, TextsByteForByte) {
  const Json configs = build_client_configs(
      38410, "mivra_mcp_1a2b...", "/Applications/MIVRA.app/Contents/Resources/scripts/bridge.mjs");
  EXPECT_EQ(configs["endpoint"], "http://127.0.0.1:38410/mcp");
  EXPECT_EQ(configs["claudeCode"]["cliCommand"],
            "claude mcp add --transport http mivra http://127.0.0.1:38410/mcp "
            "--header 'Authorization: Bearer ${MIVRA_MCP_TOKEN}'");
  EXPECT_EQ(configs["claudeCode"]["mcpJson"],
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"mivra\": {\n"
            "      \"headers\": {\n"
            "        \"Authorization\": \"Bearer mivra_mcp_1a2b...\"\n"
            "      },\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"http://127.0.0.1:38410/mcp\"\n"
            "    }\n"
            "  }\n"
            "}");
  const std::string notice =
      "# The token is only for this machine's own MIVRA service (127.0.0.1): never use it with "
      "another address or program.\n";
  EXPECT_EQ(configs["codex"]["configToml"],
            notice +
                "[mcp_servers.mivra]\n"
                "url = \"http://127.0.0.1:38410/mcp\"\n"
                "http_headers = { \"Authorization\" = \"Bearer mivra_mcp_1a2b...\" }\n");
  EXPECT_EQ(configs["codex"]["stdioConfigToml"],
            notice +
                "[mcp_servers.mivra]\n"
                "command = \"node\"\n"
                "args = [\"/Applications/MIVRA.app/Contents/Resources/scripts/bridge.mjs\"]\n"
                "env = { \"MIVRA_MCP_URL\" = \"http://127.0.0.1:38410/mcp\", "
                "\"MIVRA_MCP_TOKEN\" = \"mivra_mcp_1a2b...\" }\n");
  EXPECT_EQ(configs["universalStdio"]["mcpJson"],
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"mivra\": {\n"
            "      \"args\": [\n"
            "        \"/Applications/MIVRA.app/Contents/Resources/scripts/bridge.mjs\"\n"
            "      ],\n"
            "      \"command\": \"node\",\n"
            "      \"env\": {\n"
            "        \"MIVRA_MCP_TOKEN\": \"mivra_mcp_1a2b...\",\n"
            "        \"MIVRA_MCP_URL\": \"http://127.0.0.1:38410/mcp\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
}

// Python's own TOML and JSON readers read the snippets back: the values a client sees.
Json read_back(const Json& configs) {
  static constexpr char kScript[] = R"(
import json, sys, tomllib
configs = json.load(sys.stdin)
http = tomllib.loads(configs["codex"]["configToml"])["mcp_servers"]["mivra"]
stdio = tomllib.loads(configs["codex"]["stdioConfigToml"])["mcp_servers"]["mivra"]
universal = json.loads(configs["universalStdio"]["mcpJson"])["mcpServers"]["mivra"]
claude = json.loads(configs["claudeCode"]["mcpJson"])["mcpServers"]["mivra"]
json.dump({"tomlUrl": http["url"], "tomlAuth": http["http_headers"]["Authorization"],
           "tomlArgs": stdio["args"], "tomlEnv": stdio["env"], "jsonArgs": universal["args"],
           "jsonEnv": universal["env"], "jsonAuth": claude["headers"]["Authorization"]}, sys.stdout)
)";
  auto ran = system_command_runner().run(
      CommandRequest{"/usr/bin/python3", {"-c", kScript}, to_compact(configs), std::nullopt});
  EXPECT_TRUE(ran.ok() && ran.value().status.success())
      << (ran.ok() ? ran.value().stderr_text : ran.error());
  return ran.ok() ? parse_json(ran.value().stdout_text).value_or(Json()) : Json();
}

TEST(ClientConfigs, ValuesReadBackAsWrittenWhateverThePathHolds) {
  struct Case {
    std::string path;
    std::string toml_path;  // what a TOML reader sees: backslashes turned into slashes
  };
  const Case cases[] = {
      {"/opt/MIVRA/scripts/b.mjs", "/opt/MIVRA/scripts/b.mjs"},
      {"C:\\Program Files\\MIVRA\\b.mjs", "C:/Program Files/MIVRA/b.mjs"},
      {"/Users/o\"neil/MIVRA \"beta\"/b.mjs", "/Users/o\"neil/MIVRA \"beta\"/b.mjs"},
      {"/tmp/tab\there/新建/b.mjs", "/tmp/tab\there/新建/b.mjs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Json seen = read_back(build_client_configs(8080, "mivra_mcp_ffff...", c.path));
    EXPECT_EQ(seen["tomlUrl"], "http://127.0.0.1:8080/mcp");
    EXPECT_EQ(seen["tomlAuth"], "Bearer mivra_mcp_ffff...");
    EXPECT_EQ(seen["jsonAuth"], "Bearer mivra_mcp_ffff...");
    EXPECT_EQ(seen["tomlArgs"], Json::array({c.toml_path}));
    EXPECT_EQ(seen["jsonArgs"], Json::array({c.path}));
    const Json env = {{"MIVRA_MCP_TOKEN", "mivra_mcp_ffff..."},
                      {"MIVRA_MCP_URL", "http://127.0.0.1:8080/mcp"}};
    EXPECT_EQ(seen["tomlEnv"], env);
    EXPECT_EQ(seen["jsonEnv"], env);
  }
}

}  // namespace
}  // namespace mivra
