// The page's only way to the back end: commands, shell facilities and events, over the WebKit
// message channel inside the desktop window or over the loopback HTTP bridge otherwise.
import type {
  AppSettings,
  BrowserIntegrationStatus,
  DownloadRecord,
  SegmentProgress,
  SpeedTestResult,
  UpdateInfo,
} from "./types";
import { PagePrompts } from "./pagePrompts";

export type EventHandler = (payload: unknown) => void;

export interface InvokeOptions {
  /**
   * For a reply read as it arrives: called once with the first rows of the list, before the
   * whole list settles the call. Not called when the reply comes whole.
   */
  onFirstRows?(rows: unknown[]): void;
}

export interface Transport {
  /** True for a page in a browser of its own (the bridge), which asks the browser what a window would ask. */
  readonly inBrowser?: boolean;
  invoke(command: string, args: Record<string, unknown>, options?: InvokeOptions): Promise<unknown>;
  shell(facility: string, body: unknown): Promise<unknown>;
  subscribe(name: string, handler: EventHandler): () => void;
  /**
   * `handler` runs whenever events may have been lost: the event stream is back after a break, or
   * the shell dropped events that the page did not take in time.
   */
  onReconnect(handler: () => void): () => void;
}

interface TvlHooks {
  reply(id: number, ok: boolean, value: unknown): void;
  /** Events in the order they were sent, `[name, payload]` each. */
  events(list: [string, unknown][]): void;
  /** The shell dropped events the page did not take in time. */
  missed(): void;
}

export interface WebKitHost {
  webkit?: { messageHandlers?: { tvl?: { postMessage(message: string): void } } };
  __tvl?: TvlHooks;
}

class Listeners {
  private map = new Map<string, Set<EventHandler>>();

  add(name: string, handler: EventHandler, onFirst?: () => void): () => void {
    let set = this.map.get(name);
    if (!set) {
      set = new Set();
      this.map.set(name, set);
      onFirst?.();
    }
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  emit(name: string, payload: unknown): void {
    for (const handler of [...(this.map.get(name) ?? [])]) handler(payload);
  }
}

function asError(value: unknown): Error {
  return new Error(typeof value === "string" ? value : JSON.stringify(value));
}

/**
 * Calls `fn` on each item as if each had a task of its own: one that fails costs the others
 * nothing, and its failure is thrown on its own.
 */
function eachApart<T>(items: Iterable<T>, fn: (item: T) => void): void {
  for (const item of items) {
    try {
      fn(item);
    } catch (e) {
      setTimeout(() => {
        throw e;
      });
    }
  }
}

/** The GTK window: messages out through the WebKit handler, replies and events back through window.__tvl. */
export function gtkTransport(host: WebKitHost): Transport {
  const channel = host.webkit!.messageHandlers!.tvl!;
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: Error): void }>();
  const listeners = new Listeners();
  const reconnects = new Set<() => void>();
  let nextId = 1;

  host.__tvl = {
    reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(asError(value));
    },
    // Each event of a batch goes to its handlers as if it had come alone.
    events(list) {
      eachApart(list, ([name, payload]) => listeners.emit(name, payload));
    },
    // As a stream that broke: what the page shows is read again. The shell's batch that follows
    // runs after it, so no handler may keep it from its events.
    missed() {
      eachApart([...reconnects], (handler) => handler());
    },
  };

  function send(message: Record<string, unknown>): Promise<unknown> {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ ...message, id }));
      } catch (e) {
        pending.delete(id);
        reject(e instanceof Error ? e : asError(e));
      }
    });
  }

  return {
    inBrowser: false,
    invoke: (command, args) => send({ kind: "invoke", command, args }),
    shell: (facility, body) => send({ kind: "shell", facility, body }),
    subscribe: (name, handler) => listeners.add(name, handler),
    onReconnect(handler) {
      reconnects.add(handler);
      return () => {
        reconnects.delete(handler);
      };
    },
  };
}

export interface BridgeEnv {
  fetch: typeof fetch;
  EventSource?: new (url: string) => EventSource;
  search: string;
}

export const NO_TOKEN_MESSAGE =
  "This page was opened without its access token: open the address the application printed (it ends in ?token=…).";

