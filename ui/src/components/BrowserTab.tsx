import { useCallback, useEffect, useRef, useState } from "react";
import type { Api } from "../ipc";
import type { BrowserIntegrationStatus, DetectedBrowser } from "../types";
import { browserLine, browserPill, browserSummary, errorText } from "../format";
import { Icon } from "./Icon";

const POLL_MS = 3000;
const REFETCH_AFTER_PREPARE_MS = 1200;
export const EDGE_STORE_EXTENSION_ID = "hbcmkdfalgjnpoeihbcmkdfalgjnpoei";
export const BUNDLED_EXTENSION_ID = "ockpebnjfmhadgliockpebnjfmhadgli";

function Indicator({ label, ok }: { label: string; ok: boolean }) {
  return (
    <div className={`indicator ${ok ? "ok" : "bad"}`}>
      <Icon name={ok ? "check" : "alert"} />
      <span>{label}</span>
      <strong>{ok ? "Ready" : "Not ready"}</strong>
    </div>
  );
}

function browserButtonLabel(b: DetectedBrowser, opening: string): string {
  if (opening === b.id) return "Opening…";
  if (b.id === "edge") return b.extension_live ? "View Edge Add-ons" : "Get from Edge Add-ons";
  return b.extension_live ? "Extension page" : "Connect extension";
}

export function BrowserTab({ api, onError }: { api: Api; onError(text: string): void }) {
  const [status, setStatus] = useState<BrowserIntegrationStatus | null>(null);
  const [repairing, setRepairing] = useState(false);
  const [opening, setOpening] = useState("");
  const alive = useRef(true);

  const refresh = useCallback(async () => {
    try {
      const next = await api.browserIntegrationStatus();
      if (alive.current) setStatus(next);
    } catch (e) {
      if (alive.current) onError(errorText(e));
    }
  }, [api, onError]);

  useEffect(() => {
    alive.current = true;
    void refresh();
    const timer = setInterval(() => void refresh(), POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [refresh]);

  const openFor = async (browserId: string | null) => {
    setOpening(browserId ?? "default");
    try {
      await api.prepareBrowserExtension(browserId);
      setTimeout(() => {
        if (alive.current) void refresh();
      }, REFETCH_AFTER_PREPARE_MS);
    } catch (e) {
      onError(errorText(e));
    } finally {
      if (alive.current) setOpening("");
    }
  };

  const repair = async () => {
    setRepairing(true);
    try {
      await api.installBrowserIntegration();
      await refresh();
    } catch (e) {
      onError(errorText(e));
    } finally {
      if (alive.current) setRepairing(false);
    }
  };

  const report = (p: Promise<unknown>) => p.catch((e) => onError(errorText(e)));

  const summary = status ? browserSummary(status) : null;
  const folder = status?.extension_folder_path ?? "";

  return (
    <div className="settings-grid browser-tab">
      <section className="settings-card">
        {summary && <div className={`headline ${summary.ready ? "ready" : "needs-setup"}`}>{summary.headline}</div>}
        <h3>Automatic browser download capture</h3>
        <p className="card-detail">
          Browser connections are verified independently. You only need the TVL extension in browsers where you want
          downloads captured. A browser is marked <strong>Verified</strong> only after that browser's extension successfully
          reaches the TVL native host.
        </p>
        {status?.extension_contacted && status.last_extension_contact_ms !== null && (
          <p className="note">Live TVL extension handshake received recently.</p>
        )}
        <div className="indicators">
          <Indicator label="Native host" ok={!!status?.host_executable_found} />
          <Indicator label="Native manifest" ok={!!status?.native_manifest_found} />
          <Indicator label="Chrome bridge" ok={!!status?.chrome_registered} />
          <Indicator label="Edge bridge" ok={!!status?.edge_registered} />
          <Indicator label="Chromium bridge" ok={!!status?.chromium_registered} />
          <Indicator label="Live extension" ok={!!status?.extension_contacted} />
        </div>
        <div className="button-row">
          <button type="button" className="primary" disabled={opening !== ""} onClick={() => void openFor("edge")}>
            {opening === "edge" ? "Opening Edge Add-ons…" : "Get official Edge extension"}
          </button>
          <button type="button" disabled={repairing} onClick={() => void repair()}>
            {repairing ? "Repairing…" : "Repair browser bridges"}
          </button>
          <button type="button" onClick={() => void report(api.openExtensionFolder())}>
            Open extension folder
          </button>
          <button type="button" onClick={() => void report(api.openBrowserExtensionsPage())}>
            Open extensions page
          </button>
        </div>
      </section>

      <section className="settings-card">
        <h3>Browsers detected on this PC</h3>
        <p className="card-detail">
          Each browser has its own live extension status. Installing TVL's desktop bridge alone does not count as connected.
        </p>
        {summary && summary.detected.length === 0 ? (
          <p className="note">
            No supported Chromium browser was detected in the standard Windows locations. TVL itself still works normally.
          </p>
        ) : (
          <ul className="browser-list">
            {summary?.detected.map((b) => {
              const pill = browserPill(b);
              return (
                <li key={b.id} className="browser-line" data-browser={b.id}>
                  <span className="browser-badge" aria-hidden="true">
                    {b.name.slice(0, 1)}
                  </span>
                  <span className="browser-text">
                    <strong>{b.name}</strong>
                    <small>{browserLine(b)}</small>
                  </span>
                  <span className="browser-actions">
                    <span className={`pill ${pill === "Verified" ? "ready" : pill === "Update extension" ? "warn" : ""}`}>
                      {pill}
                    </span>
                    <button type="button" onClick={() => void openFor(b.id)}>
                      {browserButtonLabel(b, opening)}
                    </button>
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <section className="settings-card">
        <h3>Browser extension</h3>
        <p className="card-detail">
          The official TVL extension is published in the Microsoft Edge Add-ons store. Use "Get official Edge extension" above
          to open its listing, or the button beside a detected browser to open the page that fits it.
        </p>
        <ol className="steps">
          <li>Install Tovrel Download Manager and start it once, so that the desktop bridge is registered.</li>
          <li>In Microsoft Edge, open the store listing with the button above and choose Get.</li>
          <li>Open or reload one normal web page; Microsoft Edge turns Verified here within a few seconds.</li>
          <li>
            Chrome, Brave, Vivaldi and Opera can load the unpacked extension from TVL's resource folder for local setup:
            enable developer mode on the extensions page and load the folder below.
          </li>
        </ol>
        <div className="setting-row">
          <span>
            <strong>Bundled extension folder (local / other Chromium browsers)</strong>
            <small className="mono">{folder || "Extension folder will appear after installing TVL."}</small>
          </span>
          <span className="button-row">
            <button type="button" onClick={() => folder && void report(api.copyText(folder))}>
              Copy path
            </button>
            <button type="button" onClick={() => void report(api.openExtensionFolder())}>
              Open this folder
            </button>
          </span>
        </div>
        <div className="id-row">
          <span>Official Microsoft Edge extension ID</span>
          <code>{EDGE_STORE_EXTENSION_ID}</code>
        </div>
        <div className="id-row">
          <span>Bundled local extension ID</span>
          <code>{status?.extension_id || BUNDLED_EXTENSION_ID}</code>
        </div>
      </section>
    </div>
  );
}
