import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { Translate } from "../i18n/types.ts";
import type { QiraBridge } from "../bridge.ts";
import { insideShell, listenShellEvent } from "../shell.ts";
import { errorText } from "../util.ts";
import { AgentsGroup, SCOPES, initialAgentForm, type AgentForm } from "./AgentsGroup.tsx";
import { AnswerOrder } from "./answerOrder.ts";
import { ConfigSnippets, type ConfigTab } from "./ConfigSnippets.tsx";
import { IssuedTokenDialog } from "./IssuedTokenDialog.tsx";
import { RoutingGroup, initialRuleForm, type RuleForm } from "./RoutingGroup.tsx";
import { DEFAULT_MCP_PORT, shownSnippets } from "./snippets.ts";
import type { CustomRouteRule, IssuedAgent, McpAgent, McpState, PermissionKey, RoutingPlan } from "./types.ts";
import { agentServiceText } from "./serviceTexts.ts";
import "./agent.css";

export interface McpPanelProps {
  t: Translate;
  locale: string;
  tunnelMode: string;
  // A tunnel runs now: a routing change then restarts it, otherwise it waits for the next connect.
  connected: boolean;
  onBack(): void;
  showNotice(text: string): void;
  showError(text: string): void;
}

type Bridge = Required<QiraBridge>;
type Method = keyof Bridge;

function configTabFor(clientType: string): ConfigTab {
  if (clientType === "codex") return "codex";
  return clientType === "claude-code" ? "claude" : "stdio";
}

