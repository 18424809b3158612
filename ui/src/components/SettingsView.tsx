import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { KeyboardEvent, ReactNode } from "react";
import type { Api } from "../ipc";
import type { AppSettings, SpeedTestResult } from "../types";
import { CATEGORIES } from "../types";
import { errorText, throughputText } from "../format";
import { BrowserTab } from "./BrowserTab";
import { BRAND_MARK } from "./Icon";

const tabId = (t: Tab) => `settings-tab-${t}`;
const panelId = (t: Tab) => `settings-panel-${t}`;

type Tab = "general" | "downloads" | "connection" | "browser" | "about";

const TABS: { id: Tab; label: string }[] = [
  { id: "general", label: "General" },
  { id: "downloads", label: "Downloads" },
  { id: "connection", label: "Connection" },
  { id: "browser", label: "Browser" },
  { id: "about", label: "About" },
];

export const PRODUCT_LINKS = [
  { label: "Tovrel website", url: "https://tovrel.example/" },
  { label: "TVL product page", url: "https://tovrel.example/software/tvl" },
  { label: "Creator profile", url: "https://tovrel.example/people/founder" },
];

interface Props {
  api: Api;
  settings: AppSettings | null;
  onSaved(settings: AppSettings): void;
  onError(text: string): void;
}

function Card({ title, detail, children }: { title: string; detail?: string; children?: ReactNode }) {
  return (
    <section className="settings-card">
      <h3>{title}</h3>
      {detail && <p className="card-detail">{detail}</p>}
      {children}
    </section>
  );
}

function SwitchRow(props: { title: string; detail: string; checked: boolean; onChange(value: boolean): void }) {
  return (
    <label className="switch-row">
      <span>
        <strong>{props.title}</strong>
        <small>{props.detail}</small>
      </span>
      <input type="checkbox" className="switch" checked={props.checked} onChange={(e) => props.onChange(e.target.checked)} />
    </label>
  );
}

function SliderRow(props: {
  title: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  suffix?: string;
  onChange(value: number): void;
}) {
  return (
    <label className="slider-row">
      <span className="slider-head">
        <strong>{props.title}</strong>
        <span>
          {props.value}
          {props.suffix ?? ""}
        </span>
      </span>
      <input
        type="range"
        aria-label={props.title}
        min={props.min}
        max={props.max}
        step={props.step ?? 1}
        value={props.value}
        onChange={(e) => props.onChange(Number(e.target.value))}
      />
    </label>
  );
}

/** The largest speed limit the back end keeps, in KB/s; it would cut a larger one down to this. */
export const MAX_LIMIT_KBPS = 10_000_000;

/** The speed limit an entry stands for: one that is not a number counts as 0, a negative one too. */
function speedLimitOf(text: string): number {
  const value = Number(text.trim());
  if (Number.isNaN(value) || value <= 0) return 0;
  // The back end keeps whole KB/s.
  return Math.min(Math.floor(value), MAX_LIMIT_KBPS);
}

/** A number field: what is typed stays while the field is being edited, and then shows the value it gave. */
function SpeedLimitField(props: { label: string; value: number; suffix: string; onChange(value: number): void }) {
  const [typed, setTyped] = useState<string | null>(null);
  return (
    <span className="number-input">
      <input
        type="number"
        min={0}
        step={1}
        inputMode="numeric"
        aria-label={props.label}
        value={typed ?? String(props.value)}
        onChange={(e) => {
          setTyped(e.target.value);
          props.onChange(speedLimitOf(e.target.value));
        }}
        onBlur={() => setTyped(null)}
      />
      <span>{props.suffix}</span>
    </span>
  );
}

