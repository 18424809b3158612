// What every browser test needs: the real program on the bridge shell in a private home, and
// headless Chromium.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn } from "node:child_process";
import { chromium } from "playwright-core";

export const program = process.env.TVL_E2E_PROGRAM;
export const browserPath = process.env.TVL_E2E_CHROMIUM || "/usr/bin/chromium";
export const artifacts = process.env.TVL_E2E_ARTIFACTS || os.tmpdir();

export async function waitFor(check, what, ms = 20000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Starts the program with a home, data, runtime and download folder of its own under a fresh
 * temporary root. Gives { root, dataDir, bridge: { port, token }, base, url, call(route, body) (a
 * POST with the token), get(route), stop() }.
 */
export async function startApp() {
  if (!program) throw new Error("TVL_E2E_PROGRAM names the program under test");
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "tvl-e2e-"));
  for (const d of ["home", "data", "run", "downloads"]) fs.mkdirSync(path.join(root, d), { mode: 0o700 });
  const env = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !(k === "HOME" || k.startsWith("XDG_") || k.startsWith("TVL_"))),
  );
  const info = path.join(root, "bridge.json");
  Object.assign(env, {
    HOME: path.join(root, "home"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_RUNTIME_DIR: path.join(root, "run"),
    XDG_DOWNLOAD_DIR: path.join(root, "downloads"),
    TVL_SHELL: "bridge",
    TVL_BRIDGE_INFO: info,
  });
  const child = spawn(program, [], { env, stdio: ["ignore", "inherit", "inherit"] });
  await waitFor(() => child.exitCode === null && fs.existsSync(info) && fs.statSync(info).size > 0, "the bridge info");
  const bridge = JSON.parse(fs.readFileSync(info, "utf8"));
  const base = `http://127.0.0.1:${bridge.port}`;

  // A command or shell route with the token, as the page itself calls it.
  async function request(route, init) {
    const res = await fetch(`${base}${route}`, {
      ...init,
      headers: { Authorization: `Bearer ${bridge.token}`, "Content-Type": "application/json" },
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${route}: HTTP ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }
  const call = (route, body) => request(route, { method: "POST", body: JSON.stringify(body ?? {}) });
  const get = (route) => request(route, { method: "GET" });

  async function stop() {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await exited;
    }
    fs.rmSync(root, { recursive: true, force: true });
  }

  return {
    root,
    dataDir: path.join(root, "data", "Tovrel", "TVL"),
    downloadsDir: path.join(root, "downloads"),
    bridge,
    base,
    url: `${base}/?token=${bridge.token}`,
    call,
    get,
    stop,
  };
}

export function launchBrowser() {
  return chromium.launch({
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
}
