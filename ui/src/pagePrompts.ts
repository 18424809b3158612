// What the page asks its user itself when it runs in a browser of its own: a window would show a
// message box or a folder picker, a browser page has neither, so a dialog of the page asks.

export type PagePrompt =
  | { id: number; kind: "confirm"; title: string; message: string }
  | { id: number; kind: "folder"; title: string; defaultPath: string };

interface Pending {
  prompt: PagePrompt;
  settle(ok: boolean, text: string): void;
}

let nextId = 1;

/** The page's prompts, one shown at a time in the order they were asked. */
export class PagePrompts {
  private pending: Pending[] = [];
  private readonly listeners = new Set<() => void>();

  /** The prompt to show now; the same object until it is answered. */
  current = (): PagePrompt | null => this.pending[0]?.prompt ?? null;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** OK or Cancel. */
  confirm(title: string, message: string): Promise<boolean> {
    return new Promise((resolve) => this.ask({ id: nextId++, kind: "confirm", title, message }, (ok) => resolve(ok)));
  }

  /** The path typed, with `defaultPath` filled in; null for Cancel or an entry left blank. */
  folder(title: string, defaultPath: string): Promise<string | null> {
    return new Promise((resolve) =>
      this.ask({ id: nextId++, kind: "folder", title, defaultPath }, (ok, text) => {
        const path = text.trim();
        resolve(ok && path !== "" ? path : null);
      }),
    );
  }

  /** Answers the current prompt: `ok` false is its Cancel; `text` is what a folder prompt holds. */
  answer(ok: boolean, text = ""): void {
    const head = this.pending.shift();
    if (!head) return;
    head.settle(ok, text);
    this.changed();
  }

  private ask(prompt: PagePrompt, settle: Pending["settle"]): void {
    this.pending.push({ prompt, settle });
    if (this.pending.length === 1) this.changed();
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
