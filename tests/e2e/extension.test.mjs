// A real browser reaches the application through the native host: headless Chromium loads the
// tests' own extension, finds the host through the manifest that the application's start-up
// registration put where Chromium looks for user-level hosts, and the extension hands a download
// over with chrome.runtime.sendNativeMessage. The real host answers, the running application
// downloads the file from a loopback server, and the status command sees the extension.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import {
  browserPath,
  bridgeCall,
  makeContent,
  makeUser,
  sha256,
  startContentServer,
  startProgram,
  stopProgram,
  program,
  waitFor,
} from "./harness.mjs";

const extensionDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "extension");
const HOST_NAME = "com.tovrel.tvl";
// The host records an extension that does not name itself under the unpacked extension's id.
const UNPACKED_EXTENSION_ID = "ockpebnjfmhadgliockpebnjfmhadgli";

const FILE_SIZE = 3 * 1024 * 1024 + 77;
const content = makeContent(FILE_SIZE);

// An extension's id: the first 128 bits of the SHA-256 of its public key, each hex digit as a-p.
function extensionId(manifest) {
  const digest = createHash("sha256").update(Buffer.from(manifest.key, "base64")).digest("hex");
  return [...digest.slice(0, 32)].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join("");
}

let user, server, app, bridge, context;
const id = extensionId(JSON.parse(fs.readFileSync(path.join(extensionDir, "manifest.json"), "utf8")));

before(async () => {
  assert.ok(program, "TVL_E2E_PROGRAM names the program under test");
  user = makeUser("tvl-e2e-ext-");
  server = await startContentServer("/files/handoff.bin", content, 5);
  ({ app, bridge } = await startProgram(program, user));
});

after(async () => {
  await context?.close();
  await stopProgram(app);
  server?.close();
  if (user) fs.rmSync(user.root, { recursive: true, force: true });
});

test("the start-up registration puts the host where Chromium looks for it", () => {
  const place = path.join(user.config, "chromium", "NativeMessagingHosts", `${HOST_NAME}.json`);
  const manifestPath = path.join(user.dataDir, `${HOST_NAME}.json`);
  assert.equal(fs.readlinkSync(place), manifestPath);
  const manifest = JSON.parse(fs.readFileSync(place, "utf8"));
  assert.equal(manifest.name, HOST_NAME);
  assert.equal(manifest.path, path.join(path.dirname(program), "tvl-native-host"));
  // The two accepted ids cannot be made from a key of ours: our extension's origin is added.
  manifest.allowed_origins.push(`chrome-extension://${id}/`);
  fs.writeFileSync(manifestPath, JSON.stringify(manifest, null, 2));
});

test("a download handed over by the extension is fetched by the application", async () => {
  // The browser runs as the same user as the application, with its profile where Chromium keeps it.
  context = await chromium.launchPersistentContext(path.join(user.config, "chromium"), {
    executablePath: browserPath,
    headless: true,
    env: { ...user.env, TVL_BRIDGE_INFO: path.join(user.root, "second-start.json") },
    args: [
      "--headless=new",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--disable-extensions-except=${extensionDir}`,
      `--load-extension=${extensionDir}`,
    ],
  });
  const worker =
    context.serviceWorkers().find((w) => w.url().startsWith(`chrome-extension://${id}/`)) ??
    (await context.waitForEvent("serviceworker", {
      predicate: (w) => w.url().startsWith(`chrome-extension://${id}/`),
      timeout: 20000,
    }));

  const url = `http://127.0.0.1:${server.address().port}/files/handoff.bin`;
  const reply = await worker.evaluate((link) => self.handOff(link), url);
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.filename, "handoff.bin");
  assert.equal(reply.total_size, FILE_SIZE);
  // The host starts the application for every hand-off; the running one takes the start over.
  assert.equal(reply.launched, true);
  assert.equal(typeof reply.download_id, "string");

  const done = await waitFor(async () => {
    const list = await bridgeCall(bridge, "/invoke/list_downloads");
    const record = list.find((d) => d.id === reply.download_id);
    return record?.status === "completed" ? record : null;
  }, "the handed-over download to complete", 30000);
  assert.equal(sha256(fs.readFileSync(done.save_path)), sha256(content));

  // The host found Chromium as its parent process: the heartbeat is Chrome's row.
  const heartbeats = JSON.parse(fs.readFileSync(path.join(user.dataDir, "extension-heartbeats-v2.json"), "utf8"));
  assert.deepEqual(Object.keys(heartbeats), ["chrome"]);
  assert.equal(heartbeats.chrome.extension_id, UNPACKED_EXTENSION_ID);
  assert.equal(heartbeats.chrome.extension_version, "1.0.7");

  const status = await bridgeCall(bridge, "/invoke/browser_integration_status");
  assert.equal(status.extension_contacted, true);
  assert.equal(status.chromium_registered, true);
  const chrome = status.detected_browsers.find((b) => b.id === "chrome");
  assert.equal(chrome.extension_live, true);
  assert.equal(chrome.extension_current, true);
  assert.equal(chrome.last_extension_contact_ms, heartbeats.chrome.timestamp_ms);
});
