import type { ComponentChildren } from "preact";
import type { Translate } from "../i18n/types.ts";
import { AgentsGroup } from "./AgentsGroup.tsx";
import { RequestItem } from "./ApprovalCard.tsx";
import { ConfigSnippets } from "./ConfigSnippets.tsx";
import { IssuedTokenDialog } from "./IssuedTokenDialog.tsx";
import { PortHolderNotice } from "./PortHolderNotice.tsx";
import { RevokeAgentDialog } from "./RevokeAgentDialog.tsx";
import { RoutingGroup } from "./RoutingGroup.tsx";
import { isExpired } from "./requests.ts";
import { DEFAULT_MCP_PORT, shownSnippets } from "./snippets.ts";
import { agentTimeText } from "./timeText.ts";
import { useAgentPage } from "./useAgentPage.ts";
import "./agent.css";

export interface McpPanelProps {
  t: Translate;
  locale: string;
  tunnelMode: string;
  // A tunnel runs now: a routing change then restarts it, otherwise it waits for the next connect.
  connected: boolean;
  // The name a route id stands for in the page's texts, when the page knows the route.
  routeName(id: string): string | undefined;
  onBack(): void;
  showNotice(text: string): void;
  showError(text: string): void;
}

export function McpPanel(props: McpPanelProps) {
  const { t, locale, tunnelMode, connected, routeName, onBack, showNotice, showError } = props;
  const [page, controller] = useAgentPage({ t, connected, showNotice, showError });
  const { mcpState, loading, busy, agentForm, issued, configTab, ruleForm, plan, now } = page;
  const port = mcpState?.port ?? DEFAULT_MCP_PORT;
  const agents = mcpState?.agents ?? [];
  const activeAgents = agents.filter((agent) => agent.revokedAt == null);
  const pending = (mcpState?.pendingConfirmations ?? []).filter((c) => c.status === "pending");
  const rules = mcpState?.policy?.customRules ?? [];
  const snapshots = mcpState?.policy?.snapshots ?? [];
  const audit = mcpState?.auditLog ?? [];
  const presets = mcpState?.servicePresets ?? [];
  const timeText = (seconds: number) => agentTimeText(seconds, now, locale);

  const onCopy = (text: string, label: string) => void controller.copy(text, label);
  const onCopySnippet = (text: string, label: string, working: boolean) =>
    void (working ? controller.copy(text, label) : controller.copyTemplate(text));

  const listening = Boolean(mcpState?.listening);
  const portHolder = listening ? null : mcpState?.portHolder;
  const snippets = shownSnippets(null, mcpState);
  return (
    <div class="agent-page">
      <header class="agent-header">
        <div>
          <div class="agent-kicker">{t("MIVRA / 本地 MCP 服务", "MIVRA / LOCAL MCP SERVER")}</div>
          <h1>{t("本地 MCP（AI Agent 控制）", "Local MCP (AI Agent Control)")}</h1>
          <p>
            {t(
              "允许您本机的 Claude Code、OpenAI Codex 等兼容 MCP 的 Agent 查询 VPN 状态、诊断连接并受控管理分流规则。",
              "Let your local Claude Code, OpenAI Codex, or MCP-compatible agents inspect VPN status, diagnose routes, and manage split-tunnel rules safely.",
            )}
          </p>
        </div>
        <button type="button" class="agent-back" aria-label={t("返回设置", "Back to settings")} onClick={onBack}>
          {t("设置", "Settings")}
        </button>
      </header>

      <section class="agent-card-box agent-service">
        <div class="agent-badges">
          <span class={`agent-badge${listening ? " is-running" : ""}`}>
            {listening ? t("● 运行中", "● RUNNING") : t("○ 默认关闭", "○ OFF BY DEFAULT")}
          </span>
          <span class="agent-badge ltr">{"127.0.0.1:" + port}</span>
        </div>
        <p class="agent-lead">
          {listening
            ? t(
                "本机 MCP 服务已开启，仅响应本机 127.0.0.1 授权请求",
                "Local MCP server active on loopback 127.0.0.1 only",
              )
            : t(
                "开启本机 MCP 服务，让您的 AI 助手安全接管网络诊断与分流",
                "Enable Local MCP to let your AI agent diagnose & route traffic",
              )}
        </p>
        <p class="agent-safety">
          {t(
            "安全承诺：不开放任意 Shell 或文件读写；不暴露节点私钥、订阅凭证或访问历史；关闭 MCP 或撤销 Agent 绝不会断开正在运行的 VPN。",
            "Safety guarantee: No arbitrary shell/file access; node private keys and subscription secrets are never exposed; stopping MCP or revoking agents never disconnects your active VPN.",
          )}
        </p>
        <label class="agent-switch">
          <span>{t("开启本地 MCP 服务", "Enable Local MCP Server")}</span>
          <input
            type="checkbox"
            role="switch"
            checked={Boolean(mcpState?.enabled)}
            disabled={busy || loading || !mcpState}
            onChange={() => void controller.toggleService()}
          />
        </label>
        {mcpState && (
          <dl class="figure-grid agent-metrics">
            <div>
              <dt>{t("策略版本", "Policy Version")}</dt>
              <dd>v{mcpState.policy?.policyVersion ?? 0}</dd>
            </div>
            <div>
              <dt>{t("当前模式", "Active Mode")}</dt>
              <dd>{tunnelMode.toUpperCase()}</dd>
            </div>
            <div>
              <dt>{t("授权 Agent", "Active Agents")}</dt>
              <dd>{activeAgents.length}</dd>
            </div>
            <div>
              <dt>{t("自定义规则", "Custom Rules")}</dt>
              <dd>{rules.length}</dd>
            </div>
          </dl>
        )}
      </section>

      {portHolder && <PortHolderNotice t={t} holder={portHolder} port={port} />}

      {pending.length > 0 && (
        <section
          class="agent-card-box agent-alert"
          aria-label={t("待确认高风险操作", "Pending high-risk confirmations")}
        >
          <h2>{t("⚠️ 待您确认的操作请求", "⚠️ Action Requests Awaiting Your Confirmation")}</h2>
          <p class="agent-meta">
            {t("超出预先授权范围的操作必须由您在应用内手动批准", "Out-of-scope actions require explicit user approval")}
          </p>
          <ul class="agent-confirmations">
            {pending.map((confirmation) => (
              <RequestItem
                key={confirmation.confirmationId}
                t={t}
                confirmation={confirmation}
                plan={confirmation.planId ? mcpState?.approvalPlans?.[confirmation.planId] : undefined}
                expired={isExpired(confirmation, now)}
                busy={busy}
                onResolve={(approve) => void controller.resolveConfirmation(confirmation.confirmationId, approve)}
              />
            ))}
          </ul>
        </section>
      )}

      <section class="agent-card-box agent-group" data-group="agents">
        <GroupHead number="01" title={t("谁在控制 · 允许改什么", "Authorized Agents & Scopes")}>
          {t(
            "为每个 AI 客户端分配独立、可随时撤销的凭证，并精细限制自动执行范围。",
            "Issue per-agent revocable tokens and configure pre-authorized boundaries.",
          )}
        </GroupHead>
        <AgentsGroup
          t={t}
          form={agentForm}
          agents={activeAgents}
          busy={busy}
          timeText={timeText}
          onForm={(form) => controller.setAgentForm(form)}
          onCreate={() => void controller.createAgent()}
          onTogglePermission={(agent, key) => void controller.togglePermission(agent, key)}
          onRevoke={(agent) => controller.askRevoke(agent)}
        />
      </section>

      <section class="agent-card-box agent-group" data-group="configs">
        <GroupHead number="02" title={t("客户端接入配置（Codex / Claude Code）", "Client Integration Configs")}>
          {t(
            "按各客户端官方文档格式分别生成配置，一键复制即可接入。",
            "Dedicated configuration formats for Claude Code, OpenAI Codex, and stdio clients.",
          )}
        </GroupHead>
        <ConfigSnippets
          t={t}
          snippets={snippets}
          tab={configTab}
          onTab={(tab) => controller.setConfigTab(tab)}
          onCopy={onCopySnippet}
        />
        <div class="agent-prompts">
          <strong>{t("💬 接入后可直接对您的 Agent 说：", "💬 Example prompts you can ask your Agent:")}</strong>
          <ul>
            <li>“{t("检查我的 VPN 状态。", "Check my VPN status.")}”</li>
            <li>
              “
              {t(
                "先预览让这个测试域名走 VPN 的方案，其他规则保持不变。",
                "Preview routing this test domain through the VPN while keeping other rules unchanged.",
              )}
              ”
            </li>
            <li>
              “
              {t(
                "应用我已授权的方案，并检查是否真正生效。",
                "Apply the authorized plan and verify that the route is active.",
              )}
              ”
            </li>
            <li>“{t("恢复到上一个配置。", "Roll back to the previous configuration.")}”</li>
          </ul>
        </div>
      </section>

      <section class="agent-card-box agent-group" data-group="routing">
        <GroupHead number="03" title={t("这次改了什么 · 一键恢复", "Rule Changes, Preview & One-Click Rollback")}>
          {t(
            "支持域名、IP/CIDR、进程名（仅 TUN 模式）及已验证服务预设。每次应用前自动保存安全快照，校验失败自动回滚。",
            "Supports domain, IP/CIDR, process_name (TUN only) and verified service presets. Snapshots are saved before every apply.",
          )}
        </GroupHead>
        <RoutingGroup
          t={t}
          form={ruleForm}
          presets={presets}
          rules={rules}
          snapshots={snapshots}
          audit={audit}
          auditExpanded={page.auditExpanded}
          routeName={routeName}
          plan={plan}
          tunnelRunning={connected}
          busy={busy}
          timeText={timeText}
          onForm={(form) => controller.setRuleForm(form)}
          onPreview={() => void controller.preview()}
          onCancelPreview={() => controller.cancelPreview()}
          onApply={() => void controller.apply()}
          onRemoveRule={(rule) => void controller.removeRule(rule)}
          onRollback={(snapshotId) => void controller.rollback(snapshotId)}
          onShowAllAudit={() => controller.showAllAudit()}
        />
      </section>

      {page.revoking && (
        <RevokeAgentDialog
          t={t}
          agent={page.revoking}
          busy={busy}
          onClose={() => controller.cancelRevoke()}
          onConfirm={() => void controller.confirmRevoke()}
        />
      )}

      {issued && (
        <IssuedTokenDialog t={t} issued={issued} onCopy={onCopy} onClose={() => controller.closeIssued()}>
          <ConfigSnippets
            t={t}
            snippets={shownSnippets(issued, mcpState)}
            tab={configTab}
            onTab={(tab) => controller.setConfigTab(tab)}
            onCopy={onCopySnippet}
          />
        </IssuedTokenDialog>
      )}
    </div>
  );
}

function GroupHead({ number, title, children }: { number: string; title: string; children: ComponentChildren }) {
  return (
    <div class="agent-group-head">
      <span class="agent-group-number">{number}</span>
      <div>
        <h2>{title}</h2>
        <p>{children}</p>
      </div>
    </div>
  );
}