export function SettingsView({ api, settings, onSaved, onError }: Props) {
  const [tab, setTab] = useState<Tab>("general");
  // Only the fields the user changed; the others follow the application's settings.
  const [edits, setEdits] = useState<Partial<AppSettings>>({});
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<SpeedTestResult | null>(null);
  const [version, setVersion] = useState("");
  const tabButtons = useRef<Partial<Record<Tab, HTMLButtonElement | null>>>({});


  // A layout effect, so that the listener exists as soon as the view is on screen.
  useLayoutEffect(() => {
    const toBrowser = () => setTab("browser");
    window.addEventListener("tvl-open-browser-settings", toBrowser);
    return () => window.removeEventListener("tvl-open-browser-settings", toBrowser);
  }, []);

  useEffect(() => {
    let alive = true;
    api
      .appVersion()
      .then((v) => alive && setVersion(v))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [api]);

  if (!settings) return <div className="table-placeholder">Loading settings…</div>;
  const copy: AppSettings = { ...settings, ...edits };

  const edit = (patch: Partial<AppSettings>) => setEdits((e) => ({ ...e, ...patch }));

  const save = async () => {
    setSaving(true);
    const sent = edits;
    try {
      const saved = await api.saveSettings(copy);
      // Edits made while saving stay; the saved ones now come from the reply.
      setEdits((e) =>
        Object.fromEntries(
          Object.entries(e).filter(([k, v]) => sent[k as keyof AppSettings] !== v),
        ) as Partial<AppSettings>,
      );
      onSaved(saved);
    } catch (e) {
      onError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const chooseRoot = async () => {
    try {
      const chosen = await api.pickFolder("Choose where TovDownloadManager should live", copy.download_root);
      if (chosen !== null && chosen.trim() !== "") edit({ download_root: chosen });
    } catch (e) {
      onError(errorText(e));
    }
  };

  const speedTest = async () => {
    setTesting(true);
    setResult(null);
    try {
      setResult(await api.networkSpeedTest());
    } catch (e) {
      onError(errorText(e));
    } finally {
      setTesting(false);
    }
  };

  // Arrow keys, Home and End move between the tabs and select the one they reach.
  const onTabKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const at = TABS.findIndex((t) => t.id === tab);
    const to =
      event.key === "ArrowRight"
        ? (at + 1) % TABS.length
        : event.key === "ArrowLeft"
          ? (at + TABS.length - 1) % TABS.length
          : event.key === "Home"
            ? 0
            : event.key === "End"
              ? TABS.length - 1
              : -1;
    if (to < 0) return;
    event.preventDefault();
    setTab(TABS[to].id);
    tabButtons.current[TABS[to].id]?.focus();
  };

  const openLink = (url: string) => api.openExternalUrl(url).catch((e) => onError(errorText(e)));

  return (
    <div className="settings">
      <div className="tabs" role="tablist" aria-label="Settings" onKeyDown={onTabKey}>
        {TABS.map((t) => (
          <button
            key={t.id}
            ref={(el) => {
              tabButtons.current[t.id] = el;
            }}
            type="button"
            role="tab"
            id={tabId(t.id)}
            aria-selected={tab === t.id}
            aria-controls={panelId(t.id)}
            tabIndex={tab === t.id ? 0 : -1}
            className={tab === t.id ? "active" : ""}
            onClick={() => setTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {TABS.filter((t) => t.id !== tab).map((t) => (
        <div key={t.id} role="tabpanel" id={panelId(t.id)} aria-labelledby={tabId(t.id)} hidden />
      ))}

      <div className="tab-panel" role="tabpanel" id={panelId(tab)} aria-labelledby={tabId(tab)} tabIndex={0}>
      {tab === "general" && (
        <div className="settings-grid">
          <Card title="Desktop behavior" detail="TVL works like a real download manager even when the main window is hidden.">
            <SwitchRow
              title="Keep running in the system tray"
              detail="Closing the window hides TVL; active downloads and browser capture continue in the background."
              checked={copy.close_to_tray}
              onChange={(v) => edit({ close_to_tray: v })}
            />
            <SwitchRow
              title="Start TVL with Windows"
              detail="Starts quietly in the tray so browser capture is available without opening the main window."
              checked={copy.start_with_windows}
              onChange={(v) => edit({ start_with_windows: v })}
            />
          </Card>
          <Card title="Updates" detail="Keep TVL current with security, browser-capture, and performance improvements.">
            <SwitchRow
              title="Check for updates automatically"
              detail="TVL checks the official Tovrel HTTPS update manifest at startup and periodically. You decide when to install."
              checked={copy.check_for_updates}
              onChange={(v) => edit({ check_for_updates: v })}
            />
          </Card>
          <Card title="Appearance" detail="Olvane design language shared with the Tovrel product family.">
            <div className="setting-row">
              <span>
                <strong>Theme</strong>
                <small>Use the olvane lamp in the top-right corner to switch instantly.</small>
              </span>
              <span className="pill">{copy.theme === "dark" ? "Dark" : "Light"}</span>
            </div>
          </Card>
        </div>
      )}

      {tab === "downloads" && (
        <div className="settings-grid">
          <Card
            title="Download location"
            detail="Choose one base location; TVL creates and manages its own folders automatically."
          >
            <div className="setting-row">
              <span>
                <strong>TovDownloadManager folder</strong>
                <small className="mono">{copy.download_root}</small>
              </span>
              <button type="button" onClick={() => void chooseRoot()}>
                Choose base folder
              </button>
            </div>
            <SwitchRow
              title="Automatically sort downloads"
              detail="Files go into Programs, Compressed, Images, Videos, Audio, Documents, or Other based on extension and server content type."
              checked={copy.auto_categorize}
              onChange={(v) => edit({ auto_categorize: v })}
            />
            {copy.auto_categorize && (
              <ul className="category-list">
                {CATEGORIES.map((c) => (
                  <li key={c}>{c}</li>
                ))}
              </ul>
            )}
          </Card>
          <Card title="Queue" detail="Control how many complete files TVL downloads at the same time.">
            <SliderRow
              title="Simultaneous downloads"
              min={1}
              max={10}
              suffix=" files"
              value={copy.max_active_downloads}
              onChange={(v) => edit({ max_active_downloads: v })}
            />
          </Card>
        </div>
      )}

      {tab === "connection" && (
        <div className="settings-grid">
          <Card
            title="Acceleration"
            detail="Parallel range requests are used only when the remote server supports them. More connections cannot exceed the server or internet connection's real limit."
          >
            <SliderRow
              title="Maximum connections per file"
              min={1}
              max={32}
              value={copy.default_connections}
              onChange={(v) => edit({ default_connections: v })}
            />
            <SliderRow
              title="Automatic retry attempts"
              min={0}
              max={10}
              value={copy.retry_count}
              onChange={(v) => edit({ retry_count: v })}
            />
            <SliderRow
              title="Retry base delay"
              min={250}
              max={5000}
              step={250}
              suffix=" ms"
              value={copy.retry_delay_ms}
              onChange={(v) => edit({ retry_delay_ms: v })}
            />
            <label className="number-row">
              <span>
                <strong>Per-download speed limit</strong>
                <small>0 means unlimited. The download engine enforces this limit on every connection of a download together.</small>
              </span>
              <SpeedLimitField
                label="Per-download speed limit"
                value={copy.bandwidth_limit_kbps}
                suffix=" KB/s"
                onChange={(v) => edit({ bandwidth_limit_kbps: v })}
              />
            </label>
          </Card>
          <Card
            title="Internet connection test"
            detail="A real short transfer test. TVL uses Cloudflare first and automatically falls back to Tovrel's public download route if the speed endpoint rejects the request."
          >
            <button type="button" className="primary" disabled={testing} onClick={() => void speedTest()}>
              {testing ? "Testing…" : "Run real speed test"}
            </button>
            {result && (
              <div className="speed-result">
                <strong>{throughputText(result.download_bps)}</strong>
                <span>
                  {result.latency_ms} ms latency · {(result.bytes_tested / 1_000_000).toFixed(1)} MB sampled
                </span>
              </div>
            )}
          </Card>
        </div>
      )}

      {tab === "browser" && <BrowserTab api={api} onError={onError} />}

      {tab === "about" && (
        <div className="settings-grid">
          <section className="settings-card about">
            <img className="about-mark" src={BRAND_MARK} alt="" />
            <div className="eyebrow">TOVREL</div>
            <h3>Tovrel Download Manager</h3>
            <div className="about-version">Version {version || "…"}</div>
            <p>
              Tovrel Download Manager splits each file into byte ranges fetched over several connections at once, keeps a
              lasting list of your downloads, continues interrupted transfers from the bytes already on disk and takes over
              downloads from Chromium-based browsers through the TVL extension.
            </p>
            <div className="link-buttons">
              {PRODUCT_LINKS.map((l) => (
                <button key={l.url} type="button" onClick={() => void openLink(l.url)}>
                  {l.label}
                </button>
              ))}
            </div>
          </section>
          <Card title="License">
            <p>
              Tovrel Download Manager is free to use on personal and business computers. It is provided as is, without
              warranty of any kind; redistribution of modified copies under the Tovrel name needs the maker's permission.
            </p>
          </Card>
          <Card title="Product links">
            <ul className="product-links">
              {PRODUCT_LINKS.map((l) => (
                <li key={l.url}>
                  <button type="button" className="link" onClick={() => void openLink(l.url)}>
                    {l.label}
                  </button>
                  <span className="mono">{l.url}</span>
                </li>
              ))}
            </ul>
          </Card>
        </div>
      )}

      {tab !== "browser" && tab !== "about" && (
        <div className="save-bar">
          <span>Changes affect new downloads immediately after saving.</span>
          <button type="button" className="primary" disabled={saving} onClick={() => void save()}>
            {saving ? "Saving…" : "Save settings"}
          </button>
        </div>
      )}
      </div>
    </div>
  );
}
