import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import type { DeviceEntry } from "../api.ts";
import type { Translate } from "../i18n/types.ts";
import type { PasswordRequest } from "./controller.ts";
import { useDialogFocus } from "../components/useDialogFocus.ts";

interface FrameProps {
  t: Translate;
  id: string;
  kicker?: string;
  title: string;
  // Closing is refused while the dialog's request runs.
  locked?: boolean;
  onClose(): void;
  onSubmit(e: Event): void;
  children: ComponentChildren;
}

// A dialog over a backdrop; a press on the backdrop, on "×" or Escape closes it unless locked.
function DialogFrame({ t, id, kicker, title, locked, onClose, onSubmit, children }: FrameProps) {
  const close = () => !locked && onClose();
  const dialogRef = useDialogFocus<HTMLDivElement>(close);
  return (
    <div
      ref={dialogRef}
      class="dialog-backdrop"
      role="dialog"
      aria-modal="true"
      aria-labelledby={`${id}-title`}
      onClick={(e) => e.target === e.currentTarget && close()}
    >
      <form class={`dialog account-dialog ${id}`} onSubmit={onSubmit}>
        <button
          type="button"
          class="dialog-close"
          aria-label={t("关闭", "Close")}
          title={t("关闭", "Close")}
          disabled={locked}
          onClick={close}
        >
          ×
        </button>
        {kicker && <p class="kicker">{kicker}</p>}
        <h2 id={`${id}-title`}>{title}</h2>
        {children}
      </form>
    </div>
  );
}

function Actions({
  t,
  cancelDisabled,
  submitDisabled,
  submitLabel,
  danger,
  onCancel,
}: {
  t: Translate;
  cancelDisabled?: boolean;
  submitDisabled?: boolean;
  submitLabel: string;
  danger?: boolean;
  onCancel(): void;
}) {
  return (
    <div class="dialog-actions">
      <button type="button" class="button secondary" disabled={cancelDisabled} onClick={onCancel}>
        {t("取消", "Cancel")}
      </button>
      <button type="submit" class={`button ${danger ? "danger" : "primary"}`} disabled={submitDisabled}>
        {submitLabel}
      </button>
    </div>
  );
}

const ErrorLine = ({ error }: { error: string }) =>
  error ? (
    <p class="form-error" role="alert">
      {error}
    </p>
  ) : null;

// Asks for the current password (or only a confirmation) inside the page.
export function PasswordPrompt({ t, request }: { t: Translate; request: PasswordRequest }) {
  const [value, setValue] = useState("");
  const needsPassword = Boolean(request.passwordLabel);
  const submit = (e: Event) => {
    e.preventDefault();
    if (needsPassword && !value) return;
    request.answer(value);
  };
  return (
    <DialogFrame
      t={t}
      id="password-dialog"
      title={request.title}
      onClose={() => request.answer(null)}
      onSubmit={submit}
    >
      {needsPassword && (
        <label class="account-field">
          <span>{request.passwordLabel}</span>
          <input
            type="password"
            name="current-password"
            required
            autoFocus
            autoComplete="current-password"
            value={value}
            onInput={(e) => setValue((e.target as HTMLInputElement).value)}
          />
        </label>
      )}
      <Actions
        t={t}
        submitLabel={t("确定", "OK")}
        submitDisabled={needsPassword && !value}
        onCancel={() => request.answer(null)}
      />
    </DialogFrame>
  );
}

export interface DeleteAccountDialogProps {
  t: Translate;
  needsPassword: boolean;
  password: string;
  deleting: boolean;
  error: string;
  onPassword(value: string): void;
  onClose(): void;
  onSubmit(e: Event): void;
}

export function DeleteAccountDialog({
  t,
  needsPassword,
  password,
  deleting,
  error,
  onPassword,
  onClose,
  onSubmit,
}: DeleteAccountDialogProps) {
  return (
    <DialogFrame
      t={t}
      id="delete-dialog"
      kicker={t("MIVRA / 隐私与数据", "MIVRA / PRIVACY & DATA")}
      title={t("确认永久注销账户？", "Permanently delete account?")}
      locked={deleting}
      onClose={onClose}
      onSubmit={onSubmit}
    >
      <p class="dialog-text danger-text">
        {t(
          "注销后，账户、激活码、所有设备的登录会话和使用记录将被永久删除，无法恢复。",
          "Deleting erases the account, its activation code, every device's session and the usage history for good. This cannot be undone.",
        )}
      </p>
      {needsPassword && (
        <label class="account-field">
          <span>{t("输入当前登录密码确认", "Confirm your password")}</span>
          <input
            type="password"
            name="delete-password"
            required
            autoFocus
            autoComplete="current-password"
            placeholder={t("输入登录密码", "Enter your password")}
            value={password}
            onInput={(e) => onPassword((e.target as HTMLInputElement).value)}
          />
        </label>
      )}
      <ErrorLine error={error} />
      <Actions
        t={t}
        danger
        cancelDisabled={deleting}
        submitDisabled={deleting || (needsPassword && !password)}
        submitLabel={deleting ? t("正在注销…", "Deleting…") : t("永久删除账户", "Delete permanently")}
        onCancel={onClose}
      />
    </DialogFrame>
  );
}

export interface RemoveDeviceDialogProps {
  t: Translate;
  device: DeviceEntry;
  loading: boolean;
  error: string;
  onClose(): void;
  onConfirm(device: DeviceEntry): void;
}

export function RemoveDeviceDialog({ t, device, loading, error, onClose, onConfirm }: RemoveDeviceDialogProps) {
  const submit = (e: Event) => {
    e.preventDefault();
    onConfirm(device);
  };
  return (
    <DialogFrame
      t={t}
      id="remove-device-dialog"
      kicker={t("MIVRA / 设备访问", "MIVRA / DEVICE ACCESS")}
      title={t("下线这台设备？", "Remove this device?")}
      locked={loading}
      onClose={onClose}
      onSubmit={submit}
    >
      <p class="dialog-text">
        {t(
          device.name +
            " 的登录会话将立即失效并释放 1 个在线设备名额；若该设备正在连接 VPN，将在下一次心跳校验时自动断开。",
          "The session on " +
            device.name +
            " will be revoked immediately and free up a device slot. If its VPN is active, it will disconnect on the next heartbeat check.",
        )}
      </p>
      <ErrorLine error={error} />
      <Actions
        t={t}
        danger
        cancelDisabled={loading}
        submitDisabled={loading}
        submitLabel={loading ? t("处理中…", "Working…") : t("确认下线", "Remove device")}
        onCancel={onClose}
      />
    </DialogFrame>
  );
}