export const INVALID_REPLY_MESSAGE = "invalid reply from the desktop bridge";

/** An event source that has given up (the bridge refused it) is replaced after this long. */
export const STREAM_RETRY_MS = 3000;
const EVENT_SOURCE_CLOSED = 2;

/**
 * A list reply is parsed as it arrives: its elements are found in the text itself (nesting depth
 * and string state, escapes included), and the complete ones of each chunk are parsed in one go,
 * so that parsing a long list overlaps its transfer and its first rows can be drawn early. The
 * result is what JSON.parse gives for the whole text, and so is the failure.
 */
class ListScanner {
  private text = "";
  /** Where scanning goes on in `text`. */
  private at = 0;
  /** Start of the first element not yet parsed, in `text`. */
  private from = 0;
  private depth = 0;
  private inString = false;
  private state: "head" | "list" | "tail" = "head";
  /** Elements parsed so far. */
  private count = 0;
  private firstSent = false;
  readonly rows: unknown[] = [];

  constructor(private readonly onFirstRows?: (rows: unknown[]) => void) {}

  push(chunk: string): void {
    this.text += chunk;
    const text = this.text;
    const n = text.length;
    let i = this.at;
    let depth = this.depth;
    let inString = this.inString;
    // Elements ended by a separator in this chunk, and where the last of them ends.
    let ended = 0;
    let cut = this.from;
    while (i < n) {
      if (inString) {
        const quote = text.indexOf('"', i);
        if (quote < 0) {
          i = n;
          break;
        }
        // An odd run of backslashes before it escapes the quote; the run lies inside the string.
        let slashes = 0;
        while (text.charCodeAt(quote - 1 - slashes) === 0x5c) slashes++;
        i = quote + 1;
        if (slashes % 2 === 0) inString = false;
        continue;
      }
      const c = text.charCodeAt(i);
      if (this.state === "list") {
        if (c === 0x22) inString = true;
        else if (c === 0x7b || c === 0x5b) depth++;
        else if (c === 0x7d || c === 0x5d) {
          if (depth > 0) depth--;
          else {
            // The list's own "]": it ends the last element, unless the list is empty.
            if (this.count + ended > 0 || !isBlankText(text.slice(this.from, i))) ended++;
            cut = i;
            this.state = "tail";
          }
        } else if (c === 0x2c && depth === 0) {
          ended++;
          cut = i;
        }
      } else if (this.state === "head" && c === 0x5b) {
        this.state = "list";
        this.from = cut = i + 1;
      } else if (!isBlank(c)) throw new Error(INVALID_REPLY_MESSAGE);
      i++;
    }
    this.depth = depth;
    this.inString = inString;
    const done = this.state === "tail";
    let batch: unknown[] = [];
    if (ended > 0) {
      batch = parseBatch(text.slice(this.from, cut), ended);
      this.count += ended;
      for (const row of batch) this.rows.push(row);
    }
    // Only the text of the element still being read is kept.
    const keep = done ? n : ended > 0 ? cut + 1 : this.from;
    this.text = text.slice(keep);
    this.at = i - keep;
    this.from = 0;
    // Once every row is in, the whole list follows at once: no early rows then.
    if (batch.length > 0 && !this.firstSent && !done) {
      this.firstSent = true;
      this.onFirstRows?.(batch);
    }
  }

  finish(): unknown[] {
    if (this.state !== "tail") throw new Error(INVALID_REPLY_MESSAGE);
    return this.rows;
  }
}

function isBlank(c: number): boolean {
  return c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
}

function isBlankText(text: string): boolean {
  for (let i = 0; i < text.length; i++) if (!isBlank(text.charCodeAt(i))) return false;
  return true;
}

/** `count` elements, cut at the list's commas: each must be one whole value. */
function parseBatch(body: string, count: number): unknown[] {
  let batch: unknown;
  try {
    batch = JSON.parse(`[${body}]`);
  } catch {
    throw new Error(INVALID_REPLY_MESSAGE);
  }
  // An empty element is no value: the count tells.
  if (!Array.isArray(batch) || batch.length !== count) throw new Error(INVALID_REPLY_MESSAGE);
  return batch;
}

