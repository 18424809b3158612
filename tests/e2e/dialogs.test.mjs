// The status window and the dialogs in a real browser: a stalled download's rate and time left
// follow the same freshness rule as its row, the dialogs and the Settings tabs answer the
// keyboard as the WAI-ARIA dialog and tabs patterns describe, and what a window would ask its
// user (a folder, a confirmation) the page asks in the browser.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, makeContent, sha256, startApp, startRangeServer, waitFor } from "./harness.mjs";

// Sends its first 4 MiB briskly and then goes silent, its connection left open. The data lasts well
// beyond one progress interval, so that the last report before the silence holds most of it.
const STALLING = { size: 64 * 1024 * 1024, slice: 64 * 1024, delayMs: 20, stallAfter: 4 * 1024 * 1024, bytes: (a, b) => Buffer.alloc(b - a, 3) };

const smallContent = makeContent(300 * 1024 + 7);
const SMALL = {
  size: smallContent.length,
  slice: 64 * 1024,
  delayMs: 5,
  bytes: (a, b) => smallContent.subarray(a, b),
};

let app, originServer, origin, browser, page;

before(async () => {
  originServer = await startRangeServer((url) =>
    url.startsWith("/stall/") ? STALLING : url.startsWith("/files/") ? SMALL : null,
  );
  origin = `http://127.0.0.1:${originServer.address().port}`;
  app = await startApp();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1440, height: 860 } });
  await page.goto(app.url);
  await page.getByText("Your downloads are ready to fly").waitFor();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  originServer?.closeAllConnections();
  originServer?.close();
});

const focused = () => page.evaluate(() => {
  const el = document.activeElement;
  return el ? el.getAttribute("aria-label") || el.getAttribute("placeholder") || el.textContent.trim() : null;
});
const focusInside = (selector) => page.evaluate((s) => !!document.activeElement?.closest(s), selector);

test("a download whose server went silent reads 0.00 MB/s and no time left in its status window, as in its row", async () => {
  const added = await app.call("/invoke/add_download", { url: `${origin}/stall/silent.iso`, saveDir: null, connections: 1 });
  // The store keeps the last report of what arrived: most of it, and the rate it came at.
  await waitFor(async () => {
    const r = (await app.call("/invoke/list_downloads")).find((d) => d.id === added.id);
    return r && r.status === "downloading" && r.downloaded >= STALLING.stallAfter / 2 && r.speed_bps > 0;
  }, "the download to receive its first MiBs and stall");

  // A new download opens its status window by itself.
  const row = page.getByRole("row").filter({ hasText: "silent.iso" });
  const dialog = page.getByRole("dialog", { name: "Download status" });
  await dialog.waitFor();
  const value = (term) => dialog.locator("dt", { hasText: term }).locator("xpath=following-sibling::dd[1]");
  // The rate it had is still stored; only its age tells that nothing arrives any more.
  await waitFor(async () => (await row.locator("td").nth(3).innerText()) === "0.00 MB/s", "the row to read 0.00 MB/s");
  await waitFor(async () => (await value("Transfer rate").innerText()) === "0.00 MB/s", "the status window to read 0.00 MB/s", 5000);
  assert.equal(await value("Time left").innerText(), "—");
  const stored = (await app.call("/invoke/list_downloads")).find((d) => d.id === added.id);
  assert.equal(stored.status, "downloading");
  assert.ok(stored.speed_bps > 0, "the stored rate is the last one reported");

  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await app.call("/invoke/cancel_download", { id: added.id, deleteFiles: false });
});

test("the Add download dialog takes the focus, keeps Tab inside, closes on Escape and gives the focus back", async () => {
  const opener = page.getByRole("button", { name: "New Download" });
  await opener.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Add download" });
  await dialog.waitFor();
  assert.equal(await focused(), "https://example.com/files/setup.zip");
  const seen = new Set();
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press(i % 4 === 3 ? "Shift+Tab" : "Tab");
    assert.ok(await focusInside(".add-dialog"), `focus stays in the dialog after ${i + 1} presses`);
    seen.add(await focused());
  }
  assert.ok(seen.has("Close") && seen.has("Start download"), `Tab wraps round the dialog: ${[...seen]}`);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await focused(), "New Download");
});

test("the status window closes on Escape and gives the focus back to its row", async () => {
  const name = page.getByRole("row").filter({ hasText: "silent.iso" }).getByTitle("Open download status");
  await name.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Download status" });
  await dialog.waitFor();
  assert.ok(await focusInside(".status-window"), "the focus moved into the status window");
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press("Tab");
    assert.ok(await focusInside(".status-window"), `focus stays in the status window after ${i + 1} presses`);
  }
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("title")), "Open download status");
});

