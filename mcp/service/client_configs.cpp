#include "mcp/service/client_configs.h"

#include <cstdio>

namespace mivra {
namespace {

// The text as the inside of a TOML basic string ("..."): quote, backslash and control characters
// escaped; everything else, non-ASCII included, as it is.
std::string toml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(byte));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// The path with forward slashes, which every client reads on every system.
std::string forward_slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// {"mcpServers": {"mivra": server}} as the agent-service files are written.
std::string mcp_servers_json(Json server) {
  Json servers = Json::object();
  servers[std::string(kMcpServerName)] = std::move(server);
  Json document = Json::object();
  document["mcpServers"] = std::move(servers);
  return to_pretty(document);
}

}  // namespace

std::string mcp_endpoint(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/mcp";
}

Json build_client_configs(std::uint16_t port, std::string_view token,
                          std::string_view script_path) {
  const std::string endpoint = mcp_endpoint(port);
  const std::string bearer = "Bearer " + std::string(token);
  const std::string table =
      std::string(kSnippetTokenNotice) + "[mcp_servers." + std::string(kMcpServerName) + "]\n";
  const std::string toml_endpoint = toml_escaped(endpoint);
  const std::string toml_token = toml_escaped(token);

  Json http_server = Json::object();
  http_server["headers"] = Json{{"Authorization", bearer}};
  http_server["type"] = "http";
  http_server["url"] = endpoint;

  Json stdio_server = Json::object();
  stdio_server["args"] = Json::array({std::string(script_path)});
  stdio_server["command"] = "node";
  stdio_server["env"] =
      Json{{std::string(kTokenVariable), std::string(token)}, {"MIVRA_MCP_URL", endpoint}};

  Json claude = Json::object();
  claude["cliCommand"] = "claude mcp add --transport http " + std::string(kMcpServerName) + " " +
                         endpoint + " --header 'Authorization: Bearer ${" +
                         std::string(kTokenVariable) + "}'";
  claude["mcpJson"] = mcp_servers_json(std::move(http_server));

  Json codex = Json::object();
  codex["configToml"] = table + "url = \"" + toml_endpoint + "\"\n" +
                        "http_headers = { \"Authorization\" = \"Bearer " + toml_token + "\" }\n";
  codex["stdioConfigToml"] = table + "command = \"node\"\n" + "args = [\"" +
                             toml_escaped(forward_slashes(script_path)) + "\"]\n" +
                             "env = { \"MIVRA_MCP_URL\" = \"" + toml_endpoint +
                             "\", \"MIVRA_MCP_TOKEN\" = \"" + toml_token + "\" }\n";

  Json configs = Json::object();
  configs["claudeCode"] = std::move(claude);
  configs["codex"] = std::move(codex);
  configs["endpoint"] = endpoint;
  configs["universalStdio"] = Json{{"mcpJson", mcp_servers_json(std::move(stdio_server))}};
  return configs;
}

}  // namespace mivra
