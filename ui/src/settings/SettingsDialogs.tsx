// The settings page's three dialogs: ad blocking, connection help and about.
import { PLATFORM_LABELS } from "../api.ts";
import type { ConnectionState } from "../connection/machine.ts";
import type { Translate } from "../i18n/types.ts";
import type { SettingsController, SettingsState } from "./controller.ts";
import { PRODUCT_SITE, SUPPORT_EMAIL, parseAllowlist } from "./model.ts";
import { SettingsDialogFrame } from "./parts.tsx";

interface AdblockProps {
  t: Translate;
  conn: ConnectionState;
  settings: SettingsState;
  controller: SettingsController;
}

export function AdblockDialog({ t, conn, settings, controller }: AdblockProps) {
  const busy = settings.adblockBusy;
  return (
    <SettingsDialogFrame
      t={t}
      name="adblock"
      kicker={t("MIVRA / DNS 防护", "MIVRA / DNS PROTECTION")}
      title={t("广告拦截设置", "Ad blocking")}
      onClose={() => controller.openDialog("none")}
    >
      <p class="dialog-text">
        {t(
          "当前规则包含 " + settings.adblockRuleCount + " 个域名。仅 VPN 连接期间有效，无法移除所有视频广告。",
          settings.adblockRuleCount + " domains. Active only while connected; some video ads cannot be blocked.",
        )}
      </p>
      <label class="settings-field">
        <span>{t("允许名单", "Allowlist")}</span>
        <small>{t("每行输入一个域名，包含其子域名。", "Enter one domain per line; subdomains are included.")}</small>
        <textarea
          rows={5}
          spellcheck={false}
          placeholder={"example.com\nvideo.example.org"}
          value={settings.allowlistText}
          onInput={(e) => controller.setAllowlistText((e.target as HTMLTextAreaElement).value)}
        />
      </label>
      {conn.error && (
        <p class="form-error" role="alert">
          {conn.error}
        </p>
      )}
      {settings.adblockMessage && (
        <p class="form-notice" role="status">
          {settings.adblockMessage}
        </p>
      )}
      <div class="dialog-actions">
        <button
          type="button"
          class="button secondary"
          disabled={busy}
          onClick={() => void controller.updateAdblockList()}
        >
          {busy ? t("处理中…", "Working…") : t("更新规则", "Update rules")}
        </button>
        <button
          type="button"
          class="button primary"
          disabled={busy}
          onClick={() =>
            void controller.saveAdblockSettings(settings.adblockEnabled, parseAllowlist(settings.allowlistText))
          }
        >
          {t("保存允许名单", "Save allowlist")}
        </button>
      </div>
      <p class="settings-fineprint">
        {t(
          "规则来源：AdAway 默认拦截列表（CC BY 3.0 许可）。更新规则需要联网。",
          "Rules come from the AdAway default blocklist (CC BY 3.0 licence). Updating rules needs internet access.",
        )}
      </p>
    </SettingsDialogFrame>
  );
}

export function HelpDialog({ t, onClose }: { t: Translate; onClose(): void }) {
  return (
    <SettingsDialogFrame
      t={t}
      name="help"
      kicker={t("MIVRA / 帮助与支持", "MIVRA / SUPPORT")}
      title={t("连接帮助", "Connection help")}
      onClose={onClose}
    >
      <ol class="settings-help-list">
        <li>
          {t(
            "先确认账户或导入的订阅可用，再刷新线路。",
            "First check that your account or imported subscription is usable, then refresh routes.",
          )}
        </li>
        <li>
          {t(
            "线路测试失败时，切换网络后再次测试；更新规则可能会触发重连。",
            "If route tests fail, change networks and retry. Updating rules may reconnect the tunnel.",
          )}
        </li>
        <li>
          {t(
            "仍无法连接时，复制连接诊断并邮件发送给客服。摘要不含账号和节点配置。",
            "If the issue continues, copy diagnostics and email support. The summary excludes account and route configuration.",
          )}
        </li>
      </ol>
      <a class="button primary settings-mail-button" href={`mailto:${SUPPORT_EMAIL}`}>
        {t("邮件联系支持", "Email support") + " · " + SUPPORT_EMAIL}
      </a>
    </SettingsDialogFrame>
  );
}

export function AboutDialog({
  t,
  appVersion,
  platform,
  onClose,
}: {
  t: Translate;
  appVersion: string;
  platform: string;
  onClose(): void;
}) {
  const platformName = PLATFORM_LABELS[platform] ?? platform;
  const kicker = platformName ? "MIVRA / " + platformName.toUpperCase() : "MIVRA";
  return (
    <SettingsDialogFrame t={t} name="about" logo kicker={kicker} title="MIVRA" onClose={onClose}>
      <p class="dialog-text">
        {t("为日常浏览、工作与游戏提供加密连接。", "Encrypted connections for browsing, work and games.")}
      </p>
      <dl class="settings-about-facts">
        <div>
          <dt>{t("应用版本", "App version")}</dt>
          <dd>{"v" + appVersion}</dd>
        </div>
      </dl>
      <p class="settings-fineprint">{PRODUCT_SITE}</p>
    </SettingsDialogFrame>
  );
}