export function McpPanel({ t, locale, tunnelMode, connected, onBack, showNotice, showError }: McpPanelProps) {
  const [mcpState, setMcpState] = useState<McpState | null>(null);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [agentForm, setAgentForm] = useState<AgentForm>(initialAgentForm);
  const [issued, setIssued] = useState<IssuedAgent | null>(null);
  const [configTab, setConfigTab] = useState<ConfigTab>("claude");
  const [ruleForm, setRuleForm] = useState<RuleForm>(initialRuleForm);
  const [plan, setPlan] = useState<RoutingPlan | null>(null);
  const order = useRef(new AnswerOrder());
  const busyRef = useRef(false);
  const mounted = useRef(true);

  const notice = (text: string) => {
    showError("");
    showNotice(text);
  };
  const error = (text: string) => {
    showNotice("");
    showError(text);
  };

  // Every state answer carries the number of its request; only the newest-sent answer wins.
  const requestState = async (send: () => Promise<McpState>): Promise<McpState> => {
    const ticket = order.current.next();
    const answer = await send();
    if (mounted.current && answer && order.current.accept(ticket)) setMcpState(answer);
    return answer;
  };

  const load = async () => {
    const bridge = window.qira;
    if (!bridge?.getMcpState) {
      setLoading(false);
      return;
    }
    try {
      await requestState(() => bridge.getMcpState!());
    } catch (e) {
      if (mounted.current) error(errorText(e, t("无法读取本地 MCP 状态。", "Could not read the local MCP state.")));
    } finally {
      if (mounted.current) setLoading(false);
    }
  };

  useEffect(() => {
    mounted.current = true;
    void load();
    const unlisten = insideShell() ? listenShellEvent("mcp-state-changed", () => void load()) : () => undefined;
    return () => {
      mounted.current = false;
      unlisten();
    };
  }, []);

  // One action at a time; the command's own message is shown when it fails.
  const run = async (method: Method, action: (bridge: Bridge) => Promise<void>) => {
    const bridge = window.qira as Bridge | undefined;
    if (!bridge || typeof bridge[method] !== "function" || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await action(bridge);
    } catch (e) {
      if (mounted.current) error(errorText(e, t("操作失败，请稍后重试。", "The action failed. Please try again.")));
    } finally {
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  const port = mcpState?.port ?? DEFAULT_MCP_PORT;
  const agents = mcpState?.agents ?? [];
  const activeAgents = agents.filter((agent) => agent.revokedAt == null);
  const pending = (mcpState?.pendingConfirmations ?? []).filter((c) => c.status === "pending");
  const rules = mcpState?.policy?.customRules ?? [];
  const snapshots = mcpState?.policy?.snapshots ?? [];
  const audit = mcpState?.auditLog ?? [];
  const presets = mcpState?.servicePresets ?? [];
  const timeOfDay = (seconds: number) => new Date(seconds * 1000).toLocaleTimeString(locale);

  const toggleService = () => {
    if (!mcpState) return;
    const enabled = !mcpState.enabled;
    void run("setMcpEnabled", async (bridge) => {
      const answer = await requestState(() => bridge.setMcpEnabled(enabled, mcpState.port));
      if (enabled) notice(t("本地 MCP 服务已启动（127.0.0.1:" + answer.port + "）", "Local MCP server started on 127.0.0.1:" + answer.port));
      else notice(t("本地 MCP 服务已关闭（当前 VPN 连接保持不断开）", "Local MCP server stopped (active VPN connection remains untouched)"));
    });
  };

  const createAgent = () => {
    const scopes = SCOPES.filter((scope) => agentForm.scopes[scope]);
    if (scopes.length === 0) {
      error(t("请至少勾选一项基础权限（读取 / 诊断 / 修改）。", "Select at least one permission scope."));
      return;
    }
    const name = agentForm.name.trim() || "AI Agent";
    void run("createMcpAgent", async (bridge) => {
      const answer: IssuedAgent = await bridge.createMcpAgent(name, agentForm.clientType, scopes, agentForm.permissions);
      if (!mounted.current) return;
      setIssued(answer);
      setConfigTab(configTabFor(agentForm.clientType));
      void load();
      const shownName = answer.agent?.name ?? name;
      notice(t("已为「" + shownName + "」生成专属接入凭证", `Created token for "${shownName}"`));
    });
  };

  const togglePermission = (agent: McpAgent, key: PermissionKey) =>
    void run("updateMcpAgent", async (bridge) => {
      const permissions = { ...agent.permissions, [key]: !agent.permissions?.[key] };
      await requestState(() => bridge.updateMcpAgent(agent.id, agent.scopes ?? [], permissions));
    });

  const revokeAgent = (agent: McpAgent) =>
    void run("revokeMcpAgent", async (bridge) => {
      await requestState(() => bridge.revokeMcpAgent(agent.id));
      setIssued((current) => (current?.agent?.id === agent.id ? null : current));
      notice(t("已撤销「" + agent.name + "」的授权（VPN 隧道保持原状态不断开）", `Revoked "${agent.name}" (VPN tunnel remains unaffected)`));
    });

  const resolveConfirmation = (confirmationId: string, approve: boolean) =>
    void run("resolveMcpConfirmation", async (bridge) => {
      await requestState(() => bridge.resolveMcpConfirmation(confirmationId, approve));
      notice(approve ? t("已批准该高风险操作，Agent 现在可以继续执行。", "Approved action. The Agent can now proceed.") : t("已拒绝该操作请求。", "Rejected action request."));
    });

  const preview = () => {
    const value = ruleForm.value.trim();
    if (!value) {
      error(t("请输入域名、IP/CIDR、进程名或选择服务预设。", "Enter a domain, IP/CIDR, process name, or preset."));
      return;
    }
    const note = ruleForm.note.trim();
    const rule = { ruleType: ruleForm.ruleType, value, outbound: ruleForm.outbound, ...(note ? { note } : {}) };
    void run("previewCustomRouting", async (bridge) => {
      const answer: RoutingPlan = await bridge.previewCustomRouting("add", [rule]);
      if (!mounted.current) return;
      setPlan(answer);
      notice(t("已生成分流变更预览，确认无误后可点击「应用方案」。", "Preview generated. Review the diff and click Apply."));
    });
  };

  // A plan made on an older policy would silently undo whatever changed since: the user previews
  // again instead. The version is read afresh from the core just before applying.
  const apply = () => {
    if (!plan) return;
    void run("applyCustomRouting", async (bridge) => {
      const current = await requestState(() => bridge.getMcpState());
      const currentVersion = current?.policy?.policyVersion;
      if (currentVersion !== undefined && currentVersion !== plan.basePolicyVersion) {
        setPlan(null);
        error(
          t(
            "该方案基于策略版本 v" + plan.basePolicyVersion + "，当前已是 v" + currentVersion + "，请重新预览后再应用。",
            "This plan was made for policy v" + plan.basePolicyVersion + " but the policy is now v" + currentVersion + ". Preview it again before applying.",
          ),
        );
        return;
      }
      // The core restarts and checks a running tunnel only, and its answer is the service's state
      // alone: whether a tunnel runs is asked right before, as an agent may have connected or
      // disconnected since the page last looked.
      const tunnelRunning = await bridge.getVpnStatus().then((status) => Boolean(status?.connected), () => connected);
      await bridge.applyCustomRouting(plan.planId);
      if (!mounted.current) return;
      setPlan(null);
      setRuleForm((form) => ({ ...form, value: "", note: "" }));
      void load();
      notice(
        tunnelRunning
          ? t("分流规则已应用并通过本地内核校验！", "Routing rules applied and verified by the local kernel!")
          : t("分流规则已保存，将在下次连接时生效。", "Routing rules saved. They take effect on the next connection."),
      );
    });
  };

  const removeRule = (rule: CustomRouteRule) =>
    void run("removeCustomRule", async (bridge) => {
      await requestState(() => bridge.removeCustomRule(rule.id));
      notice(t("已移除该自定义分流规则。", "Removed custom routing rule."));
    });

  const rollback = (snapshotId?: string) =>
    void run("rollbackCustomRouting", async (bridge) => {
      await bridge.rollbackCustomRouting(snapshotId);
      if (!mounted.current) return;
      setPlan(null);
      void load();
      notice(t("已一键恢复到上一个安全分流配置！", "Restored previous safe routing configuration!"));
    });

  const copy = async (text: string, label: string) => {
    try {
      await navigator.clipboard.writeText(text);
      notice(t("已复制 " + label, "Copied " + label));
    } catch {
      error(t("复制失败，请手动选中复制。", "Could not copy automatically."));
    }
  };
  const onCopy = (text: string, label: string) => void copy(text, label);

  const listening = Boolean(mcpState?.listening);
  const snippets = shownSnippets(null, mcpState);
  return (
    <div class="agent-page">
      <header class="agent-header">
        <div>
          <div class="agent-kicker">MIVRA / LOCAL MCP SERVER</div>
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
          <span class={`agent-badge${listening ? " is-running" : ""}`}>{listening ? t("● 运行中", "● RUNNING") : t("○ 默认关闭", "○ OFF BY DEFAULT")}</span>
          <span class="agent-badge ltr">{"127.0.0.1:" + port}</span>
        </div>
        <p class="agent-lead">
          {listening
            ? t("本机 MCP 服务已开启，仅响应本机 127.0.0.1 授权请求", "Local MCP server active on loopback 127.0.0.1 only")
            : t("开启本机 MCP 服务，让您的 AI 助手安全接管网络诊断与分流", "Enable Local MCP to let your AI agent diagnose & route traffic")}
        </p>
        <p class="agent-safety">
          {t(
            "安全承诺：不开放任意 Shell 或文件读写；不暴露节点私钥、订阅凭证或访问历史；关闭 MCP 或撤销 Agent 绝不会断开正在运行的 VPN。",
            "Safety guarantee: No arbitrary shell/file access; node private keys and subscription secrets are never exposed; stopping MCP or revoking agents never disconnects your active VPN.",
          )}
        </p>
        <label class="agent-switch">
          <span>{t("开启本地 MCP 服务", "Enable Local MCP Server")}</span>
          <input type="checkbox" role="switch" checked={Boolean(mcpState?.enabled)} disabled={busy || loading || !mcpState} onChange={toggleService} />
        </label>
        {mcpState && (
          <dl class="agent-metrics">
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

      {pending.length > 0 && (
        <section class="agent-card-box agent-alert" aria-label={t("待确认高风险操作", "Pending high-risk confirmations")}>
          <h2>{t("⚠️ 待您确认的操作请求", "⚠️ Action Requests Awaiting Your Confirmation")}</h2>
          <p class="agent-meta">{t("超出预先授权范围的操作必须由您在应用内手动批准", "Out-of-scope actions require explicit user approval")}</p>
          <ul class="agent-confirmations">
            {pending.map((confirmation) => (
              <li key={confirmation.confirmationId} data-confirmation-id={confirmation.confirmationId}>
                <div>
                  <strong>{confirmation.agentName}</strong> · <code>{confirmation.action}</code>
                </div>
                <p>{agentServiceText(confirmation.summary, t)}</p>
                <div class="agent-actions">
                  <button type="button" class="button secondary" disabled={busy} onClick={() => resolveConfirmation(confirmation.confirmationId, false)}>
                    {t("拒绝", "Reject")}
                  </button>
                  <button type="button" class="button primary" disabled={busy} onClick={() => resolveConfirmation(confirmation.confirmationId, true)}>
                    {t("批准执行", "Approve")}
                  </button>
                </div>
              </li>
            ))}
          </ul>
        </section>
      )}

      <section class="agent-card-box agent-group" data-group="agents">
        <GroupHead number="01" title={t("谁在控制 · 允许改什么", "Authorized Agents & Scopes")}>
          {t("为每个 AI 客户端分配独立、可随时撤销的凭证，并精细限制自动执行范围。", "Issue per-agent revocable tokens and configure pre-authorized boundaries.")}
        </GroupHead>
        <AgentsGroup
          t={t}
          form={agentForm}
          agents={activeAgents}
          busy={busy}
          timeOfDay={timeOfDay}
          onForm={setAgentForm}
          onCreate={createAgent}
          onTogglePermission={togglePermission}
          onRevoke={revokeAgent}
        />
      </section>

      <section class="agent-card-box agent-group" data-group="configs">
        <GroupHead number="02" title={t("客户端接入配置（Codex / Claude Code）", "Client Integration Configs")}>
          {t("按各客户端官方文档格式分别生成配置，一键复制即可接入。", "Dedicated configuration formats for Claude Code, OpenAI Codex, and stdio clients.")}
        </GroupHead>
        <ConfigSnippets t={t} snippets={snippets} tab={configTab} onTab={setConfigTab} onCopy={onCopy} />
        <div class="agent-prompts">
          <strong>{t("💬 接入后可直接对您的 Agent 说：", "💬 Example prompts you can ask your Agent:")}</strong>
          <ul>
            <li>“{t("检查我的 VPN 状态。", "Check my VPN status.")}”</li>
            <li>“{t("先预览让这个测试域名走 VPN 的方案，其他规则保持不变。", "Preview routing this test domain through the VPN while keeping other rules unchanged.")}”</li>
            <li>“{t("应用我已授权的方案，并检查是否真正生效。", "Apply the authorized plan and verify that the route is active.")}”</li>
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
          plan={plan}
          tunnelRunning={connected}
          busy={busy}
          timeOfDay={timeOfDay}
          onForm={setRuleForm}
          onPreview={preview}
          onCancelPreview={() => setPlan(null)}
          onApply={apply}
          onRemoveRule={removeRule}
          onRollback={rollback}
        />
      </section>

      {issued && (
        <IssuedTokenDialog t={t} issued={issued} onCopy={onCopy} onClose={() => setIssued(null)}>
          <ConfigSnippets t={t} snippets={shownSnippets(issued, mcpState)} tab={configTab} onTab={setConfigTab} onCopy={onCopy} />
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
