import { Icon } from "../components/Icon.tsx";
import type { Translate } from "../i18n/types.ts";
import type { KeptSession } from "./controller.ts";

export interface KeptSessionCardProps {
  t: Translate;
  kept: Exclude<KeptSession, null>;
  // A confirmation is under way (the first, or a retry).
  contacting: boolean;
  onRetry(): void;
}

// The kept account while the account server has not confirmed it: offline (or being contacted),
// with a retry, in place of the sign-in card and the device list.
export function KeptSessionCard({ t, kept, contacting, onRetry }: KeptSessionCardProps) {
  const offline = kept === "offline";
  return (
    <section class="account-card user-card kept-session" role="status">
      <span class="identity-avatar" aria-hidden="true">
        <Icon name="user" />
      </span>
      <div class="text-stack">
        <strong>{offline ? t("账户离线", "Account offline") : t("账户", "Account")}</strong>
        <small>
          {offline && !contacting
            ? t("无法连接账户服务器，正在重试…", "Cannot reach the account server, retrying…")
            : t("正在连接账户服务器…", "Contacting the account server…")}
        </small>
        <small>
          {t(
            "账户会话保存在本机，账户服务器恢复后自动接续。",
            "Your session is kept on this device and resumes once the account server answers.",
          )}
        </small>
      </div>
      {offline && (
        <button type="button" class="button secondary small" disabled={contacting} onClick={onRetry}>
          {t("重试", "Retry")}
        </button>
      )}
    </section>
  );
}
