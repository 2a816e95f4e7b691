import type { Translate } from "../i18n/types.ts";
import { englishCount } from "../util.ts";
import { agentServiceText } from "./serviceTexts.ts";
import type { AuditLogEntry, CustomRouteRule, RoutingPlan, RoutingSnapshot, ServicePreset } from "./types.ts";

export interface RuleForm {
  ruleType: string;
  outbound: string;
  value: string;
  note: string;
}

export const initialRuleForm = (): RuleForm => ({ ruleType: "domain_suffix", outbound: "proxy", value: "", note: "" });

export const AUDIT_ENTRIES_SHOWN = 15;

// A rule's outbound as the routing lists show it.
export function OutboundTag({ outbound }: { outbound: string }) {
  return (
    <span class={`agent-tag${outbound === "proxy" ? " is-proxy" : ""}`}>
      {outbound === "proxy" ? "VPN (PROXY)" : "DIRECT"}
    </span>
  );
}

const RULE_TYPES: readonly [string, (t: Translate) => string][] = [
  ["domain_suffix", (t) => t("域名后缀 (domain_suffix)", "Domain Suffix (domain_suffix)")],
  ["domain", (t) => t("精确域名 (domain)", "Exact Domain (domain)")],
  ["ip_cidr", (t) => t("IP / CIDR 网段 (ip_cidr)", "IP / CIDR (ip_cidr)")],
  ["process_name", (t) => t("应用进程名 (process_name · 仅 TUN)", "Process Name (TUN only)")],
  ["service_preset", (t) => t("已验证服务预设 (service_preset)", "Verified Service Preset")],
];

const TARGET_PLACEHOLDERS: Record<string, string> = {
  ip_cidr: "203.0.113.7/32",
  process_name: "curl.exe / Claude",
};

interface Props {
  t: Translate;
  form: RuleForm;
  presets: ServicePreset[];
  rules: CustomRouteRule[];
  snapshots: RoutingSnapshot[];
  audit: AuditLogEntry[];
  auditExpanded: boolean;
  routeName(id: string): string | undefined;
  plan: RoutingPlan | null;
  tunnelRunning: boolean;
  busy: boolean;
  timeText(seconds: number): string;
  onForm(form: RuleForm): void;
  onPreview(): void;
  onCancelPreview(): void;
  onApply(): void;
  onRemoveRule(rule: CustomRouteRule): void;
  onRollback(snapshotId?: string): void;
  onShowAllAudit(): void;
}

function ruleLine(sign: string, tag: string, rule: CustomRouteRule) {
  return `${sign} ${tag} ${rule.ruleType}: ${rule.value} → ${String(rule.outbound ?? "").toUpperCase()}`;
}

function PlanPreview({
  t,
  plan,
  tunnelRunning,
  busy,
  onCancel,
  onApply,
}: {
  t: Translate;
  plan: RoutingPlan;
  tunnelRunning: boolean;
  busy: boolean;
  onCancel(): void;
  onApply(): void;
}) {
  return (
    <div class="agent-plan" aria-label={t("规则变更预览", "Routing Plan Preview")}>
      <div class="agent-plan-title">
        {t("📋 拟议变更预览", "📋 Proposed Plan Preview")} · <code>{plan.planId}</code>
      </div>
      <div class="agent-meta">
        {t("基于策略版本", "Base Version")} v{plan.basePolicyVersion} ·{" "}
        {plan.reconnectRequired && tunnelRunning
          ? t("应用后将热重载 sing-box 隧道（已有长连接可能短暂重连）", "Will reload sing-box tunnel")
          : t("当前未连接，将在下次连接时生效", "Will take effect on next connection")}
      </div>
      <ul class="agent-diff">
        {(plan.addedRules ?? []).map((rule) => (
          <li class="diff-added" key={"+" + rule.id}>
            {ruleLine("+", t("[新增]", "[Added]"), rule)}
          </li>
        ))}
        {(plan.removedRules ?? []).map((rule) => (
          <li class="diff-removed" key={"-" + rule.id}>
            {ruleLine("-", t("[移除]", "[Removed]"), rule)}
          </li>
        ))}
        {(plan.conflicts ?? []).map((conflict, index) => (
          <li class="diff-conflict" key={"!" + index}>
            {`⚠️ [${conflict.conflictSource}] ${agentServiceText(conflict.description, t)}`}
          </li>
        ))}
      </ul>
      <div class="agent-actions">
        <button type="button" class="button secondary" disabled={busy} onClick={onCancel}>
          {t("取消预览", "Cancel")}
        </button>
        <button type="button" class="button primary" disabled={busy} onClick={onApply}>
          {t("2. 确认应用并验证生效", "2. Apply & Verify Route")}
        </button>
      </div>
    </div>
  );
}

