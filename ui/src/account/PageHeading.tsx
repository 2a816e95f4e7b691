import { Icon } from "../components/Icon.tsx";
import type { Translate } from "../i18n/types.ts";

// The heading of a page reached from the settings page, with the way back to it.
export function PageHeading({
  t,
  kicker,
  title,
  onBack,
}: {
  t: Translate;
  kicker?: string;
  title: string;
  onBack(): void;
}) {
  return (
    <header class="account-heading">
      <button type="button" class="back-button" aria-label={t("返回设置", "Back to settings")} onClick={onBack}>
        <Icon name="chevron" class="back-icon" />
        <span>{t("设置", "Settings")}</span>
      </button>
      {kicker && <p class="kicker">{kicker}</p>}
      <h1>{title}</h1>
    </header>
  );
}
