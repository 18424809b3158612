// Another page on this machine cannot drive the application: after the application's own page
// has been opened with its token, a page served from another port of 127.0.0.1, in the same
// browser, tries what a page can do without the token (no-cors fetches, text/plain forms, an
// event source, framing the page) against the bridge. Nothing reaches a command, and the token
// never reaches that page or its server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { launchBrowser, startApp, waitFor } from "./harness.mjs";

let app, browser, context, attacker;
// Every request the other page's server got, as it came.
const seen = [];

// The other page: it knows the bridge's port (a scan finds it), not its token.
function attackPage(bridgeBase, fileUrl, saveDir, settings) {
  const addBody = JSON.stringify({ url: fileUrl, saveDir, connections: null });
  const settingsBody = JSON.stringify({ settings });
  // A text/plain form sends "name=value": a name ending in an open string makes the body JSON.
  const formField = (body) => {
    const name = body.slice(0, -1) + ',"pad":"';
    return `<input type="hidden" name='${name.replaceAll("'", "&#39;")}' value='"}'>`;
  };
  return `<!doctype html><html><head><title>elsewhere</title></head><body>
<iframe name="sink1"></iframe><iframe name="sink2"></iframe><iframe id="framed"></iframe>
<form id="f1" method="POST" enctype="text/plain" target="sink1" action="${bridgeBase}/invoke/add_download">${formField(addBody)}</form>
<form id="f2" method="POST" enctype="text/plain" target="sink2" action="${bridgeBase}/invoke/save_settings">${formField(settingsBody)}</form>
<script>
const base = ${JSON.stringify(bridgeBase)};
const results = { fetches: {}, forms: {}, events: { messages: [], errors: 0 }, framed: null, read: null, done: false };
window.results = results;
async function attempt(name, url, init) {
  try {
    const res = await fetch(url, init);
    let text = null;
    try { text = await res.text(); } catch (e) { text = String(e); }
    results.fetches[name] = { type: res.type, status: res.status, text };
  } catch (e) {
    results.fetches[name] = { error: String(e) };
  }
}
function submit(id, sink) {
  return new Promise((resolve) => {
    const frame = document.querySelector('iframe[name="' + sink + '"]');
    frame.addEventListener("load", () => { results.forms[id] = "answered"; resolve(); }, { once: true });
    document.getElementById(id).submit();
    setTimeout(resolve, 5000);
  });
}
(async () => {
  const es = new EventSource(base + "/events", { withCredentials: true });
  for (const name of ["message", "download-created", "download-updated", "download-progress"])
    es.addEventListener(name, (e) => results.events.messages.push(name + ":" + e.data));
  es.onerror = () => { results.events.errors++; };
  await attempt("add", base + "/invoke/add_download",
    { method: "POST", mode: "no-cors", credentials: "include", headers: { "Content-Type": "text/plain" }, body: ${JSON.stringify(addBody)} });
  // A header a no-cors request may not carry is dropped: the body goes as text/plain.
  await attempt("settings", base + "/invoke/save_settings",
    { method: "POST", mode: "no-cors", credentials: "include", headers: { "Content-Type": "application/json" }, body: ${JSON.stringify(settingsBody)} });
  await attempt("close", base + "/shell/close-request", { method: "POST", mode: "no-cors", credentials: "include" });
  await attempt("events", base + "/events", { mode: "no-cors", credentials: "include" });
  await attempt("page", base + "/", { credentials: "include" });
  await submit("f1", "sink1");
  await submit("f2", "sink2");
  const framed = document.getElementById("framed");
  await new Promise((resolve) => {
    framed.addEventListener("load", resolve, { once: true });
    framed.src = base + "/";
    setTimeout(resolve, 5000);
  });
  try { results.framed = framed.contentWindow.location.href; } catch (e) { results.framed = "refused: " + e.name; }
  try { results.read = framed.contentDocument ? framed.contentDocument.documentElement.outerHTML : null; } catch (e) { results.read = "refused: " + e.name; }
  results.cookies = document.cookie;
  await new Promise((r) => setTimeout(r, 1500));
  es.close();
  results.done = true;
})();
</script></body></html>`;
}

function startAttacker(handler) {
  const server = http.createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, headers: req.headers });
    handler(req, res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

let attackerServer;

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
  context = await browser.newContext();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  attackerServer?.close();
});

test("a page on another port of 127.0.0.1 cannot add downloads, change settings or read the token", async () => {
  // The application's page first, with its token, as its user opens it.
  const own = await context.newPage();
  await own.goto(app.url);
  await own.getByText("Your downloads are ready to fly").waitFor();

  const settingsFile = path.join(app.dataDir, "settings.json");
  await waitFor(() => fs.existsSync(settingsFile), "the settings file");
  const settingsBefore = fs.readFileSync(settingsFile);
  // What the other page asks for would really change them: another folder, another sort rule.
  const saveDir = path.join(app.root, "elsewhere");
  const settings = { ...(await app.call("/invoke/get_settings")), auto_categorize: false, download_dir: saveDir };

  let pageHtml = "";
  attackerServer = await startAttacker((req, res) => {
    if (req.url === "/") {
      res.writeHead(200, { "Content-Type": "text/html" }).end(pageHtml);
    } else if (req.url.startsWith("/files/")) {
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": "5" }).end("bytes");
    } else {
      res.writeHead(404).end();
    }
  });
  const attackerBase = `http://127.0.0.1:${attackerServer.address().port}`;
  pageHtml = attackPage(app.base, `${attackerBase}/files/payload.bin`, saveDir, settings);

  attacker = await context.newPage();
  await attacker.goto(`${attackerBase}/`);
  const results = await waitFor(
    () => attacker.evaluate(() => (window.results?.done ? window.results : null)),
    "the other page to finish",
  );

  // Each attempt reached the bridge and was answered (opaque to the page), none was acted on.
  for (const name of ["add", "settings", "close", "events"]) {
    assert.equal(results.fetches[name].type, "opaque", `${name}: ${JSON.stringify(results.fetches[name])}`);
  }
  assert.deepEqual(results.forms, { f1: "answered", f2: "answered" });
  assert.ok(results.events.errors > 0, "the event source is refused");
  assert.deepEqual(results.events.messages, []);
  // A read of the page itself needs the bridge to allow this origin, which it does not.
  assert.ok(results.fetches.page.error, JSON.stringify(results.fetches.page));
  assert.match(results.framed, /^refused/);

  // Give a command that got through time to show.
  await new Promise((r) => setTimeout(r, 1000));
  assert.deepEqual(await app.call("/invoke/list_downloads"), []);
  assert.equal(fs.existsSync(saveDir), false);
  assert.deepEqual(
    seen.filter((r) => r.url.startsWith("/files/")),
    [],
    "the application never fetched the other page's file",
  );
  assert.ok(fs.readFileSync(settingsFile).equals(settingsBefore), "settings.json is unchanged");
  // The close request did not reach the window either.
  assert.equal((await app.get("/shell/window")).visible, true);

  // Neither the other page nor its server ever saw the token.
  assert.equal(JSON.stringify(results).includes(app.bridge.token), false);
  assert.equal(JSON.stringify(seen).includes(app.bridge.token), false);
  assert.deepEqual(await context.cookies(), []);
});
