import type { Translate } from "../i18n/types.ts";
import { Segmented } from "../components/Segmented.tsx";
import { BrandMark } from "../components/BrandMark.tsx";
import { Field, USERNAME_PATTERN, type SetField } from "./AccountField.tsx";
import { formatSignInCode } from "./signInCode.ts";
import type { AccountFields, AuthView, LoginMode, RecoverMode } from "./controller.ts";

export interface AuthCardProps {
  t: Translate;
  authView: AuthView;
  loginMode: LoginMode;
  recoverMode: RecoverMode;
  fields: AccountFields;
  formBusy: boolean;
  error: string;
  notice: string;
  // A regular account is signed in (the back link then returns to its profile).
  signedInAccount: boolean;
  setAuthView(view: AuthView): void;
  setLoginMode(mode: LoginMode): void;
  setRecoverMode(mode: RecoverMode): void;
  setField: SetField;
  onSubmit(e: Event): void;
}

// The code field re-formats every keystroke.
function SignInCodeField({ t, fields, setField }: Pick<AuthCardProps, "t" | "fields" | "setField">) {
  return (
    <Field
      label={t("专属 MIVR 激活码", "MIVR Activation Code")}
      name="code"
      fields={fields}
      setField={(name, value) => setField(name, formatSignInCode(value))}
      class="code-input"
      required
      maxLength={24}
      autoComplete="off"
      autoCapitalize="characters"
      spellcheck={false}
      placeholder="MIVR-XXXX-XXXX-XXXX"
    />
  );
}

