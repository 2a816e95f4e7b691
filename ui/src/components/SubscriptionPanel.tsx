import { useState } from "preact/hooks";
import type { SubscriptionState } from "../bridge.ts";
import type { Translate } from "../i18n/types.ts";
import { daysRemaining, remainingTraffic } from "../subscriptionFigures.ts";
import { englishCount } from "../util.ts";
import "./subscription.css";

export interface SubscriptionPanelProps {
  t: Translate;
  locale: string;
  subscription: SubscriptionState;
  routeCount: number;
  formBusy: boolean;
  onImport(url: string): Promise<boolean>;
  onRemove(): void;
}

function updatedText(updatedAt: string | null, locale: string): string {
  const at = updatedAt ? new Date(updatedAt) : null;
  return at && Number.isFinite(at.getTime()) ? " · " + at.toLocaleString(locale) : "";
}

export function SubscriptionPanel({
  t,
  locale,
  subscription,
  routeCount,
  formBusy,
  onImport,
  onRemove,
}: SubscriptionPanelProps) {
  const [url, setUrl] = useState("");
  const imported = t(`${routeCount} 条线路已导入`, `${englishCount(routeCount, "route")} imported`);
  const notProvided = t("未提供", "Not provided");
  const submit = async (e: Event) => {
    e.preventDefault();
    if (await onImport(url)) setUrl("");
  };
  return (
    <details class="subscription-panel" open>
      <summary>
        <strong>{t("订阅链接", "Subscription link")}</strong>
        <small>
          {subscription.configured
            ? imported
            : t(
                "支持 Base64、Clash YAML、sing-box JSON，以及常见节点协议。",
                "Supports Base64, Clash YAML, sing-box JSON and common proxy protocols.",
              )}
        </small>
      </summary>
      <form class="subscription-form" onSubmit={submit}>
        <label>
          <span>{t("线路订阅链接", "Subscription URL")}</span>
          <input
            type="url"
            required
            autoComplete="off"
            spellcheck={false}
            placeholder={t("粘贴 HTTP 或 HTTPS 订阅链接", "Paste an HTTP or HTTPS subscription URL")}
            value={url}
            onInput={(e) => setUrl((e.target as HTMLInputElement).value)}
          />
        </label>
        <button type="submit" class="button primary" disabled={formBusy}>
          {formBusy ? t("导入中…", "Importing…") : t("导入线路", "Import")}
        </button>
      </form>
      {subscription.configured ? (
        <div class="subscription-status">
          <div class="subscription-line">
            <span>
              {imported} · <span class="ltr">{subscription.host}</span>
              {updatedText(subscription.updatedAt, locale)}
            </span>
            <button type="button" class="button secondary" disabled={formBusy} onClick={onRemove}>
              {t("移除", "Remove")}
            </button>
          </div>
          <dl class="figure-grid">
            <div>
              <dt>{t("剩余流量", "Traffic remaining")}</dt>
              <dd>{remainingTraffic(subscription.traffic) ?? notProvided}</dd>
            </div>
            <div>
              <dt>{t("剩余天数", "Days remaining")}</dt>
              <dd>{daysRemaining(subscription.expireAt, Date.now(), t) ?? notProvided}</dd>
            </div>
          </dl>
        </div>
      ) : (
        <p class="empty-state subscription-empty">{t("尚未导入订阅链接。", "No subscription imported yet.")}</p>
      )}
      <p class="subscription-note">
        {t(
          "订阅信息加密保存在本机；如服务商支持，建议优先使用 HTTPS。",
          "Subscription data is encrypted on this device. Use HTTPS when supported.",
        )}
      </p>
    </details>
  );
}
