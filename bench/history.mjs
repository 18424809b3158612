// The page of a running program (bridge shell) in headless Chromium, measured with a stored
// history: time to the first rows and to the whole list while 10 downloads run from before the
// page opens, main-thread time per progress event, and search answer time.
// Started by bench/run with the program's port, token and the expected row count; prints one
// JSON object. playwright-core comes from tests/e2e/node_modules.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "tests", "e2e", "package.json"));
const { chromium } = require("playwright-core");

const [port, token, expectedText, chromiumPath = "/usr/bin/chromium"] = process.argv.slice(2);
const expected = Number(expectedText);
const base = `http://127.0.0.1:${port}`;
const RUNNING = 10;
const EVENTS = 60;
const EVENT_GAP_MS = 100;
const IDLE_MS = EVENTS * EVENT_GAP_MS;
const SEARCHES = ["f", "fi", "fil", "file-0004", "file-00042", ""];

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

async function listDownloads() {
  const t0 = performance.now();
  const res = await fetch(`${base}/invoke/list_downloads`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: "{}",
  });
  const list = await res.json();
  return { list, ms: performance.now() - t0 };
}

// The newest downloads, which run while the page opens.
const { list, ms: listMs } = await listDownloads();
const running = list.slice(0, RUNNING);

const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 860 } });
  // Keep the page's event stream at hand, send progress events of the running downloads on it
  // from the moment the page opens it until the whole list is in, and note when the first
  // download row is in the page and when the table lists them all and is no longer busy.
  await page.addInitScript(({ expected, records, gap }) => {
    const Native = window.EventSource;
    let early = null;
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        window.__benchStream = this;
        let i = 0;
        early = setInterval(() => {
          const record = records[i++ % records.length];
          const payload = { ...record, status: "downloading", speed_bps: 1048576 + i, updated_at: new Date().toISOString() };
          this.dispatchEvent(new MessageEvent("download-progress", { data: JSON.stringify(payload) }));
        }, gap);
      }
    };
    new MutationObserver((_, observer) => {
      if (document.querySelector("tbody tr[data-index]")) {
        window.__benchFirstRow = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
    new MutationObserver((_, observer) => {
      const table = document.querySelector("table.downloads");
      if (!table || table.getAttribute("aria-busy") === "true") return;
      if (Number(table.getAttribute("aria-rowcount")) - 1 !== expected) return;
      window.__benchWholeList = performance.now();
      clearInterval(early);
      observer.disconnect();
    }).observe(document, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ["aria-busy", "aria-rowcount"],
    });
  }, { expected, records: running, gap: EVENT_GAP_MS });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskSeconds = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;

  await page.goto(`${base}/?token=${token}`);
  await page.waitForFunction(() => window.__benchFirstRow !== undefined, null, { timeout: 120000 });
  const firstRowsMs = await page.evaluate(() => window.__benchFirstRow);
  await page
    .waitForFunction(() => window.__benchWholeList !== undefined, null, { timeout: 120000 })
    .catch(() => {}); // the check below tells what the page lists instead
  const wholeListMs = await page.evaluate(() => window.__benchWholeList ?? null);
  const drawnRows = await page.evaluate(() => document.querySelectorAll("tbody tr[data-index]").length);
  // The page's own first list_downloads, as Chromium asked for it (it accepts compressed replies).
  const reply = await page.evaluate(() => {
    const entry = performance.getEntriesByType("resource").find((e) => e.name.includes("/invoke/list_downloads"));
    return entry ? { ms: entry.duration, end: entry.responseEnd, bytes: entry.encodedBodySize } : null;
  });
  if (!reply) throw new Error("the page made no list_downloads request");
  const listedRows = await page.evaluate(() => Number(document.querySelector("table.downloads")?.getAttribute("aria-rowcount") ?? 0) - 1);
  if (listedRows !== expected) throw new Error(`the page lists ${listedRows} downloads, the store holds ${expected}`);
  if (wholeListMs === null) throw new Error("the page's download table stayed busy");

  // Progress events of the newest downloads, running side by side, the way the bridge delivers
  // them, against an idle stretch of the same length (the throughput clock keeps ticking in both).
  await page.waitForTimeout(500);
  const idle0 = await taskSeconds();
  await page.waitForTimeout(IDLE_MS);
  const idle = (await taskSeconds()) - idle0;
  const busy0 = await taskSeconds();
  await page.evaluate(
    async ({ records, count, gap }) => {
      for (let i = 1; i <= count; i++) {
        const record = records[i % records.length];
        const payload = {
          ...record,
          status: "downloading",
          downloaded: Math.min(record.total_size ?? 1e9, i * 65536),
          speed_bps: 1048576 + i,
          updated_at: new Date().toISOString(),
        };
        window.__benchStream.dispatchEvent(new MessageEvent("download-progress", { data: JSON.stringify(payload) }));
        await new Promise((r) => setTimeout(r, gap));
      }
    },
    { records: running, count: EVENTS, gap: EVENT_GAP_MS },
  );
  const busy = (await taskSeconds()) - busy0;
  const perEventMs = (Math.max(0, busy - idle) * 1000) / EVENTS;
  const shown = await page.locator("tbody tr[data-index='0']").innerText();
  if (!shown.includes("Downloading")) throw new Error("the progress events did not reach the first row");

  // A keystroke in the search box until the frame after the answer.
  const searchMs = [];
  for (const text of SEARCHES) {
    searchMs.push(
      await page.evaluate(async (value) => {
        const input = document.querySelector('input[type="search"]');
        const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        const t0 = performance.now();
        setValue.call(input, value);
        input.dispatchEvent(new Event("input", { bubbles: true }));
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return performance.now() - t0;
      }, text),
    );
  }

  console.log(
    JSON.stringify({
      rows: expected,
      first_rows_ms: firstRowsMs,
      page_list_reply_ms: reply.ms,
      page_list_reply_bytes: reply.bytes,
      whole_list_ms: wholeListMs,
      // The first rows may come before the reply's end; the whole list cannot.
      after_reply_ms: wholeListMs - reply.end,
      drawn_rows: drawnRows,
      per_event_ms: perEventMs,
      events: EVENTS,
      running: running.length,
      search_median_ms: median(searchMs),
      search_max_ms: Math.max(...searchMs),
      list_downloads_ms_node: listMs,
    }),
  );
} finally {
  await browser.close();
}
