import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import type { Api } from "../ipc";
import type { DownloadRecord } from "../types";
import { CATEGORIES } from "../types";
import {
  byteText,
  dateText,
  effectiveSpeed,
  percentText,
  percentage,
  speedText,
  tableStatusText,
  tableTimeLeft,
} from "../format";
import { deleteFlow, moveFlow } from "../flows";
import { BRAND_MARK, Icon } from "./Icon";

interface Props {
  api: Api;
  records: DownloadRecord[];
  loading: boolean;
  /** Only the first rows of the list are in yet. */
  partial: boolean;
  searching: boolean;
  clock: number;
  run: (work: () => Promise<unknown>) => Promise<void>;
  onOpen(id: string): void;
  onAdd(): void;
  onRemoved(id: string): void;
  onUpsert(record: DownloadRecord): void;
  onError(text: string): void;
}

export function categoryIcon(category: string): string {
  return (CATEGORIES as readonly string[]).includes(category) ? category.toLowerCase() : "download";
}

// Lists longer than this draw only the rows in view of the workspace's scroll.
export const WINDOWED_FROM = 100;
const ROW_ESTIMATE_PX = 58;
const OVERSCAN_ROWS = 8;

interface RowProps {
  api: Api;
  record: DownloadRecord;
  /** The row's effective speed; a row re-renders only when it or its record changes. */
  speed: number;
  index: number;
  run: Props["run"];
  onOpen(id: string): void;
  onRemoved(id: string): void;
  onUpsert(record: DownloadRecord): void;
  onError(text: string): void;
  measure?: (node: HTMLTableRowElement | null) => void;
}

const Row = memo(function Row({ api, record: r, speed: s, index, run, measure, ...props }: RowProps) {
  const pct = percentage(r);
  const finalizing = r.status === "finalizing";
  const canPause = ["downloading", "queued", "probing"].includes(r.status);
  const canResume = ["paused", "failed", "cancelled"].includes(r.status);
  return (
    <tr data-status={r.status} data-index={index} aria-rowindex={index + 2} ref={measure}>
      <td className="col-name">
        <button type="button" className="name-cell" title="Open download status" onClick={() => props.onOpen(r.id)}>
          <Icon name={categoryIcon(r.category)} className="category-icon" />
          <span className="name-text">
            <span className="file-name" title={r.filename}>
              {r.filename}
            </span>
            <small>{r.accept_ranges ? `${r.category} · ${r.connections} connections` : `${r.category} · single stream`}</small>
            {r.error && (
              <small className="row-error" title={r.error}>
                {r.error}
              </small>
            )}
          </span>
        </button>
      </td>
      <td>{byteText(r.total_size)}</td>
      <td>
        <span className={`status status-${r.status}`}>{tableStatusText(r.status)}</span>
      </td>
      <td>{r.status === "downloading" && s === 0 ? "0.00 MB/s" : speedText(s)}</td>
      <td>{tableTimeLeft(r, s)}</td>
      <td className="col-date">{dateText(r.created_at)}</td>
      <td>
        <div className="progress">
          <div className="progress-bar">
            <span style={{ width: `${pct}%` }} />
          </div>
          <span className="progress-text">{percentText(pct)}</span>
        </div>
      </td>
      <td>
        <div className="actions">
          {canPause && (
            <button type="button" className="icon-button" title="Pause" aria-label="Pause" onClick={() => void run(() => api.pauseDownload(r.id))}>
              <Icon name="pause" />
            </button>
          )}
          {canResume && (
            <button type="button" className="icon-button" title="Resume" aria-label="Resume" onClick={() => void run(() => api.resumeDownload(r.id))}>
              <Icon name="play" />
            </button>
          )}
          {(canPause || canResume) && (
            <button type="button" className="icon-button" title="Stop" aria-label="Stop" onClick={() => void run(() => api.cancelDownload(r.id, false))}>
              <Icon name="stop" />
            </button>
          )}
          {r.status === "completed" && (
            <button
              type="button"
              className="icon-button"
              title="Show in folder"
              aria-label="Show in folder"
              onClick={() => void run(() => api.showInFolder(r.id))}
            >
              <Icon name="folder" />
            </button>
          )}
          <button
            type="button"
            className="icon-button"
            disabled={r.status === "moving" || finalizing}
            title={finalizing ? "Wait until TVL finishes combining the downloaded segments" : "Move download to another folder"}
            aria-label="Move download"
            onClick={() => void moveFlow(api, r, run, props.onUpsert, props.onError)}
          >
            <Icon name="move" />
          </button>
          <button
            type="button"
            className="icon-button danger"
            disabled={finalizing}
            title={finalizing ? "Wait until finalization finishes before deleting" : "Delete file from PC"}
            aria-label="Delete download"
            onClick={() => void deleteFlow(api, r, run, props.onRemoved, props.onError)}
          >
            <Icon name="trash" />
          </button>
        </div>
      </td>
    </tr>
  );
});

