// The account pages' state and handlers: the sign-in card, the account details page, the
// devices page and their dialogs. The session itself lives in the connection machine; every
// new session goes through its `completeSignIn`.
import { useEffect, useRef, useState } from "preact/hooks";
import { apiClient, buildDeviceRecord, type AccountRecord, type DeviceEntry } from "../api.ts";
import { errorText } from "../util.ts";
import { type ConnectionMachine, type ConnectionState } from "../connection/machine.ts";
import type { Translate } from "../i18n/types.ts";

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

const COPIED_MS = 2000;

export const hasOwnPassword = (account: AccountRecord | null): boolean =>
  Boolean(account) && !account!.isGuest && account!.hasPassword !== false;

const messageOf = (answer: unknown): string => {
  const message = answer && typeof answer === "object" ? (answer as { message?: unknown }).message : undefined;
  return typeof message === "string" ? message : "";
};

export interface AccountPagesContext {
  machine: ConnectionMachine;
  conn: ConnectionState;
  t: Translate;
  language: string;
  setTab(tab: AccountTab): void;
}

export function useAccountPages({ machine, conn, t, language, setTab }: AccountPagesContext) {
  const [authView, setAuthViewState] = useState<AuthView>("login");
  const [loginMode, setLoginModeState] = useState<LoginMode>("code");
  const [recoverMode, setRecoverModeState] = useState<RecoverMode>("email");
  const [guestTab, setGuestTabState] = useState<GuestTab>("signin");
  const [fields, setFields] = useState<AccountFields>(EMPTY_FIELDS);
  const [codeShown, setCodeShown] = useState(false);
  const [codeCopied, setCodeCopied] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deviceList, setDeviceList] = useState<DeviceEntry[]>([]);
  const [devicesLoading, setDevicesLoading] = useState(false);
  const [deviceToRemove, setDeviceToRemove] = useState<DeviceEntry | null>(null);
  const [passwordRequest, setPasswordRequest] = useState<PasswordRequest | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // A guest sees its own profile first.
  useEffect(() => {
    if (conn.account?.isGuest) setGuestTabState("profile");
  }, [conn.account?.id, conn.account?.isGuest]);

  useEffect(() => () => void (copiedTimer.current && clearTimeout(copiedTimer.current)), []);

  const setField = (name: keyof AccountFields, value: string) => setFields((old) => ({ ...old, [name]: value }));
  const clearFields = (...names: (keyof AccountFields)[]) =>
    setFields((old) => ({ ...old, ...Object.fromEntries(names.map((n) => [n, ""])) }));
  // The messages these pages raise, so the sign-in card shows its own and leaves others to the
  // page's notice bar.
  const ownMessages = useRef({ error: "", notice: "" });
  const showNotice = (text: string) => {
    ownMessages.current.notice = text;
    machine.showNotice(text);
  };
  const showError = (text: string) => {
    ownMessages.current.error = text;
    machine.showError(text);
  };
  const ownsMessage = (text: string) => text !== "" && (text === ownMessages.current.error || text === ownMessages.current.notice);
  const clearMessages = () => {
    showNotice("");
    showError("");
  };
  const setBusy = (formBusy: boolean) => machine.updateSession({ formBusy });
  const showFailure = (error: unknown, zh: string, en: string) => showError(errorText(error, t(zh, en)));

  const setAuthView = (view: AuthView) => {
    setAuthViewState(view);
    clearMessages();
  };
  const setLoginMode = (mode: LoginMode) => {
    setLoginModeState(mode);
    clearMessages();
  };
  const setRecoverMode = (mode: RecoverMode) => {
    setRecoverModeState(mode);
    clearMessages();
  };
  const setGuestTab = (tab: GuestTab) => {
    setGuestTabState(tab);
    clearMessages();
  };

  // Runs one form request: busy while it runs, messages cleared first, failures shown.
  const formRequest = async (run: () => Promise<void>, fallbackZh: string, fallbackEn: string) => {
    setBusy(true);
    clearMessages();
    try {
      await run();
    } catch (error) {
      showFailure(error, fallbackZh, fallbackEn);
    } finally {
      setBusy(false);
    }
  };

  const askPassword = (title: string, passwordLabel?: string) =>
    new Promise<string | null>((resolve) =>
      setPasswordRequest({
        title,
        passwordLabel,
        answer: (value) => {
          setPasswordRequest(null);
          resolve(value);
        },
      }),
    );
  // A yes-or-no question in the same dialog: answers whether the user agreed.
  const confirmChoice = async (title: string) => (await askPassword(title)) !== null;

  // ---- sign-in card ----

  // The server answers first; only a successful answer ends the running connection, because
  // VPN sessions belong to an account.
  const submitAuthForm = (e: Event) => {
    e.preventDefault();
    const f = fields;
    return formRequest(
      async () => {
        if (authView === "register") {
          const answer = await apiClient.register(f.username, f.password, f.email.trim() || undefined, await buildDeviceRecord());
          await machine.stopForAccountChange();
          clearFields("password");
          setCodeShown(true);
          await machine.completeSignIn(answer, t("账户创建成功，已同步生成专属 MIVR 登录激活码。", "Account created with your personal MIVR activation code."));
        } else if (authView === "login" && loginMode === "code") {
          const answer = await apiClient.codeLogin(f.code, await buildDeviceRecord());
          await machine.stopForAccountChange();
          clearFields("code");
          await machine.completeSignIn(answer, t("已使用激活码登录。", "Signed in with your activation code."));
        } else if (authView === "login") {
          const answer = await apiClient.login(f.username, f.password, await buildDeviceRecord());
          await machine.stopForAccountChange();
          clearFields("password");
          await machine.completeSignIn(answer);
        } else if (recoverMode === "code") {
          const answer = await apiClient.resetPasswordByCode(f.code, f.password, await buildDeviceRecord());
          await machine.stopForAccountChange();
          clearFields("code", "password");
          setAuthViewState("login");
          await machine.completeSignIn(answer, t("新密码已保存并自动登录。", "New password saved and signed in."));
        } else if (authView === "forgot") {
          const answer = await apiClient.forgotPassword(f.email, language);
          setAuthViewState("reset");
          showNotice(messageOf(answer));
        } else {
          const answer = await apiClient.resetPassword(f.email, f.emailCode, f.password);
          const { token, account } = machine.state;
          if (token && account && !account.isGuest) await machine.endSignedInSession();
          setLoginModeState("password");
          setFields((old) => ({ ...old, username: old.email, password: "", emailCode: "" }));
          setAuthViewState("login");
          setGuestTabState("signin");
          showNotice(messageOf(answer));
        }
      },
      "操作失败，请稍后再试。",
      "Action failed. Please try again later.",
    );
  };

  // ---- sign-in code card ----

  const storeCode = (account: AccountRecord, activationCode: string) => {
    if (machine.state.account?.id === account.id) {
      machine.updateSession({ account: { ...machine.state.account, activationCode, activationCodeMasked: false } });
    }
  };

  const revealSignInCode = async (): Promise<string | null> => {
    const { account, token } = machine.state;
    const code = account?.activationCode;
    if (!account || !code) return null;
    if (!code.includes("•") && !account.activationCodeMasked) return code;
    if (!token) return null;
    let password: string | undefined;
    if (hasOwnPassword(account)) {
      password = (await askPassword(t("请输入当前登录密码以查看或复制专属激活码：", "Enter your current password to view or copy your activation code:"), t("当前登录密码", "Current password"))) || undefined;
      if (!password) return null;
    }
    try {
      const { activationCode } = await apiClient.revealActivationCode(token, password);
      storeCode(account, activationCode);
      return activationCode;
    } catch (error) {
      showFailure(error, "密码校验未通过，无法显示完整激活码。", "Could not verify password to reveal activation code.");
      return null;
    }
  };

  const toggleSignInCode = async () => {
    if (codeShown) setCodeShown(false);
    else if (await revealSignInCode()) setCodeShown(true);
  };

  const copySignInCode = async () => {
    const code = await revealSignInCode();
    if (!code) return;
    try {
      await navigator.clipboard.writeText(code);
      setCodeCopied(true);
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCodeCopied(false), COPIED_MS);
    } catch {
      showNotice(code);
    }
  };

  const rotateSignInCode = async () => {
    const { token, account, formBusy } = machine.state;
    if (!token || !account || formBusy) return;
    const needsPassword = hasOwnPassword(account);
    const answer = await askPassword(
      t("确定要生成新的激活码吗？旧激活码将立即失效（当前已连接设备不会断开）。", "Generate a new activation code? Your previous code will stop working immediately."),
      needsPassword ? t("请输入当前登录密码以确认重置激活码：", "Enter your current password to rotate your activation code:") : undefined,
    );
    if (answer === null || (needsPassword && !answer)) return;
    await formRequest(
      async () => {
        const { activationCode } = await apiClient.rotateActivationCode(token, answer || undefined);
        setCodeShown(true);
        storeCode(account, activationCode);
        showNotice(t("已生成新的专属登录激活码，请及时复制保存。", "New activation code generated. Please copy and save it."));
      },
      "重置激活码失败，请稍后重试。",
      "Could not rotate activation code.",
    );
  };

  // ---- account forms ----

  const submitPasswordChange = (e: Event) => {
    e.preventDefault();
    const { token, account } = machine.state;
    if (!token || !account || account.isGuest) return;
    return formRequest(
      async () => {
        const answer = await apiClient.changePassword(token, fields.currentPassword, fields.newPassword, await buildDeviceRecord());
        clearFields("currentPassword", "newPassword");
        await machine.completeSignIn(answer, t("登录密码已更新。", "Password updated."));
      },
      "修改密码失败，请检查当前密码。",
      "Could not update password.",
    );
  };

  const bindGuestAccount = (e: Event) => {
    e.preventDefault();
    const { token, account } = machine.state;
    if (!token || !account?.isGuest) return;
    const f = fields;
    return formRequest(
      async () => {
        const answer = await apiClient.bindGuest(token, f.username, f.password, f.email.trim() || undefined, await buildDeviceRecord());
        await machine.completeSignIn(answer, t("登录账号已绑定。", "Sign-in account linked."));
        clearFields("password");
      },
      "绑定账号失败，请稍后重试。",
      "Could not link account. Please try again later.",
    );
  };

  const sendRecoveryCode = (e: Event) => {
    e.preventDefault();
    const token = machine.state.token;
    if (!token) return;
    return formRequest(
      async () => showNotice(messageOf(await apiClient.setRecoveryEmail(token, fields.recoveryEmail, language))),
      "发送验证码失败。",
      "Could not send verification code.",
    );
  };

  const submitRecoveryCode = (e: Event) => {
    e.preventDefault();
    const token = machine.state.token;
    if (!token) return;
    return formRequest(
      async () => {
        const { account } = await apiClient.verifyRecoveryEmail(token, fields.recoveryEmail, fields.recoveryCode);
        machine.updateSession({ account });
        showNotice(t("找回邮箱已验证。", "Recovery email verified."));
      },
      "验证失败，请重试。",
      "Verification failed. Please try again.",
    );
  };

  // ---- entry points of the settings page ----

  const openAccountDetails = (resetForm: boolean) => {
    if (resetForm) setAuthViewState("login");
    clearMessages();
    setTab("account-details");
  };

  const signOut = () => machine.signOut(() => setTab("connection"));

  const startPasswordReset = () => {
    const email = machine.state.account?.email;
    setTab("account-details");
    if (!email) {
      showNotice(t("请先为账户绑定找回邮箱，再设置新密码。", "Add a recovery email before resetting your password."));
      return;
    }
    setField("email", email);
    setAuthViewState("forgot");
    showNotice(t("通过已绑定邮箱验证后即可设置新密码。", "Verify your recovery email to set a new password."));
  };

  // The profile's "Forgot password?" link.
  const forgotPassword = () => {
    const email = machine.state.account?.email;
    if (email) setField("email", email);
    setAuthView("forgot");
  };

  // A guest's "Switch account" button.
  const switchAccount = () => {
    setAuthViewState("login");
    setGuestTab("signin");
  };

  // ---- devices ----

  const loadDevices = async () => {
    const token = machine.state.token;
    if (!token) {
      setTab("account-details");
      showNotice(t("登录后可以查看账户设备。", "Sign in to view devices on your account."));
      return;
    }
    setTab("devices");
    setDeviceList([]);
    setDevicesLoading(true);
    showError("");
    try {
      await apiClient.registerDevice(token, await buildDeviceRecord());
      const answer = await apiClient.devices(token);
      setDeviceList(Array.isArray(answer?.devices) ? answer.devices : []);
      machine.updateSession({
        ...(typeof answer?.maxDevices === "number" ? { maxDevices: answer.maxDevices } : {}),
        ...(typeof answer?.onlineCount === "number" ? { onlineDevices: answer.onlineCount } : {}),
      });
    } catch (error) {
      showFailure(error, "暂时无法读取设备列表。", "Could not load the device list.");
    } finally {
      setDevicesLoading(false);
    }
  };

  const removeDevice = async (device: DeviceEntry) => {
    const token = machine.state.token;
    if (device.isCurrent || !token) return;
    setDevicesLoading(true);
    showError("");
    try {
      await apiClient.revokeDevice(token, device.id);
      setDeviceToRemove(null);
      showNotice(t("已退出该设备的账户登录。", "That device has been signed out."));
      const remaining = deviceList.filter((d) => d.id !== device.id);
      setDeviceList(remaining);
      machine.updateSession({ onlineDevices: remaining.filter((d) => d.isOnline).length });
    } catch (error) {
      showFailure(error, "无法退出该设备，请稍后重试。", "Could not sign out that device. Try again.");
    } finally {
      setDevicesLoading(false);
    }
  };

  const chooseDeviceToRemove = (device: DeviceEntry | null) => {
    if (!devicesLoading) setDeviceToRemove(device);
  };

  // ---- deletion ----

  const openDeleteDialog = () => {
    clearFields("deletePassword");
    showError("");
    setDeleteOpen(true);
  };

  const closeDeleteDialog = () => {
    if (!deleting) setDeleteOpen(false);
  };

  const submitAccountDeletion = async (e?: Event) => {
    e?.preventDefault();
    const { token, account } = machine.state;
    if (!token || !account || deleting) return;
    setDeleting(true);
    showError("");
    try {
      await apiClient.deleteAccount(token, hasOwnPassword(account) ? { password: fields.deletePassword } : { confirmDelete: true });
      await machine.forgetDeletedAccount();
      clearFields("deletePassword");
      setDeleteOpen(false);
      setAuthViewState("login");
      setTab("account-details");
      showNotice(t("账户已注销，本机登录信息已清除。", "Account deleted. Sign-in details were removed from this device."));
    } catch (error) {
      showFailure(error, "无法注销账户，请检查密码或网络后重试。", "Could not delete account. Check your password and try again.");
    } finally {
      setDeleting(false);
    }
  };

  return {
    authView,
    loginMode,
    recoverMode,
    guestTab,
    fields,
    codeShown,
    codeCopied,
    deleteOpen,
    deleting,
    deviceList,
    devicesLoading,
    deviceToRemove,
    passwordRequest,
    confirmChoice,
    ownsMessage,
    setField,
    setAuthView,
    setLoginMode,
    setRecoverMode,
    setGuestTab,
    submitAuthForm,
    toggleSignInCode,
    copySignInCode,
    rotateSignInCode,
    submitPasswordChange,
    bindGuestAccount,
    sendRecoveryCode,
    submitRecoveryCode,
    openAccountDetails,
    signOut,
    startPasswordReset,
    forgotPassword,
    switchAccount,
    loadDevices,
    removeDevice,
    chooseDeviceToRemove,
    openDeleteDialog,
    closeDeleteDialog,
    submitAccountDeletion,
  };
}

export type AccountPages = ReturnType<typeof useAccountPages>;
