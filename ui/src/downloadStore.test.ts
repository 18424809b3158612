import { describe, expect, it } from "vitest";
import { DownloadStore } from "./downloadStore";
import { countDownloads, filterDownloads, totalSpeed } from "./format";
import { record } from "./test-fixtures";
import type { DownloadRecord, View } from "./types";

const NOW = Date.parse("2026-03-01T08:05:10Z");
const fresh = "2026-03-01T08:05:09+00:00";

function filled(list: DownloadRecord[]): DownloadStore {
  const store = new DownloadStore();
  store.replace(list);
  return store;
}

// Every view and search, with the counts and the total, against a plain pass over the list.
function expectConsistent(store: DownloadStore) {
  const list = [...store.records];
  expect(store.counts).toEqual(countDownloads(list));
  expect(store.totalSpeed(NOW)).toBe(totalSpeed(list, NOW));
  const views: View[] = ["all", "active", "completed", "paused", "failed", "category:Videos"];
  for (const view of views)
    for (const search of ["", "iso"]) expect(store.listed(view, search)).toEqual(filterDownloads(list, view, search));
}

describe("download store", () => {
  it("puts an unknown record first and replaces a known one in place", () => {
    const a = record({ id: "a" });
    const b = record({ id: "b" });
    const store = filled([a, b]);
    store.upsert(record({ id: "c" }));
    expect(store.records.map((r) => r.id)).toEqual(["c", "a", "b"]);
    const changed = record({ id: "b", status: "completed" });
    store.upsert(changed);
    expect(store.records.map((r) => r.id)).toEqual(["c", "a", "b"]);
    expect(store.get("b")).toBe(changed);
    store.remove("a");
    expect(store.records.map((r) => r.id)).toEqual(["c", "b"]);
    expect(store.get("a")).toBeUndefined();
  });

  it("keeps counts, total speed and every listing right through events, removals and reloads", () => {
    const store = filled([
      record({ filename: "a.iso", category: "Videos", status: "completed" }),
      record({ filename: "b.zip", status: "paused" }),
      record({ filename: "c.iso", status: "downloading", speed_bps: 1000, updated_at: fresh }),
      record({ filename: "d.pdf", category: "Videos", status: "failed" }),
    ]);
    const views: View[] = ["all", "active", "completed", "category:Videos"];
    const steps: ((s: DownloadStore) => void)[] = [
      // progress of a running one, then it stalls, then completes
      (s) => s.upsert({ ...s.records[2], downloaded: 500, speed_bps: 2000, updated_at: fresh }),
      (s) => s.upsert({ ...s.records[2], updated_at: "2026-03-01T08:05:00+00:00" }),
      (s) => s.upsert({ ...s.records[2], status: "completed", speed_bps: 0 }),
      // a paused one resumes, a completed one changes category and name
      (s) => s.upsert({ ...s.records[1], status: "downloading", speed_bps: 300, updated_at: fresh }),
      (s) => s.upsert({ ...s.records[0], category: "Other", filename: "a.bin" }),
      (s) => s.upsert(record({ filename: "e.iso", status: "queued", category: "Videos" })),
      (s) => s.remove(s.records[1].id),
      (s) => s.replace([record({ status: "downloading", speed_bps: 7, updated_at: fresh }), ...s.records.slice(2)]),
    ];
    for (const step of steps) {
      // Listings asked for before the change must follow it too.
      for (const view of views) store.listed(view, "");
      store.listed("all", "iso");
      step(store);
      expectConsistent(store);
    }
  });

  it.each<View>(["all", "completed"])(
    "narrows the %s listing as the search text grows and widens it again, through events between keystrokes",
    (view) => {
      const store = filled([
        record({ filename: "file-12.iso", status: "completed" }),
        record({ filename: "file-2.zip", url: "https://files.test/FILE-17", status: "completed" }),
        record({ filename: "notes.txt", category: "Documents", status: "completed" }),
        record({ filename: "file-1.bin", status: "failed" }),
      ]);
      const plain = (search: string) => {
        const needle = search.trim().toLowerCase();
        return store.records.filter(
          (r) =>
            (view === "all" || r.status === view) &&
            [r.filename, r.url, r.category].some((f) => f.toLowerCase().includes(needle)),
        );
      };
      const steps: [string, ((s: DownloadStore) => void)?][] = [
        ["f"],
        ["fi", (s) => s.upsert({ ...s.records[2], filename: "file-10.txt" })],
        [" FILE-1 "],
        ["file-12"],
        ["file-1", (s) => s.upsert(record({ filename: "file-123.iso", status: "completed" }))],
        ["file-12", (s) => s.upsert({ ...s.records[1], filename: "renamed.iso", url: "https://x/y" })],
        ["file-1", (s) => s.upsert({ ...s.records[2], status: "downloading" })],
        ["file"],
        ["iso\nhttps"],
        [""],
      ];
      for (const [search, event] of steps) {
        expect(store.listed(view, search), search).toEqual(plain(search));
        event?.(store);
      }
    },
  );

  it("replaces a progress event's record in the listing it is in, without a new listing", () => {
    const list = Array.from({ length: 1000 }, (_, i) =>
      record({ filename: `file-${i}.zip`, status: i < 10 ? "downloading" : "completed", updated_at: fresh }),
    );
    let changes = 0;
    const store = new DownloadStore(() => changes++);
    store.replace(list);
    const shown = store.listed("all", "file");
    const before = changes;
    const next = { ...list[3], downloaded: 700, speed_bps: 5000 };
    store.upsert(next);
    expect(changes).toBe(before + 1);
    expect(store.listed("all", "file")).toBe(shown);
    expect(shown[3]).toBe(next);
    expect(store.get(next.id)).toBe(next);
    expect(store.counts.active).toBe(10);
    // A change of what the listing holds makes a new one.
    store.upsert({ ...next, filename: "other.zip", url: "https://x/y" });
    expect(store.listed("all", "file")).not.toBe(shown);
    expect(store.listed("all", "file")).toHaveLength(999);
  });

  it("reads no other record on a progress event", () => {
    // Each record counts the reads of its fields once the first listing has been made.
    let reads = 0;
    let counting = false;
    const watched = (r: DownloadRecord): DownloadRecord =>
      new Proxy(r, {
        get(target, key, receiver) {
          if (counting) reads++;
          return Reflect.get(target, key, receiver);
        },
      });
    const list = Array.from({ length: 5000 }, (_, i) =>
      watched(record({ status: i < 10 ? "downloading" : "completed", updated_at: fresh })),
    );
    const store = filled(list);
    store.listed("all", "");
    const running = store.records.slice(0, 10).map((r) => ({ ...r }));
    counting = true;
    for (let i = 1; i <= 20; i++) {
      store.upsert({ ...running[i % 10], downloaded: i * 100 });
      store.listed("all", "");
      store.totalSpeed(NOW);
    }
    counting = false;
    // Per event: the old record, counted out of the tallies, and the ten running ones summed.
    expect(reads).toBeGreaterThan(0);
    expect(reads).toBeLessThan(20 * 50);
  });
});
