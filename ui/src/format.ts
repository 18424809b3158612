// Text formats and derived values shared by the views.
import type { BrowserIntegrationStatus, DetectedBrowser, DownloadRecord, View } from "./types";
import { CATEGORIES } from "./types";

const UNITS = ["KB", "MB", "GB", "TB"];

export function byteText(n: number | null | undefined): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return "Unknown";
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(decimals)} ${UNITS[unit]}`;
}

/** Speed of one download: a dash when nothing moves. */
export function speedText(n: number | null | undefined): string {
  return typeof n === "number" && n > 0 ? `${byteText(n)}/s` : "—";
}

/** Speed of the live throughput chip, footer, summary and speed test. */
export function throughputText(n: number | null | undefined): string {
  return typeof n === "number" && Number.isFinite(n) && n > 0 ? `${byteText(n)}/s` : "0.00 MB/s";
}

export function percentage(r: Pick<DownloadRecord, "total_size" | "downloaded" | "status">): number {
  if (typeof r.total_size === "number" && r.total_size > 0) {
    return Math.min(100, Math.max(0, (r.downloaded / r.total_size) * 100));
  }
  return r.status === "completed" ? 100 : 0;
}

/** Percentage with 0 decimals from 10 upward, else 1. */
export function percentText(p: number): string {
  return `${p >= 10 ? p.toFixed(0) : p.toFixed(1)}%`;
}

function secondsLeft(r: DownloadRecord, speed: number): number | null {
  if (r.total_size === null || r.total_size === undefined || !(speed > 0) || r.status !== "downloading") return null;
  return Math.max(0, Math.ceil((r.total_size - r.downloaded) / speed));
}

export function tableTimeLeft(r: DownloadRecord, speed: number): string {
  const t = secondsLeft(r, speed);
  if (t === null) return "—";
  if (t < 60) return `${t}s`;
  const m = Math.floor(t / 60);
  if (m < 60) return `${m}m ${t % 60}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

export function statusTimeLeft(r: DownloadRecord, speed: number): string {
  const t = secondsLeft(r, speed);
  if (t === null) return "—";
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

/** Reads both time-stamp forms the back end writes (RFC 3339, and SQLite's "YYYY-MM-DD HH:MM:SS" in UTC). */
export function parseTime(text: string | null | undefined): number | null {
  if (typeof text !== "string" || text.trim() === "") return null;
  const sqlite = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}(?:\.\d+)?)$/.exec(text.trim());
  const ms = Date.parse(sqlite ? `${sqlite[1]}T${sqlite[2]}Z` : text);
  return Number.isNaN(ms) ? null : ms;
}

// One formatter for every row: making one per call costs more than the rest of a row.
let dateFormat: Intl.DateTimeFormat | null = null;

export function dateText(text: string | null | undefined): string {
  const ms = parseTime(text);
  if (ms === null) return "—";
  dateFormat ??= new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
  return dateFormat.format(ms);
}

export function capitalize(word: string): string {
  return word ? word[0].toUpperCase() + word.slice(1) : word;
}

export function tableStatusText(status: string): string {
  return status === "finalizing" ? "Finalizing" : capitalize(status);
}

const STATE_TEXTS: Record<string, string> = {
  queued: "Queued",
  probing: "Checking server…",
  downloading: "Receiving data…",
  finalizing: "Finalizing file…",
  moving: "Moving files…",
  paused: "Paused",
  completed: "Download complete",
  failed: "Download failed",
  cancelled: "Cancelled",
};

export function stateText(status: string): string {
  return STATE_TEXTS[status] ?? status;
}

export function shortFolder(path: string): string {
  const pieces = path.replace(/\\/g, "/").split("/").filter((p) => p !== "");
  return pieces.length > 2 ? `…/${pieces.slice(-2).join("/")}` : path;
}