export function AuthCard(props: AuthCardProps) {
  const { t, authView, loginMode, recoverMode, fields, formBusy, error, notice, signedInAccount, setField } = props;
  const login = authView === "login";
  const register = authView === "register";
  const recovering = authView === "forgot" || authView === "reset";
  const withCode = (login && loginMode === "code") || (recovering && recoverMode === "code");
  const withPassword =
    (login && loginMode === "password") ||
    register ||
    (authView === "reset" && recoverMode === "email") ||
    (recovering && recoverMode === "code");
  const withEmail = register || (recovering && recoverMode === "email");
  const field = { fields, setField };

  const title = login
    ? t("登录 MIVRA", "Sign in to MIVRA")
    : register
      ? t("创建账户", "Create account")
      : authView === "forgot"
        ? t("找回或重设密码", "Reset password")
        : t("设置新密码", "Set a new password");
  const line = login
    ? loginMode === "code"
      ? t(
          "输入专属 MIVR 激活码，无需密码即可一键登录。",
          "Enter your MIVR activation code for instant passwordless sign-in.",
        )
      : t("使用用户名或绑定邮箱登录。", "Sign in with your username or recovery email.")
    : register
      ? t(
          "创建用户名和密码（同时自动生成专属 MIVR 激活码），邮箱选填。",
          "Create a username and password (also generates a MIVR code). Email is optional.",
        )
      : recoverMode === "code"
        ? t(
            "使用您的专属 MIVR 激活码直接重设登录密码。",
            "Use your personal MIVR activation code to set a new password.",
          )
        : authView === "forgot"
          ? t("输入绑定邮箱，我们将发送 6 位重置验证码。", "Enter your recovery email to receive a 6-digit reset code.")
          : t("输入邮件中的 6 位验证码并设置新登录密码。", "Enter the 6-digit email code and set a new password.");
  const submitLabel = formBusy
    ? t("请稍候…", "Please wait…")
    : login
      ? loginMode === "code"
        ? t("使用激活码立即登录", "Sign in with code")
        : t("登录账户", "Sign in")
      : register
        ? t("创建账户", "Create account")
        : recoverMode === "code"
          ? t("验证激活码并更新密码", "Reset password & sign in")
          : authView === "forgot"
            ? t("发送重置验证码", "Send reset code")
            : t("更新密码", "Update password");

  return (
    <section class="account-card auth-card" data-auth-view={authView}>
      <header class="auth-head">
        <BrandMark class="auth-logo" />
        <h2>{title}</h2>
        <p>{line}</p>
      </header>
      {login && (
        <Segmented
          value={loginMode}
          onChoose={props.setLoginMode}
          options={[
            ["code", t("🔑 激活码登录", "🔑 Activation code")],
            ["password", t("👤 密码登录", "👤 Password")],
          ]}
        />
      )}
      {recovering && (
        <Segmented
          value={recoverMode}
          onChoose={props.setRecoverMode}
          options={[
            ["email", t("📧 邮箱验证码找回", "📧 Email code")],
            ["code", t("🔑 激活码重设密码", "🔑 Activation code")],
          ]}
        />
      )}
      <form class="account-form" onSubmit={props.onSubmit}>
        {withCode && <SignInCodeField t={t} {...field} />}
        {register && (
          <Field
            label={t("用户名", "Username")}
            name="username"
            {...field}
            required
            minLength={4}
            maxLength={24}
            pattern={USERNAME_PATTERN}
            autoComplete="username"
            placeholder={t("4～24 位字母、数字或下划线", "4–24 letters, numbers, or _")}
          />
        )}
        {login && loginMode === "password" && (
          <Field
            label={t("用户名或邮箱", "Username or email")}
            name="username"
            {...field}
            required
            maxLength={254}
            autoComplete="username"
            placeholder={t("输入用户名或邮箱", "Enter username or email")}
          />
        )}
        {register && (
          <Field
            label={t("找回邮箱（选填）", "Recovery email (optional)")}
            name="email"
            {...field}
            type="email"
            autoComplete="email"
            placeholder={t("推荐填写，用于接收验证码找回密码", "Recommended for 6-digit code recovery")}
          />
        )}
        {withEmail && !register && (
          <Field
            label={t("邮箱地址", "Email address")}
            name="email"
            {...field}
            type="email"
            required
            autoComplete="email"
            placeholder="name@example.com"
          />
        )}
        {withPassword && (
          <Field
            label={recovering ? t("新密码", "New password") : t("登录密码", "Password")}
            name="password"
            {...field}
            type="password"
            required
            minLength={6}
            maxLength={64}
            autoComplete={login ? "current-password" : "new-password"}
            placeholder={
              login ? t("输入登录密码", "Enter your password") : t("设置 6 位以上登录密码", "At least 6 characters")
            }
          />
        )}
        {authView === "reset" && recoverMode === "email" && (
          <div class="field-with-action">
            <Field
              label={t("邮箱验证码", "Email code")}
              name="emailCode"
              {...field}
              required
              inputMode="numeric"
              maxLength={6}
              autoComplete="one-time-code"
              placeholder={t("6 位验证码", "6-digit code")}
            />
            <button type="button" class="button secondary" onClick={() => props.setAuthView("forgot")}>
              {t("重发验证码", "Resend code")}
            </button>
          </div>
        )}
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        {notice && !error && (
          <p class="form-notice" role="status">
            {notice}
          </p>
        )}
        <button type="submit" class="button primary wide" disabled={formBusy}>
          {submitLabel}
        </button>
      </form>
      <div class="auth-links">
        {login ? (
          <>
            <button type="button" class="link-button" onClick={() => props.setAuthView("register")}>
              {t("免费注册账号", "Create account")}
            </button>
            <button type="button" class="link-button" onClick={() => props.setAuthView("forgot")}>
              {t("忘记密码？找回密码", "Forgot password?")}
            </button>
          </>
        ) : (
          <>
            <button type="button" class="link-button" onClick={() => props.setAuthView("login")}>
              {signedInAccount && recovering ? t("返回账户资料", "Back to account") : t("返回登录", "Back to sign in")}
            </button>
            {register && (
              <button type="button" class="link-button" onClick={() => props.setAuthView("login")}>
                {t("已有激活码或账户？", "Have a code or account?")}
              </button>
            )}
          </>
        )}
      </div>
    </section>
  );
}
