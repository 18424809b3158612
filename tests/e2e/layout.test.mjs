// The page at the smallest window size and wider ones: every row action of a running, a paused
// and a finished download and all six Browser-tab indicators lie inside the view, without a
// horizontal scroll; a long file name gives way instead. At the common screen sizes, in both
// themes, the Browser tab, the sidebar and the list show everything with nothing on top of
// anything else.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { artifacts, launchBrowser, startApp, startRangeServer, waitFor } from "./harness.mjs";

const WIDTHS = [1040, 1220, 1600];
const HEIGHT = 680;
const LONG_NAME = "a-rather-long-installer-name-for-the-quarterly-release-build-x86_64.iso";

let app, origin, originServer, browser, page;

// /fast/<name> answers a small file at once; /slow/<name> trickles a large one, so its download
// stays running for the whole test.
const FAST = { size: 64 * 1024, slice: 64 * 1024, delayMs: 0, bytes: (a, b) => Buffer.alloc(b - a, 7) };
const SLOW = { size: 512 * 1024 * 1024, slice: 16 * 1024, delayMs: 200, bytes: FAST.bytes };
const startOrigin = () =>
  startRangeServer((url) => (url.startsWith("/slow/") ? SLOW : url.startsWith("/fast/") ? FAST : null));

before(async () => {
  originServer = await startOrigin();
  origin = `http://127.0.0.1:${originServer.address().port}`;
  app = await startApp();
  const add = (url) => app.call("/invoke/add_download", { url, saveDir: null, connections: 4 });
  const running = await add(`${origin}/slow/${LONG_NAME}`);
  const paused = await add(`${origin}/slow/paused.bin`);
  const finished = await add(`${origin}/fast/finished.zip`);
  await waitFor(async () => {
    const list = await app.call("/invoke/list_downloads");
    const of = (id) => list.find((r) => r.id === id)?.status;
    if (of(paused.id) === "downloading") await app.call("/invoke/pause_download", { id: paused.id });
    return of(running.id) === "downloading" && of(paused.id) === "paused" && of(finished.id) === "completed";
  }, "a running, a paused and a finished download");

  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: WIDTHS[0], height: HEIGHT } });
  await page.goto(app.url);
  await page.getByRole("row").filter({ hasText: "finished.zip" }).waitFor();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  originServer?.closeAllConnections();
  originServer?.close();
});

// The element's box lies inside the viewport and inside `within`'s box, and it cuts no content.
async function assertInside(locator, within, what) {
  // Both boxes are read in one step of the page: read one after the other, a layout that moves
  // meanwhile (a status line that fills in, a scroll that settles) would compare two moments.
  const outerElement = await within.elementHandle();
  const { box, outer } = await locator.evaluate((el, o) => {
    const rect = (e) => {
      const r = e.getBoundingClientRect();
      return r.width > 0 || r.height > 0 ? { x: r.x, y: r.y, width: r.width, height: r.height } : null;
    };
    return { box: rect(el), outer: rect(o) };
  }, outerElement);
  await outerElement.dispose();
  const viewport = page.viewportSize();
  assert.ok(box && outer, `${what} is shown`);
  const inside = (b, o) => b.x >= o.x - 0.5 && b.y >= o.y - 0.5 && b.x + b.width <= o.x + o.width + 0.5 && b.y + b.height <= o.y + o.height + 0.5;
  assert.ok(inside(box, outer), `${what} lies inside its container at ${viewport.width} px: ${JSON.stringify({ box, outer })}`);
  assert.ok(inside(box, { x: 0, y: 0, ...viewport }), `${what} lies inside the view at ${viewport.width} px`);
  const cut = await locator.evaluate((el) => el.scrollWidth > el.clientWidth + 1);
  assert.equal(cut, false, `${what} shows all of its content at ${viewport.width} px`);
}

const horizontalOverflow = (selector) =>
  page.locator(selector).evaluate((el) => el.scrollWidth - el.clientWidth);

