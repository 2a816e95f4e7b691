import type { Translate } from "../i18n/types.ts";
import type { ShownSnippets } from "./snippets.ts";

export type ConfigTab = "claude" | "codex" | "stdio";

interface Props {
  t: Translate;
  snippets: ShownSnippets;
  tab: ConfigTab;
  onTab(tab: ConfigTab): void;
  // `working` tells a configuration that works as copied from a template.
  onCopy(text: string, label: string, working: boolean): void;
}

// Client names, the same in every language; the stdio bridge says it serves any client.
const tabs = (t: Translate): readonly [ConfigTab, string][] => [
  ["claude", "Claude Code"],
  ["codex", "OpenAI Codex"],
  ["stdio", t("Stdio Bridge (通用)", "Stdio Bridge (universal)")],
];

interface SnippetSpec {
  title: string;
  text: string;
  copyText: string;
  label: string;
  // Needs the token put in by hand; the command line is whole as it is (it reads the token from
  // the environment).
  template: boolean;
  note?: string;
}

// The snippets of each tab, in display order.
function snippetsOf(tab: ConfigTab, t: Translate, snippets: ShownSnippets): SnippetSpec[] {
  if (tab === "codex") {
    return [
      {
        title: t("OpenAI Codex 配置文件（~/.codex/config.toml）", "OpenAI Codex config (~/.codex/config.toml)"),
        text: snippets.codexToml,
        copyText: t("复制 TOML", "Copy TOML"),
        label: "config.toml",
        template: !snippets.holdToken,
      },
    ];
  }
  if (tab === "stdio") {
    return [
      {
        title: t(
          "通用 Stdio 桥接模式（适用于仅支持 stdio 的 MCP 客户端）",
          "Universal Stdio Bridge (for stdio-only MCP clients)",
        ),
        text: snippets.stdioJson,
        copyText: t("复制配置", "Copy JSON"),
        label: "Stdio JSON",
        template: !snippets.holdToken,
      },
    ];
  }
  return [
    {
      title: t("方式一：Claude Code 终端一键添加（推荐）", "Option 1: Claude Code CLI command (Recommended)"),
      text: snippets.cliCommand,
      copyText: t("复制命令", "Copy CLI"),
      label: "Claude Code CLI",
      template: false,
      note: t(
        "命令行不含令牌：Claude Code 启动时从环境变量 MIVRA_MCP_TOKEN 读取。令牌只存在该变量里，不要写进命令行：本机所有用户都能看到。",
        "The command holds no token: Claude Code reads it from the environment variable MIVRA_MCP_TOKEN when it starts. Keep it there, never on a command line: every user of this machine can read those.",
      ),
    },
    {
      title: t("方式二：写入项目 .mcp.json 或 ~/.claude.json", "Option 2: Add to .mcp.json or ~/.claude.json"),
      text: snippets.httpJson,
      copyText: t("复制 JSON", "Copy JSON"),
      label: ".mcp.json",
      template: !snippets.holdToken,
    },
  ];
}

// The four ready-made client configurations, one tab per client. Without the token they are
// templates, and the page says where the token comes from.
export function ConfigSnippets({ t, snippets, tab, onTab, onCopy }: Props) {
  return (
    <div class="agent-configs">
      <div class="segmented agent-tabs" role="tablist">
        {tabs(t).map(([id, label]) => (
          <button
            type="button"
            role="tab"
            key={id}
            aria-selected={tab === id}
            class="agent-tab"
            onClick={() => onTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      <p class="agent-meta">
        {t(
          "访问凭证只能用于本机自己的 MIVRA 服务（127.0.0.1）：不要填入其他地址，也不要交给其他程序。",
          "Use the token only with this machine's own MIVRA service (127.0.0.1): never put it into another address or give it to another program.",
        )}
      </p>
      <p class="agent-meta">
        {t(
          "只有 Stdio 桥接会先确认端口由你自己的程序占用再发送令牌；HTTP 方式会把令牌发给端口上的任何程序。",
          "Only the Stdio Bridge checks that the port is held by a program of your own before it sends the token; the HTTP forms send it to whatever listens on the port.",
        )}
      </p>
      {!snippets.holdToken && (
        <p class="agent-meta agent-template-note">
          {t(
            "以下配置不含访问令牌：令牌只在创建 Agent 时显示一次。请将 <YOUR_AGENT_TOKEN> 换成当时保存的令牌；如未保存，请重新创建 Agent 以获得新令牌。",
            "These configurations hold no token: a token is shown only once, when its agent is created. Put the saved token in place of <YOUR_AGENT_TOKEN>; if it was not saved, create the agent again for a new token.",
          )}
        </p>
      )}
      {snippetsOf(tab, t, snippets).map((spec) => (
        <div class="agent-snippet" key={spec.label}>
          <div class="agent-snippet-head">
            <span>{spec.title}</span>
            <button
              type="button"
              class="agent-chip-button"
              onClick={() => onCopy(spec.text, spec.label, !spec.template)}
            >
              {spec.copyText}
            </button>
          </div>
          <pre class="agent-code" data-snippet={spec.label}>
            <code>{spec.text}</code>
          </pre>
          {spec.note && <p class="agent-meta">{spec.note}</p>}
        </div>
      ))}
    </div>
  );
}
