// The account pages' state and operations: the sign-in card, the account details page, the
// devices page and their dialogs. The session itself lives in the connection machine; every
// new session goes through its `completeSignIn`. Everything it touches is handed in, so it
// runs the same in the page and under a fake clock.
import type { AccountRecord, apiClient, DeviceEntry, DeviceRecord } from "../api.ts";
import type { Clock, ConnectionMachine, ConnectionState } from "../connection/machine.ts";
import type { Translate } from "../i18n/types.ts";
import { PageState } from "../pageState.ts";
import { accountFailureText } from "../accountFailure.ts";

export type AuthView = "login" | "register" | "forgot" | "reset";
export type LoginMode = "code" | "password";
export type RecoverMode = "email" | "code";
export type GuestTab = "signin" | "profile";
export type AccountTab = "account" | "account-details" | "devices" | "connection";

export interface AccountFields {
  username: string;
  password: string;
  email: string;
  emailCode: string;
  code: string;
  recoveryEmail: string;
  recoveryCode: string;
  currentPassword: string;
  newPassword: string;
  deletePassword: string;
}

const EMPTY_FIELDS: AccountFields = {
  username: "",
  password: "",
  email: "",
  emailCode: "",
  code: "",
  recoveryEmail: "",
  recoveryCode: "",
  currentPassword: "",
  newPassword: "",
  deletePassword: "",
};

// A question the page asks in its own dialog (never the browser's prompt, which shows what is typed).
export interface PasswordRequest {
  title: string;
  // The password field's label; absent when only a confirmation is asked.
  passwordLabel?: string;
  answer(value: string | null): void;
}

export interface AccountPagesState {
  authView: AuthView;
  loginMode: LoginMode;
  recoverMode: RecoverMode;
  guestTab: GuestTab;
  fields: AccountFields;
  codeShown: boolean;
  codeCopied: boolean;
  deleteOpen: boolean;
  deleting: boolean;
  deviceList: DeviceEntry[];
  // The account server answered the device list; until then the counts are unknown.
  devicesRead: boolean;
  devicesLoading: boolean;
  // Why the device list could not be read (shown in place of the list).
  deviceListError: string;
  deviceToRemove: DeviceEntry | null;
  // Why the chosen device could not be signed out (shown in its dialog).
  removeDeviceError: string;
  passwordRequest: PasswordRequest | null;
}

export type AccountClient = Pick<
  typeof apiClient,
  | "register"
  | "codeLogin"
  | "login"
  | "resetPasswordByCode"
  | "forgotPassword"
  | "resetPassword"
  | "revealActivationCode"
  | "rotateActivationCode"
  | "changePassword"
  | "bindGuest"
  | "setRecoveryEmail"
  | "verifyRecoveryEmail"
  | "registerDevice"
  | "devices"
  | "revokeDevice"
  | "deleteAccount"
> & { buildDevice(): Promise<DeviceRecord> };

export type SessionHost = Pick<
  ConnectionMachine,
  | "state"
  | "showNotice"
  | "showError"
  | "updateSession"
  | "stopForAccountChange"
  | "completeSignIn"
  | "endSignedInSession"
  | "signOut"
  | "forgetDeletedAccount"
  | "retryStoredSession"
>;

export interface AccountDeps {
  api: AccountClient;
  session: SessionHost;
  clock: Pick<Clock, "setTimeout" | "clearTimeout">;
  t: Translate;
  language(): string;
  writeClipboard(text: string): Promise<void>;
  setTab(tab: AccountTab): void;
  // The page shown now.
  tab(): string;
}

// A session kept on this device that the account server has not confirmed: "confirming" while it
// is being read or confirmed, "offline" while the server cannot be reached (retried with
// back-off). The account pages then show the kept account as offline, never a sign-in form.
export type KeptSession = "confirming" | "offline" | null;

export const keptSession = (s: Pick<ConnectionState, "token" | "accountOffline" | "accountConfirming">): KeptSession =>
  s.token ? null : s.accountOffline ? "offline" : s.accountConfirming ? "confirming" : null;

const COPIED_MS = 2000;

export const hasOwnPassword = (account: AccountRecord | null): boolean =>
  Boolean(account) && !account!.isGuest && account!.hasPassword !== false;