test("every row action fits beside the progress column at every width, the long name giving way", async () => {
  const rows = {
    [LONG_NAME]: ["Pause", "Stop", "Move download", "Delete download"],
    "paused.bin": ["Resume", "Stop", "Move download", "Delete download"],
    "finished.zip": ["Show in folder", "Move download", "Delete download"],
  };
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: HEIGHT });
    await page.getByText("Downloads", { exact: true }).first().waitFor();
    assert.equal(await horizontalOverflow(".table-wrap"), 0, `no horizontal scroll in the table at ${width} px`);
    assert.equal(await horizontalOverflow(".workspace"), 0, `no horizontal scroll in the workspace at ${width} px`);
    const table = page.locator(".table-wrap");
    for (const [name, actions] of Object.entries(rows)) {
      const row = page.getByRole("row").filter({ hasText: name });
      await row.scrollIntoViewIfNeeded();
      for (const action of actions) {
        await assertInside(row.getByRole("button", { name: action, exact: true }), table, `${action} of ${name}`);
      }
      await assertInside(row.locator(".progress-text"), table, `the progress of ${name}`);
      await assertInside(row.locator(".status"), table, `the status of ${name}`);
    }
    const longName = page.getByRole("row").filter({ hasText: LONG_NAME }).locator(".file-name");
    assert.equal(await longName.getAttribute("title"), LONG_NAME);
    if (width === WIDTHS[0]) {
      assert.ok(await longName.evaluate((el) => el.scrollWidth > el.clientWidth), "the long name is cut with an ellipsis");
    }
    await page.screenshot({ path: path.join(artifacts, `tvl-e2e-layout-${width}.png`) });
  }
});

test("at the smallest window the name has the room: heads on one line, short names and an unknown size shown whole", async () => {
  await page.setViewportSize({ width: WIDTHS[0], height: HEIGHT });
  await page.getByRole("row").filter({ hasText: "finished.zip" }).waitFor();
  const heads = await page.locator("table.downloads thead th").evaluateAll((ths) =>
    ths.map((th) => {
      const range = document.createRange();
      range.selectNodeContents(th);
      return { text: th.textContent, width: th.getBoundingClientRect().width, lines: range.getClientRects().length, cut: th.scrollWidth > th.clientWidth + 1 };
    }),
  );
  assert.ok(heads[0].width >= 180, `the Name column is ${heads[0].width} px wide`);
  for (const head of heads.filter((h) => h.text)) {
    assert.deepEqual([head.text, head.lines, head.cut], [head.text, 1, false], `the head ${head.text} is one whole line`);
  }
  for (const name of ["paused.bin", "finished.zip"]) {
    const cell = page.getByRole("row").filter({ hasText: name }).locator(".file-name");
    assert.equal(await cell.evaluate((el) => el.scrollWidth > el.clientWidth), false, `${name} is shown whole`);
  }
  // The widest size text a row shows, in a size cell.
  const size = page.getByRole("row").filter({ hasText: "finished.zip" }).locator("td").nth(1);
  assert.equal(await size.evaluate((td) => ((td.textContent = "Unknown"), td.scrollWidth > td.clientWidth)), false, "Unknown fits its cell");
});

test("all six Browser-tab indicators show their name and state inside their card at every width", async () => {
  await page.getByRole("button", { name: "Settings" }).first().click();
  await page.getByRole("tab", { name: "Browser" }).click();
  const card = page.locator(".settings-card").filter({ hasText: "Automatic browser download capture" });
  const labels = ["Native host", "Native manifest", "Chrome bridge", "Edge bridge", "Chromium bridge", "Live extension"];
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: HEIGHT });
    await card.waitFor();
    assert.equal(await horizontalOverflow(".workspace"), 0, `no horizontal scroll in the workspace at ${width} px`);
    const indicators = card.locator(".indicator");
    assert.equal(await indicators.count(), 6);
    for (const label of labels) {
      const indicator = indicators.filter({ hasText: label });
      await indicator.scrollIntoViewIfNeeded();
      await assertInside(indicator, card, `the indicator ${label}`);
      await assertInside(indicator.getByText(label, { exact: true }), indicator, `the name ${label}`);
      await assertInside(indicator.locator("strong"), indicator, `the state of ${label}`);
      assert.match(await indicator.locator("strong").innerText(), /^(Ready|Not ready)$/);
    }
    await page.screenshot({ path: path.join(artifacts, `tvl-e2e-indicators-${width}.png`) });
  }
});

const SIZES = [
  [1040, 680],
  [1366, 768],
  [1920, 1080],
];

// Pairs among the elements `selector` finds inside `root` whose boxes overlap by more than a pixel.
const overlapsIn = (root, selector) =>
  root.evaluate((el, sel) => {
    const items = [...el.querySelectorAll(sel)].filter((e) => e.getClientRects().length > 0);
    const name = (e) => `${e.className || e.tagName} "${e.textContent.trim().slice(0, 30)}"`;
    const found = [];
    for (let i = 0; i < items.length; i++) {
      for (let j = i + 1; j < items.length; j++) {
        if (items[i].contains(items[j]) || items[j].contains(items[i])) continue;
        const a = items[i].getBoundingClientRect();
        const b = items[j].getBoundingClientRect();
        const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (x > 1 && y > 1) found.push(`${name(items[i])} / ${name(items[j])}`);
      }
    }
    return found;
  }, selector);

