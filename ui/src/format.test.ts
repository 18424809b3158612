import { describe, expect, it } from "vitest";
import {
  browserLine,
  browserPill,
  browserSummary,
  byteText,
  countDownloads,
  dateText,
  effectiveSpeed,
  filterDownloads,
  isExpiredLinkFailure,
  parentFolder,
  percentText,
  percentage,
  shortFolder,
  speedText,
  stateText,
  statusTimeLeft,
  tableStatusText,
  tableTimeLeft,
  throughputText,
  workspaceTitle,
} from "./format";
import { browserStatus, detected, record } from "./test-fixtures";

describe("byte, speed and percentage texts", () => {
  it.each([
    [null, "Unknown"],
    [Number.NaN, "Unknown"],
    [Infinity, "Unknown"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.00 KB"],
    [1536, "1.50 KB"],
    [1024 * 1024, "1.00 MB"],
    [12.3 * 1024 * 1024, "12.3 MB"],
    [100 * 1024 ** 3, "100 GB"],
    [2000 * 1024 ** 4, "2000 TB"],
  ])("byteText(%s) = %s", (n, text) => {
    expect(byteText(n)).toBe(text);
  });

  it.each([
    [0, "—", "0.00 MB/s"],
    [-5, "—", "0.00 MB/s"],
    [2048, "2.00 KB/s", "2.00 KB/s"],
  ])("speed %s reads %s in a row and %s as throughput", (n, row, chip) => {
    expect(speedText(n)).toBe(row);
    expect(throughputText(n)).toBe(chip);
  });

  it.each([
    [{ total_size: null, downloaded: 10, status: "downloading" }, 0],
    [{ total_size: null, downloaded: 10, status: "completed" }, 100],
    [{ total_size: 0, downloaded: 0, status: "failed" }, 0],
    [{ total_size: 200, downloaded: 50, status: "paused" }, 25],
    [{ total_size: 100, downloaded: 150, status: "downloading" }, 100],
  ])("percentage of %o is %s", (r, p) => {
    expect(percentage(r)).toBe(p);
  });

  it("prints percentages with one decimal below ten", () => {
    expect(percentText(9.96)).toBe("10.0%");
    expect(percentText(4.25)).toBe("4.3%");
    expect(percentText(42.4)).toBe("42%");
  });
});

describe("time left", () => {
  const downloading = (left: number) => record({ status: "downloading", total_size: 1000 + left, downloaded: 1000, speed_bps: 1 });

  it.each([
    [0, "0s", "0s"],
    [59, "59s", "59s"],
    [62, "1m 2s", "1m 2s"],
    [3725, "1h 2m", "1h 2m 5s"],
  ])("%s seconds left", (seconds, table, window) => {
    expect(tableTimeLeft(downloading(seconds), 1)).toBe(table);
    expect(statusTimeLeft(downloading(seconds), 1)).toBe(window);
  });

  it("has no estimate without size, speed or a running download", () => {
    expect(tableTimeLeft(record({ status: "downloading", total_size: null, speed_bps: 10 }), 10)).toBe("—");
    expect(tableTimeLeft(record({ status: "paused", total_size: 100, speed_bps: 10 }), 10)).toBe("—");
    expect(tableTimeLeft(record({ status: "downloading", total_size: 100 }), 0)).toBe("—");
    expect(statusTimeLeft(record({ status: "downloading", total_size: 100, speed_bps: 10 }), 0)).toBe("—");
  });

  it("rounds partial seconds up", () => {
    expect(tableTimeLeft(record({ status: "downloading", total_size: 1001, downloaded: 0 }), 100)).toBe("11s");
  });
});

describe("dates, words and folders", () => {
  it("reads both time-stamp forms and refuses others", () => {
    expect(dateText("not a date")).toBe("—");
    expect(dateText("")).toBe("—");
    expect(dateText("2026-03-01T08:05:09.123456700+00:00")).not.toBe("—");
    expect(dateText("2026-03-01 08:05:09")).toBe(dateText("2026-03-01T08:05:09+00:00"));
  });

  it("words statuses for the table and the status window", () => {
    expect(tableStatusText("finalizing")).toBe("Finalizing");
    expect(tableStatusText("downloading")).toBe("Downloading");
    expect(stateText("probing")).toBe("Checking server…");
    expect(stateText("completed")).toBe("Download complete");
    expect(stateText("strange")).toBe("strange");
  });

  it.each([
    ["C:\\Users\\me\\Downloads\\TovDownloadManager", "…/Downloads/TovDownloadManager"],
    ["/home/me/files", "…/me/files"],
    ["D:\\Data", "D:\\Data"],
    ["/srv//x/", "/srv//x/"],
  ])("shortFolder(%s) = %s", (path, text) => {
    expect(shortFolder(path)).toBe(text);
  });

  it.each([
    ["C:\\Downloads\\file.zip", "C:\\Downloads"],
    ["/home/me/file.zip", "/home/me"],
    ["/home/me/dir///", "/home/me"],
    ["/file.zip", null],
    ["file.zip", null],
  ])("the move picker for %s opens at %s", (path, folder) => {
    expect(parentFolder(path)).toBe(folder);
  });
});

describe("derived values of the list", () => {
  it.each([
    ["Server answered HTTP 410 Gone", true],
    ["temporary signed download link expired", true],
    ["Temporary download link expired at 10:00", true],
    ["410 gone", true],
    ["HTTP 404 Not Found", false],
  ])("failure %s is an expired link: %s", (error, expired) => {
    expect(isExpiredLinkFailure({ status: "failed", error })).toBe(expired);
  });

  it("counts only failed records with an error as expired links", () => {
    expect(isExpiredLinkFailure({ status: "paused", error: "HTTP 410" })).toBe(false);
    expect(isExpiredLinkFailure({ status: "failed", error: null })).toBe(false);
  });

  it("lets only fresh downloading records count towards the speed", () => {
    const now = Date.parse("2026-03-01T08:00:10Z");
    const at = (ms: number) => new Date(now - ms).toISOString().replace("Z", "+00:00");
    expect(effectiveSpeed(record({ status: "downloading", speed_bps: 500, updated_at: at(2500) }), now)).toBe(500);
    expect(effectiveSpeed(record({ status: "downloading", speed_bps: 500, updated_at: at(2501) }), now)).toBe(0);
    expect(effectiveSpeed(record({ status: "downloading", speed_bps: 500, updated_at: "garbled" }), now)).toBe(500);
    expect(effectiveSpeed(record({ status: "paused", speed_bps: 500, updated_at: at(0) }), now)).toBe(0);
  });

  it("counts views and categories", () => {
    const list = [
      record({ status: "downloading", category: "Videos" }),
      record({ status: "probing", category: "Videos" }),
      record({ status: "moving", category: "Audio" }),
      record({ status: "completed", category: "Documents" }),
      record({ status: "paused", category: "Nonsense" }),
      record({ status: "failed" }),
      record({ status: "cancelled" }),
    ];
    const c = countDownloads(list);
    expect([c.all, c.active, c.completed, c.paused, c.failed]).toEqual([7, 3, 1, 1, 1]);
    expect(c.categories).toMatchObject({ Videos: 2, Audio: 1, Documents: 1, Other: 2, Programs: 0 });
    expect(c.categories.Nonsense).toBeUndefined();
  });

  it("filters by view and a trimmed, case-blind search", () => {
    const pdf = record({ filename: "Report.PDF", category: "Documents", status: "completed" });
    const byUrl = record({ url: "https://host/pdf/get?id=1", filename: "get", status: "downloading" });
    const byCategory = record({ filename: "a", url: "https://x/a", category: "PdfStuff", status: "paused" });
    const other = record({ filename: "movie.mkv", url: "https://x/m", category: "Videos", status: "completed" });
    const list = [pdf, byUrl, byCategory, other];
    expect(filterDownloads(list, "all", "  PDF ")).toEqual([pdf, byUrl, byCategory]);
    expect(filterDownloads(list, "active", "")).toEqual([byUrl]);
    expect(filterDownloads(list, "completed", "")).toEqual([pdf, other]);
    expect(filterDownloads(list, "category:Videos", "")).toEqual([other]);
    expect(filterDownloads(list, "settings", "")).toEqual([]);
  });

  it.each([
    ["settings", "Settings"],
    ["category:Videos", "Videos"],
    ["all", "Downloads"],
    ["active", "Active downloads"],
    ["completed", "Completed downloads"],
  ] as const)("workspace title of %s is %s", (view, title) => {
    expect(workspaceTitle(view)).toBe(title);
  });
});

describe("browser integration summary", () => {
  const live = (current: boolean, version: string | null = "1.0.4") =>
    detected({ extension_live: true, extension_current: current, extension_version: version });

  it.each([
    ["two current browsers", {}, [live(true), { ...live(true), id: "chrome" }], "2 browsers verified for automatic capture", true],
    ["one current browser", {}, [live(true)], "1 browser verified for automatic capture", true],
    ["an outdated browser", {}, [live(false)], "TVL extension connected · extension update required", false],
    ["no live browser", {}, [detected()], "Desktop bridge ready · connect the TVL extension in the browser you use", false],
    ["no registered key", { chrome_registered: false, edge_registered: false }, [live(true)], "Browser bridge needs repair", true],
    ["no manifest", { native_manifest_found: false }, [live(true)], "Browser bridge needs repair", true],
    ["a live browser that is not installed", {}, [{ ...live(true), installed: false }], "Desktop bridge ready · connect the TVL extension in the browser you use", false],
  ])("headline with %s", (_, patch, browsers, headline, ready) => {
    const s = browserSummary(browserStatus({ ...patch, detected_browsers: browsers }));
    expect(s.headline).toBe(headline);
    expect(s.ready).toBe(ready);
  });

  it("describes each browser line and pill", () => {
    expect(browserLine(live(true, "1.2.0"))).toBe("Desktop bridge registered · TVL extension 1.2.0 connected live");
    expect(browserLine(live(false, "0.9.0"))).toBe("Desktop bridge registered · TVL extension connected (0.9.0) · update required");
    expect(browserLine({ ...live(false, null), bridge_registered: false })).toBe(
      "Desktop bridge not registered · TVL extension connected · update required",
    );
    expect(browserLine(detected())).toBe("Desktop bridge registered · No live TVL extension handshake from this browser");
    expect([browserPill(live(true)), browserPill(live(false)), browserPill(detected())]).toEqual([
      "Verified",
      "Update extension",
      "Not connected",
    ]);
  });
});
