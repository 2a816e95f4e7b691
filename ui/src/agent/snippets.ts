// The client configuration snippets the page offers to copy. Right after an agent is created the
// core's snippets carry its token. Otherwise no snippet can hold a working token (the service
// keeps only a hash and a preview of it): the page builds them with a placeholder the user
// replaces with the agent's token, for the service's port and its stdio bridge.
import type { ClientConfigs, IssuedAgent, McpState } from "./types.ts";

export const DEFAULT_MCP_PORT = 38410;
export const TOKEN_PLACEHOLDER = "<YOUR_AGENT_TOKEN>";
export const STDIO_SCRIPT_PLACEHOLDER = "<PATH_TO_MIVRA>/scripts/mivra-mcp-stdio.mjs";

export function mcpEndpoint(port: number): string {
  return `http://127.0.0.1:${port}/mcp`;
}

// The environment variable the command line names in place of the token: a token on a command line
// can be read by every user of the machine while the command runs.
const TOKEN_VARIABLE = "MIVRA_MCP_TOKEN";

// The single quotes keep the shell from expanding the variable: the client reads it when it runs.
function cliCommand(url: string): string {
  return `claude mcp add --transport http mivra ${url} --header 'Authorization: Bearer \${${TOKEN_VARIABLE}}'`;
}

export function fallbackClientConfigs(port: number, stdioScript = STDIO_SCRIPT_PLACEHOLDER): ClientConfigs {
  const url = mcpEndpoint(port);
  const bearer = `Bearer ${TOKEN_PLACEHOLDER}`;
  const json = (value: unknown) => JSON.stringify(value, null, 2);
  return {
    endpoint: url,
    claudeCode: {
      cliCommand: cliCommand(url),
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
            args: [stdioScript],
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
  // The snippets carry a working token; otherwise they are templates with the placeholder.
  holdToken: boolean;
}

const text = (value: unknown): string | undefined => (typeof value === "string" && value ? value : undefined);

// The path of the stdio bridge script as the service's own snippet names it.
function stdioScriptOf(state: McpState | null): string | undefined {
  try {
    const json = JSON.parse(state?.clientConfigs?.universalStdio?.mcpJson ?? "");
    return text(json?.mcpServers?.mivra?.args?.[0]);
  } catch {
    return undefined;
  }
}

// Each snippet from the just-issued agent's configs (they carry its token), else built by the page.
export function shownSnippets(issued: IssuedAgent | null, state: McpState | null): ShownSnippets {
  const template = fallbackClientConfigs(state?.port ?? DEFAULT_MCP_PORT, stdioScriptOf(state));
  const sources = [issued?.clientConfigs, template];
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
    holdToken: Boolean(issued),
  };
}
