import { useLayoutEffect, useRef } from "preact/hooks";

const FOCUSABLE = 'button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

function focusablesIn(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !el.matches(":disabled") && el.getClientRects().length > 0,
  );
}

// What a dialog does with the keyboard: it takes focus when it opens (a field of its own that
// asked for it, else its first control after the "×"), keeps Tab and Shift+Tab inside, calls
// `onEscape` on Escape (a dialog that must not close on a stray key passes none), and gives
// focus back to what had it before it opened. Answers the ref for the dialog's element.
export function useDialogFocus<T extends HTMLElement>(onEscape?: () => void) {
  const dialogRef = useRef<T>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useLayoutEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!dialog.contains(document.activeElement)) {
      const asked = dialog.querySelector<HTMLElement>("[autofocus]");
      const first = asked ?? focusablesIn(dialog).find((el) => !el.classList.contains("dialog-close")) ?? dialog;
      if (first === dialog) dialog.tabIndex = -1;
      first.focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && escape.current) {
        e.preventDefault();
        escape.current();
      } else if (e.key === "Tab") {
        const stops = focusablesIn(dialog);
        if (stops.length === 0) return e.preventDefault();
        const [first, last] = [stops[0], stops[stops.length - 1]];
        const inside = dialog.contains(document.activeElement);
        if (e.shiftKey && (!inside || document.activeElement === first)) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      if (opener?.isConnected) opener.focus();
    };
  }, []);
  return dialogRef;
}
