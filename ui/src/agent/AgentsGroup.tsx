import type { ComponentChildren } from "preact";
import type { Translate } from "../i18n/types.ts";
import type { AgentPermissions, McpAgent, PermissionKey } from "./types.ts";

export const SCOPES = ["read", "diagnose", "modify"] as const;
export type Scope = (typeof SCOPES)[number];

export interface AgentForm {
  name: string;
  clientType: string;
  scopes: Record<Scope, boolean>;
  permissions: AgentPermissions;
}

export const initialAgentForm = (): AgentForm => ({
  name: "Claude Code",
  clientType: "claude-code",
  scopes: { read: true, diagnose: true, modify: true },
  permissions: {
    allowConnect: true,
    allowSwitchNode: true,
    allowAddProxyRules: true,
    allowAddDirectRules: false,
    allowDisconnect: false,
  },
});

const CLIENT_TYPES: readonly [string, string][] = [
  ["claude-code", "Claude Code"],
  ["codex", "OpenAI Codex"],
  ["custom", "Cursor / Windsurf / Stdio"],
];

// The name follows the client type while it still reads the other client's default name.
export function nameForClientType(name: string, clientType: string): string {
  if (clientType === "claude-code" && name === "OpenAI Codex") return "Claude Code";
  if (clientType === "codex" && name === "Claude Code") return "OpenAI Codex";
  return name;
}

// Permission flags in display order; `locked` marks the two that ask the user by default.
const PERMISSIONS: readonly {
  key: PermissionKey;
  form: (t: Translate) => string;
  chip: (t: Translate) => string;
  locked: boolean;
}[] = [
  {
    key: "allowConnect",
    form: (t) => t("允许自动连接 VPN", "Auto-allow connect_vpn"),
    chip: (t) => t("连接 VPN", "Connect"),
    locked: false,
  },
  {
    key: "allowSwitchNode",
    form: (t) => t("允许切换节点", "Auto-allow switching node"),
    chip: (t) => t("切换节点", "Switch Node"),
    locked: false,
  },
  {
    key: "allowAddProxyRules",
    form: (t) => t("允许新增走 VPN (proxy) 规则", "Auto-allow adding proxy rules"),
    chip: (t) => t("走 VPN 规则", "Proxy Rules"),
    locked: false,
  },
  {
    key: "allowAddDirectRules",
    form: (t) => t("允许新增直连 (direct) 规则（默认需确认）", "Auto-allow direct bypass rules"),
    chip: (t) => t("直连规则", "Direct Rules"),
    locked: true,
  },
  {
    key: "allowDisconnect",
    form: (t) => t("允许断开 VPN（默认需确认）", "Auto-allow disconnect_vpn"),
    chip: (t) => t("断开 VPN", "Disconnect"),
    locked: true,
  },
];

const SCOPE_TEXTS: Record<Scope, (t: Translate) => string> = {
  read: (t) => t("读取状态与节点", "Read status & servers"),
  diagnose: (t) => t("执行连接与 DNS 诊断", "Run DNS & route diagnostics"),
  modify: (t) => t("连接与修改分流规则", "Connect & manage routing rules"),
};

// A granted scope by its short name in the page's language; one the page does not know as it came.
function scopeName(scope: string, t: Translate): string {
  switch (scope) {
    case "read":
      return t("读取", "read");
    case "diagnose":
      return t("诊断", "diagnose");
    case "modify":
      return t("修改", "modify");
    default:
      return scope;
  }
}

interface Props {
  t: Translate;
  form: AgentForm;
  agents: McpAgent[];
  busy: boolean;
  timeText(seconds: number): string;
  onForm(form: AgentForm): void;
  onCreate(): void;
  onTogglePermission(agent: McpAgent, key: PermissionKey): void;
  onRevoke(agent: McpAgent): void;
}

function Check({
  checked,
  onChange,
  children,
}: {
  checked: boolean;
  onChange(checked: boolean): void;
  children: ComponentChildren;
}) {
  return (
    <label class="agent-check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      <span>{children}</span>
    </label>
  );
}