/** Folder of a save path, where the move picker opens. */
export function parentFolder(savePath: string): string | null {
  const trimmed = savePath.replace(/[\\/]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return cut > 0 ? trimmed.slice(0, cut) : null;
}

const EXPIRED_MARKERS = ["temporary signed download link expired", "temporary download link expired", "http 410", "410 gone"];

export function isExpiredLinkFailure(r: Pick<DownloadRecord, "status" | "error">): boolean {
  if (r.status !== "failed" || !r.error) return false;
  const error = r.error.toLowerCase();
  return EXPIRED_MARKERS.some((m) => error.includes(m));
}

export const ACTIVE_STATUSES = ["downloading", "queued", "probing", "finalizing", "moving"];

export function isActive(status: string): boolean {
  return ACTIVE_STATUSES.includes(status);
}

/** Speed that still counts: a downloading record whose last report is at most 2.5 s old. */
export function effectiveSpeed(r: DownloadRecord, now: number): number {
  if (r.status !== "downloading") return 0;
  const updated = parseTime(r.updated_at);
  if (updated !== null && now - updated > 2500) return 0;
  return r.speed_bps || 0;
}

export function totalSpeed(list: Iterable<DownloadRecord>, now: number): number {
  let sum = 0;
  for (const r of list) sum += effectiveSpeed(r, now);
  return sum;
}

export interface Counts {
  all: number;
  active: number;
  completed: number;
  paused: number;
  failed: number;
  categories: Record<string, number>;
}

export function countDownloads(list: readonly DownloadRecord[]): Counts {
  const counts: Counts = { all: 0, active: 0, completed: 0, paused: 0, failed: 0, categories: {} };
  for (const c of CATEGORIES) counts.categories[c] = 0;
  for (const r of list) countRecord(counts, r, 1);
  return counts;
}

/** Adds a record to the counts (`by` 1) or takes it out of them (`by` -1). */
export function countRecord(counts: Counts, r: DownloadRecord, by: 1 | -1): void {
  counts.all += by;
  if (isActive(r.status)) counts.active += by;
  if (r.status === "completed") counts.completed += by;
  if (r.status === "paused") counts.paused += by;
  if (r.status === "failed") counts.failed += by;
  if (r.category in counts.categories) counts.categories[r.category] += by;
}

export function matchesView(r: DownloadRecord, view: View): boolean {
  switch (view) {
    case "all":
      return true;
    case "active":
      return isActive(r.status);
    case "completed":
    case "paused":
    case "failed":
      return r.status === view;
    case "settings":
      return false;
    default:
      return r.category === view.slice("category:".length);
  }
}

/** The search text trimmed and in lower case, as records are matched against it. */
export function searchNeedle(search: string): string {
  return search.trim().toLowerCase();
}

/** Whether a record is listed in `view` for the search text. */
export function listingFilter(view: View, search: string): (r: DownloadRecord) => boolean {
  if (view === "settings") return () => false;
  const needle = searchNeedle(search);
  if (needle === "") return (r) => matchesView(r, view);
  return (r) =>
    matchesView(r, view) &&
    (r.filename.toLowerCase().includes(needle) ||
      r.url.toLowerCase().includes(needle) ||
      r.category.toLowerCase().includes(needle));
}

export function filterDownloads(list: readonly DownloadRecord[], view: View, search: string): DownloadRecord[] {
  return list.filter(listingFilter(view, search));
}

export function workspaceTitle(view: View): string {
  if (view === "settings") return "Settings";
  if (view.startsWith("category:")) return view.slice("category:".length);
  if (view === "all") return "Downloads";
  return `${capitalize(view)} downloads`;
}

export interface BrowserSummary {
  detected: DetectedBrowser[];
  bridgeReady: boolean;
  current: DetectedBrowser[];
  outdated: DetectedBrowser[];
  headline: string;
  ready: boolean;
}

export function browserSummary(s: BrowserIntegrationStatus): BrowserSummary {
  const detected = s.detected_browsers.filter((b) => b.installed);
  const bridgeReady =
    s.host_executable_found && s.native_manifest_found && (s.chrome_registered || s.edge_registered || s.chromium_registered);
  const live = detected.filter((b) => b.extension_live);
  const current = live.filter((b) => b.extension_current);
  const outdated = live.filter((b) => !b.extension_current);
  let headline: string;
  if (bridgeReady && current.length > 0) {
    headline = `${current.length} browser${current.length === 1 ? "" : "s"} verified for automatic capture`;
  } else if (bridgeReady && outdated.length > 0) {
    headline = "TVL extension connected · extension update required";
  } else if (bridgeReady) {
    headline = "Desktop bridge ready · connect the TVL extension in the browser you use";
  } else {
    headline = "Browser bridge needs repair";
  }
  return { detected, bridgeReady, current, outdated, headline, ready: current.length > 0 };
}

export function browserLine(b: DetectedBrowser): string {
  const bridge = b.bridge_registered ? "Desktop bridge registered" : "Desktop bridge not registered";
  let extension: string;
  if (b.extension_live && b.extension_current) extension = `TVL extension ${b.extension_version} connected live`;
  else if (b.extension_live) extension = `TVL extension connected${b.extension_version ? ` (${b.extension_version})` : ""} · update required`;
  else extension = "No live TVL extension handshake from this browser";
  return `${bridge} · ${extension}`;
}

export function browserPill(b: DetectedBrowser): string {
  if (b.extension_live && b.extension_current) return "Verified";
  if (b.extension_live) return "Update extension";
  return "Not connected";
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : String(e);
}
