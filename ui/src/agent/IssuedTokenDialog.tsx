import type { ComponentChildren } from "preact";
import type { Translate } from "../i18n/types.ts";
import type { IssuedAgent } from "./types.ts";
import { useDialogFocus } from "../components/useDialogFocus.ts";

interface Props {
  t: Translate;
  issued: IssuedAgent;
  children: ComponentChildren;
  onCopy(text: string, label: string): void;
  onClose(): void;
}

// The new agent's token, shown this once: closing the dialog drops it from the page. The
// configurations inside carry the token too. Only the close button closes it, so a stray click
// beside the dialog or a stray Escape cannot lose a token the user has not copied yet. Keyboard
// users land on the copy button, the one thing to do first.
export function IssuedTokenDialog({ t, issued, children, onCopy, onClose }: Props) {
  const name = issued.agent.name;
  const dialogRef = useDialogFocus<HTMLDivElement>();
  return (
    <div class="dialog-backdrop agent-dialog-backdrop">
      <div
        ref={dialogRef}
        class="dialog agent-token-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="agent-token-title"
      >
        <h2 id="agent-token-title">
          {t("🎉 已生成「" + name + "」的访问令牌（仅明文显示一次）", `🎉 Token created for "${name}" (shown once)`)}
        </h2>
        <p class="dialog-text">
          {t(
            "请立即复制保存：关闭此窗口后令牌将无法再次查看。",
            "Copy it now: the token cannot be shown again once this dialog closes.",
          )}
        </p>
        <div class="agent-token-row">
          <code class="agent-token">{issued.plainToken}</code>
          <button type="button" class="agent-chip-button" onClick={() => onCopy(issued.plainToken, "Token")}>
            {t("复制 Token", "Copy Token")}
          </button>
        </div>
        {children}
        <div class="dialog-actions agent-dialog-actions">
          <button type="button" class="button primary" onClick={onClose}>
            {t("我已保存，关闭", "I saved it, close")}
          </button>
        </div>
      </div>
    </div>
  );
}
