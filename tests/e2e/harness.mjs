// What every browser test needs: the real program on the bridge shell for a user of its own, a
// loopback server for one file, and headless Chromium.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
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

// Deterministic content: byte i is a function of i, so any misplaced range shows up.
export function makeContent(size) {
  const content = Buffer.alloc(size);
  for (let i = 0; i < size; i++) content[i] = (i * 131 + (i >> 11)) & 0xff;
  return content;
}

export function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

// Serves files with byte ranges: `find(url)` gives { size, bytes(start, end) (a Buffer of
// [start, end)), slice, delayMs, stallAfter } for a file, or nothing for 404. The body goes out
// `slice` bytes every `delayMs`, slow enough for a status window to see the transfer; with
// `stallAfter` a response goes silent after that many bytes and keeps its connection open.
export function startRangeServer(find) {
  const server = http.createServer((req, res) => {
    const file = find(req.url);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const { size } = file;
    const headers = {
      "Accept-Ranges": "bytes",
      "Content-Type": "application/octet-stream",
    };
    let start = 0;
    let end = size - 1;
    let status = 200;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || "");
    if (range) {
      start = Number(range[1]);
      if (range[2] !== "") end = Math.min(Number(range[2]), size - 1);
      if (start > end) {
        res.writeHead(416, { "Content-Range": `bytes */${size}` }).end();
        return;
      }
      status = 206;
      headers["Content-Range"] = `bytes ${start}-${end}/${size}`;
    }
    headers["Content-Length"] = String(end - start + 1);
    res.writeHead(status, headers);
    if (req.method === "HEAD") {
      res.end();
      return;
    }
    let pos = start;
    const pump = () => {
      if (pos > end || res.destroyed) return res.end();
      if (file.stallAfter !== undefined && pos - start >= file.stallAfter) return;
      const next = Math.min(pos + file.slice, end + 1);
      res.write(file.bytes(pos, next));
      pos = next;
      setTimeout(pump, file.delayMs);
    };
    pump();
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Serves `content` at `urlPath` in slices of 256 KiB every `sliceDelayMs`; anything else is 404.
export function startContentServer(urlPath, content, sliceDelayMs = 40) {
  const file = {
    size: content.length,
    bytes: (start, end) => content.subarray(start, end),
    slice: 256 * 1024,
    delayMs: sliceDelayMs,
  };
  return startRangeServer((url) => (url.startsWith(urlPath) ? file : null));
}

// A user of its own in a fresh temporary folder: home, configuration, data, runtime and download
// folders, and the environment a program of that user runs with (nothing of the caller's user).
export function makeUser(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dirs = {};
  for (const d of ["home", "config", "data", "run", "downloads"]) {
    dirs[d] = path.join(root, d);
    fs.mkdirSync(dirs[d], { mode: 0o700 });
  }
  const env = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !(k === "HOME" || k.startsWith("XDG_") || k.startsWith("TVL_"))),
  );
  Object.assign(env, {
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_RUNTIME_DIR: dirs.run,
    XDG_DOWNLOAD_DIR: dirs.downloads,
    TVL_SHELL: "bridge",
  });
  return { root, ...dirs, dataDir: path.join(dirs.data, "Tovrel", "TVL"), env };
}

// The program on the bridge shell for `user`; resolves once its bridge accepts requests.
export async function startProgram(program, user, args = []) {
  const info = path.join(user.root, "bridge.json");
  const app = spawn(program, args, {
    env: { ...user.env, TVL_BRIDGE_INFO: info },
    stdio: ["ignore", "inherit", "inherit"],
  });
  await waitFor(() => app.exitCode === null && fs.existsSync(info) && fs.statSync(info).size > 0, "the bridge info");
  const bridge = JSON.parse(fs.readFileSync(info, "utf8"));
  return { app, bridge };
}

export async function stopProgram(app) {
  if (app && app.exitCode === null) {
    app.kill("SIGTERM");
    await new Promise((r) => app.once("exit", r));
  }
}

// A command or shell route with the token and a JSON body, as the page itself calls it.
export async function bridgeRequest(bridge, route, init) {
  const res = await fetch(`http://127.0.0.1:${bridge.port}${route}`, {
    ...init,
    headers: { Authorization: `Bearer ${bridge.token}`, "Content-Type": "application/json" },
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${route}: HTTP ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

export const bridgeCall = (bridge, route, body) =>
  bridgeRequest(bridge, route, { method: "POST", body: JSON.stringify(body ?? {}) });

/**
 * Starts the program for a user of its own. Gives { root, dataDir, downloadsDir, bridge: { port,
 * token }, base, url, call(route, body) (a POST with the token), get(route), stop() }.
 */
export async function startApp() {
  if (!program) throw new Error("TVL_E2E_PROGRAM names the program under test");
  const user = makeUser("tvl-e2e-");
  const { app: child, bridge } = await startProgram(program, user);
  const base = `http://127.0.0.1:${bridge.port}`;

  const call = (route, body) => bridgeCall(bridge, route, body);
  const get = (route) => bridgeRequest(bridge, route, { method: "GET" });

  async function stop() {
    await stopProgram(child);
    fs.rmSync(user.root, { recursive: true, force: true });
  }

  return {
    root: user.root,
    dataDir: user.dataDir,
    downloadsDir: user.downloads,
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