const messageOf = (answer: unknown): string => {
  const message = answer && typeof answer === "object" ? (answer as { message?: unknown }).message : undefined;
  return typeof message === "string" ? message : "";
};

const INITIAL_STATE: AccountPagesState = {
  authView: "login",
  loginMode: "code",
  recoverMode: "email",
  guestTab: "signin",
  fields: EMPTY_FIELDS,
  codeShown: false,
  codeCopied: false,
  deleteOpen: false,
  deleting: false,
  deviceList: [],
  devicesRead: false,
  devicesLoading: false,
  deviceListError: "",
  deviceToRemove: null,
  removeDeviceError: "",
  passwordRequest: null,
};

export class AccountController extends PageState<AccountPagesState> {
  private readonly deps: AccountDeps;
  private copiedTimer: unknown = null;
  // The messages these pages raise, so the sign-in card shows its own and leaves others to the
  // page's notice bar.
  private own = { error: "", notice: "" };

  constructor(deps: AccountDeps) {
    super(INITIAL_STATE);
    this.deps = deps;
  }

  private get t(): Translate {
    return this.deps.t;
  }

  private get session(): SessionHost {
    return this.deps.session;
  }

  // A guest sees its own profile first.
  accountChanged(account: AccountRecord | null): void {
    if (account?.isGuest) this.set({ guestTab: "profile" });
  }

  // A session arrived (a kept one confirmed, another account): the devices page, when shown,
  // lists that session's devices.
  sessionChanged(token: string | null): void {
    if (token && this.deps.tab() === "devices") void this.loadDevices();
  }

  // The retry of the kept session's offline card.
  retryKeptSession(): Promise<void> {
    return this.session.retryStoredSession();
  }

  stop(): void {
    if (this.copiedTimer !== null) this.deps.clock.clearTimeout(this.copiedTimer);
    this.copiedTimer = null;
  }

  // ---- fields and messages ----

  setField(name: keyof AccountFields, value: string): void {
    this.set({ fields: { ...this.state.fields, [name]: value } });
  }

  private clearFields(...names: (keyof AccountFields)[]): void {
    this.set({ fields: { ...this.state.fields, ...Object.fromEntries(names.map((n) => [n, ""])) } });
  }

  private showNotice(text: string): void {
    this.own.notice = text;
    this.session.showNotice(text);
  }

  private showError(text: string): void {
    this.own.error = text;
    this.session.showError(text);
  }

  ownsMessage(text: string): boolean {
    return text !== "" && (text === this.own.error || text === this.own.notice);
  }

  private clearMessages(): void {
    this.showNotice("");
    this.showError("");
  }

  private failureText(error: unknown, zh: string, en: string): string {
    return accountFailureText(error, this.t(zh, en), this.t);
  }

  private showFailure(error: unknown, zh: string, en: string): void {
    this.showError(this.failureText(error, zh, en));
  }

  setAuthView(authView: AuthView): void {
    this.set({ authView });
    this.clearMessages();
  }

  setLoginMode(loginMode: LoginMode): void {
    this.set({ loginMode });
    this.clearMessages();
  }

  setRecoverMode(recoverMode: RecoverMode): void {
    this.set({ recoverMode });
    this.clearMessages();
  }

  setGuestTab(guestTab: GuestTab): void {
    this.set({ guestTab });
    this.clearMessages();
  }

  // Runs one form request: busy while it runs, messages cleared first, failures shown.
  private async formRequest(run: () => Promise<void>, fallbackZh: string, fallbackEn: string): Promise<void> {
    this.session.updateSession({ formBusy: true });
    this.clearMessages();
    try {
      await run();
    } catch (error) {
      this.showFailure(error, fallbackZh, fallbackEn);
    } finally {
      this.session.updateSession({ formBusy: false });
    }
  }

  private askPassword(title: string, passwordLabel?: string): Promise<string | null> {
    return new Promise((resolve) =>
      this.set({
        passwordRequest: {
          title,
          passwordLabel,
          answer: (value) => {
            this.set({ passwordRequest: null });
            resolve(value);
          },
        },
      }),
    );
  }

