// What the end-to-end tests share: a loopback server for one file, the program started on the
// bridge shell for a private user, and commands sent to its bridge.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

// Deterministic content: byte i is a function of i, so any misplaced range shows up.
export function makeContent(size) {
  const content = Buffer.alloc(size);
  for (let i = 0; i < size; i++) content[i] = (i * 131 + (i >> 11)) & 0xff;
  return content;
}

export function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

export async function waitFor(check, what, ms = 20000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Serves `content` at `urlPath` with byte ranges, in slices every `sliceDelayMs` (slow enough for a
// status window to see the transfer); anything else is 404.
export function startContentServer(urlPath, content, sliceDelayMs = 40) {
  const size = content.length;
  const server = http.createServer((req, res) => {
    if (!req.url.startsWith(urlPath)) {
      res.writeHead(404).end();
      return;
    }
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
      if (pos > end) return res.end();
      const next = Math.min(pos + 256 * 1024, end + 1);
      res.write(content.subarray(pos, next));
      pos = next;
      setTimeout(pump, sliceDelayMs);
    };
    pump();
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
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

export async function bridgeCall(bridge, route, body) {
  const res = await fetch(`http://127.0.0.1:${bridge.port}${route}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${bridge.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(body ?? {}),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${route}: HTTP ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
