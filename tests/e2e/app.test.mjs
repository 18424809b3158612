// The real application on the bridge shell, driven through its own front end in headless
// Chromium: the page loads from the embedded assets, a download added in the dialog runs
// against a loopback server and lands on disk, the delete and settings flows reach the back end,
// and a page whose event stream broke reads the list again when it is back.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  artifacts,
  launchBrowser,
  makeContent,
  sha256,
  startApp,
  startContentServer,
  waitFor,
} from "./harness.mjs";

const FILE_SIZE = 6 * 1024 * 1024 + 123;
const content = makeContent(FILE_SIZE);
const contentHash = sha256(content);

let origin, app, browser, page;

let originServer;

before(async () => {
  originServer = await startContentServer("/files/report.bin", content);
  origin = `http://127.0.0.1:${originServer.address().port}`;
  app = await startApp();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1440, height: 860 } });
});

after(async () => {
  await browser?.close();
  await app?.stop();
  originServer?.close();
});

test("the page loads from the embedded assets and calls with the token from its address", async () => {
  // Uncaught errors only: a command that fails (the update check has no service to reach here)
  // is logged by the browser as a failed resource and is shown, or ignored, by the page itself.
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await page.goto(app.url);
  assert.equal(await page.title(), "Tovrel Download Manager");
  await page.getByText("Your downloads are ready to fly").waitFor();
  assert.equal(await page.locator("html").getAttribute("data-theme"), "light");
  // The page keeps no copy of the token anywhere a browser would send it by itself.
  assert.deepEqual(await page.context().cookies(), []);
  // The page is public; what acts needs the token.
  assert.equal((await fetch(`${app.base}/`)).status, 200);
  const bare = await fetch(`${app.base}/invoke/list_downloads`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: "{}",
  });
  assert.equal(bare.status, 401);
  assert.deepEqual(errors, []);
});

test("a download added in the dialog completes on disk and shows as finished", async () => {
  await page.getByRole("button", { name: "New Download" }).first().click();
  const dialog = page.getByRole("dialog").filter({ hasText: "Add download" });
  await dialog.waitFor();

  // A scheme other than http(s) is refused in the dialog itself.
  const link = dialog.getByRole("textbox").first();
  await link.fill("ftp://127.0.0.1/x.bin");
  await dialog.getByRole("button", { name: "Start download" }).click();
  await dialog.getByText("Enter a valid HTTP or HTTPS download link.").waitFor();

  await link.fill(`${origin}/files/report.bin`);
  await dialog.getByRole("button", { name: "Start download" }).click();

  // The status window of the new download opens and follows it to the end.
  const status = page.getByRole("dialog").filter({ hasText: "DOWNLOAD STATUS" });
  await status.getByText("report.bin").first().waitFor();
  await status.getByText("Download complete").waitFor({ timeout: 30000 });
  await page.screenshot({ path: path.join(artifacts, "tvl-e2e-status.png") });
  await status.getByRole("button", { name: "Close download status" }).click();

  const row = page.getByRole("row").filter({ hasText: "report.bin" });
  await row.getByText("Completed").waitFor();

  const list = await app.call("/invoke/list_downloads");
  assert.equal(list.length, 1);
  assert.equal(list[0].status, "completed");
  const saved = fs.readFileSync(list[0].save_path);
  assert.equal(sha256(saved), contentHash);
  await page.screenshot({ path: path.join(artifacts, "tvl-e2e-list.png") });
});

test("deleting asks first and removes the file and the row", async () => {
  const [record] = await app.call("/invoke/list_downloads");
  const row = page.getByRole("row").filter({ hasText: "report.bin" });

  // Cancel keeps everything.
  await app.call("/shell/dialog-answers", false);
  await row.getByTitle("Delete file from PC").click();
  await new Promise((r) => setTimeout(r, 500));
  assert.ok(fs.existsSync(record.save_path));
  assert.equal((await app.call("/invoke/list_downloads")).length, 1);

  await app.call("/shell/dialog-answers", true);
  await row.getByTitle("Delete file from PC").click();
  await page.getByText("Your downloads are ready to fly").waitFor();
  await waitFor(() => !fs.existsSync(record.save_path), "the file to be deleted");
  assert.deepEqual(await app.call("/invoke/list_downloads"), []);
});

test("settings saved in the view reach the back end", async () => {
  await page.getByRole("button", { name: "Settings" }).first().click();
  await page.getByRole("tab", { name: "Downloads", exact: true }).click();
  const sort = page.getByRole("checkbox", { name: /Automatically sort downloads/ });
  assert.equal(await sort.isChecked(), true);
  await sort.uncheck();
  await page.getByRole("button", { name: "Save settings" }).click();
  await waitFor(async () => (await app.call("/invoke/get_settings")).auto_categorize === false, "the saved setting");
  const file = JSON.parse(fs.readFileSync(path.join(app.dataDir, "settings.json"), "utf8"));
  assert.equal(file.auto_categorize, false);

  // An event from the back end reaches the page: the tray's browser-settings item opens the Browser tab.
  await app.call("/shell/tray-menu/browser");
  await page.getByText("Automatic browser download capture").waitFor();
});

test("a page whose event stream broke reads the list again when the stream is back", async () => {
  const other = await browser.newPage({ viewport: { width: 1440, height: 860 } });
  let streams = 0;
  let reopen;
  const held = new Promise((r) => (reopen = r));
  // The first stream ends at once, as one the bridge cut; the event source's next one waits
  // until the download below has run without any stream to tell of it.
  await other.route("**/events?*", async (route) => {
    if (++streams === 1) {
      return route.fulfill({ status: 200, contentType: "text/event-stream", body: "retry: 100\n\n: connected\n\n" });
    }
    await held;
    return route.continue();
  });
  try {
    await other.goto(app.url);
    await other.getByRole("heading", { name: "Downloads", exact: true }).waitFor();
    await waitFor(() => streams >= 2, "the event source to try again");
    const added = await app.call("/invoke/add_download", { url: `${origin}/files/report.bin?missed` });
    await waitFor(async () => {
      const list = await app.call("/invoke/list_downloads");
      return list.find((r) => r.id === added.id)?.status === "completed";
    }, "the unseen download to complete", 30000);
    reopen();
    await other.getByRole("row").filter({ hasText: added.filename }).getByText("Completed").waitFor();
  } finally {
    reopen();
    await other.close();
  }
});