  // A yes-or-no question in the same dialog: answers whether the user agreed.
  async confirmChoice(title: string): Promise<boolean> {
    return (await this.askPassword(title)) !== null;
  }

  // ---- sign-in card ----

  // The server answers first; only a successful answer ends the running connection, because
  // VPN sessions belong to an account.
  submitAuthForm(e: Event): Promise<void> {
    e.preventDefault();
    const { api, session } = this.deps;
    const t = this.t;
    const f = this.state.fields;
    const { authView, loginMode, recoverMode } = this.state;
    return this.formRequest(
      async () => {
        if (authView === "register") {
          const answer = await api.register(
            f.username,
            f.password,
            f.email.trim() || undefined,
            await api.buildDevice(),
          );
          await session.stopForAccountChange();
          this.clearFields("password");
          this.set({ codeShown: true });
          await session.completeSignIn(
            answer,
            t(
              "账户创建成功，已同步生成专属 MIVR 登录激活码。",
              "Account created with your personal MIVR activation code.",
            ),
          );
        } else if (authView === "login" && loginMode === "code") {
          const answer = await api.codeLogin(f.code, await api.buildDevice());
          await session.stopForAccountChange();
          this.clearFields("code");
          await session.completeSignIn(answer, t("已使用激活码登录。", "Signed in with your activation code."));
        } else if (authView === "login") {
          const answer = await api.login(f.username, f.password, await api.buildDevice());
          await session.stopForAccountChange();
          this.clearFields("password");
          await session.completeSignIn(answer);
        } else if (recoverMode === "code") {
          const answer = await api.resetPasswordByCode(f.code, f.password, await api.buildDevice());
          await session.stopForAccountChange();
          this.clearFields("code", "password");
          this.set({ authView: "login" });
          await session.completeSignIn(answer, t("新密码已保存并自动登录。", "New password saved and signed in."));
        } else if (authView === "forgot") {
          const answer = await api.forgotPassword(f.email, this.deps.language());
          this.set({ authView: "reset" });
          this.showNotice(messageOf(answer));
        } else {
          const answer = await api.resetPassword(f.email, f.emailCode, f.password);
          const { token, account } = session.state;
          if (token && account && !account.isGuest) await session.endSignedInSession();
          const fields = { ...this.state.fields, username: this.state.fields.email, password: "", emailCode: "" };
          this.set({ loginMode: "password", fields, authView: "login", guestTab: "signin" });
          this.showNotice(messageOf(answer));
        }
      },
      "操作失败，请稍后再试。",
      "Action failed. Please try again later.",
    );
  }

  // ---- sign-in code card ----

  private storeCode(account: AccountRecord, activationCode: string): void {
    const shown = this.session.state.account;
    if (shown?.id === account.id)
      this.session.updateSession({ account: { ...shown, activationCode, activationCodeMasked: false } });
  }

  private async revealSignInCode(): Promise<string | null> {
    const t = this.t;
    const { account, token } = this.session.state;
    const code = account?.activationCode;
    if (!account || !code) return null;
    if (!code.includes("•") && !account.activationCodeMasked) return code;
    if (!token) return null;
    let password: string | undefined;
    if (hasOwnPassword(account)) {
      password =
        (await this.askPassword(
          t(
            "请输入当前登录密码以查看或复制专属激活码：",
            "Enter your current password to view or copy your activation code:",
          ),
          t("当前登录密码", "Current password"),
        )) || undefined;
      if (!password) return null;
    }
    try {
      const { activationCode } = await this.deps.api.revealActivationCode(token, password);
      this.storeCode(account, activationCode);
      return activationCode;
    } catch (error) {
      this.showFailure(
        error,
        "密码校验未通过，无法显示完整激活码。",
        "Could not verify password to reveal activation code.",
      );
      return null;
    }
  }

  async toggleSignInCode(): Promise<void> {
    if (this.state.codeShown) this.set({ codeShown: false });
    else if (await this.revealSignInCode()) this.set({ codeShown: true });
  }

  async copySignInCode(): Promise<void> {
    const code = await this.revealSignInCode();
    if (!code) return;
    try {
      await this.deps.writeClipboard(code);
      this.set({ codeCopied: true });
      this.stop();
      this.copiedTimer = this.deps.clock.setTimeout(() => {
        this.copiedTimer = null;
        this.set({ codeCopied: false });
      }, COPIED_MS);
    } catch {
      this.showNotice(code);
    }
  }

