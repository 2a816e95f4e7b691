// The settings page's ways into the account pages: the identity row, the account group,
// the password-reset row and the sign-out button.
import type { ComponentChildren } from "preact";
import type { AccountRecord } from "../api.ts";
import { Icon } from "../components/Icon.tsx";
import type { Translate } from "../connection/machine.ts";
import { deviceLimit } from "./DevicesPage.tsx";
import type { AccountPages } from "./useAccountPages.ts";
import "./account.css";

interface EntryProps {
  entry: string;
  icon: ComponentChildren;
  title: string;
  note: string;
  badge?: string;
  disabled?: boolean;
  onClick(): void;
}

function EntryRow({ entry, icon, title, note, badge, disabled, onClick }: EntryProps) {
  return (
    <button type="button" class="account-entry" data-row={entry} disabled={disabled} onClick={onClick}>
      <span class="entry-icon">{icon}</span>
      <span class="entry-text">
        <strong>{title}</strong>
        <small>{note}</small>
      </span>
      {badge ? <span class="pill">{badge}</span> : <Icon name="chevron" class="entry-chevron" />}
    </button>
  );
}

export interface AccountEntryProps {
  t: Translate;
  pages: AccountPages;
  token: string | null;
  account: AccountRecord | null;
}

export function IdentityRow({ t, pages, token, account }: AccountEntryProps) {
  const named = account && !account.isGuest ? account.username || account.email || "" : "";
  const icon = named ? <span class="avatar small">{named.charAt(0).toUpperCase()}</span> : <Icon name="user" />;
  const title = !token || !account ? t("未登录", "Signed out") : account.isGuest ? t("游客账户", "Guest account") : named;
  const note = account?.isGuest ? t("支持激活码一键登录，或绑定账号多端同步", "Sign in with activation code or link an account") : (account?.email ?? "");
  const badge = !token ? t("去登录", "SIGN IN") : account?.isGuest ? t("激活码 / 登录", "SIGN IN") : t("已登录", "ACTIVE");
  return <EntryRow entry="identity" icon={icon} title={title} note={note} badge={badge} onClick={() => pages.openAccountDetails(true)} />;
}

export function AccountGroup({ t, pages, maxDevices }: { t: Translate; pages: AccountPages; maxDevices: number }) {
  const limit = deviceLimit(maxDevices);
  return (
    <div class="account-entries">
      <EntryRow entry="subscription" icon={<Icon name="link" />} title={t("订阅与账户", "Subscription & account")} note={t("管理订阅链接和登录信息", "Manage subscription and sign-in details")} onClick={() => pages.openAccountDetails(false)} />
      <EntryRow
        entry="devices"
        icon={<Icon name="device" />}
        title={t("设备管理", "Device management")}
        note={t("电脑、平板、手机最多 " + limit + " 台同时在线", "Up to " + limit + " PCs, tablets & phones online")}
        onClick={() => void pages.loadDevices()}
      />
    </div>
  );
}

export function PasswordResetRow({ t, pages, account }: { t: Translate; pages: AccountPages; account: AccountRecord | null }) {
  return (
    <EntryRow
      entry="reset-password"
      icon={<Icon name="lock" />}
      title={t("修改密码", "Reset password")}
      note={account?.email ? t("通过找回邮箱验证后设置新密码。", "Verify your recovery email to set a new password.") : t("需要先绑定找回邮箱。", "Link a recovery email first.")}
      onClick={pages.startPasswordReset}
    />
  );
}

// Shown for a signed-in account that is not a guest.
export function SignOutButton({ t, pages, disabled }: { t: Translate; pages: AccountPages; disabled: boolean }) {
  return (
    <button type="button" class="button secondary wide sign-out" disabled={disabled} onClick={() => void pages.signOut()}>
      {t("退出登录", "Sign out")}
    </button>
  );
}
