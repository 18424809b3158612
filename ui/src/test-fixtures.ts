// Records and a fake back end for the tests: the real api over a transport that answers from a table.
import { createApi } from "./ipc";
import type { EventHandler, InvokeOptions, Transport } from "./ipc";
import type { AppSettings, BrowserIntegrationStatus, DetectedBrowser, DownloadRecord } from "./types";

let serial = 0;

export function record(patch: Partial<DownloadRecord> = {}): DownloadRecord {
  serial++;
  return {
    id: `00000000-0000-4000-8000-${String(serial).padStart(12, "0")}`,
    url: `https://files.test/file-${serial}.zip`,
    filename: `file-${serial}.zip`,
    save_path: `/home/me/Downloads/TovDownloadManager/Compressed/file-${serial}.zip`,
    category: "Other",
    status: "queued",
    total_size: 1000,
    downloaded: 0,
    speed_bps: 0,
    connections: 4,
    accept_ranges: true,
    error: null,
    created_at: "2026-03-01T08:05:09.250+00:00",
    updated_at: "2026-03-01T08:05:09.250+00:00",
    ...patch,
  };
}

export function appSettings(patch: Partial<AppSettings> = {}): AppSettings {
  return {
    theme: "light",
    download_root: "/home/me/Downloads/TovDownloadManager",
    auto_categorize: true,
    default_connections: 12,
    max_active_downloads: 3,
    retry_count: 4,
    retry_delay_ms: 1200,
    bandwidth_limit_kbps: 0,
    close_to_tray: true,
    start_with_windows: false,
    check_for_updates: false,
    ...patch,
  };
}

export function detected(patch: Partial<DetectedBrowser> = {}): DetectedBrowser {
  return {
    id: "edge",
    name: "Microsoft Edge",
    installed: true,
    bridge_registered: true,
    extensions_page: "edge://extensions",
    extension_live: false,
    last_extension_contact_ms: null,
    extension_version: null,
    extension_id: null,
    extension_current: false,
    ...patch,
  };
}

export function browserStatus(patch: Partial<BrowserIntegrationStatus> = {}): BrowserIntegrationStatus {
  return {
    extension_id: "ockpebnjfmhadgliockpebnjfmhadgli",
    host_executable_found: true,
    native_manifest_found: true,
    chrome_registered: true,
    edge_registered: true,
    chromium_registered: false,
    extension_folder_found: true,
    extension_folder_path: "/opt/tvl/resources/chrome-extension",
    extension_contacted: false,
    last_extension_contact_ms: null,
    detected_browsers: [],
    ...patch,
  };
}

type Handler = (args: Record<string, unknown>, options?: InvokeOptions) => unknown;

/**
 * A back end that answers commands ("list_downloads") and shell facilities ("shell:folder-picker")
 * from handlers; a handler may throw or return a promise, and may hand a list's first rows to
 * `options.onFirstRows`. Unhandled names answer null. With `inBrowser` the page is as on the bridge,
 * in a browser of its own.
 */
export function fakeBackend(handlers: Record<string, Handler> = {}, { inBrowser = false } = {}) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<EventHandler>>();
  const reconnects = new Set<() => void>();
  const answer = async (name: string, args: Record<string, unknown>, options?: InvokeOptions) => {
    calls.push({ name, args });
    const handler = handlers[name];
    return handler ? handler(args, options) : null;
  };
  const transport: Transport = {
    inBrowser,
    invoke: (command, args, options) => answer(command, args, options),
    shell: (facility, body) => answer(`shell:${facility}`, body as Record<string, unknown>),
    subscribe(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(handler);
      return () => listeners.get(name)!.delete(handler);
    },
    onReconnect(handler) {
      reconnects.add(handler);
      return () => reconnects.delete(handler);
    },
  };
  return {
    api: createApi(transport),
    handlers,
    calls,
    callsOf: (name: string) => calls.filter((c) => c.name === name).map((c) => c.args),
    emit(name: string, payload: unknown) {
      for (const h of [...(listeners.get(name) ?? [])]) h(payload);
    },
    /** The event stream is back after a break. */
    reconnect() {
      for (const h of [...reconnects]) h();
    },
    listenerCount: () => [...listeners.values()].reduce((n, s) => n + s.size, 0) + reconnects.size,
  };
}
