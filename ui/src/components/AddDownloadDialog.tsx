import { useEffect, useRef, useState } from "react";
import type { FormEvent } from "react";
import type { Api } from "../ipc";
import type { AppSettings, DownloadRecord } from "../types";
import { errorText, shortFolder } from "../format";
import { Icon } from "./Icon";
import { useModalDialog } from "./useModalDialog";

const PICKED_FOLDER_TEXT = "Opens the Windows folder picker — no path typing.";
// A browser page has no folder picker: the path is typed in a dialog of the page.
export const TYPED_FOLDER_TEXT = "You type the folder's path: a browser page has no folder picker.";

interface Props {
  api: Api;
  open: boolean;
  settings: AppSettings | null;
  onClose(): void;
  /** `current` is false for the reply of a request made before the dialog was last closed. */
  onAdded(record: DownloadRecord, current: boolean): void;
  /** A failure that arrived after the dialog was closed. */
  onLateError(text: string): void;
}

export function AddDownloadDialog({ api, open, settings, onClose, onAdded, onLateError }: Props) {
  const [url, setUrl] = useState("");
  const [mode, setMode] = useState<"auto" | "custom">("auto");
  const [folder, setFolder] = useState<string | null>(null);
  const [connections, setConnections] = useState(12);
  const [error, setError] = useState("");
  // Stays set across a close while the request runs, so a reopened dialog offers no second add.
  const [busy, setBusy] = useState(false);
  // Counts the closings; a reply made for an earlier opening is not this dialog's any more.
  const opening = useRef(0);
  const dialog = useRef<HTMLFormElement>(null);
  useModalDialog(dialog, open, onClose);

  useEffect(() => {
    if (open) {
      setConnections(settings ? settings.default_connections : 12);
    } else {
      opening.current++;
      setError("");
      setFolder(null);
      setMode("auto");
    }
    // Only opening resets the slider; a settings reload while open keeps the user's choice.
  }, [open]);

  if (!open) return null;

  const chooseFolder = async () => {
    try {
      // A folder chosen already is where a second look starts.
      const chosen = await api.pickFolder("Choose download folder", folder ?? settings?.download_root ?? null);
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
    const asked = opening.current;
    try {
      const record = await api.addDownload(link, mode === "custom" ? folder : null, connections);
      setBusy(false);
      const current = asked === opening.current;
      onAdded(record, current);
      if (!current) return;
      setUrl("");
      onClose();
    } catch (e) {
      setBusy(false);
      if (asked === opening.current) setError(errorText(e));
      else onLateError(`Download was not added: ${errorText(e)}`);
    }
  };

  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <form
        ref={dialog}
        className="dialog add-dialog"
        role="dialog"
        aria-modal="true"
        aria-label="Add download"
        tabIndex={-1}
        onSubmit={submit}
      >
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
            data-autofocus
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
              <small>{folder ? shortFolder(folder) : api.inBrowser ? TYPED_FOLDER_TEXT : PICKED_FOLDER_TEXT}</small>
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