async function readReply(response: Response, onFirstRows?: (rows: unknown[]) => void): Promise<unknown> {
  const reader = response.body?.getReader?.();
  if (!reader) return parseWhole(await response.text());
  const decoder = new TextDecoder();
  let head = "";
  let list: ListScanner | null = null;
  // A reply read whole keeps its bytes, decoded once at the end.
  const bytes: Uint8Array[] = [];
  let whole = false;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (list) list.push(done ? decoder.decode() : decoder.decode(value, { stream: true }));
      else if (!done) {
        bytes.push(value);
        if (!whole) {
          head += decoder.decode(value, { stream: true });
          const start = head.search(/\S/);
          if (start >= 0) {
            if (head[start] === "[") {
              list = new ListScanner(onFirstRows);
              list.push(head);
              bytes.length = 0;
            } else whole = true;
          }
        }
      }
      if (done) break;
    }
  } catch (e) {
    reader.cancel().catch(() => {});
    throw e;
  }
  return list ? list.finish() : parseWhole(new TextDecoder().decode(joined(bytes)));
}

function joined(parts: Uint8Array[]): Uint8Array {
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  parts.reduce((at, p) => (out.set(p, at), at + p.length), 0);
  return out;
}

function parseWhole(text: string): unknown {
  try {
    return text === "" ? null : JSON.parse(text);
  } catch {
    throw new Error(INVALID_REPLY_MESSAGE);
  }
}

/**
 * The loopback bridge: POST /invoke/<command>, POST /shell/<facility>, one EventSource on /events.
 * The token comes from the page's own address; the bridge sets no cookie, since every other port
 * of this host would be sent it too.
 */
export function bridgeTransport(env: BridgeEnv): Transport {
  const token = new URLSearchParams(env.search).get("token");
  const listeners = new Listeners();
  const reconnects = new Set<() => void>();
  // The event names the page follows: a replacement stream listens for them too.
  const names = new Set<string>();
  let source: EventSource | null = null;
  // Whether the stream broke since it last opened.
  let broken = false;

  async function post(path: string, body: unknown, options?: InvokeOptions): Promise<unknown> {
    if (!token) throw new Error(NO_TOKEN_MESSAGE);
    const headers = { "Content-Type": "application/json", Authorization: `Bearer ${token}` };
    const response = await env.fetch(path, { method: "POST", headers, body: JSON.stringify(body ?? {}) });
    if (response.status === 200) return readReply(response, options?.onFirstRows);
    const text = await response.text();
    let value: unknown = null;
    try {
      value = text === "" ? null : JSON.parse(text);
    } catch {
      value = null;
    }
    const error = value && typeof value === "object" ? (value as { error?: unknown }).error : undefined;
    throw new Error(typeof error === "string" ? error : `HTTP ${response.status}`);
  }

  function follow(target: EventSource, name: string): void {
    target.addEventListener(name, (event) => {
      const data = (event as MessageEvent<string>).data;
      let payload: unknown = null;
      try {
        payload = JSON.parse(data);
      } catch {
        return; // a torn or foreign message is not ours to act on
      }
      listeners.emit(name, payload);
    });
  }

  function connect(Source: NonNullable<BridgeEnv["EventSource"]>, key: string): EventSource {
    // An event source cannot set a header; the bridge takes the token in the address here only.
    const created = new Source(`/events?token=${encodeURIComponent(key)}`);
    for (const name of names) follow(created, name);
    created.addEventListener("open", () => {
      if (!broken) return;
      broken = false;
      for (const handler of [...reconnects]) handler();
    });
    // A stream the bridge cut (its reader fell behind, or it went away for a moment) is opened
    // again by the event source itself; one that was refused is given up, and replaced here.
    created.addEventListener("error", () => {
      broken = true;
      if (created.readyState !== EVENT_SOURCE_CLOSED || source !== created) return;
      source = null;
      setTimeout(() => {
        if (!source) source = connect(Source, key);
      }, STREAM_RETRY_MS);
    });
    return created;
  }

  return {
    inBrowser: true,
    invoke: (command, args, options) => post(`/invoke/${encodeURIComponent(command)}`, args, options),
    shell: (facility, body) => post(`/shell/${encodeURIComponent(facility)}`, body),
    subscribe(name, handler) {
      return listeners.add(name, handler, () => {
        names.add(name);
        if (source) return follow(source, name);
        // None without a token: the bridge would refuse it. A new stream follows every name so far.
        if (!token) return;
        if (!env.EventSource) throw new Error("event stream is not available");
        source = connect(env.EventSource, token);
      });
    },
    onReconnect(handler) {
      reconnects.add(handler);
      return () => {
        reconnects.delete(handler);
      };
    },
  };
}