// Elements `selector` finds inside `root` that cut their own content.
const cutIn = (root, selector) =>
  root.evaluate(
    (el, sel) =>
      [...el.querySelectorAll(sel)]
        .filter((e) => e.getClientRects().length > 0 && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1))
        .map((e) => `${e.className || e.tagName} "${e.textContent.trim().slice(0, 30)}"`),
    selector,
  );

async function useTheme(theme) {
  if ((await page.locator("html").getAttribute("data-theme")) !== theme) {
    await page.getByRole("button", { name: "Toggle theme" }).click();
  }
  await waitFor(async () => (await page.locator("html").getAttribute("data-theme")) === theme, `the ${theme} theme`);
}

async function assertSidebar(where) {
  const sidebar = page.locator(".sidebar");
  assert.equal(
    await sidebar.evaluate((el) => el.scrollHeight - el.clientHeight),
    0,
    `the sidebar needs no scrolling ${where}`,
  );
  const note = sidebar.locator(".nav-note");
  await assertInside(note, sidebar, `the "Runs in background" note ${where}`);
  for (const text of ["Runs in background", "Closing TVL keeps active downloads in the system tray."]) {
    await assertInside(note.getByText(text, { exact: true }), note, `"${text}" ${where}`);
  }
  for (const entry of await sidebar.locator(".nav-entry").all()) {
    await assertInside(entry, sidebar, `the entry ${await entry.innerText()} ${where}`);
  }
  assert.deepEqual(await overlapsIn(sidebar, ".nav-entry, .nav-heading, .nav-divider, .nav-note, .nav-note > *"), [], `sidebar ${where}`);
}

test("the Browser tab, the sidebar and the list fit at 1040×680, 1366×768 and 1920×1080 in both themes", async () => {
  for (const theme of ["light", "dark"]) {
    await useTheme(theme);
    for (const [width, height] of SIZES) {
      const where = `at ${width}×${height} in the ${theme} theme`;
      await page.setViewportSize({ width, height });

      await page.getByRole("button", { name: "Settings" }).first().click();
      await page.getByRole("tab", { name: "Browser" }).click();
      const lines = page.locator(".browser-line");
      await lines.first().waitFor();
      assert.equal(await horizontalOverflow(".workspace"), 0, `no horizontal scroll in the workspace ${where}`);
      const card = page.locator(".settings-card").filter({ hasText: "Browsers detected on this PC" });
      for (const line of await lines.all()) {
        const name = await line.locator(".browser-text strong").innerText();
        const text = line.locator(".browser-text");
        await line.scrollIntoViewIfNeeded();
        const box = await text.boundingBox();
        assert.ok(box.width >= 200, `the status line of ${name} gets a readable column ${where}: ${box.width} px`);
        await assertInside(text, card, `the status line of ${name} ${where}`);
        await assertInside(line.locator(".pill"), card, `the pill of ${name} ${where}`);
        await assertInside(line.getByRole("button"), card, `the button of ${name} ${where}`);
        assert.deepEqual(await overlapsIn(line, ".browser-badge, .browser-text > *, .pill, button"), [], `${name} ${where}`);
      }
      const tab = page.locator(".browser-tab");
      assert.deepEqual(await overlapsIn(tab, ".settings-card, .settings-card > *, .indicator, .button-row > *, .id-row > *"), [], `Browser tab ${where}`);
      assert.deepEqual(await cutIn(tab, ".settings-card, .pill, button, .indicator, .browser-text small, .id-row > *"), [], `Browser tab ${where}`);
      await assertSidebar(`on the Browser tab ${where}`);
      await page.screenshot({ path: path.join(artifacts, `tvl-e2e-browser-${theme}-${width}x${height}.png`) });

      await page.getByRole("button", { name: "All" }).first().click();
      await page.getByRole("row").filter({ hasText: "finished.zip" }).waitFor();
      const workspace = page.locator(".workspace");
      assert.deepEqual(await overlapsIn(workspace, ".workspace-head > *, .toolbar > *, .tile, .footer > *"), [], `list ${where}`);
      // The name column gives way with an ellipsis by design; every other cell shows all it holds.
      assert.deepEqual(await cutIn(workspace, ".downloads td:not(:first-child), .downloads th, .tile, .footer > *"), [], `list ${where}`);
      await assertSidebar(`on the list ${where}`);
      await page.screenshot({ path: path.join(artifacts, `tvl-e2e-list-${theme}-${width}x${height}.png`) });
    }
  }
});
