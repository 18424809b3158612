import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { Api } from "./ipc";
import { BrowserCannot, NOTIFICATIONS_BLOCKED_MESSAGE, installDragRegions } from "./ipc";
import type { AppSettings, DownloadRecord, UpdateInfo, View } from "./types";
import { CATEGORIES } from "./types";
import { errorText, throughputText, workspaceTitle } from "./format";
import type { Counts } from "./format";
import { DownloadStore } from "./downloadStore";
import { ListSync } from "./listSync";
import { BRAND_MARK, Icon } from "./components/Icon";
import { DownloadTable } from "./components/DownloadTable";
import { StatusWindow } from "./components/StatusWindow";
import { AddDownloadDialog } from "./components/AddDownloadDialog";
import { SettingsView } from "./components/SettingsView";
import { PromptDialog } from "./components/PromptDialog";

export const THEME_KEY = "tvl-theme";
export const UPDATE_NOTIFIED_PREFIX = "tvl-update-notified-";
export const OPEN_BROWSER_SETTINGS_EVENT = "tvl-open-browser-settings";
const HISTORY_LENGTH = 24;
const TICK_MS = 600;
const UPDATE_INTERVAL_MS = 14_400_000;

export function applyTheme(theme: string): void {
  const value = theme === "dark" ? "dark" : "light";
  document.documentElement.dataset.theme = value;
  try {
    localStorage.setItem(THEME_KEY, value);
  } catch {
    // storage may be unavailable; the attribute alone still themes the page
  }
}

/** Runs before the first render, so the page opens in the last theme used. */
export function applyStoredTheme(): void {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(THEME_KEY);
  } catch {
    stored = null;
  }
  document.documentElement.dataset.theme = stored === "dark" ? "dark" : "light";
}

function sameSettings(a: AppSettings, b: AppSettings): boolean {
  const keys = Object.keys(b) as (keyof AppSettings)[];
  return keys.length === Object.keys(a).length && keys.every((k) => a[k] === b[k]);
}

/** Action wrapper of the views: the command, then a reload; failures go to the banner. */
export type RunAction = (work: () => Promise<unknown>) => Promise<void>;

const NAV: { view: View; label: string; icon: string; count: keyof Counts }[] = [
  { view: "all", label: "All", icon: "all", count: "all" },
  { view: "active", label: "Active", icon: "active", count: "active" },
  { view: "completed", label: "Finished", icon: "completed", count: "completed" },
  { view: "paused", label: "Paused", icon: "pause", count: "paused" },
  { view: "failed", label: "Failed", icon: "failed", count: "failed" },
];

