import { useEffect, useState } from "react";
import type { FormEvent } from "react";
import type { Api } from "../ipc";
import type { AppSettings, DownloadRecord } from "../types";
import { errorText, shortFolder } from "../format";
import { Icon } from "./Icon";

interface Props {
  api: Api;
  open: boolean;
  settings: AppSettings | null;
  onClose(): void;
  onAdded(record: DownloadRecord): void;
}

export function AddDownloadDialog({ api, open, settings, onClose, onAdded }: Props) {
  const [url, setUrl] = useState("");
  const [mode, setMode] = useState<"auto" | "custom">("auto");
  const [folder, setFolder] = useState<string | null>(null);
  const [connections, setConnections] = useState(12);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (open) {
      setConnections(settings ? settings.default_connections : 12);
    } else {
      setError("");
      setBusy(false);
      setFolder(null);
      setMode("auto");
    }
    // Only opening resets the slider; a settings reload while open keeps the user's choice.
  }, [open]);

  if (!open) return null;

  const chooseFolder = async () => {
    try {
      const chosen = await api.pickFolder("Choose download folder", settings?.download_root ?? null);
      if (chosen !== null && chosen.trim() !== "") {
        setFolder(chosen);
        setMode("custom");
      }
    } catch (e) {
      setError(errorText(e));
    }
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const link = url.trim();
    if (!/^https?:\/\//i.test(link)) {
      setError("Enter a valid HTTP or HTTPS download link.");
      return;
    }
    if (mode === "custom" && !folder) {
      setError("Choose a destination folder first.");
      return;
    }
    setError("");
    setBusy(true);
    try {
      const record = await api.addDownload(link, mode === "custom" ? folder : null, connections);
      onAdded(record);
      setUrl("");
      onClose();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <form className="dialog add-dialog" role="dialog" aria-modal="true" aria-label="Add download" onSubmit={submit}>
        <header className="dialog-head">
          <div className="dialog-titles">
            <div className="eyebrow">NEW DOWNLOAD</div>
            <h2>Add download</h2>
            <p>TVL will inspect the server, choose a category, and use parallel connections when supported.</p>
          </div>
          <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
            <Icon name="close" />
          </button>
        </header>

        <label className="field">
          <span>Download link</span>
          <input
            type="text"
            autoFocus
            placeholder="https://example.com/files/setup.zip"
            value={url}
            onChange={(e) => setUrl(e.target.value)}
          />
        </label>

        <div className="field">
          <span>Destination</span>
          <div className="destination-cards">
            <button
              type="button"
              className={`destination${mode === "auto" ? " selected" : ""}`}
              aria-pressed={mode === "auto"}
              onClick={() => setMode("auto")}
            >
              <strong>Automatic sorting</strong>
              <em>Recommended</em>
              <small>Programs, Compressed, Images, Videos, Audio, Documents or Other inside TovDownloadManager.</small>
            </button>
            <button
              type="button"
              className={`destination${mode === "custom" ? " selected" : ""}`}
              aria-pressed={mode === "custom"}
              onClick={() => void chooseFolder()}
            >
              <strong>Choose a folder</strong>
              <em>Custom</em>
              <small>{folder ? shortFolder(folder) : "Opens the Windows folder picker — no path typing."}</small>
            </button>
          </div>
        </div>

        <label className="field">
          <span className="slider-head">
            <span>Connection limit</span>
            <strong>{connections}</strong>
          </span>
          <small>TVL automatically uses fewer connections for small files.</small>
          <input
            type="range"
            min={1}
            max={32}
            value={connections}
            aria-label="Connection limit"
            onChange={(e) => setConnections(Number(e.target.value))}
          />
        </label>

        {error && (
          <p className="dialog-error" role="alert">
            {error}
          </p>
        )}

        <footer className="dialog-buttons">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={busy}>
            {busy ? "Checking server…" : "Start download"}
          </button>
        </footer>
      </form>
    </div>
  );
}