test("a status window that opens while the Add download dialog is open is drawn on top and takes the keys", async () => {
  await page.getByRole("button", { name: "New Download" }).click();
  const add = page.getByRole("dialog", { name: "Add download" });
  await add.waitFor();
  // A download from elsewhere (a browser hand-off) opens its status window meanwhile.
  const added = await app.call("/invoke/add_download", { url: `${origin}/stall/handed-over.iso`, saveDir: null, connections: 1 });
  const status = page.getByRole("dialog", { name: "Download status" });
  await status.waitFor();
  // What is drawn at the middle of either dialog belongs to the status window or its backdrop.
  for (const dialog of [add, status]) {
    const box = await dialog.boundingBox();
    const drawn = await page.evaluate(
      ([x, y]) => document.elementFromPoint(x, y)?.closest(".backdrop")?.querySelector("[role=dialog]")?.getAttribute("aria-label"),
      [box.x + box.width / 2, box.y + box.height / 2],
    );
    assert.equal(drawn, "Download status");
  }
  await page.keyboard.type("xyz");
  assert.ok(await focusInside(".status-window"), "the keys go to the status window");
  assert.equal(await add.getByPlaceholder("https://example.com/files/setup.zip").inputValue(), "");
  await page.keyboard.press("Escape");
  await status.waitFor({ state: "detached" });
  assert.ok(await add.isVisible(), "the first Escape closes only the status window");
  assert.ok(await focusInside(".add-dialog"), "the focus is back in the Add download dialog");
  await page.keyboard.press("Escape");
  await add.waitFor({ state: "detached" });
  await app.call("/invoke/cancel_download", { id: added.id, deleteFiles: false });
});

test("the Settings tabs move with the arrow keys and each controls its panel", async () => {
  await page.getByRole("button", { name: "Settings" }).first().click();
  const general = page.getByRole("tab", { name: "General" });
  await general.focus();
  for (const [key, name] of [["ArrowRight", "Downloads"], ["ArrowLeft", "General"], ["ArrowLeft", "About"], ["Home", "General"], ["End", "About"]]) {
    await page.keyboard.press(key);
    const tab = page.getByRole("tab", { name });
    assert.equal(await tab.getAttribute("aria-selected"), "true", `${key} selects ${name}`);
    assert.equal(await focused(), name);
    const panel = page.locator(`#${await tab.getAttribute("aria-controls")}`);
    assert.equal(await panel.getAttribute("role"), "tabpanel");
    assert.equal(await panel.getAttribute("aria-labelledby"), await tab.getAttribute("id"));
    assert.ok(await panel.isVisible(), `the panel of ${name} is shown`);
  }
  await page.keyboard.press("Home");
  await page.keyboard.press("Tab");
  assert.ok(await focusInside("[role=tabpanel]"), "Tab leaves the tab list for the panel");
});

test("with no answers queued at the bridge, the page asks for a folder and a confirmation itself", async () => {
  const picked = path.join(app.root, "picked");
  const moved = path.join(app.root, "moved");
  fs.mkdirSync(picked);
  fs.mkdirSync(moved);
  const { download_root: root } = await app.call("/invoke/get_settings");
  await page.getByRole("navigation", { name: "Views" }).getByRole("button", { name: /^All/ }).click();

  // Choose a folder: a path typed in a dialog of the page, the download root filled in.
  await page.getByRole("button", { name: "New Download" }).click();
  const add = page.getByRole("dialog", { name: "Add download" });
  await add.waitFor();
  await add.getByRole("button", { name: /Choose a folder/ }).click();
  const choose = page.getByRole("dialog", { name: "Choose download folder" });
  const field = choose.getByLabel("Folder path");
  assert.equal(await field.inputValue(), root);
  await field.fill(picked);
  await choose.getByRole("button", { name: "OK" }).click();
  await choose.waitFor({ state: "detached" });
  await add.getByText(picked.split("/").slice(-2).join("/")).waitFor();
  await add.getByPlaceholder("https://example.com/files/setup.zip").fill(`${origin}/files/typed.bin`);
  await add.getByRole("button", { name: "Start download" }).click();
  const status = page.getByRole("dialog", { name: "Download status" });
  await status.getByText("Download complete").waitFor({ timeout: 30000 });
  await status.getByRole("button", { name: "Close download status" }).click();
  let [record] = (await app.call("/invoke/list_downloads")).filter((d) => d.filename === "typed.bin");
  assert.equal(path.dirname(record.save_path), picked);
  assert.equal(sha256(fs.readFileSync(record.save_path)), sha256(smallContent));

  // Move: the download's own folder filled in, another one typed.
  const row = page.getByRole("row").filter({ hasText: "typed.bin" });
  await row.getByRole("button", { name: "Move download" }).click();
  const move = page.getByRole("dialog", { name: "Move typed.bin" });
  assert.equal(await move.getByLabel("Folder path").inputValue(), picked);
  await move.getByLabel("Folder path").fill(moved);
  await page.keyboard.press("Enter");
  await move.waitFor({ state: "detached" });
  record = await waitFor(async () => {
    const r = (await app.call("/invoke/list_downloads")).find((d) => d.id === record.id);
    return r && r.status === "completed" && path.dirname(r.save_path) === moved && r;
  }, "the download to move");
  assert.equal(sha256(fs.readFileSync(record.save_path)), sha256(smallContent));
  assert.ok(!fs.existsSync(path.join(picked, "typed.bin")));

  // Delete: Cancel keeps the file, OK removes it and the row.
  const confirm = page.getByRole("alertdialog", { name: "Delete downloaded file" });
  await row.getByRole("button", { name: "Delete download" }).click();
  assert.match(await confirm.innerText(), /Delete “typed\.bin” from this PC\?/);
  await confirm.getByRole("button", { name: "Cancel" }).click();
  await confirm.waitFor({ state: "detached" });
  assert.ok(fs.existsSync(record.save_path));
  await row.getByRole("button", { name: "Delete download" }).click();
  await confirm.getByRole("button", { name: "OK" }).click();
  await row.waitFor({ state: "detached" });
  await waitFor(() => !fs.existsSync(record.save_path), "the file to be deleted");
  assert.equal((await app.call("/invoke/list_downloads")).filter((d) => d.id === record.id).length, 0);
});
