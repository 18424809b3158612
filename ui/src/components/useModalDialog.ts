import { useEffect, useRef } from "react";
import type { RefObject } from "react";

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

// Open dialogs, the newest last: only that one takes keys and keeps the focus, and it is drawn
// over the others. `opener` had the focus before the dialog took it; `layer` is what is drawn
// over the page (the dialog's backdrop).
const open: { dialog: HTMLElement; layer: HTMLElement; opener: HTMLElement | null }[] = [];

// The layer of the page's dialogs (.backdrop); each newer one lies one above.
const DIALOG_LAYER = 10;

function restack(): void {
  open.forEach((entry, i) => (entry.layer.style.zIndex = String(DIALOG_LAYER + i)));
}

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.closest("[hidden]") && el.getAttribute("aria-hidden") !== "true",
  );
}

/**
 * A modal dialog as the WAI-ARIA dialog pattern has it: while `active`, focus moves into it (to its
 * element marked data-autofocus, else its first control), Tab and Shift+Tab stay inside, Escape
 * acts as its Close or Cancel, and on closing the focus goes back to where it was.
 */
export function useModalDialog(ref: RefObject<HTMLElement | null>, active: boolean, onClose: () => void): void {
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const dialog = ref.current;
    if (!active || !dialog) return;
    const entry = {
      dialog,
      layer: dialog.parentElement ?? dialog,
      opener: document.activeElement instanceof HTMLElement ? document.activeElement : null,
    };
    open.push(entry);
    restack();
    const top = () => open[open.length - 1] === entry;
    const enter = () => (dialog.querySelector<HTMLElement>("[data-autofocus]") ?? focusables(dialog)[0] ?? dialog).focus();
    enter();

    const onKeyDown = (event: KeyboardEvent) => {
      if (!top() || event.defaultPrevented) return;
      if (event.key === "Escape") {
        event.preventDefault();
        close.current();
        return;
      }
      if (event.key !== "Tab") return;
      const items = focusables(dialog);
      if (items.length === 0) {
        event.preventDefault();
        dialog.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const at = document.activeElement;
      if (event.shiftKey && (at === first || !dialog.contains(at))) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (at === last || !dialog.contains(at))) {
        event.preventDefault();
        first.focus();
      }
    };
    // Focus that reaches the page behind (a click, a script) is taken back.
    const onFocusIn = (event: FocusEvent) => {
      if (top() && event.target instanceof Node && !dialog.contains(event.target)) enter();
    };
    document.addEventListener("keydown", onKeyDown);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      document.removeEventListener("focusin", onFocusIn);
      const wasTop = top();
      open.splice(open.indexOf(entry), 1);
      entry.layer.style.zIndex = "";
      restack();
      // A dialog opened from this one returns the focus to where this one would have.
      for (const other of open) if (other.opener && dialog.contains(other.opener)) other.opener = entry.opener;
      if (!wasTop) return;
      const below = open[open.length - 1];
      const { opener } = entry;
      if (opener && opener.isConnected && (!below || below.dialog.contains(opener))) opener.focus();
      else if (below) (focusables(below.dialog)[0] ?? below.dialog).focus();
    };
  }, [ref, active]);
}
