// The agent page's state and operations: the local agent service's switch, the agents and their
// permissions, pending confirmations and the custom routing rules. Everything it touches is
// handed in, so it runs the same in the page and in a test.
import type { QiraBridge } from "../bridge.ts";
import type { Clock } from "../connection/common.ts";
import type { Translate } from "../i18n/types.ts";
import { PageState } from "../pageState.ts";
import { errorText } from "../util.ts";
import { SCOPES, initialAgentForm, type AgentForm } from "./AgentsGroup.tsx";
import { AnswerOrder } from "./answerOrder.ts";
import type { ConfigTab } from "./ConfigSnippets.tsx";
import { ExpiryWatch, expiredRequestText, isExpired } from "./requests.ts";
import { initialRuleForm, type RuleForm } from "./RoutingGroup.tsx";
import type { CustomRouteRule, IssuedAgent, McpAgent, McpState, PermissionKey, RoutingPlan } from "./types.ts";

export interface AgentPageState {
  mcpState: McpState | null;
  loading: boolean;
  busy: boolean;
  agentForm: AgentForm;
  issued: IssuedAgent | null;
  configTab: ConfigTab;
  ruleForm: RuleForm;
  plan: RoutingPlan | null;
  // The time the view reads requests' expiry and dates against, in milliseconds; it moves with
  // each state answer and when a waiting request expires.
  now: number;
  // Every audit entry is listed, not only the newest.
  auditExpanded: boolean;
  // The agent whose revocation waits for the user's confirmation.
  revoking: McpAgent | null;
}

export type AgentBridge = Pick<
  QiraBridge,
  | "getVpnStatus"
  | "getMcpState"
  | "setMcpEnabled"
  | "createMcpAgent"
  | "updateMcpAgent"
  | "revokeMcpAgent"
  | "resolveMcpConfirmation"
  | "previewCustomRouting"
  | "applyCustomRouting"
  | "rollbackCustomRouting"
  | "removeCustomRule"
>;

type Bridge = Required<AgentBridge>;
type Method = keyof Bridge;

export interface AgentDeps {
  // Absent in the preview, which has no agent service.
  bridge: AgentBridge | undefined;
  t: Translate;
  // A tunnel runs now, as the connection page last saw it.
  connected(): boolean;
  showNotice(text: string): void;
  showError(text: string): void;
  writeClipboard(text: string): Promise<void>;
  clock: Pick<Clock, "now" | "setTimeout" | "clearTimeout">;
}

function configTabFor(clientType: string): ConfigTab {
  if (clientType === "codex") return "codex";
  return clientType === "claude-code" ? "claude" : "stdio";
}

// The request whose approval the agent service carries out itself, disconnecting the VPN.
const DISCONNECT_ACTION = "disconnect_vpn";

const INITIAL_STATE: AgentPageState = {
  mcpState: null,
  loading: true,
  busy: false,
  agentForm: initialAgentForm(),
  issued: null,
  configTab: "claude",
  ruleForm: initialRuleForm(),
  plan: null,
  now: 0,
  auditExpanded: false,
  revoking: null,
};

export class AgentController extends PageState<AgentPageState> {
  private readonly deps: AgentDeps;
  private readonly order = new AnswerOrder();
  private readonly expiry: ExpiryWatch;
  // Set when the page closes: answers that arrive later change nothing.
  private stopped = false;

  constructor(deps: AgentDeps) {
    super({ ...INITIAL_STATE, now: deps.clock.now() });
    this.deps = deps;
    this.expiry = new ExpiryWatch(deps.clock, () => this.set({ now: deps.clock.now() }));
  }

  protected override set(patch: Partial<AgentPageState>): void {
    if (this.stopped) return;
    super.set(patch);
    if ("mcpState" in patch || "now" in patch) this.expiry.watch(this.state.mcpState?.pendingConfirmations ?? []);
  }

  private get t(): Translate {
    return this.deps.t;
  }

  stop(): void {
    this.stopped = true;
    this.expiry.stop();
  }

  private notice(text: string): void {
    this.deps.showError("");
    this.deps.showNotice(text);
  }

  private error(text: string): void {
    this.deps.showNotice("");
    this.deps.showError(text);
  }

  // Every state answer carries the number of its request; only the newest-sent answer wins.
  private async requestState(send: () => Promise<McpState>): Promise<McpState> {
    const ticket = this.order.next();
    const answer = await send();
    if (answer && this.order.accept(ticket)) this.set({ mcpState: answer, now: this.deps.clock.now() });
    return answer;
  }

