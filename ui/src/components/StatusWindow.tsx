import { useEffect, useRef, useState } from "react";
import type { Api } from "../ipc";
import type { DownloadRecord, SegmentProgress } from "../types";
import {
  byteText,
  effectiveSpeed,
  isExpiredLinkFailure,
  percentText,
  percentage,
  speedText,
  stateText,
  statusTimeLeft,
} from "../format";
import { moveFlow } from "../flows";
import { BRAND_MARK, Icon } from "./Icon";
import { useModalDialog } from "./useModalDialog";

interface Props {
  api: Api;
  record: DownloadRecord;
  /** The page's clock: a rate is judged by its age as the table and the totals judge it. */
  clock: number;
  run: (work: () => Promise<unknown>) => Promise<void>;
  onClose(): void;
  onUpsert(record: DownloadRecord): void;
  onError(text: string): void;
  onBannerClear(): void;
}

const FAST_POLL_MS = 350;
const SLOW_POLL_MS = 900;

function segmentFill(s: SegmentProgress): number {
  if (typeof s.total === "number" && s.total > 0) return Math.min(100, (s.downloaded / s.total) * 100);
  return s.status === "complete" ? 100 : 0;
}

function segmentBytes(s: SegmentProgress): string {
  return `${byteText(s.downloaded)}${typeof s.total === "number" ? ` / ${byteText(s.total)}` : ""}`;
}