  async rotateSignInCode(): Promise<void> {
    const t = this.t;
    const { token, account, formBusy } = this.session.state;
    if (!token || !account || formBusy) return;
    const needsPassword = hasOwnPassword(account);
    const answer = await this.askPassword(
      t(
        "确定要生成新的激活码吗？旧激活码将立即失效（当前已连接设备不会断开）。",
        "Generate a new activation code? Your previous code will stop working immediately.",
      ),
      needsPassword
        ? t("请输入当前登录密码以确认重置激活码：", "Enter your current password to rotate your activation code:")
        : undefined,
    );
    if (answer === null || (needsPassword && !answer)) return;
    await this.formRequest(
      async () => {
        const { activationCode } = await this.deps.api.rotateActivationCode(token, answer || undefined);
        this.set({ codeShown: true });
        this.storeCode(account, activationCode);
        this.showNotice(
          t("已生成新的专属登录激活码，请及时复制保存。", "New activation code generated. Please copy and save it."),
        );
      },
      "重置激活码失败，请稍后重试。",
      "Could not rotate activation code.",
    );
  }

  // ---- account forms ----

  submitPasswordChange(e: Event): Promise<void> | undefined {
    e.preventDefault();
    const { api, session } = this.deps;
    const { token, account } = session.state;
    if (!token || !account || account.isGuest) return;
    const f = this.state.fields;
    return this.formRequest(
      async () => {
        const answer = await api.changePassword(token, f.currentPassword, f.newPassword, await api.buildDevice());
        this.clearFields("currentPassword", "newPassword");
        await session.completeSignIn(answer, this.t("登录密码已更新。", "Password updated."));
      },
      "修改密码失败，请检查当前密码。",
      "Could not update password.",
    );
  }

  bindGuestAccount(e: Event): Promise<void> | undefined {
    e.preventDefault();
    const { api, session } = this.deps;
    const { token, account } = session.state;
    if (!token || !account?.isGuest) return;
    const f = this.state.fields;
    return this.formRequest(
      async () => {
        const answer = await api.bindGuest(
          token,
          f.username,
          f.password,
          f.email.trim() || undefined,
          await api.buildDevice(),
        );
        await session.completeSignIn(answer, this.t("登录账号已绑定。", "Sign-in account linked."));
        this.clearFields("password");
      },
      "绑定账号失败，请稍后重试。",
      "Could not link account. Please try again later.",
    );
  }

  sendRecoveryCode(e: Event): Promise<void> | undefined {
    e.preventDefault();
    const token = this.session.state.token;
    if (!token) return;
    return this.formRequest(
      async () =>
        this.showNotice(
          messageOf(await this.deps.api.setRecoveryEmail(token, this.state.fields.recoveryEmail, this.deps.language())),
        ),
      "发送验证码失败。",
      "Could not send verification code.",
    );
  }

  submitRecoveryCode(e: Event): Promise<void> | undefined {
    e.preventDefault();
    const token = this.session.state.token;
    if (!token) return;
    const f = this.state.fields;
    return this.formRequest(
      async () => {
        const { account } = await this.deps.api.verifyRecoveryEmail(token, f.recoveryEmail, f.recoveryCode);
        this.session.updateSession({ account });
        this.showNotice(this.t("找回邮箱已验证。", "Recovery email verified."));
      },
      "验证失败，请重试。",
      "Verification failed. Please try again.",
    );
  }

  // ---- entry points of the settings page ----

  openAccountDetails(resetForm: boolean): void {
    if (resetForm) this.set({ authView: "login" });
    this.clearMessages();
    this.deps.setTab("account-details");
  }

  signOut(): Promise<void> {
    return this.session.signOut(() => this.deps.setTab("connection"));
  }

  startPasswordReset(): void {
    const t = this.t;
    const email = this.session.state.account?.email;
    this.deps.setTab("account-details");
    if (!email) {
      this.showNotice(
        t("请先为账户绑定找回邮箱，再设置新密码。", "Add a recovery email before resetting your password."),
      );
      return;
    }
    this.setField("email", email);
    this.set({ authView: "forgot" });
    this.showNotice(t("通过已绑定邮箱验证后即可设置新密码。", "Verify your recovery email to set a new password."));
  }