  async load(): Promise<void> {
    const getState = this.deps.bridge?.getMcpState;
    if (!getState) {
      this.set({ loading: false });
      return;
    }
    try {
      await this.requestState(() => getState());
    } catch (e) {
      if (!this.stopped)
        this.error(errorText(e, this.t("无法读取本地 MCP 状态。", "Could not read the local MCP state.")));
    } finally {
      this.set({ loading: false });
    }
  }

  // One action at a time; the command's own message is shown when it fails.
  private async run(method: Method, action: (bridge: Bridge) => Promise<void>): Promise<void> {
    const bridge = this.deps.bridge as Bridge | undefined;
    if (!bridge || typeof bridge[method] !== "function" || this.state.busy) return;
    this.set({ busy: true });
    try {
      await action(bridge);
    } catch (e) {
      if (!this.stopped)
        this.error(errorText(e, this.t("操作失败，请稍后重试。", "The action failed. Please try again.")));
    } finally {
      this.set({ busy: false });
    }
  }

  // ---- forms ----

  setAgentForm(agentForm: AgentForm): void {
    this.set({ agentForm });
  }

  setRuleForm(ruleForm: RuleForm): void {
    this.set({ ruleForm });
  }

  setConfigTab(configTab: ConfigTab): void {
    this.set({ configTab });
  }

  closeIssued(): void {
    this.set({ issued: null });
  }

  cancelPreview(): void {
    this.set({ plan: null });
  }

  showAllAudit(): void {
    this.set({ auditExpanded: true });
  }

  // ---- the service and its agents ----

  toggleService(): Promise<void> | undefined {
    const current = this.state.mcpState;
    if (!current) return;
    const t = this.t;
    const enabled = !current.enabled;
    return this.run("setMcpEnabled", async (bridge) => {
      const answer = await this.requestState(() => bridge.setMcpEnabled(enabled, current.port));
      if (enabled)
        this.notice(
          t(
            "本地 MCP 服务已启动（127.0.0.1:" + answer.port + "）",
            "Local MCP server started on 127.0.0.1:" + answer.port,
          ),
        );
      else
        this.notice(
          t(
            "本地 MCP 服务已关闭（当前 VPN 连接保持不断开）",
            "Local MCP server stopped (active VPN connection remains untouched)",
          ),
        );
    });
  }

  createAgent(): Promise<void> | undefined {
    const t = this.t;
    const form = this.state.agentForm;
    const scopes = SCOPES.filter((scope) => form.scopes[scope]);
    if (scopes.length === 0) {
      this.error(t("请至少勾选一项基础权限（读取 / 诊断 / 修改）。", "Select at least one permission scope."));
      return;
    }
    const name = form.name.trim() || "AI Agent";
    return this.run("createMcpAgent", async (bridge) => {
      const answer: IssuedAgent = await bridge.createMcpAgent(name, form.clientType, scopes, form.permissions);
      if (this.stopped) return;
      this.set({ issued: answer, configTab: configTabFor(form.clientType) });
      void this.load();
      const shownName = answer.agent?.name ?? name;
      this.notice(t("已为「" + shownName + "」生成专属接入凭证", `Created token for "${shownName}"`));
    });
  }

  togglePermission(agent: McpAgent, key: PermissionKey): Promise<void> {
    return this.run("updateMcpAgent", async (bridge) => {
      const permissions = { ...agent.permissions, [key]: !agent.permissions?.[key] };
      await this.requestState(() => bridge.updateMcpAgent(agent.id, agent.scopes ?? [], permissions));
    });
  }

  // A revocation is asked for first: every client set up with the agent's token stops working.
  askRevoke(agent: McpAgent): void {
    if (!this.state.busy) this.set({ revoking: agent });
  }

  cancelRevoke(): void {
    if (!this.state.busy) this.set({ revoking: null });
  }

  confirmRevoke(): Promise<void> | undefined {
    const agent = this.state.revoking;
    if (!agent) return;
    return this.run("revokeMcpAgent", async (bridge) => {
      try {
        await this.requestState(() => bridge.revokeMcpAgent(agent.id));
      } finally {
        this.set({ revoking: null });
      }
      if (this.state.issued?.agent?.id === agent.id) this.set({ issued: null });
      this.notice(
        this.t(
          "已撤销「" + agent.name + "」的授权（VPN 隧道保持原状态不断开）",
          `Revoked "${agent.name}" (VPN tunnel remains unaffected)`,
        ),
      );
    });
  }

