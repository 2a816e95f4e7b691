import type { Translate } from "../i18n/types.ts";
import { BrandMark } from "./BrandMark.tsx";
import { useDialogFocus } from "./useDialogFocus.ts";

export type CloseChoice = "tray" | "exit";

interface Props {
  t: Translate;
  choice: CloseChoice;
  remember: boolean;
  onChoice(choice: CloseChoice): void;
  onRemember(remember: boolean): void;
  onCancel(): void;
  onConfirm(): void;
}

export function CloseDialog({ t, choice, remember, onChoice, onRemember, onCancel, onConfirm }: Props) {
  const option = (value: CloseChoice, title: string, note: string) => (
    <label class={`close-option${choice === value ? " is-selected" : ""}`}>
      <input
        type="radio"
        name="close-choice"
        value={value}
        checked={choice === value}
        onChange={() => onChoice(value)}
      />
      <span class="close-option-text">
        <strong>{title}</strong>
        <small>{note}</small>
      </span>
    </label>
  );
  const dialogRef = useDialogFocus<HTMLDivElement>(onCancel);
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && onCancel()}>
      <div
        ref={dialogRef}
        class="dialog close-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="close-dialog-title"
      >
        <BrandMark class="dialog-logo" />
        <h2 id="close-dialog-title">{t("关闭MIVRA", "Close MIVRA")}</h2>
        <p class="dialog-text">{t("请选择关闭窗口后的操作。", "Choose what happens when closing the window.")}</p>
        <div class="close-options">
          {option(
            "tray",
            t("最小化到托盘", "Minimize to tray"),
            t("程序继续在后台运行", "Keep MIVRA running in the background"),
          )}
          {option("exit", t("直接关闭", "Exit completely"), t("退出MIVRA", "Quit MIVRA"))}
        </div>
        <label class="remember">
          <input
            type="checkbox"
            checked={remember}
            onChange={(e) => onRemember((e.target as HTMLInputElement).checked)}
          />
          <span>{t("记住我的选项", "Remember my choice")}</span>
        </label>
        <div class="dialog-actions">
          <button type="button" class="button secondary" onClick={onCancel}>
            {t("取消", "Cancel")}
          </button>
          <button type="button" class="button primary" onClick={onConfirm}>
            {t("确定", "OK")}
          </button>
        </div>
      </div>
    </div>
  );
}
