import type { ComponentChildren } from "preact";
import type { AccountRecord } from "../api.ts";
import type { Translate } from "../i18n/types.ts";
import { ownMessageText } from "../notice.ts";
import { DeleteAccountDialog, PasswordPrompt } from "./AccountDialogs.tsx";
import { Field, USERNAME_PATTERN } from "./AccountField.tsx";
import { AuthCard } from "./AuthCard.tsx";
import { Segmented } from "../components/Segmented.tsx";
import { PageHeading } from "./PageHeading.tsx";
import { maskSignInCode } from "./signInCode.ts";
import { KeptSessionCard } from "./KeptSessionCard.tsx";
import { hasOwnPassword, type AccountController, type AccountPagesState, type KeptSession } from "./controller.ts";
import "./account.css";

export interface AccountDetailsPageProps {
  t: Translate;
  pages: AccountPagesState;
  accounts: AccountController;
  token: string | null;
  account: AccountRecord | null;
  // A session kept on this device that the account server has not confirmed yet.
  kept: KeptSession;
  contacting: boolean;
  formBusy: boolean;
  error: string;
  notice: string;
  onBack(): void;
  // The subscription panel at the bottom of the page.
  children?: ComponentChildren;
}

const bound = (pages: AccountPagesState, accounts: AccountController) => ({
  fields: pages.fields,
  setField: (name: keyof AccountPagesState["fields"], value: string) => accounts.setField(name, value),
});

function initialOf(account: AccountRecord): string {
  const source = account.username || account.email || "MIVRA";
  return source.charAt(0).toUpperCase();
}

function UserCard({ t, account, accounts }: { t: Translate; account: AccountRecord; accounts: AccountController }) {
  const name = account.isGuest
    ? t("游客账户", "Guest account")
    : account.username || account.email || t("账户", "Account");
  const guestId = account.id.slice(0, 12);
  const status = account.isGuest
    ? t("游客 ID：" + guestId + " · 可绑定登录信息", "Guest ID: " + guestId + " · bind sign-in details anytime")
    : account.emailVerified
      ? t("找回邮箱已验证", "Recovery email verified")
      : account.email
        ? t("邮箱待验证", "Email pending verification")
        : t("未绑定找回邮箱", "No recovery email");
  return (
    <section class="account-card user-card">
      <span class="identity-avatar" aria-hidden="true">
        {initialOf(account)}
      </span>
      <div class="text-stack user-text">
        <strong>{name}</strong>
        <small>{status}</small>
      </div>
      {account.isGuest ? (
        <button type="button" class="button secondary small" onClick={() => accounts.switchAccount()}>
          {t("切换账户", "Switch account")}
        </button>
      ) : (
        <button type="button" class="button secondary small" onClick={() => void accounts.signOut()}>
          {t("退出登录", "Sign out")}
        </button>
      )}
    </section>
  );
}

function SignInCodeCard({
  t,
  account,
  pages,
  accounts,
  formBusy,
}: {
  t: Translate;
  account: AccountRecord;
  pages: AccountPagesState;
  accounts: AccountController;
  formBusy: boolean;
}) {
  const code = account.activationCode;
  return (
    <section class="account-card code-card">
      <div class="card-head">
        <strong>{t("专属登录激活码", "Personal Activation Code")}</strong>
        <small>
          {t(
            "可在任意设备免密一键登录，也可用于应急重设密码",
            "Passwordless sign-in across devices & emergency password reset",
          )}
        </small>
      </div>
      <code class="sign-in-code" aria-live="polite">
        {pages.codeShown ? code : maskSignInCode(code)}
      </code>
      <div class="code-actions">
        <button type="button" class="button secondary small" onClick={() => void accounts.toggleSignInCode()}>
          {pages.codeShown ? t("隐藏", "Hide") : t("显示", "Show")}
        </button>
        <button type="button" class="button secondary small" onClick={() => void accounts.copySignInCode()}>
          {pages.codeCopied ? t("已复制 ✓", "Copied ✓") : t("复制", "Copy")}
        </button>
        <button
          type="button"
          class="button secondary small"
          disabled={formBusy}
          onClick={() => void accounts.rotateSignInCode()}
        >
          {t("重置", "Rotate")}
        </button>
      </div>
    </section>
  );
}

