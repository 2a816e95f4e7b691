// Building blocks of the settings page: groups, rows, switches and the dialog frame.
import type { ComponentChildren } from "preact";
import { Icon } from "../components/Icon.tsx";
import { BrandMark } from "../components/BrandMark.tsx";
import { useDialogFocus } from "../components/useDialogFocus.ts";
import type { Translate } from "../i18n/types.ts";

export function SettingsGroup(props: { index: string; title: string; note?: string; children: ComponentChildren }) {
  return (
    <section class="settings-group" aria-label={props.title}>
      <header class="settings-group-head">
        <span class="settings-group-index">{props.index}</span>
        <div>
          <h2>{props.title}</h2>
          {props.note && <p>{props.note}</p>}
        </div>
      </header>
      <div class="settings-card">{props.children}</div>
    </section>
  );
}

interface RowProps {
  icon: string;
  title: string;
  note?: ComponentChildren;
  // A row with `onOpen` is one button that opens something; otherwise `children` are its controls.
  onOpen?: () => void;
  disabled?: boolean;
  children?: ComponentChildren;
  name?: string;
}

export function SettingsRow({ icon, title, note, onOpen, disabled, children, name }: RowProps) {
  // The note runs under the title and the controls, so a row with wide controls keeps its text readable.
  const body = (
    <>
      <span class="settings-row-icon" aria-hidden="true">
        <Icon name={icon} />
      </span>
      <strong class="settings-row-title">{title}</strong>
      {note && <small class="settings-row-note">{note}</small>}
    </>
  );
  if (onOpen || disabled) {
    return (
      <button type="button" class="settings-row is-link" data-row={name} onClick={onOpen} disabled={disabled}>
        {body}
        <span class="settings-row-trailing">
          {children}
          {!disabled && <Icon name="chevron" class="settings-chevron" />}
        </span>
      </button>
    );
  }
  return (
    <div class="settings-row" data-row={name}>
      {body}
      <span class="settings-row-trailing">{children}</span>
    </div>
  );
}

export function Switch(props: { label: string; on: boolean; disabled?: boolean; onToggle(): void }) {
  return (
    <button
      type="button"
      role="switch"
      class={`settings-switch${props.on ? " is-on" : ""}`}
      aria-checked={props.on}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={props.onToggle}
    >
      <span class="settings-knob" aria-hidden="true" />
    </button>
  );
}

export function Badge(props: { tone?: "accent" | "muted" | "warn"; children: ComponentChildren }) {
  return <span class={`settings-badge tone-${props.tone ?? "muted"}`}>{props.children}</span>;
}

// One dialog over a backdrop; a press on the backdrop, the close button or Escape closes it.
export function SettingsDialogFrame(props: {
  t: Translate;
  kicker: string;
  title: string;
  name: string;
  logo?: boolean;
  onClose(): void;
  children: ComponentChildren;
}) {
  const titleId = `settings-dialog-${props.name}`;
  const dialogRef = useDialogFocus<HTMLDivElement>(props.onClose);
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div
        ref={dialogRef}
        class={`dialog settings-dialog dialog-${props.name}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
      >
        <button
          type="button"
          class="dialog-close"
          aria-label={props.t("关闭", "Close")}
          title={props.t("关闭", "Close")}
          onClick={props.onClose}
        >
          ×
        </button>
        {props.logo && <BrandMark class="dialog-logo" />}
        <p class="settings-kicker">{props.kicker}</p>
        <h2 id={titleId}>{props.title}</h2>
        {props.children}
      </div>
    </div>
  );
}