export function AgentsGroup({
  t,
  form,
  agents,
  busy,
  timeText,
  onForm,
  onCreate,
  onTogglePermission,
  onRevoke,
}: Props) {
  const submit = (e: Event) => {
    e.preventDefault();
    onCreate();
  };
  return (
    <>
      <form class="agent-form" onSubmit={submit}>
        <div class="agent-form-row">
          <label class="agent-field">
            <span>{t("Agent 名称", "Agent Name")}</span>
            <input
              type="text"
              required
              maxLength={40}
              placeholder="Claude Code / Codex"
              value={form.name}
              onInput={(e) => onForm({ ...form, name: (e.target as HTMLInputElement).value })}
            />
          </label>
          <label class="agent-field">
            <span>{t("客户端类型", "Client Type")}</span>
            <select
              value={form.clientType}
              onChange={(e) => {
                const clientType = (e.target as HTMLSelectElement).value;
                onForm({ ...form, clientType, name: nameForClientType(form.name, clientType) });
              }}
            >
              {CLIENT_TYPES.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div class="agent-checks">
          {SCOPES.map((scope) => (
            <Check
              key={scope}
              checked={form.scopes[scope]}
              onChange={(on) => onForm({ ...form, scopes: { ...form.scopes, [scope]: on } })}
            >
              <code>{scope}</code> · {SCOPE_TEXTS[scope](t)}
            </Check>
          ))}
        </div>
        <div class="agent-checks">
          {PERMISSIONS.map(({ key, form: text }) => (
            <Check
              key={key}
              checked={form.permissions[key]}
              onChange={(on) => onForm({ ...form, permissions: { ...form.permissions, [key]: on } })}
            >
              {text(t)}
            </Check>
          ))}
        </div>
        <button type="submit" class="button primary agent-wide-button" disabled={busy}>
          {t("生成 Agent 专属凭证", "Generate Agent Credential")}
        </button>
      </form>
      {agents.length === 0 ? (
        <p class="empty-state">
          {t(
            "尚未授权任何 Agent。在上方创建一个凭证即可接入 Claude Code 或 Codex。",
            "No active agents yet. Create a credential above to connect Claude Code or Codex.",
          )}
        </p>
      ) : (
        <ul class="agent-list">
          {agents.map((agent) => (
            <li class="agent-card" key={agent.id} data-agent-id={agent.id}>
              <div class="agent-card-head">
                <strong class="agent-name">{agent.name}</strong>
                <button
                  type="button"
                  class="agent-chip-button is-danger"
                  disabled={busy}
                  onClick={() => onRevoke(agent)}
                >
                  {t("撤销授权", "Revoke")}
                </button>
              </div>
              <div class="agent-meta">
                {agent.clientType} · <code>{agent.tokenPreview}</code> · {t("权限", "Scopes")}:{" "}
                {(agent.scopes ?? []).map((scope) => scopeName(scope, t)).join(", ")}
              </div>
              {agent.lastUsedAt != null && (
                <div class="agent-meta">
                  {t("最近调用", "Last used")}: {timeText(agent.lastUsedAt)}
                </div>
              )}
              <AgentGrants t={t} agent={agent} busy={busy} onToggle={(key) => onTogglePermission(agent, key)} />
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

// Every action the grants pre-authorise needs the "modify" scope: an agent without it is told so
// instead of showing grants it cannot use. With it, each grant is a chip that turns it on or off.
function AgentGrants({
  t,
  agent,
  busy,
  onToggle,
}: {
  t: Translate;
  agent: McpAgent;
  busy: boolean;
  onToggle(key: PermissionKey): void;
}) {
  if (!(agent.scopes ?? []).includes("modify"))
    return (
      <p class="agent-meta agent-no-modify">
        {t(
          "没有 modify 权限：此 Agent 不能连接或断开 VPN，也不能更改分流规则。",
          "Without the modify scope this agent can neither connect nor disconnect the VPN, nor change routing rules.",
        )}
      </p>
    );
  return (
    <div class="agent-chips">
      {PERMISSIONS.map(({ key, chip, locked }) => {
        const granted = Boolean(agent.permissions?.[key]);
        return (
          <button
            type="button"
            key={key}
            class={`agent-chip${granted ? " is-granted" : ""}`}
            aria-pressed={granted}
            disabled={busy}
            onClick={() => onToggle(key)}
          >
            {(granted ? "✓ " : locked ? "🔒 " : "+ ") + chip(t)}
          </button>
        );
      })}
    </div>
  );
}