  resolveConfirmation(confirmationId: string, approve: boolean): Promise<void> | undefined {
    const t = this.t;
    const request = this.state.mcpState?.pendingConfirmations?.find((c) => c.confirmationId === confirmationId);
    if (approve && request && isExpired(request, this.deps.clock.now())) {
      this.set({ now: this.deps.clock.now() });
      this.error(expiredRequestText(t));
      return;
    }
    return this.run("resolveMcpConfirmation", async (bridge) => {
      await this.requestState(() => bridge.resolveMcpConfirmation(confirmationId, approve));
      this.notice(
        !approve
          ? t("已拒绝该操作请求。", "Rejected action request.")
          : request?.action === DISCONNECT_ACTION
            ? // Approving a disconnect carries it out at once: there is nothing left for the agent to do.
              t("已批准，VPN 已断开。", "Approved. The VPN is disconnected.")
            : t("已批准该高风险操作，Agent 现在可以继续执行。", "Approved action. The Agent can now proceed."),
      );
    });
  }

  // ---- custom routing ----

  preview(): Promise<void> | undefined {
    const t = this.t;
    const form = this.state.ruleForm;
    const value = form.value.trim();
    if (!value) {
      this.error(t("请输入域名、IP/CIDR、进程名或选择服务预设。", "Enter a domain, IP/CIDR, process name, or preset."));
      return;
    }
    const note = form.note.trim();
    const rule = { ruleType: form.ruleType, value, outbound: form.outbound, ...(note ? { note } : {}) };
    return this.run("previewCustomRouting", async (bridge) => {
      const answer: RoutingPlan = await bridge.previewCustomRouting("add", [rule]);
      if (this.stopped) return;
      this.set({ plan: answer });
      this.notice(
        t("已生成分流变更预览，确认无误后可点击「应用方案」。", "Preview generated. Review the diff and click Apply."),
      );
    });
  }

  // A plan made on an older policy would silently undo whatever changed since: the user previews
  // again instead. The version is read afresh from the core just before applying.
  apply(): Promise<void> | undefined {
    const plan = this.state.plan;
    if (!plan) return;
    const t = this.t;
    return this.run("applyCustomRouting", async (bridge) => {
      const current = await this.requestState(() => bridge.getMcpState());
      const currentVersion = current?.policy?.policyVersion;
      if (currentVersion !== undefined && currentVersion !== plan.basePolicyVersion) {
        this.set({ plan: null });
        this.error(
          t(
            "该方案基于策略版本 v" +
              plan.basePolicyVersion +
              "，当前已是 v" +
              currentVersion +
              "，请重新预览后再应用。",
            "This plan was made for policy v" +
              plan.basePolicyVersion +
              " but the policy is now v" +
              currentVersion +
              ". Preview it again before applying.",
          ),
        );
        return;
      }
      // The core restarts and checks a running tunnel only, and its answer is the service's state
      // alone: whether a tunnel runs is asked right before, as an agent may have connected or
      // disconnected since the page last looked.
      const tunnelRunning = await bridge.getVpnStatus().then(
        (status) => Boolean(status?.connected),
        () => this.deps.connected(),
      );
      await bridge.applyCustomRouting(plan.planId);
      if (this.stopped) return;
      this.set({ plan: null, ruleForm: { ...this.state.ruleForm, value: "", note: "" } });
      void this.load();
      this.notice(
        tunnelRunning
          ? t("分流规则已应用并通过本地内核校验！", "Routing rules applied and verified by the local kernel!")
          : t("分流规则已保存，将在下次连接时生效。", "Routing rules saved. They take effect on the next connection."),
      );
    });
  }

  removeRule(rule: CustomRouteRule): Promise<void> {
    return this.run("removeCustomRule", async (bridge) => {
      await this.requestState(() => bridge.removeCustomRule(rule.id));
      this.notice(this.t("已移除该自定义分流规则。", "Removed custom routing rule."));
    });
  }

  rollback(snapshotId?: string): Promise<void> {
    return this.run("rollbackCustomRouting", async (bridge) => {
      await bridge.rollbackCustomRouting(snapshotId);
      if (this.stopped) return;
      this.set({ plan: null });
      void this.load();
      this.notice(this.t("已一键恢复到上一个安全分流配置！", "Restored previous safe routing configuration!"));
    });
  }

  copy(text: string, label: string): Promise<void> {
    return this.writeClipboard(text, this.t("已复制 " + label, "Copied " + label));
  }

  // A configuration without a token works once the user puts the agent's token in; the notice
  // says so rather than that a working configuration was copied.
  copyTemplate(text: string): Promise<void> {
    return this.writeClipboard(
      text,
      this.t(
        "已复制配置模板：请将 <YOUR_AGENT_TOKEN> 换成 Agent 的访问令牌。",
        "Copied the template: put the agent's token in place of <YOUR_AGENT_TOKEN>.",
      ),
    );
  }

  private async writeClipboard(text: string, notice: string): Promise<void> {
    try {
      await this.deps.writeClipboard(text);
      this.notice(notice);
    } catch {
      this.error(this.t("复制失败，请手动选中复制。", "Could not copy automatically."));
    }
  }
}
