// Keeps the download list from going back in time. Events and command replies travel apart (the
// event stream and the reply of a request), so a reply can arrive after events that are newer
// than it: an add whose download has already completed, a reload read before the last update.
// Each reply remembers how many events had arrived when its request was sent; a record for which
// an event came later is left as the events made it. The events themselves stay authoritative:
// every change of a download brings one.
import type { Api } from "./ipc";
import type { DownloadRecord } from "./types";
import type { DownloadStore } from "./downloadStore";

export class ListSync {
  private seq = 0;
  private readonly touched = new Map<string, number>();
  private readonly sentAt = new WeakMap<object, number>();
  // Removed downloads. An id is never given again, so whatever names one later is older than the
  // removal: an event of a change made just before it (a bulk change, a run's last report) that
  // travelled behind its reply.
  private readonly gone = new Set<string>();

  /** An event (or a removal) changed this download. */
  touch(id: string): void {
    this.touched.set(id, ++this.seq);
  }

  /** The back end removed this download: it does not come back. */
  remove(id: string): void {
    this.touch(id);
    this.gone.add(id);
  }

  /** The api with its record replies stamped with the moment their request was sent. */
  track(api: Api): Api {
    const stamp =
      <A extends unknown[], T>(call: (...args: A) => Promise<T>) =>
      async (...args: A): Promise<T> => {
        const at = this.seq;
        const reply = await call(...args);
        if (reply !== null && typeof reply === "object") this.sentAt.set(reply, at);
        return reply;
      };
    const listDownloads = stamp(api.listDownloads);
    return {
      ...api,
      // The first rows of a list are as old as its request.
      listDownloads: (onFirstRows) => {
        const at = this.seq;
        return listDownloads(
          onFirstRows &&
            ((rows) => {
              this.sentAt.set(rows, at);
              onFirstRows(rows);
            }),
        );
      },
      addDownload: stamp(api.addDownload),
      refreshDownloadSource: stamp(api.refreshDownloadSource),
      moveDownload: stamp(api.moveDownload),
    };
  }

  private newerThan(id: string, at: number): boolean {
    return (this.touched.get(id) ?? 0) > at;
  }

  /** A single record from an event or a reply; a reply older than the events is dropped. */
  upsert(store: DownloadStore, record: DownloadRecord): void {
    if (this.gone.has(record.id)) return;
    const at = this.sentAt.get(record);
    if (at !== undefined && this.newerThan(record.id, at)) return;
    store.upsert(record);
  }

  /**
   * A whole list from a reload. Downloads that events changed since the request keep their
   * current record (or stay gone); those created since stay in front. A record equal to the one
   * shown is kept as that object, and an unchanged list as that array, so that a reload redraws
   * only what it changed.
   */
  replace(current: readonly DownloadRecord[], loaded: DownloadRecord[]): readonly DownloadRecord[] {
    const at = this.sentAt.get(loaded);
    const byId = new Map(current.map((r) => [r.id, r]));
    const next: DownloadRecord[] = [];
    const seen = new Set<string>();
    for (const r of loaded) {
      if (this.gone.has(r.id)) continue;
      seen.add(r.id);
      const shown = byId.get(r.id);
      if (at === undefined || !this.newerThan(r.id, at)) next.push(shown && sameRecord(shown, r) ? shown : r);
      else if (shown) next.push(shown);
    }
    const created = at === undefined ? [] : current.filter((r) => !seen.has(r.id) && this.newerThan(r.id, at));
    const result = created.length ? [...created, ...next] : next;
    const unchanged = result.length === current.length && result.every((r, i) => r === current[i]);
    return unchanged ? current : result;
  }
}

function sameRecord(a: DownloadRecord, b: DownloadRecord): boolean {
  for (const key of Object.keys(b) as (keyof DownloadRecord)[]) if (a[key] !== b[key]) return false;
  return Object.keys(a).length === Object.keys(b).length;
}
