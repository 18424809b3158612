// Starting the real program on the bridge shell in folders of its own, and headless Chromium.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export async function waitFor(check, what, ms = 20000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** The program in a fresh HOME and data folder; `bridge` holds its port and token. */
export async function startProgram(program, prefix = "tvl-e2e-") {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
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

  const call = async (route, body) => {
    const res = await fetch(`http://127.0.0.1:${bridge.port}${route}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${bridge.token}`, "Content-Type": "application/json" },
      body: JSON.stringify(body ?? {}),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${route}: HTTP ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };

  return {
    root,
    bridge,
    call,
    pageUrl: `http://127.0.0.1:${bridge.port}/?token=${bridge.token}`,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

export function launchChromium(executablePath) {
  return chromium.launch({
    executablePath,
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
