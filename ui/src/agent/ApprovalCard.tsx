import type { Translate } from "../i18n/types.ts";
import { expiredRequestText } from "./requests.ts";
import { OutboundTag } from "./RoutingGroup.tsx";
import { agentServiceText } from "./serviceTexts.ts";
import type { ApprovalPlan, CustomRouteRule, PendingConfirmation } from "./types.ts";

function RuleList({
  t,
  title,
  kind,
  rules,
}: {
  t: Translate;
  title: string;
  kind: "added" | "removed";
  rules: CustomRouteRule[];
}) {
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
            {rule.note && (
              <span class="agent-rule-note">
                {t("Agent 备注", "Agent's note")}: {rule.note}
              </span>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}

// The site a routing change's check will request once the change is in force: the agent chose
// it, and the request goes out from this machine.
function VerifyTarget({ t, target }: { t: Translate; target: string | null | undefined }) {
  if (!target) return null;
  return (
    <p class="agent-approval-target">
      {t("验证时将访问", "The check will request")}: <code>{target}</code>
    </p>
  );
}

// What the user approves, from the stored plan or the snapshot a rollback restores: each rule
// added and removed with its match, outbound and the agent's note, a change of smart routing, a
// warning only when direct routes change, and the site the change's check will request. A request
// without a change to show (a disconnect, a plan or snapshot that is gone) shows its summary.
export function ApprovalDetails({
  t,
  confirmation,
  plan,
}: {
  t: Translate;
  confirmation: PendingConfirmation;
  plan: ApprovalPlan | undefined;
}) {
  if (!plan) {
    return (
      <div class="agent-approval">
        <p>{agentServiceText(confirmation.summary, t)}</p>
        <VerifyTarget t={t} target={confirmation.verifyTarget} />
      </div>
    );
  }
  const smartSplitChanges = plan.currentSmartSplit !== plan.targetSmartSplit;
  return (
    <div class="agent-approval">
      <RuleList t={t} title={t("新增规则", "Rules added")} kind="added" rules={plan.addedRules} />
      <RuleList t={t} title={t("移除规则", "Rules removed")} kind="removed" rules={plan.removedRules} />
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
      <VerifyTarget t={t} target={confirmation.verifyTarget} />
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
