// A dialog that asks before something is done: a form over a backdrop with its title, its text or
// fields, and Cancel beside the action. Keyboard focus follows useDialogFocus.
import type { ComponentChildren } from "preact";
import type { Translate } from "../i18n/types.ts";
import { useDialogFocus } from "./useDialogFocus.ts";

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
export function FormDialog({ t, id, kicker, title, locked, onClose, onSubmit, children }: FrameProps) {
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
      <form class={`dialog form-dialog ${id}`} onSubmit={onSubmit}>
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

export function DialogActions({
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

export const DialogError = ({ error }: { error: string }) =>
  error ? (
    <p class="form-error" role="alert">
      {error}
    </p>
  ) : null;