export function chooseTransport(win: Window & WebKitHost): Transport {
  if (win.webkit?.messageHandlers?.tvl) return gtkTransport(win);
  return bridgeTransport({
    fetch: (input, init) => win.fetch(input, init),
    EventSource: (win as unknown as { EventSource?: BridgeEnv["EventSource"] }).EventSource,
    search: win.location.search,
  });
}

export type NotificationPermission = "granted" | "denied" | "default";

/**
 * A shell's answer that the page must ask its browser itself: the bridge gives it for a dialog when
 * no test has queued an answer, and for the clipboard and notifications always.
 */
export const ASK_BROWSER = { ask: "browser" } as const;

export function asksBrowser(answer: unknown): boolean {
  return !!answer && typeof answer === "object" && (answer as { ask?: unknown }).ask === ASK_BROWSER.ask;
}

/** What the page's browser cannot give it, in words for the user. */
export class BrowserCannot extends Error {}

export const NO_CLIPBOARD_MESSAGE = "This browser gives the page no clipboard: select the text and copy it yourself.";
export const CLIPBOARD_REFUSED_MESSAGE = "The browser did not let the page copy to the clipboard";
export const NO_NOTIFICATIONS_MESSAGE = "This browser shows no desktop notifications for this page.";
export const NOTIFICATIONS_BLOCKED_MESSAGE =
  "Desktop notifications are not allowed for this page; the browser's site settings can allow them.";

interface BrowserNotifications {
  readonly permission: string;
  requestPermission(): Promise<string>;
  new (title: string, options?: { body?: string }): unknown;
}

// Read at each use: a browser may grant or take them back meanwhile.
function browserNotifications(): BrowserNotifications | undefined {
  return (globalThis as { Notification?: BrowserNotifications }).Notification;
}

function permissionOf(value: string): NotificationPermission {
  return value === "granted" || value === "denied" ? value : "default";
}

async function copyInBrowser(text: string): Promise<void> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (typeof clipboard?.writeText !== "function") throw new BrowserCannot(NO_CLIPBOARD_MESSAGE);
  try {
    await clipboard.writeText(text);
  } catch (e) {
    // A DOMException, which not every engine makes an Error.
    const message = (e as { message?: unknown } | null)?.message;
    const why = typeof message === "string" && message !== "" ? message : String(e);
    throw new BrowserCannot(`${CLIPBOARD_REFUSED_MESSAGE}: ${why}`);
  }
}

async function permissionInBrowser(request: boolean): Promise<NotificationPermission> {
  const notifications = browserNotifications();
  if (!notifications) throw new BrowserCannot(NO_NOTIFICATIONS_MESSAGE);
  const permission = permissionOf(notifications.permission);
  if (!request || permission !== "default") return permission;
  return permissionOf(await notifications.requestPermission());
}

function notifyInBrowser(title: string, body: string): void {
  const notifications = browserNotifications();
  if (!notifications) throw new BrowserCannot(NO_NOTIFICATIONS_MESSAGE);
  if (notifications.permission !== "granted") throw new BrowserCannot(NOTIFICATIONS_BLOCKED_MESSAGE);
  try {
    new notifications(title, { body });
  } catch {
    // Some browsers show them only from a service worker.
    throw new BrowserCannot(NO_NOTIFICATIONS_MESSAGE);
  }
}

/** Everything the views need from the back end and the shell. */
export interface Api {
  /** The page runs in a browser of its own: folders are typed, not picked. */
  readonly inBrowser: boolean;
  /** The dialogs of the page that ask what a window's own dialogs would; the page shows them. */
  readonly prompts: PagePrompts;

