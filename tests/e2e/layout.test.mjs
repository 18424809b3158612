// The page at the smallest window size and wider ones: every row action of a running, a paused
// and a finished download and all six Browser-tab indicators lie inside the view, without a
// horizontal scroll; a long file name gives way instead.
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
  const [box, outer, viewport] = [await locator.boundingBox(), await within.boundingBox(), page.viewportSize()];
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
