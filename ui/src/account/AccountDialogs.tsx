import { useState } from "preact/hooks";
import type { DeviceEntry } from "../api.ts";
import type { Translate } from "../i18n/types.ts";
import type { PasswordRequest } from "./controller.ts";
import { DialogActions, DialogError, FormDialog } from "../components/FormDialog.tsx";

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
    <FormDialog t={t} id="password-dialog" title={request.title} onClose={() => request.answer(null)} onSubmit={submit}>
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
      <DialogActions
        t={t}
        submitLabel={t("确定", "OK")}
        submitDisabled={needsPassword && !value}
        onCancel={() => request.answer(null)}
      />
    </FormDialog>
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
    <FormDialog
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
      <DialogError error={error} />
      <DialogActions
        t={t}
        danger
        cancelDisabled={deleting}
        submitDisabled={deleting || (needsPassword && !password)}
        submitLabel={deleting ? t("正在注销…", "Deleting…") : t("永久删除账户", "Delete permanently")}
        onCancel={onClose}
      />
    </FormDialog>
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
    <FormDialog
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
      <DialogError error={error} />
      <DialogActions
        t={t}
        danger
        cancelDisabled={loading}
        submitDisabled={loading}
        submitLabel={loading ? t("处理中…", "Working…") : t("确认下线", "Remove device")}
        onCancel={onClose}
      />
    </FormDialog>
  );
}