export function StatusWindow({ api, record, clock, run, onClose, onUpsert, onError, onBannerClear }: Props) {
  const [segments, setSegments] = useState<SegmentProgress[]>([]);
  const [freshUrl, setFreshUrl] = useState("");
  const [busy, setBusy] = useState(false);
  const [details, setDetails] = useState(true);
  const { id, status } = record;
  const dialog = useRef<HTMLElement>(null);
  useModalDialog(dialog, true, onClose);

  useEffect(() => {
    setSegments([]);
    setFreshUrl("");
  }, [id]);

  useEffect(() => {
    let alive = true;
    const poll = async () => {
      try {
        const next = await api.downloadSegmentProgress(id);
        if (alive && Array.isArray(next)) setSegments(next);
      } catch {
        // the next poll tries again
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), status === "downloading" ? FAST_POLL_MS : SLOW_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [api, id, status]);

  const busyWhile = async (task: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await task();
    } finally {
      setBusy(false);
    }
  };
  const act = (work: () => Promise<unknown>) => busyWhile(() => run(work));

  const pct = percentage(record);
  const speed = effectiveSpeed(record, clock);
  const expired = isExpiredLinkFailure(record);
  const finalizing = status === "finalizing";
  const moving = status === "moving";
  const known = typeof record.total_size === "number";
  const onDisk = segments.reduce((sum, s) => sum + (s.downloaded || 0), 0);
  const blocks: SegmentProgress[] =
    segments.length > 0
      ? segments
      : Array.from({ length: Math.max(1, record.connections) }, (_, index) => ({
          index,
          start: 0,
          end: null,
          downloaded: 0,
          total: null,
          status: "waiting",
        }));

  const refresh = () => {
    const link = freshUrl.trim();
    void act(async () => {
      const updated = await api.refreshDownloadSource(id, link);
      onUpsert(updated);
      onBannerClear();
      setFreshUrl("");
    });
  };

  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <section
        ref={dialog}
        className="dialog status-window"
        role="dialog"
        aria-modal="true"
        aria-label="Download status"
        tabIndex={-1}
      >
        <header className="dialog-head">
          <img className="brand-mark" src={BRAND_MARK} alt="" />
          <div className="dialog-titles">
            <div className="eyebrow">DOWNLOAD STATUS</div>
            <h2 title={record.filename}>{record.filename}</h2>
            <div className={`state state-${status}`}>{stateText(status)}</div>
          </div>
          <button type="button" className="icon-button" aria-label="Close download status" onClick={onClose}>
            <Icon name="close" />
          </button>
        </header>

        <dl className="info">
          <dt>URL</dt>
          <dd className="mono">{record.url}</dd>
          <dt>Save to</dt>
          <dd className="mono">{record.save_path}</dd>
          <dt>File size</dt>
          <dd>{byteText(record.total_size)}</dd>
          <dt>Downloaded</dt>
          <dd>
            {byteText(record.downloaded)}
            {known && ` of ${byteText(record.total_size)}`}
            {` (${pct >= 10 ? pct.toFixed(1) : pct.toFixed(2)}%)`}
          </dd>
          <dt>Transfer rate</dt>
          <dd>{status === "downloading" ? (speed > 0 ? speedText(speed) : "0.00 MB/s") : "—"}</dd>
          <dt>Time left</dt>
          <dd>{statusTimeLeft(record, speed)}</dd>
          <dt>Resume capability</dt>
          <dd>{record.accept_ranges ? "Yes — server supports byte ranges" : "No / single stream"}</dd>
          <dt>Connections</dt>
          <dd>{record.connections === 1 ? "1 connection" : `${record.connections} connections`}</dd>
        </dl>

        <div className="big-progress">
          <div className="progress-bar">
            <span style={{ width: `${pct}%` }} />
          </div>
          <strong>{percentText(pct)}</strong>
        </div>
        {record.error && <p className="status-error">{record.error}</p>}

        {expired && (
          <div className="fresh-link">
            <strong>Your downloaded parts are safe.</strong>
            <p>
              Get a new link for the same file from the original website. If the browser extension captures it, TVL will
              reconnect automatically. Or paste the fresh link here and TVL will verify the file size before continuing only
              the missing ranges.
            </p>
            <div className="fresh-link-form">
              <input
                type="url"
                placeholder="Paste fresh download URL…"
                aria-label="Fresh download URL"
                spellCheck={false}
                value={freshUrl}
                onChange={(e) => setFreshUrl(e.target.value)}
              />
              <button type="button" className="primary" disabled={busy || freshUrl.trim() === ""} onClick={refresh}>
                Continue existing download
              </button>
            </div>
          </div>
        )}

        <div className="status-buttons">
          <button type="button" onClick={() => setDetails((d) => !d)}>
            {details ? "Hide details" : "Show details"}
          </button>
          <div className="status-actions">
            <button
              type="button"
              disabled={busy || moving || finalizing}
              title={finalizing ? "Wait until TVL finishes combining the downloaded segments" : undefined}
              onClick={() => void busyWhile(() => moveFlow(api, record, run, onUpsert, onError))}
            >
              {moving ? "Moving…" : "Move download"}
            </button>
            {status === "completed" && (
              <>
                <button type="button" disabled={busy} onClick={() => void act(() => api.showInFolder(id))}>
                  Show in folder
                </button>
                <button type="button" disabled={busy} onClick={() => void act(() => api.openDownloadedFile(id))}>
                  Open file
                </button>
              </>
            )}
            {["downloading", "queued", "probing"].includes(status) && (
              <button type="button" disabled={busy} onClick={() => void act(() => api.pauseDownload(id))}>
                Pause
              </button>
            )}
            {["paused", "failed", "cancelled"].includes(status) && !expired && (
              <button type="button" className="primary" disabled={busy} onClick={() => void act(() => api.resumeDownload(id))}>
                Resume
              </button>
            )}
            {status !== "completed" && !finalizing && (
              <button type="button" className="danger" disabled={busy} onClick={() => void act(() => api.cancelDownload(id, false))}>
                Cancel
              </button>
            )}
          </div>
        </div>

        {details && (
          <div className="segments">
            <div className="segments-head">
              <span>
                Parallel map <strong>{segments.length > 0 ? segments.length : record.connections} streams</strong>
              </span>
              <span>
                Segment bytes on disk <strong>{byteText(onDisk)}</strong>
              </span>
            </div>
            <div className="segment-strip">
              {blocks.map((s) => (
                <span
                  key={s.index}
                  className={`segment segment-${s.status}`}
                  title={`Connection ${s.index + 1}: ${segmentBytes(s)}`}
                >
                  <span style={{ width: `${segmentFill(s)}%` }} />
                </span>
              ))}
            </div>
            {segments.length > 0 && (
              <table className="segment-table">
                <thead>
                  <tr>
                    <th>#</th>
                    <th>Downloaded</th>
                    <th>Range</th>
                    <th>Status</th>
                  </tr>
                </thead>
                <tbody>
                  {segments.map((s) => (
                    <tr key={s.index}>
                      <td>{s.index + 1}</td>
                      <td>{segmentBytes(s)}</td>
                      <td>{typeof s.end === "number" ? `${byteText(s.start)} – ${byteText(s.end + 1)}` : "Streaming"}</td>
                      <td>{s.status}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </div>
        )}
      </section>
    </div>
  );
}