  /** The whole list; `onFirstRows` may be given its first rows while the rest is still on its way. */
  listDownloads(onFirstRows?: (rows: DownloadRecord[]) => void): Promise<DownloadRecord[]>;
  getSettings(): Promise<AppSettings>;
  saveSettings(settings: AppSettings): Promise<AppSettings>;
  addDownload(url: string, saveDir?: string | null, connections?: number | null): Promise<DownloadRecord>;
  pauseDownload(id: string): Promise<unknown>;
  resumeDownload(id: string): Promise<unknown>;
  cancelDownload(id: string, deleteFiles?: boolean): Promise<unknown>;
  removeDownload(id: string, deleteFiles?: boolean): Promise<unknown>;
  refreshDownloadSource(id: string, freshUrl: string): Promise<DownloadRecord>;
  moveDownload(id: string, saveDir: string): Promise<DownloadRecord>;
  showInFolder(id: string): Promise<unknown>;
  openDownloadedFile(id: string): Promise<unknown>;
  downloadSegmentProgress(id: string): Promise<SegmentProgress[]>;
  pauseAllDownloads(): Promise<unknown>;
  resumeAllDownloads(): Promise<unknown>;
  networkSpeedTest(): Promise<SpeedTestResult>;
  browserIntegrationStatus(): Promise<BrowserIntegrationStatus>;
  installBrowserIntegration(): Promise<unknown>;
  openExtensionFolder(): Promise<unknown>;
  openBrowserExtensionsPage(): Promise<unknown>;
  prepareBrowserExtension(browserId?: string | null): Promise<unknown>;
  takePendingBrowserDownload(): Promise<string | null>;
  takePendingBrowserError(): Promise<string | null>;
  checkForUpdates(): Promise<UpdateInfo>;
  openExternalUrl(url: string): Promise<unknown>;
  downloadUpdateInstaller(update: UpdateInfo): Promise<string>;
  launchUpdateInstaller(installerPath: string): Promise<unknown>;

  subscribe(name: string, handler: EventHandler): () => void;
  /** Runs `handler` whenever events may have been lost: after a break of the stream, or a drop by the shell. */
  onReconnect(handler: () => void): () => void;

  pickFolder(title: string, defaultPath: string | null): Promise<string | null>;
  confirm(title: string, message: string): Promise<boolean>;
  notificationPermission(request: boolean): Promise<NotificationPermission>;
  /** Fails when nothing was shown; a BrowserCannot says why in words for the user. */
  notify(title: string, body: string): Promise<unknown>;
  appVersion(): Promise<string>;
  /** Fails when nothing was copied. */
  copyText(text: string): Promise<unknown>;
  minimize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  close(): Promise<unknown>;
  startDrag(): Promise<unknown>;
}