/** A row-high gap standing for the rows out of view. */
function Spacer({ height }: { height: number }) {
  if (height <= 0) return null;
  return (
    <tr className="row-spacer" aria-hidden="true">
      <td colSpan={8} style={{ height }} />
    </tr>
  );
}

export function DownloadTable(props: Props) {
  const { api, records, loading, partial, searching, clock, run } = props;
  const windowed = !loading && records.length >= WINDOWED_FROM;
  const body = useRef<HTMLTableSectionElement>(null);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);

  // The workspace scrolls the table with what lies above it; the rows start `margin` below its top.
  useLayoutEffect(() => {
    const tbody = body.current;
    const parent = tbody?.closest<HTMLElement>(".workspace") ?? null;
    if (parent !== scroller) setScroller(parent);
    if (!windowed || !tbody || !parent) return;
    const top = Math.round(tbody.getBoundingClientRect().top - parent.getBoundingClientRect().top + parent.scrollTop);
    if (top !== margin) setMargin(top);
  });

  // Stable while the order of the rows is, so that a progress event or a tick does not work out
  // the position of every row again.
  const order = useRef<string[]>([]);
  const ids = useMemo(() => {
    const previous = order.current;
    if (previous.length === records.length && records.every((r, i) => r.id === previous[i])) return previous;
    return (order.current = records.map((r) => r.id));
  }, [records]);
  const keyOf = useCallback((i: number) => ids[i] ?? i, [ids]);
  const virtualizer = useVirtualizer({
    count: records.length,
    enabled: windowed,
    getScrollElement: () => scroller,
    estimateSize: () => ROW_ESTIMATE_PX,
    getItemKey: keyOf,
    overscan: OVERSCAN_ROWS,
    scrollMargin: margin,
  });

  // An empty view of a partial list may not be empty at all.
  if (loading || (partial && records.length === 0)) {
    return <div className="table-placeholder">Loading downloads…</div>;
  }

  if (records.length === 0) {
    return (
      <div className="empty-state">
        <img src={BRAND_MARK} alt="" />
        {searching ? (
          <>
            <h2>No matching downloads</h2>
            <p>Try another search or category.</p>
          </>
        ) : (
          <>
            <h2>Your downloads are ready to fly</h2>
            <p>Add a link or use the browser extension. TVL sorts each file into the right olvane folder automatically.</p>
            <button type="button" className="primary" onClick={props.onAdd}>
              Add your first download
            </button>
          </>
        )}
      </div>
    );
  }

  const row = (r: DownloadRecord, index: number, measure?: RowProps["measure"]) => (
    <Row
      key={r.id}
      api={api}
      record={r}
      speed={effectiveSpeed(r, clock)}
      index={index}
      run={run}
      onOpen={props.onOpen}
      onRemoved={props.onRemoved}
      onUpsert={props.onUpsert}
      onError={props.onError}
      measure={measure}
    />
  );

  let rows;
  if (windowed) {
    const items = virtualizer.getVirtualItems();
    const before = items.length ? items[0].start - margin : 0;
    const after = items.length ? virtualizer.getTotalSize() - (items[items.length - 1].end - margin) : 0;
    rows = (
      <>
        <Spacer height={before} />
        {items.map((item) => row(records[item.index], item.index, virtualizer.measureElement))}
        <Spacer height={after} />
      </>
    );
  } else {
    rows = records.map((r, i) => row(r, i));
  }

  return (
    <div className="table-wrap">
      <table className="downloads" aria-rowcount={records.length + 1} aria-busy={partial || undefined}>
        <colgroup>
          <col className="col-name" />
          <col className="col-size" />
          <col className="col-status" />
          <col className="col-speed" />
          <col className="col-left" />
          <col className="col-date" />
          <col className="col-progress" />
          <col className="col-actions" />
        </colgroup>
        <thead>
          <tr aria-rowindex={1}>
            <th>Name</th>
            <th>Size</th>
            <th>Status</th>
            <th>Speed</th>
            <th>Time left</th>
            <th>Date added</th>
            <th>Progress</th>
            <th aria-label="Actions" />
          </tr>
        </thead>
        <tbody ref={body}>{rows}</tbody>
      </table>
    </div>
  );
}