export function App({ api: backend }: { api: Api }) {
  const sync = useMemo(() => new ListSync(), []);
  const api = useMemo(() => sync.track(backend), [sync, backend]);
  // The store changes in place; a state update per change redraws the page, batched with the
  // other state updates of the same turn.
  const [, setListVersion] = useState(0);
  const store = useMemo(() => new DownloadStore(() => setListVersion((v) => v + 1)), []);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [view, setView] = useState<View>("all");
  const [search, setSearch] = useState("");
  const [addOpen, setAddOpen] = useState(false);
  // Until the table has rows of the list to show.
  const [loading, setLoading] = useState(true);
  // Until the first load has ended: the first rows of the list may be shown meanwhile, together
  // with what events brought, but no count is a total before the whole list is in.
  const [known, setKnown] = useState(false);
  const firstLoad = useRef<{ ended: boolean } | null>(null);
  const [banner, setBanner] = useState("");
  const [clock, setClock] = useState(() => Date.now());
  const [history, setHistory] = useState<number[]>(() => Array(HISTORY_LENGTH).fill(0));
  const [statusId, setStatusId] = useState<string | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [updating, setUpdating] = useState(false);
  const [noticeClosed, setNoticeClosed] = useState(false);
  // Why no desktop notification told of the update, where the browser gives none.
  const [notifyNote, setNotifyNote] = useState("");
  const mounted = useRef(true);

  const upsert = useCallback((record: DownloadRecord) => sync.upsert(store, record), [sync, store]);
  const upsertEvent = useCallback(
    (record: DownloadRecord) => {
      sync.touch(record.id);
      upsert(record);
    },
    [sync, upsert],
  );
  const removed = useCallback(
    (id: string) => {
      sync.remove(id);
      store.remove(id);
    },
    [sync, store],
  );

  const loadOnce = useCallback(async () => {
    // Only the page's first load draws its first rows early, and only until it has ended.
    const first: { ended: boolean } | null = firstLoad.current === null ? (firstLoad.current = { ended: false }) : null;
    const showFirstRows = (rows: DownloadRecord[]) => {
      if (!mounted.current || !first || first.ended) return;
      // Drawn now, with what events brought meanwhile; the rest of the reply keeps the page
      // busy until it has all arrived.
      flushSync(() => {
        store.replace(sync.replace(store.records, rows));
        setLoading(false);
      });
    };
    try {
      const [list, loaded] = await Promise.all([api.listDownloads(first ? showFirstRows : undefined), api.getSettings()]);
      if (!mounted.current) return;
      // Events that came while the list was on its way win over it, as for any reload.
      store.replace(sync.replace(store.records, list));
      setSettings((current) => (current && sameSettings(current, loaded) ? current : loaded));
      setBanner("");
    } catch (e) {
      if (!mounted.current) return;
      // A first load that failed leaves no rows that would pass for the list.
      if (first) store.replace([]);
      setBanner(`TVL desktop backend is unavailable: ${errorText(e)}`);
    } finally {
      if (first) first.ended = true;
      if (mounted.current) {
        setLoading(false);
        setKnown(true);
      }
    }
  }, [api, sync, store]);

  // A long history makes a reload costly: loads asked for while one runs share one more load
  // after it, which reads everything they were waiting for.
  const running = useRef<Promise<void> | null>(null);
  const queued = useRef<Promise<void> | null>(null);
  const load = useCallback((): Promise<void> => {
    if (!running.current) {
      running.current = loadOnce().finally(() => {
        running.current = null;
      });
      return running.current;
    }
    queued.current ??= running.current.then(() => {
      queued.current = null;
      return load();
    });
    return queued.current;
  }, [loadOnce]);

  const run = useCallback<RunAction>(
    async (work) => {
      try {
        await work();
        await load();
      } catch (e) {
        if (mounted.current) setBanner(errorText(e));
      }
    },
    [load],
  );

  // Load, then collect what the browser handed over while no page listened.
  const catchUp = useCallback(async () => {
    await load();
    const [pendingDownload, pendingError] = await Promise.allSettled([
      api.takePendingBrowserDownload(),
      api.takePendingBrowserError(),
    ]);
    if (!mounted.current) return;
    if (pendingError.status === "fulfilled" && typeof pendingError.value === "string" && pendingError.value !== "") {
      setBanner(pendingError.value);
    }
    if (pendingDownload.status === "fulfilled" && typeof pendingDownload.value === "string" && pendingDownload.value) {
      const id = pendingDownload.value;
      try {
        const list = await api.listDownloads();
        if (!mounted.current) return;
        store.replace(sync.replace(store.records, list));
        setStatusId(id);
      } catch {
        // the pending download stays in the list the next load brings
      }
    }
  }, [api, load, sync, store]);

  // Page start; and again whenever events may have been lost (the event stream broke, or the
  // window's shell dropped what the page did not take in time).
  useEffect(() => {
    mounted.current = true;
    void catchUp();
    const off = api.onReconnect(() => void catchUp());
    return () => {
      off();
      mounted.current = false;
    };
  }, [api, catchUp]);

  useEffect(() => {
    const isRecord = (p: unknown): p is DownloadRecord =>
      !!p && typeof p === "object" && typeof (p as DownloadRecord).id === "string";
    const offs = [
      api.subscribe("download-created", (p) => {
        if (!isRecord(p)) return;
        upsertEvent(p);
        setStatusId(p.id);
      }),
      api.subscribe("browser-download-ready", (p) => {
        if (!isRecord(p)) return;
        upsertEvent(p);
        setStatusId(p.id);
        api.takePendingBrowserDownload().catch(() => {});
      }),
      api.subscribe("browser-download-error", (p) => {
        setBanner(`Browser download was not taken over: ${typeof p === "string" ? p : JSON.stringify(p)}`);
        api.takePendingBrowserError().catch(() => {});
      }),
      api.subscribe("download-progress", (p) => {
        if (isRecord(p)) upsertEvent(p);
      }),
      api.subscribe("download-updated", (p) => {
        if (isRecord(p)) upsertEvent(p);
      }),
      api.subscribe("open-browser-settings", () => {
        // Render the Settings view now, so that it listens when the page event arrives.
        flushSync(() => setView("settings"));
        setTimeout(() => window.dispatchEvent(new Event(OPEN_BROWSER_SETTINGS_EVENT)), 0);
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [api, upsertEvent]);

  // A browser's own window has the title bar and the buttons: a page there moves and sizes nothing.
  const inWindow = !api.inBrowser;
  useEffect(() => (inWindow ? installDragRegions(document, () => api.startDrag()) : undefined), [api, inWindow]);

  // Until settings arrive the page keeps the theme it opened in: no repaint, nothing stored.
  const theme = settings ? settings.theme : document.documentElement.dataset.theme === "dark" ? "dark" : "light";
  const settingsTheme = settings?.theme;
  useEffect(() => {
    if (settingsTheme !== undefined) applyTheme(settingsTheme);
  }, [settingsTheme]);

  const toggleTheme = async () => {
    if (!settings) return;
    const previous = settings;
    const next = { ...settings, theme: settings.theme === "dark" ? "light" : "dark" };
    setSettings(next);
    try {
      const saved = await api.saveSettings(next);
      if (mounted.current) setSettings(saved);
    } catch (e) {
      if (!mounted.current) return;
      setSettings(previous);
      setBanner(errorText(e));
    }
  };

  // Live throughput. One timer for the life of the page: events arrive faster than a tick, so a
  // timer re-armed on every list change would never fire; it reads the store as it is then.
  const total = store.totalSpeed(clock);
  useEffect(() => {
    const timer = setInterval(() => {
      const now = Date.now();
      setClock(now);
      setHistory((h) => [...h, store.totalSpeed(now)].slice(-HISTORY_LENGTH));
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [store]);

  // Update check while the setting is on.
  const checkUpdates = settings?.check_for_updates === true;
  useEffect(() => {
    if (!checkUpdates) return;
    let alive = true;
    const check = async () => {
      let info: UpdateInfo;
      try {
        info = await api.checkForUpdates();
      } catch {
        return;
      }
      if (!alive) return;
      if (!info.available) {
        setUpdate(null);
        return;
      }
      setUpdate(info);
      const key = UPDATE_NOTIFIED_PREFIX + info.latest_version;
      try {
        if (sessionStorage.getItem(key) === "1") return;
        sessionStorage.setItem(key, "1");
        let permission = await api.notificationPermission(false);
        if (permission === "default") permission = await api.notificationPermission(true);
        if (permission === "granted") {
          await api.notify(
            `TVL ${info.latest_version} is available`,
            info.notes || "A new Tovrel Download Manager update is ready to install.",
          );
        } else if (alive) setNotifyNote(NOTIFICATIONS_BLOCKED_MESSAGE);
      } catch (e) {
        // A failed notification is not worth a banner; one the browser cannot show is told in the notice.
        if (alive && e instanceof BrowserCannot) setNotifyNote(e.message);
      }
    };
    void check();
    const timer = setInterval(() => void check(), UPDATE_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [api, checkUpdates]);

  const installUpdate = async () => {
    if (!update || updating) return;
    setUpdating(true);
    try {
      const installerPath = await api.downloadUpdateInstaller(update);
      await api.launchUpdateInstaller(installerPath);
    } catch (e) {
      if (!mounted.current) return;
      setBanner(`Update failed: ${errorText(e)}`);
      setUpdating(false);
    }
  };

  const counts = store.counts;
  // What a count shows; before the whole list is in it would be a false total.
  const shown = (n: number): string | number => (known ? n : "…");
  const records = store.listed(view, search);
  const statusRecord = statusId ? store.get(statusId) ?? null : null;
  const inSettings = view === "settings";
  const nextTheme = theme === "dark" ? "light" : "dark";
  const peak = Math.max(1, ...history);

  return (
    <div className="stage">
      <img className="stage-watermark" src={BRAND_MARK} alt="" aria-hidden="true" />
      <div className="card">
        <header className="titlebar" data-tvl-drag-region="">
          <div className="brand" data-tvl-drag-region="">
            <img className="brand-mark" src={BRAND_MARK} alt="" />
            <div>
              <div className="brand-name">Tovrel Download Manager</div>
              <div className="brand-maker">TOVREL</div>
            </div>
          </div>
          <div className="titlebar-centre" data-tvl-drag-region="">
            Download faster. Stay organized.
          </div>
          <div className="titlebar-tools">
            {!inSettings && (
              <label className="search">
                <Icon name="search" />
                <input
                  type="search"
                  placeholder="Search downloads…"
                  aria-label="Search downloads"
                  value={search}
                  onChange={(e) => setSearch(e.target.value)}
                />
              </label>
            )}
            <button
              type="button"
              className="lamp"
              title={`Switch to ${nextTheme} mode`}
              aria-label="Toggle theme"
              onClick={() => void toggleTheme()}
            >
              <img src={BRAND_MARK} alt="" />
            </button>
            {inWindow && (
              <div className="window-buttons">
                <button type="button" title="Minimize" aria-label="Minimize" onClick={() => api.minimize().catch(() => {})}>
                  <Icon name="minimize" />
                </button>
                <button
                  type="button"
                  title="Maximize / restore"
                  aria-label="Maximize or restore"
                  onClick={() => api.toggleMaximize().catch(() => {})}
                >
                  <Icon name="maximize" />
                </button>
                <button
                  type="button"
                  className="window-close"
                  title="Close to tray"
                  aria-label="Close"
                  onClick={() => api.close().catch(() => {})}
                >
                  <Icon name="close" />
                </button>
              </div>
            )}
          </div>
        </header>

        <div className="body">
          <nav className="sidebar" aria-label="Views">
            {NAV.map((entry) => {
              const count = counts[entry.count] as number;
              return (
                <button
                  key={entry.view}
                  type="button"
                  className={`nav-entry${view === entry.view ? " active" : ""}`}
                  aria-current={view === entry.view ? "page" : undefined}
                  onClick={() => setView(entry.view)}
                >
                  <Icon name={entry.icon} />
                  <span>{entry.label}</span>
                  {(!known || count > 0) && <span className="nav-count">{shown(count)}</span>}
                </button>
              );
            })}
            <hr className="nav-divider" />
            <div className="nav-heading">Categories</div>
            {CATEGORIES.map((category) => {
              const target: View = `category:${category}`;
              return (
                <button
                  key={category}
                  type="button"
                  className={`nav-entry${view === target ? " active" : ""}`}
                  aria-current={view === target ? "page" : undefined}
                  onClick={() => setView(target)}
                >
                  <Icon name={category.toLowerCase()} />
                  <span>{category}</span>
                  <span className="nav-count">{shown(counts.categories[category])}</span>
                </button>
              );
            })}
            <div className="nav-bottom">
              <button
                type="button"
                className={`nav-entry${inSettings ? " active" : ""}`}
                aria-current={inSettings ? "page" : undefined}
                onClick={() => setView("settings")}
              >
                <Icon name="settings" />
                <span>Settings</span>
              </button>
              <div className="nav-note">
                <Icon name="tray" />
                <div>
                  <strong>Runs in background</strong>
                  <small>Closing TVL keeps active downloads in the system tray.</small>
                </div>
              </div>
            </div>
          </nav>

          <main className="workspace">
            <div className="workspace-head">
              <div>
                <div className="eyebrow">OLVANE DOWNLOAD DESK</div>
                <h1>{workspaceTitle(view)}</h1>
              </div>
              <button type="button" className="primary" onClick={() => setAddOpen(true)}>
                <Icon name="download" /> New Download
              </button>
            </div>

            {!inSettings && (
              <div className="toolbar">
                <button
                  type="button"
                  disabled={known && counts.paused + counts.failed === 0}
                  onClick={() => void run(() => api.resumeAllDownloads())}
                >
                  <Icon name="play" /> Resume All
                </button>
                <button type="button" disabled={known && counts.active === 0} onClick={() => void run(() => api.pauseAllDownloads())}>
                  <Icon name="pause" /> Pause All
                </button>
                <button type="button" onClick={() => setView("active")}>
                  <Icon name="active" /> Queues
                </button>
                <button type="button" onClick={() => setView("settings")}>
                  <Icon name="settings" /> Settings
                </button>
                <div className="chip" aria-label="Live throughput">
                  <span>Live throughput</span>
                  <strong>{throughputText(total)}</strong>
                </div>
              </div>
            )}

            {update && !noticeClosed && (
              <section className="update-notice" role="status">
                <Icon name="download" />
                <div className="update-text">
                  <strong>Tovrel Download Manager {update.latest_version} is available</strong>
                  <span>
                    {update.notes ||
                      `You are using ${update.current_version}. Download and install the latest production update.`}
                  </span>
                  {notifyNote && <small className="update-note">{notifyNote}</small>}
                </div>
                <button type="button" className="primary" disabled={updating} onClick={() => void installUpdate()}>
                  {updating ? "Downloading…" : "Update now"}
                </button>
                <button
                  type="button"
                  className="icon-button"
                  aria-label="Dismiss update notification"
                  onClick={() => setNoticeClosed(true)}
                >
                  <Icon name="close" />
                </button>
              </section>
            )}

            {banner && (
              <div className="banner" role="alert">
                <span>{banner}</span>
                <button type="button" className="icon-button" aria-label="Close message" onClick={() => setBanner("")}>
                  <Icon name="close" />
                </button>
              </div>
            )}

            {inSettings ? (
              <SettingsView api={api} settings={settings} onSaved={setSettings} onError={setBanner} />
            ) : (
              <>
                <section className="summary" aria-label="Summary">
                  <div className="tile">
                    <span className="tile-label">Active</span>
                    <strong>{shown(counts.active)}</strong>
                    <small>{!known ? "…" : counts.active !== 0 ? throughputText(total) : "Idle"}</small>
                  </div>
                  <div className="tile">
                    <span className="tile-label">Finished</span>
                    <strong>{shown(counts.completed)}</strong>
                    <small>Files ready</small>
                  </div>
                  <div className="tile">
                    <span className="tile-label">Connections</span>
                    <strong>{settings ? settings.default_connections : 12}×</strong>
                    <small>Adaptive maximum</small>
                  </div>
                  <div className="tile">
                    <span className="tile-label">Sorting</span>
                    <strong>{settings ? (settings.auto_categorize ? "Auto" : "Off") : "…"}</strong>
                    <small>Olvane categories</small>
                  </div>
                </section>

                <DownloadTable
                  api={api}
                  records={records}
                  loading={loading}
                  partial={!known}
                  searching={search !== ""}
                  clock={clock}
                  run={run}
                  onOpen={setStatusId}
                  onAdd={() => setAddOpen(true)}
                  onRemoved={removed}
                  onUpsert={upsert}
                  onError={setBanner}
                />

                <footer className="footer">
                  <div className="footer-speed">
                    <span>Total speed</span>
                    <strong>{throughputText(total)}</strong>
                  </div>
                  <div className="graph" aria-hidden="true">
                    {history.map((value, i) => (
                      <span key={i} className="graph-bar" style={{ height: `${Math.max(7, (value / peak) * 100)}%` }} />
                    ))}
                  </div>
                  <div className="footer-counts">
                    {shown(counts.active)} active · {shown(counts.paused)} paused · {shown(counts.completed)} finished
                  </div>
                  <div className="footer-note">Close window = continue in tray</div>
                </footer>
              </>
            )}
          </main>
        </div>
      </div>

      {statusRecord && (
        <StatusWindow
          api={api}
          record={statusRecord}
          clock={clock}
          run={run}
          onClose={() => setStatusId(null)}
          onUpsert={upsert}
          onError={setBanner}
          onBannerClear={() => setBanner("")}
        />
      )}
      <AddDownloadDialog
        api={api}
        open={addOpen}
        settings={settings}
        onClose={() => setAddOpen(false)}
        onAdded={(record, current) => {
          upsert(record);
          if (current) setStatusId(record.id);
        }}
        onLateError={setBanner}
      />
      <PromptDialog prompts={api.prompts} />
    </div>
  );
}