export function createApi(transport: Transport): Api {
  const call = <T>(command: string, args: Record<string, unknown> = {}) => transport.invoke(command, args) as Promise<T>;
  const shell = <T>(facility: string, body: unknown = {}) => transport.shell(facility, body) as Promise<T>;
  const inBrowser = transport.inBrowser === true;
  const prompts = new PagePrompts();
  // In a browser of its own the page asks the browser at once: a round trip first could outlast
  // the user's click, which the clipboard and the permission prompt may need.
  const browserFirst = <T>(facility: string, body: unknown) =>
    inBrowser ? Promise.resolve<unknown>(ASK_BROWSER) : shell<T>(facility, body);

  return {
    inBrowser,
    prompts,
    listDownloads: (onFirstRows) =>
      transport.invoke(
        "list_downloads",
        {},
        onFirstRows && { onFirstRows: (rows) => onFirstRows(rows as DownloadRecord[]) },
      ) as Promise<DownloadRecord[]>,
    getSettings: () => call("get_settings"),
    saveSettings: (settings) => call("save_settings", { settings }),
    addDownload: (url, saveDir, connections) =>
      call("add_download", {
        url,
        saveDir: typeof saveDir === "string" && saveDir.trim() !== "" ? saveDir.trim() : null,
        connections: typeof connections === "number" && !Number.isNaN(connections) ? connections : null,
      }),
    pauseDownload: (id) => call("pause_download", { id }),
    resumeDownload: (id) => call("resume_download", { id }),
    cancelDownload: (id, deleteFiles = false) => call("cancel_download", { id, deleteFiles }),
    removeDownload: (id, deleteFiles = false) => call("remove_download", { id, deleteFiles }),
    refreshDownloadSource: (id, freshUrl) => call("refresh_download_source", { id, freshUrl }),
    moveDownload: (id, saveDir) => call("move_download", { id, saveDir }),
    showInFolder: (id) => call("show_in_folder", { id }),
    openDownloadedFile: (id) => call("open_downloaded_file", { id }),
    downloadSegmentProgress: (id) => call("download_segment_progress", { id }),
    pauseAllDownloads: () => call("pause_all_downloads"),
    resumeAllDownloads: () => call("resume_all_downloads"),
    networkSpeedTest: () => call("network_speed_test"),
    browserIntegrationStatus: () => call("browser_integration_status"),
    installBrowserIntegration: () => call("install_browser_integration"),
    openExtensionFolder: () => call("open_extension_folder"),
    openBrowserExtensionsPage: () => call("open_browser_extensions_page"),
    prepareBrowserExtension: (browserId) => call("prepare_browser_extension", { browserId: browserId ?? null }),
    takePendingBrowserDownload: () => call("take_pending_browser_download"),
    takePendingBrowserError: () => call("take_pending_browser_error"),
    checkForUpdates: () => call("check_for_updates"),
    openExternalUrl: (url) => call("open_external_url", { url }),
    downloadUpdateInstaller: (update) =>
      call("download_update_installer", {
        version: update.latest_version,
        downloadUrl: update.download_url,
        sha256: update.sha256,
      }),
    launchUpdateInstaller: (installerPath) => call("launch_update_installer", { installerPath }),

    subscribe: (name, handler) => transport.subscribe(name, handler),
    onReconnect: (handler) => transport.onReconnect(handler),

    // The dialogs go to the shell first, which answers from what a test queued, if anything.
    async pickFolder(title, defaultPath) {
      const chosen = await shell<unknown>("folder-picker", { title, defaultPath });
      if (asksBrowser(chosen)) return prompts.folder(title, defaultPath ?? "");
      return typeof chosen === "string" && chosen !== "cancel" ? chosen : null;
    },
    async confirm(title, message) {
      const answer = await shell<unknown>("message-dialog", { title, message, kind: "warning", buttons: "ok-cancel" });
      if (asksBrowser(answer)) return prompts.confirm(title, message);
      return answer === true;
    },
    async notificationPermission(request) {
      const answer = await browserFirst<unknown>("notification-permission", { request });
      if (asksBrowser(answer)) return permissionInBrowser(request);
      return typeof answer === "string" ? permissionOf(answer) : "default";
    },
    async notify(title, body) {
      const answer = await browserFirst<unknown>("notification", { title, body });
      if (asksBrowser(answer)) notifyInBrowser(title, body);
      return null;
    },
    async appVersion() {
      const version = await shell<unknown>("app-version");
      return typeof version === "string" ? version : "";
    },
    async copyText(text) {
      const answer = await browserFirst<unknown>("clipboard", { text });
      if (asksBrowser(answer)) await copyInBrowser(text);
      return null;
    },
    minimize: () => shell("minimize"),
    toggleMaximize: () => shell("toggle-maximize"),
    close: () => shell("close"),
    startDrag: () => shell("start-drag"),
  };
}

const NOT_DRAGGABLE = "button, input, select, textarea, a";

/** Window dragging by elements marked data-tvl-drag-region; controls inside them keep their clicks. */
export function installDragRegions(root: Document, startDrag: () => Promise<unknown>): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const target = event.target as Element | null;
    if (!target || typeof target.closest !== "function") return;
    if (!target.closest("[data-tvl-drag-region]") || target.closest(NOT_DRAGGABLE)) return;
    startDrag().catch(() => {});
  };
  root.addEventListener("mousedown", onMouseDown);
  return () => root.removeEventListener("mousedown", onMouseDown);
}

let defaultApi: Api | null = null;

/** The page's api, made on first use so that window.__tvl exists before the first call. */
export function pageApi(): Api {
  if (!defaultApi) defaultApi = createApi(chooseTransport(window as Window & WebKitHost));
  return defaultApi;
}

// Inside the desktop window the shell may reply or push events at any time: hook in at load.
if (typeof window !== "undefined" && (window as Window & WebKitHost).webkit?.messageHandlers?.tvl) pageApi();