function BindGuestForm({
  t,
  pages,
  accounts,
  formBusy,
}: {
  t: Translate;
  pages: AccountPagesState;
  accounts: AccountController;
  formBusy: boolean;
}) {
  return (
    <form class="account-card account-form" onSubmit={(e) => void accounts.bindGuestAccount(e)}>
      <div class="card-head">
        <strong>{t("绑定登录账号", "Link a sign-in account")}</strong>
        <small>
          {t(
            "可选。设置用户名与密码后，除了激活码也可使用账号密码登录。",
            "Optional. Set a username and password in addition to your activation code.",
          )}
        </small>
      </div>
      <Field
        label={t("用户名", "Username")}
        name="username"
        {...bound(pages, accounts)}
        required
        minLength={4}
        maxLength={24}
        pattern={USERNAME_PATTERN}
        autoComplete="username"
        placeholder={t("4～24 位字母、数字或下划线", "4–24 letters, numbers, or _")}
      />
      <Field
        label={t("登录密码", "Password")}
        name="password"
        {...bound(pages, accounts)}
        type="password"
        required
        minLength={6}
        maxLength={64}
        autoComplete="new-password"
        placeholder={t("设置 6 位以上登录密码", "At least 6 characters")}
      />
      <Field
        label={t("找回邮箱（选填）", "Recovery email (optional)")}
        name="email"
        {...bound(pages, accounts)}
        type="email"
        autoComplete="email"
        placeholder="name@example.com"
      />
      <button type="submit" class="button primary wide" disabled={formBusy}>
        {formBusy ? t("绑定中…", "Linking…") : t("绑定账号", "Link account")}
      </button>
    </form>
  );
}

function RecoveryEmail({
  t,
  account,
  pages,
  accounts,
  formBusy,
}: {
  t: Translate;
  account: AccountRecord;
  pages: AccountPagesState;
  accounts: AccountController;
  formBusy: boolean;
}) {
  return (
    <section class="account-card recovery-card">
      <div class="card-row">
        <div class="card-head">
          <strong>{t("找回邮箱", "Recovery email")}</strong>
          <small class="ltr">{account.email || t("尚未绑定", "Not linked")}</small>
        </div>
        <span class={`pill${account.emailVerified ? " online" : ""}`}>
          {account.emailVerified ? t("已验证 ✓", "Verified ✓") : t("待验证", "Pending")}
        </span>
      </div>
      {!account.emailVerified && (
        <>
          <form class="inline-form" onSubmit={(e) => void accounts.sendRecoveryCode(e)}>
            <Field
              label={t("绑定找回邮箱", "Link recovery email")}
              name="recoveryEmail"
              {...bound(pages, accounts)}
              type="email"
              required
              autoComplete="email"
              placeholder="name@example.com"
            />
            <button type="submit" class="button secondary" disabled={formBusy}>
              {formBusy ? t("请稍候…", "Please wait…") : t("发送验证码", "Send code")}
            </button>
          </form>
          <form class="inline-form" onSubmit={(e) => void accounts.submitRecoveryCode(e)}>
            <Field
              label={t("邮箱验证码", "Email verification code")}
              name="recoveryCode"
              {...bound(pages, accounts)}
              required
              inputMode="numeric"
              maxLength={6}
              autoComplete="one-time-code"
              placeholder={t("6 位验证码", "6-digit code")}
            />
            <button type="submit" class="button secondary" disabled={formBusy}>
              {t("验证邮箱", "Verify email")}
            </button>
          </form>
        </>
      )}
    </section>
  );
}

function PasswordChange({
  t,
  pages,
  accounts,
  formBusy,
}: {
  t: Translate;
  pages: AccountPagesState;
  accounts: AccountController;
  formBusy: boolean;
}) {
  return (
    <details class="account-card password-card">
      <summary class="card-head">
        <strong>{t("修改登录密码", "Change password")}</strong>
        <small>
          {t(
            "更新当前账号密码，或通过邮箱验证码 / 激活码重设密码",
            "Update your password, or reset via email code / activation code",
          )}
        </small>
      </summary>
      <form class="account-form" onSubmit={(e) => void accounts.submitPasswordChange(e)}>
        <Field
          label={t("当前登录密码", "Current password")}
          name="currentPassword"
          {...bound(pages, accounts)}
          type="password"
          required
          minLength={6}
          maxLength={64}
          autoComplete="current-password"
          placeholder={t("当前登录密码", "Current password")}
        />
        <Field
          label={t("新登录密码（至少 6 位）", "New password (min 6 chars)")}
          name="newPassword"
          {...bound(pages, accounts)}
          type="password"
          required
          minLength={6}
          maxLength={64}
          autoComplete="new-password"
          placeholder={t("新登录密码（至少 6 位）", "New password (min 6 chars)")}
        />
        <div class="form-actions">
          <button type="submit" class="button primary" disabled={formBusy}>
            {t("更新密码", "Update password")}
          </button>
          <button type="button" class="link-button" onClick={() => accounts.forgotPassword()}>
            {t("忘记密码？", "Forgot password?")}
          </button>
        </div>
      </form>
    </details>
  );
}

