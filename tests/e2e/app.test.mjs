// The real application on the bridge shell, driven through its own front end in headless
// Chromium: the page loads from the embedded assets, a download added in the dialog runs
// against a loopback server and lands on disk, and the delete and settings flows reach the
// back end.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { artifacts, launchBrowser, startApp, waitFor } from "./harness.mjs";

// Deterministic content: byte i is a function of i, so any misplaced range shows up.
const FILE_SIZE = 6 * 1024 * 1024 + 123;
const content = Buffer.alloc(FILE_SIZE);
for (let i = 0; i < FILE_SIZE; i++) content[i] = (i * 131 + (i >> 11)) & 0xff;
const contentHash = createHash("sha256").update(content).digest("hex");

let origin, app, browser, page;

function startOrigin() {
  const server = http.createServer((req, res) => {
    if (!req.url.startsWith("/files/report.bin")) {
      res.writeHead(404).end();
      return;
    }
    const headers = {
      "Accept-Ranges": "bytes",
      "Content-Type": "application/octet-stream",
    };
    let start = 0;
    let end = FILE_SIZE - 1;
    let status = 200;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || "");
    if (range) {
      start = Number(range[1]);
      if (range[2] !== "") end = Math.min(Number(range[2]), FILE_SIZE - 1);
      if (start > end) {
        res.writeHead(416, { "Content-Range": `bytes */${FILE_SIZE}` }).end();
        return;
      }
      status = 206;
      headers["Content-Range"] = `bytes ${start}-${end}/${FILE_SIZE}`;
    }
    headers["Content-Length"] = String(end - start + 1);
    res.writeHead(status, headers);
    if (req.method === "HEAD") {
      res.end();
      return;
    }
    // Slow enough that the status window sees the transfer, quick enough for a test.
    let pos = start;
    const pump = () => {
      if (pos > end) return res.end();
      const next = Math.min(pos + 256 * 1024, end + 1);
      res.write(content.subarray(pos, next));
      pos = next;
      setTimeout(pump, 40);
    };
    pump();
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

let originServer;

before(async () => {
  originServer = await startOrigin();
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
  assert.equal(createHash("sha256").update(saved).digest("hex"), contentHash);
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