export function RoutingGroup(props: Props) {
  const { t, form, presets, rules, snapshots, audit, plan, busy, timeText, onForm } = props;
  const chooseType = (ruleType: string) => {
    const value = ruleType === "service_preset" && presets.length > 0 ? presets[0].id : "";
    onForm({ ...form, ruleType, value });
  };
  const submit = (e: Event) => {
    e.preventDefault();
    props.onPreview();
  };
  return (
    <>
      <form class="agent-form" onSubmit={submit} noValidate>
        <div class="agent-form-row is-stacked">
          <label class="agent-field">
            <span>{t("规则类型", "Rule Type")}</span>
            <select value={form.ruleType} onChange={(e) => chooseType((e.target as HTMLSelectElement).value)}>
              {RULE_TYPES.map(([value, label]) => (
                <option key={value} value={value}>
                  {label(t)}
                </option>
              ))}
            </select>
          </label>
          <label class="agent-field">
            <span>{t("出站方向", "Outbound")}</span>
            <select
              value={form.outbound}
              onChange={(e) => onForm({ ...form, outbound: (e.target as HTMLSelectElement).value })}
            >
              <option value="proxy">{t("走当前 VPN 出口 (proxy)", "Via Current VPN Exit (proxy)")}</option>
              <option value="direct">{t("本地直连 (direct)", "Direct Local Connection (direct)")}</option>
            </select>
          </label>
        </div>
        <label class="agent-field">
          <span>{t("匹配目标", "Target Value")}</span>
          {form.ruleType === "service_preset" ? (
            <select
              value={form.value}
              onChange={(e) => onForm({ ...form, value: (e.target as HTMLSelectElement).value })}
            >
              {presets.map((preset) => (
                <option key={preset.id} value={preset.id}>
                  {`${preset.name} (${preset.id} · ${(preset.domainSuffix ?? []).join(", ")})`}
                </option>
              ))}
            </select>
          ) : (
            <input
              type="text"
              required
              spellcheck={false}
              autoComplete="off"
              placeholder={TARGET_PLACEHOLDERS[form.ruleType] ?? "example.com"}
              value={form.value}
              onInput={(e) => onForm({ ...form, value: (e.target as HTMLInputElement).value })}
            />
          )}
        </label>
        <label class="agent-field">
          <span>{t("备注（选填）", "Note (Optional)")}</span>
          <input
            type="text"
            placeholder={t("例如：测试域名走代理", "e.g. Test domain via VPN")}
            value={form.note}
            onInput={(e) => onForm({ ...form, note: (e.target as HTMLInputElement).value })}
          />
        </label>
        <div class="agent-actions">
          <button type="submit" class="button primary" disabled={busy}>
            {t("1. 预览规则变更", "1. Preview Diff")}
          </button>
          {snapshots.length > 0 && (
            <button
              type="button"
              class="button secondary agent-rollback"
              disabled={busy}
              onClick={() => props.onRollback()}
            >
              {"↺ " +
                t(
                  "一键恢复上一安全配置（共 " + snapshots.length + " 份快照）",
                  "Rollback to Previous Safe Snapshot (" + snapshots.length + ")",
                )}
            </button>
          )}
        </div>
      </form>

      {plan && (
        <PlanPreview
          t={t}
          plan={plan}
          tunnelRunning={props.tunnelRunning}
          busy={busy}
          onCancel={props.onCancelPreview}
          onApply={props.onApply}
        />
      )}

      <div class="agent-subhead">
        <strong>
          {t("当前生效的自定义分流规则（" + rules.length + "）", "Active Custom Routing Rules (" + rules.length + ")")}
        </strong>
        <small>{t("优先级高于默认智能分流", "Higher priority than default smart split")}</small>
      </div>
      {rules.length === 0 ? (
        <p class="empty-state">
          {t(
            "当前暂无自定义分流规则，所有流量按默认分流策略处理。",
            "No custom rules active. Traffic follows default routing policy.",
          )}
        </p>
      ) : (
        <ul class="agent-rules">
          {rules.map((rule) => (
            <li class="agent-rule" key={rule.id} data-rule-id={rule.id}>
              <OutboundTag outbound={rule.outbound} />
              <span class="text-stack agent-rule-text">
                <code>
                  {rule.ruleType}: {rule.value}
                </code>
                <small>
                  {rule.sourcePreset ? `preset:${rule.sourcePreset} · ` : ""}
                  {t("来源", "By")}: {agentServiceText(rule.createdBy ?? "", t)}
                </small>
              </span>
              <button
                type="button"
                class="agent-chip-button is-danger"
                disabled={busy}
                onClick={() => props.onRemoveRule(rule)}
              >
                {t("移除", "Remove")}
              </button>
            </li>
          ))}
        </ul>
      )}

      {snapshots.length > 0 && (
        <details class="agent-details agent-snapshots">
          <summary>
            <strong>
              {t("历史安全快照（最近 " + snapshots.length + " 份）", "Safety Snapshots (" + snapshots.length + ")")}
            </strong>
            <small>{t("点击可恢复到任意历史版本", "Click to restore any snapshot")}</small>
          </summary>
          <ul>
            {snapshots.map((snapshot) => (
              <li key={snapshot.snapshotId}>
                <span class="text-stack agent-rule-text">
                  <code>
                    {snapshot.snapshotId} · v{snapshot.policyVersion}
                  </code>
                  <small>
                    {agentServiceText(snapshot.reason, t)} ·{" "}
                    {t(
                      (snapshot.customRules ?? []).length + " 条规则",
                      englishCount((snapshot.customRules ?? []).length, "rule"),
                    )}{" "}
                    · <bdi>{timeText(snapshot.createdAt)}</bdi>
                  </small>
                </span>
                <button
                  type="button"
                  class="agent-chip-button"
                  disabled={busy}
                  onClick={() => props.onRollback(snapshot.snapshotId)}
                >
                  {t("恢复此快照", "Restore")}
                </button>
              </li>
            ))}
          </ul>
        </details>
      )}

      {audit.length > 0 && (
        <AuditLog
          t={t}
          audit={audit}
          expanded={props.auditExpanded}
          routeName={props.routeName}
          timeText={timeText}
          onShowAll={props.onShowAllAudit}
        />
      )}
    </>
  );
}

