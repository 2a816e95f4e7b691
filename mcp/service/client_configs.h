#pragma once
// Ready-made texts with which the user points an AI client at the local agent service: a command
// line for the Claude Code command-line client, "mcpServers" JSON entries over HTTP and over the
// stdio bridge, and two Codex TOML tables. Every value placed inside a TOML string is escaped for
// it, so an install path holding a quote still gives a valid file; the JSON texts are written by
// the JSON writer.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace mivra {

// The server's name in every snippet.
inline constexpr std::string_view kMcpServerName = "mivra";

// The environment variable that holds the token: the stdio bridge reads it, and the command line
// names it for the client to read when it runs, so the token never stands on a command line
// (where every user of the machine can read it).
inline constexpr std::string_view kTokenVariable = "MIVRA_MCP_TOKEN";

// The first line of the TOML snippets: the only formats that can carry a note in the file. The
// page shows the same note beside every snippet.
inline constexpr std::string_view kSnippetTokenNotice =
    "# The token is only for this machine's own MIVRA service (127.0.0.1): never use it with "
    "another address or program.\n";

// "http://127.0.0.1:<port>/mcp".
std::string mcp_endpoint(std::uint16_t port);

// {"claudeCode": {"cliCommand", "mcpJson"}, "codex": {"configToml", "stdioConfigToml"},
//  "endpoint", "universalStdio": {"mcpJson"}} for the endpoint on `port`. `token` is put wherever a
// token goes in a file (a full token, a preview or a placeholder); the command line holds the
// name of `kTokenVariable` in its place, quoted so the shell leaves it for the client to expand.
// `script_path` is the stdio bridge script.
// The TOML texts begin with a comment line that keeps the token to this machine's own service
// (`kSnippetTokenNotice`); they end with a line feed, the others do not.
Json build_client_configs(std::uint16_t port, std::string_view token, std::string_view script_path);

}  // namespace mivra
