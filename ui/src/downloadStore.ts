// The download list with what the page reads from it: the counts, the running downloads' total
// speed and the listing of the current view. A progress event changes one record, so its work
// follows that record: the counts take the old record out and the new one in, the listing has
// the record replaced where it stands, and only the downloads that are downloading are summed.
// Only a change of the order (a new download, a removal, a reload) or of what the listing holds
// goes over the whole list.
import type { DownloadRecord, View } from "./types";
import { countDownloads, countRecord, listingFilter, searchNeedle, totalSpeed } from "./format";
import type { Counts } from "./format";

interface Listing {
  view: View;
  search: string;
  needle: string;
  accepts: (r: DownloadRecord) => boolean;
  records: DownloadRecord[];
  /** Position of each listed id. */
  at: Map<string, number>;
}

function positionsOf(list: readonly DownloadRecord[]): Map<string, number> {
  const at = new Map<string, number>();
  list.forEach((r, i) => at.set(r.id, i));
  return at;
}

export class DownloadStore {
  private list: DownloadRecord[] = [];
  /** Position of each id in `list`. */
  private at = new Map<string, number>();
  private tally: Counts = countDownloads([]);
  private readonly downloading = new Map<string, DownloadRecord>();
  private listing: Listing | null = null;

  /** `onChange` is told of every change, after it. */
  constructor(private readonly onChange: () => void = () => {}) {}

  /** Newest first, as the back end lists them. Not to be changed by the caller. */
  get records(): readonly DownloadRecord[] {
    return this.list;
  }

  get counts(): Counts {
    return this.tally;
  }

  get(id: string): DownloadRecord | undefined {
    const i = this.at.get(id);
    return i === undefined ? undefined : this.list[i];
  }

  totalSpeed(now: number): number {
    return totalSpeed(this.downloading.values(), now);
  }

  /**
   * The records listed in `view` for `search`, newest first. The array stays the same while
   * its order does: a record changed in place is replaced in it, so that the table redraws
   * only that row. A new array comes when the listing gains, loses or reorders records.
   */
  listed(view: View, search: string): DownloadRecord[] {
    const l = this.listing;
    if (l && l.view === view && l.search === search) return l.records;
    const accepts = listingFilter(view, search);
    const needle = searchNeedle(search);
    // Typing on narrows the listing: what a longer text matches, the shorter one matched too.
    const from = l && l.view === view && needle.includes(l.needle) ? l.records : this.list;
    const records = from.filter(accepts);
    // A listing that holds every download has the list's order, so it shares the list's positions
    // (replaced, never changed in place) rather than building them again for a long history.
    const at = records.length === this.list.length ? this.at : positionsOf(records);
    this.listing = { view, search, needle, accepts, records, at };
    return records;
  }

  /** A record from an event or a reply: replaced where it stands, or put first when new. */
  upsert(record: DownloadRecord): void {
    const i = this.at.get(record.id);
    if (i === undefined) {
      this.list.unshift(record);
      this.at = positionsOf(this.list);
      this.track(undefined, record);
      if (this.listing?.accepts(record)) this.listing = null;
    } else {
      const old = this.list[i];
      if (old === record) return;
      this.list[i] = record;
      this.track(old, record);
      this.relist(old, record);
    }
    this.onChange();
  }

  remove(id: string): void {
    const i = this.at.get(id);
    if (i === undefined) return;
    const [old] = this.list.splice(i, 1);
    this.at = positionsOf(this.list);
    this.track(old, undefined);
    if (this.listing?.accepts(old)) this.listing = null;
    this.onChange();
  }

  /** A whole new list, newest first. */
  replace(records: readonly DownloadRecord[]): void {
    if (records === this.list) return;
    this.list = records.slice();
    this.at = positionsOf(this.list);
    this.tally = countDownloads(this.list);
    this.downloading.clear();
    for (const r of this.list) if (r.status === "downloading") this.downloading.set(r.id, r);
    this.listing = null;
    this.onChange();
  }

  private track(old: DownloadRecord | undefined, next: DownloadRecord | undefined): void {
    const counts = { ...this.tally, categories: { ...this.tally.categories } };
    if (old) countRecord(counts, old, -1);
    if (next) countRecord(counts, next, 1);
    this.tally = counts;
    if (old) this.downloading.delete(old.id);
    if (next?.status === "downloading") this.downloading.set(next.id, next);
  }

  private relist(old: DownloadRecord, next: DownloadRecord): void {
    const l = this.listing;
    if (!l) return;
    const was = l.accepts(old);
    const is = l.accepts(next);
    if (!was && !is) return;
    if (was !== is) {
      this.listing = null;
      return;
    }
    const i = l.at.get(old.id);
    if (i === undefined) this.listing = null;
    else l.records[i] = next;
  }
}