// The newest entries first; the rest are a press away.
function AuditLog({
  t,
  audit,
  expanded,
  routeName,
  timeText,
  onShowAll,
}: {
  t: Translate;
  audit: AuditLogEntry[];
  expanded: boolean;
  routeName(id: string): string | undefined;
  timeText(seconds: number): string;
  onShowAll(): void;
}) {
  const shown = expanded ? audit : audit.slice(0, AUDIT_ENTRIES_SHOWN);
  return (
    <details class="agent-details agent-audit">
      <summary>
        <strong>{t("操作审计日志（最近 " + audit.length + " 条）", "Audit Log (" + audit.length + ")")}</strong>
        <small>
          {t(
            "记录所有 Agent 工具调用与本地回滚事件（已自动脱敏）",
            "Sanitized record of all MCP tool calls and auto-rollbacks",
          )}
        </small>
      </summary>
      <ul>
        {shown.map((entry) => (
          <li key={entry.id} class={`audit-${entry.status}`}>
            <div>
              <bdi>{`[${String(entry.status ?? "").toUpperCase()}] ${entry.actor}`}</bdi>
              {" · "}
              <code>{entry.tool}</code>
            </div>
            <small>
              <bdi>{agentServiceText(entry.summary, t, routeName)}</bdi> · <bdi>{timeText(entry.timestamp)}</bdi>
            </small>
          </li>
        ))}
      </ul>
      {shown.length < audit.length && (
        <button type="button" class="agent-chip-button agent-audit-more" onClick={onShowAll}>
          {t("显示全部记录", "Show all entries")}
        </button>
      )}
    </details>
  );
}