function DangerZone({ t, accounts }: { t: Translate; accounts: AccountController }) {
  return (
    <section class="account-card danger-card">
      <div class="card-head">
        <strong>{t("注销账户与数据清除", "Delete account & data")}</strong>
        <small>
          {t(
            "永久删除此账户、登录会话与历史记录，操作不可恢复。",
            "Permanently erase this account, active sessions, and history.",
          )}
        </small>
      </div>
      <button type="button" class="button danger small" onClick={() => accounts.openDeleteDialog()}>
        {t("注销账户", "Delete account")}
      </button>
    </section>
  );
}

// The page shows the profile of a signed-in account unless a password reset runs; a guest
// chooses between its profile and the sign-in card.
// The sign-in card shows only the messages its own forms raised.
export const cardMessage = (accounts: AccountController, text: string): string =>
  accounts.ownsMessage(text) ? text : "";

export const showsProfile = (pages: AccountPagesState, token: string | null, account: AccountRecord | null): boolean =>
  Boolean(token && account) &&
  pages.authView !== "forgot" &&
  pages.authView !== "reset" &&
  (!account!.isGuest || pages.guestTab === "profile");

export function AccountDetailsPage({
  t,
  pages,
  accounts,
  token,
  account,
  kept,
  contacting,
  formBusy,
  error,
  notice,
  onBack,
  children,
}: AccountDetailsPageProps) {
  const recovering = pages.authView === "forgot" || pages.authView === "reset";
  const guest = Boolean(token && account?.isGuest);
  const showProfile = showsProfile(pages, token, account);
  return (
    <div class="account-page account-details">
      <PageHeading t={t} title={t("账户资料", "Account details")} onBack={onBack} />
      {guest && !recovering && (
        <Segmented
          class="guest-switch"
          value={pages.guestTab}
          onChoose={(tab) => accounts.setGuestTab(tab)}
          options={[
            ["signin", t("激活码 / 账号登录", "Code / Account sign-in")],
            ["profile", t("当前游客与绑定", "Current guest & bind")],
          ]}
        />
      )}
      {showProfile ? (
        <>
          <UserCard t={t} account={account!} accounts={accounts} />
          {account!.activationCode && (
            <SignInCodeCard t={t} account={account!} pages={pages} accounts={accounts} formBusy={formBusy} />
          )}
          {account!.isGuest ? (
            <BindGuestForm t={t} pages={pages} accounts={accounts} formBusy={formBusy} />
          ) : (
            <>
              <RecoveryEmail t={t} account={account!} pages={pages} accounts={accounts} formBusy={formBusy} />
              <PasswordChange t={t} pages={pages} accounts={accounts} formBusy={formBusy} />
            </>
          )}
          <DangerZone t={t} accounts={accounts} />
        </>
      ) : kept ? (
        <KeptSessionCard t={t} kept={kept} contacting={contacting} onRetry={() => void accounts.retryKeptSession()} />
      ) : (
        <AuthCard
          t={t}
          authView={pages.authView}
          loginMode={pages.loginMode}
          recoverMode={pages.recoverMode}
          fields={pages.fields}
          formBusy={formBusy}
          error={ownMessageText(cardMessage(accounts, error), t)}
          notice={ownMessageText(cardMessage(accounts, notice), t)}
          signedInAccount={Boolean(token && account && !account.isGuest)}
          setAuthView={(view) => accounts.setAuthView(view)}
          setLoginMode={(mode) => accounts.setLoginMode(mode)}
          setRecoverMode={(mode) => accounts.setRecoverMode(mode)}
          setField={(name, value) => accounts.setField(name, value)}
          onSubmit={(e) => void accounts.submitAuthForm(e)}
        />
      )}
      {children}
      {pages.deleteOpen && account && (
        <DeleteAccountDialog
          t={t}
          needsPassword={hasOwnPassword(account)}
          password={pages.fields.deletePassword}
          deleting={pages.deleting}
          error={error}
          onPassword={(value) => accounts.setField("deletePassword", value)}
          onClose={() => accounts.closeDeleteDialog()}
          onSubmit={(e) => void accounts.submitAccountDeletion(e)}
        />
      )}
      {pages.passwordRequest && <PasswordPrompt t={t} request={pages.passwordRequest} />}
    </div>
  );
}
