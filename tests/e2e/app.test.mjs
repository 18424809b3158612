// The real application on the bridge shell, driven through its own front end in headless
// Chromium: the page loads from the embedded assets, a download added in the dialog runs
// against a loopback server and lands on disk, and the delete and settings flows reach the
// back end.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const program = process.env.TVL_E2E_PROGRAM;
const browserPath = process.env.TVL_E2E_CHROMIUM || "/usr/bin/chromium";
const artifacts = process.env.TVL_E2E_ARTIFACTS || os.tmpdir();

// Deterministic content: byte i is a function of i, so any misplaced range shows up.
const FILE_SIZE = 6 * 1024 * 1024 + 123;
const content = Buffer.alloc(FILE_SIZE);
for (let i = 0; i < FILE_SIZE; i++) content[i] = (i * 131 + (i >> 11)) & 0xff;
const contentHash = createHash("sha256").update(content).digest("hex");

let root, origin, app, bridge, browser, page;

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

async function waitFor(check, what, ms = 20000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function bridgeCall(route, body) {
  const res = await fetch(`http://127.0.0.1:${bridge.port}${route}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${bridge.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(body ?? {}),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${route}: HTTP ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

let originServer;

before(async () => {
  assert.ok(program, "TVL_E2E_PROGRAM names the program under test");
  root = fs.mkdtempSync(path.join(os.tmpdir(), "tvl-e2e-"));
  for (const d of ["home", "data", "run", "downloads"]) fs.mkdirSync(path.join(root, d), { mode: 0o700 });
  originServer = await startOrigin();
  origin = `http://127.0.0.1:${originServer.address().port}`;

  const env = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !(k === "HOME" || k.startsWith("XDG_") || k.startsWith("TVL_"))),
  );
  Object.assign(env, {
    HOME: path.join(root, "home"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_RUNTIME_DIR: path.join(root, "run"),
    XDG_DOWNLOAD_DIR: path.join(root, "downloads"),
    TVL_SHELL: "bridge",
    TVL_BRIDGE_INFO: path.join(root, "bridge.json"),
  });
  app = spawn(program, [], { env, stdio: ["ignore", "inherit", "inherit"] });
  const info = path.join(root, "bridge.json");
  await waitFor(() => app.exitCode === null && fs.existsSync(info) && fs.statSync(info).size > 0, "the bridge info");
  bridge = JSON.parse(fs.readFileSync(info, "utf8"));

  browser = await chromium.launch({
    executablePath: browserPath,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  page = await browser.newPage({ viewport: { width: 1440, height: 860 } });
});

after(async () => {
  await browser?.close();
  if (app && app.exitCode === null) {
    app.kill("SIGTERM");
    await new Promise((r) => app.once("exit", r));
  }
  originServer?.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test("the page loads from the embedded assets with the token cookie", async () => {
  // Uncaught errors only: a command that fails (the update check has no service to reach here)
  // is logged by the browser as a failed resource and is shown, or ignored, by the page itself.
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?token=${bridge.token}`);
  assert.equal(await page.title(), "Tovrel Download Manager");
  await page.getByText("Your downloads are ready to fly").waitFor();
  assert.equal(await page.locator("html").getAttribute("data-theme"), "light");
  // Without the token the bridge still refuses.
  const res = await fetch(`http://127.0.0.1:${bridge.port}/`);
  assert.equal(res.status, 401);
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

  const list = await bridgeCall("/invoke/list_downloads");
  assert.equal(list.length, 1);
  assert.equal(list[0].status, "completed");
  const saved = fs.readFileSync(list[0].save_path);
  assert.equal(createHash("sha256").update(saved).digest("hex"), contentHash);
  await page.screenshot({ path: path.join(artifacts, "tvl-e2e-list.png") });
});

test("deleting asks first and removes the file and the row", async () => {
  const [record] = await bridgeCall("/invoke/list_downloads");
  const row = page.getByRole("row").filter({ hasText: "report.bin" });

  // Cancel keeps everything.
  await bridgeCall("/shell/dialog-answers", false);
  await row.getByTitle("Delete file from PC").click();
  await new Promise((r) => setTimeout(r, 500));
  assert.ok(fs.existsSync(record.save_path));
  assert.equal((await bridgeCall("/invoke/list_downloads")).length, 1);

  await bridgeCall("/shell/dialog-answers", true);
  await row.getByTitle("Delete file from PC").click();
  await page.getByText("Your downloads are ready to fly").waitFor();
  await waitFor(() => !fs.existsSync(record.save_path), "the file to be deleted");
  assert.deepEqual(await bridgeCall("/invoke/list_downloads"), []);
});

test("settings saved in the view reach the back end", async () => {
  await page.getByRole("button", { name: "Settings" }).first().click();
  await page.getByRole("tab", { name: "Downloads", exact: true }).click();
  const sort = page.getByRole("checkbox", { name: /Automatically sort downloads/ });
  assert.equal(await sort.isChecked(), true);
  await sort.uncheck();
  await page.getByRole("button", { name: "Save settings" }).click();
  await waitFor(async () => (await bridgeCall("/invoke/get_settings")).auto_categorize === false, "the saved setting");
  const file = JSON.parse(fs.readFileSync(path.join(root, "data", "Tovrel", "TVL", "settings.json"), "utf8"));
  assert.equal(file.auto_categorize, false);

  // An event from the back end reaches the page: the tray's browser-settings item opens the Browser tab.
  await bridgeCall("/shell/tray-menu/browser");
  await page.getByText("Automatic browser download capture").waitFor();
});
