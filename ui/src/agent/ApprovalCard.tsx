import type { Translate } from "../i18n/types.ts";
import { expiredRequestText } from "./requests.ts";
import { OutboundTag } from "./RoutingGroup.tsx";
import { agentServiceText } from "./serviceTexts.ts";
import type { ApprovalPlan, CustomRouteRule, PendingConfirmation } from "./types.ts";

function RuleList({ title, kind, rules }: { title: string; kind: "added" | "removed"; rules: CustomRouteRule[] }) {
  if (rules.length === 0) return null;
  return (
    <div class="agent-approval-rules" data-rules={kind}>
      <h3>{title}</h3>
      <ul>
        {rules.map((rule) => (
          <li key={`${rule.ruleType}:${rule.value}`} class="agent-rule-match">
            <OutboundTag outbound={rule.outbound} />
            <code>
              {rule.ruleType}: {rule.value}
            </code>
          </li>
        ))}
      </ul>
    </div>
  );
}

// What the user approves, from the stored plan: each rule added and removed with its match and
// outbound, a change of smart routing, and a warning only when direct routes change. A request
// without a plan (a disconnect, a rollback, a plan that is gone) shows its summary.
export function ApprovalDetails({
  t,
  confirmation,
  plan,
}: {
  t: Translate;
  confirmation: PendingConfirmation;
  plan: ApprovalPlan | undefined;
}) {
  if (!plan) return <p>{agentServiceText(confirmation.summary, t)}</p>;
  const smartSplitChanges = plan.currentSmartSplit !== plan.targetSmartSplit;
  return (
    <div class="agent-approval">
      <RuleList title={t("新增规则", "Rules added")} kind="added" rules={plan.addedRules} />
      <RuleList title={t("移除规则", "Rules removed")} kind="removed" rules={plan.removedRules} />
      {smartSplitChanges && (
        <p class="agent-approval-split" data-smart-split={String(plan.targetSmartSplit)}>
          {plan.targetSmartSplit
            ? t(
                "将开启智能分流（国内流量直连，不经 VPN）",
                "Turns smart routing on (domestic traffic goes direct, outside the VPN)",
              )
            : t("将关闭智能分流（所有流量经 VPN）", "Turns smart routing off (all traffic goes through the VPN)")}
        </p>
      )}
      {plan.changesDirectRoutes && (
        <p class="agent-approval-direct" role="note">
          {t(
            "此方案会改变直连范围：部分流量将不经 VPN。",
            "This plan changes direct routes: some traffic will bypass the VPN.",
          )}
        </p>
      )}
    </div>
  );
}

// One request in the list of those the user has not answered. An expired one says so and can
// only be rejected: the agent must ask again.
export function RequestItem({
  t,
  confirmation,
  plan,
  expired,
  busy,
  onResolve,
}: {
  t: Translate;
  confirmation: PendingConfirmation;
  plan: ApprovalPlan | undefined;
  expired: boolean;
  busy: boolean;
  onResolve(approve: boolean): void;
}) {
  return (
    <li
      data-confirmation-id={confirmation.confirmationId}
      data-expired={String(expired)}
      class={expired ? "is-expired" : undefined}
    >
      <div>
        <strong>{confirmation.agentName}</strong> · <code>{confirmation.action}</code>
        {expired && <span class="agent-tag agent-expired-tag">{t("已过期", "Expired")}</span>}
      </div>
      <ApprovalDetails t={t} confirmation={confirmation} plan={plan} />
      {expired && <p class="agent-expired-note">{expiredRequestText(t)}</p>}
      <div class="agent-actions">
        <button type="button" class="button secondary" disabled={busy} onClick={() => onResolve(false)}>
          {t("拒绝", "Reject")}
        </button>
        {!expired && (
          <button type="button" class="button primary" disabled={busy} onClick={() => onResolve(true)}>
            {t("批准执行", "Approve")}
          </button>
        )}
      </div>
    </li>
  );
}