  // The profile's "Forgot password?" link.
  forgotPassword(): void {
    const email = this.session.state.account?.email;
    if (email) this.setField("email", email);
    this.setAuthView("forgot");
  }

  // A guest's "Switch account" button.
  switchAccount(): void {
    this.set({ authView: "login" });
    this.setGuestTab("signin");
  }

  // ---- devices ----

  async loadDevices(): Promise<void> {
    const { api, session } = this.deps;
    const token = session.state.token;
    if (!token && keptSession(session.state)) {
      // The kept session's devices are listed once the account server confirms it.
      this.deps.setTab("devices");
      this.set({ deviceList: [], devicesRead: false, devicesLoading: false, deviceListError: "" });
      return;
    }
    if (!token) {
      this.deps.setTab("account-details");
      this.showNotice(this.t("登录后可以查看账户设备。", "Sign in to view devices on your account."));
      return;
    }
    this.deps.setTab("devices");
    this.set({ deviceList: [], devicesRead: false, devicesLoading: true, deviceListError: "" });
    this.showError("");
    try {
      await api.registerDevice(token, await api.buildDevice());
      const answer = await api.devices(token);
      this.set({ deviceList: Array.isArray(answer?.devices) ? answer.devices : [], devicesRead: true });
      session.updateSession({
        ...(typeof answer?.maxDevices === "number" ? { maxDevices: answer.maxDevices } : {}),
        ...(typeof answer?.onlineCount === "number" ? { onlineDevices: answer.onlineCount } : {}),
      });
    } catch (error) {
      this.set({
        deviceListError: this.failureText(error, "暂时无法读取设备列表。", "Could not load the device list."),
      });
    } finally {
      this.set({ devicesLoading: false });
    }
  }

  async removeDevice(device: DeviceEntry): Promise<void> {
    const token = this.session.state.token;
    if (device.isCurrent || !token) return;
    this.set({ devicesLoading: true, removeDeviceError: "" });
    try {
      await this.deps.api.revokeDevice(token, device.id);
      this.set({ deviceToRemove: null });
      this.showNotice(this.t("已退出该设备的账户登录。", "That device has been signed out."));
      const remaining = this.state.deviceList.filter((d) => d.id !== device.id);
      this.set({ deviceList: remaining });
      this.session.updateSession({ onlineDevices: remaining.filter((d) => d.isOnline).length });
    } catch (error) {
      this.set({
        removeDeviceError: this.failureText(
          error,
          "无法退出该设备，请稍后重试。",
          "Could not sign out that device. Try again.",
        ),
      });
    } finally {
      this.set({ devicesLoading: false });
    }
  }

  chooseDeviceToRemove(device: DeviceEntry | null): void {
    if (!this.state.devicesLoading) this.set({ deviceToRemove: device, removeDeviceError: "" });
  }

  // ---- deletion ----

  openDeleteDialog(): void {
    this.clearFields("deletePassword");
    this.showError("");
    this.set({ deleteOpen: true });
  }

  closeDeleteDialog(): void {
    if (!this.state.deleting) this.set({ deleteOpen: false });
  }

  async submitAccountDeletion(e?: Event): Promise<void> {
    e?.preventDefault();
    const { token, account } = this.session.state;
    if (!token || !account || this.state.deleting) return;
    this.set({ deleting: true });
    this.showError("");
    try {
      await this.deps.api.deleteAccount(
        token,
        hasOwnPassword(account) ? { password: this.state.fields.deletePassword } : { confirmDelete: true },
      );
      await this.session.forgetDeletedAccount();
      this.clearFields("deletePassword");
      this.set({ deleteOpen: false, authView: "login" });
      this.deps.setTab("account-details");
      this.showNotice(
        this.t("账户已注销，本机登录信息已清除。", "Account deleted. Sign-in details were removed from this device."),
      );
    } catch (error) {
      this.showFailure(
        error,
        "无法注销账户，请检查密码或网络后重试。",
        "Could not delete account. Check your password and try again.",
      );
    } finally {
      this.set({ deleting: false });
    }
  }
}
