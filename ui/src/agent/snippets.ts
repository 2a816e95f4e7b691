// The client configuration snippets the page offers to copy. The core builds them (with the real
// token right after an agent is created); while it has not answered, the page builds the same
// texts itself from the port and a placeholder the user replaces with the agent's token.
import type { ClientConfigs, IssuedAgent, McpState } from "./types.ts";

export const DEFAULT_MCP_PORT = 38410;
export const TOKEN_PLACEHOLDER = "<YOUR_AGENT_TOKEN>";
export const STDIO_SCRIPT_PLACEHOLDER = "<PATH_TO_MIVRA>/scripts/mivra-mcp-stdio.mjs";

export function mcpEndpoint(port: number): string {
  return `http://127.0.0.1:${port}/mcp`;
}

export function fallbackClientConfigs(port: number): ClientConfigs {
  const url = mcpEndpoint(port);
  const bearer = `Bearer ${TOKEN_PLACEHOLDER}`;
  const json = (value: unknown) => JSON.stringify(value, null, 2);
  return {
    endpoint: url,
    // The header stays inside double quotes: a bare `<` or `>` would be a shell redirection.
    claudeCode: {
      cliCommand: `claude mcp add --transport http mivra ${url} --header "Authorization: ${bearer}"`,
      mcpJson: json({ mcpServers: { mivra: { headers: { Authorization: bearer }, type: "http", url } } }),
    },
    codex: {
      configToml: [
        "# ~/.codex/config.toml",
        "# The token is only for this machine's own MIVRA service (127.0.0.1): never use it with another address or program.",
        "[mcp_servers.mivra]",
        `url = "${url}"`,
        "",
        "[mcp_servers.mivra.http_headers]",
        `Authorization = "${bearer}"`,
        "",
      ].join("\n"),
    },
    universalStdio: {
      mcpJson: json({
        mcpServers: {
          mivra: {
            args: [STDIO_SCRIPT_PLACEHOLDER],
            command: "node",
            env: { MIVRA_MCP_TOKEN: TOKEN_PLACEHOLDER, MIVRA_MCP_URL: url },
          },
        },
      }),
    },
  };
}

export interface ShownSnippets {
  cliCommand: string;
  httpJson: string;
  codexToml: string;
  stdioJson: string;
}

const text = (value: unknown): string | undefined => (typeof value === "string" && value ? value : undefined);

// Each snippet from the just-issued agent's configs (they carry its token), else from the state's,
// else built by the page.
export function shownSnippets(issued: IssuedAgent | null, state: McpState | null): ShownSnippets {
  const sources = [issued?.clientConfigs, state?.clientConfigs, fallbackClientConfigs(state?.port ?? DEFAULT_MCP_PORT)];
  const pick = (read: (c: ClientConfigs) => unknown): string => {
    for (const configs of sources) {
      const found = configs && text(read(configs));
      if (found) return found;
    }
    return "";
  };
  return {
    cliCommand: pick((c) => c.claudeCode?.cliCommand),
    httpJson: pick((c) => c.claudeCode?.mcpJson),
    codexToml: pick((c) => c.codex?.configToml),
    stdioJson: pick((c) => c.universalStdio?.mcpJson),
  };
}
