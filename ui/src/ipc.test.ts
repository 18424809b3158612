import { describe, expect, it, vi } from "vitest";
import { NO_TOKEN_MESSAGE, bridgeTransport, createApi, gtkTransport, installDragRegions } from "./ipc";
import type { WebKitHost } from "./ipc";

function reply(status: number, body: string) {
  return { status, text: async () => body } as Response;
}

describe("bridge transport", () => {
  it("posts commands with the page's token and reads the JSON result", async () => {
    const fetch = vi.fn(async () => reply(200, '[{"id":"a"}]'));
    const t = bridgeTransport({ fetch: fetch as unknown as typeof globalThis.fetch, search: "?token=abc123" });
    await expect(t.invoke("list_downloads", {})).resolves.toEqual([{ id: "a" }]);
    expect(fetch).toHaveBeenCalledWith("/invoke/list_downloads", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer abc123" },
      body: "{}",
    });
    fetch.mockResolvedValueOnce(reply(200, "null"));
    await expect(t.shell("minimize", {})).resolves.toBeNull();
    expect(fetch).toHaveBeenLastCalledWith("/shell/minimize", expect.objectContaining({ body: "{}" }));
  });

  it("calls nothing and opens no stream without a token in the page's address", async () => {
    const fetch = vi.fn(async () => reply(200, "null"));
    const EventSource = vi.fn();
    const t = bridgeTransport({
      fetch: fetch as unknown as typeof globalThis.fetch,
      EventSource: EventSource as unknown as new (url: string) => EventSource,
      search: "?other=1",
    });
    await expect(t.invoke("pause_download", { id: "x" })).rejects.toThrow(new Error(NO_TOKEN_MESSAGE));
    await expect(t.shell("minimize", {})).rejects.toThrow(new Error(NO_TOKEN_MESSAGE));
    t.subscribe("download-progress", () => {});
    expect(fetch).not.toHaveBeenCalled();
    expect(EventSource).not.toHaveBeenCalled();
  });

  it.each([
    [400, '{"error":"download not found"}', "download not found"],
    [401, "", "HTTP 401"],
    [500, "<html>oops</html>", "HTTP 500"],
    [404, '{"error":"unknown command"}', "unknown command"],
    [400, '{"error":42}', "HTTP 400"],
  ])("rejects status %s with body %s as %s", async (status, body, message) => {
    const fetch = vi.fn(async () => reply(status, body));
    const t = bridgeTransport({ fetch: fetch as unknown as typeof globalThis.fetch, search: "?token=abc" });
    await expect(t.invoke("resume_download", { id: "x" })).rejects.toThrow(new Error(message));
  });

  it("opens one event stream with the token and hands parsed payloads to each subscriber", () => {
    const sources: { url: string; listeners: Record<string, (e: MessageEvent) => void> }[] = [];
    class FakeSource {
      listeners: Record<string, (e: MessageEvent) => void> = {};
      constructor(public url: string) {
        sources.push(this);
      }
      addEventListener(name: string, fn: (e: MessageEvent) => void) {
        this.listeners[name] = fn;
      }
    }
    const t = bridgeTransport({
      fetch: vi.fn() as unknown as typeof globalThis.fetch,
      EventSource: FakeSource as unknown as new (url: string) => EventSource,
      search: "?token=t%2Bk",
    });
    const seen: unknown[] = [];
    const off = t.subscribe("download-progress", (p) => seen.push(p));
    t.subscribe("download-progress", (p) => seen.push(["second", p]));
    t.subscribe("open-browser-settings", (p) => seen.push(["settings", p]));
    expect(sources).toHaveLength(1);
    expect(sources[0].url).toBe("/events?token=t%2Bk");
    sources[0].listeners["download-progress"]({ data: '{"id":"a"}' } as MessageEvent);
    sources[0].listeners["open-browser-settings"]({ data: "null" } as MessageEvent);
    off();
    sources[0].listeners["download-progress"]({ data: '{"id":"b"}' } as MessageEvent);
    sources[0].listeners["download-progress"]({ data: "{torn" } as MessageEvent);
    expect(seen).toEqual([{ id: "a" }, ["second", { id: "a" }], ["settings", null], ["second", { id: "b" }]]);
  });
});

describe("GTK transport", () => {
  function host() {
    const posted: Record<string, unknown>[] = [];
    const win: WebKitHost = {
      webkit: { messageHandlers: { tvl: { postMessage: (m: string) => posted.push(JSON.parse(m)) } } },
    };
    return { win, posted };
  }

  it("numbers requests and settles them by the shell's replies", async () => {
    const { win, posted } = host();
    const t = gtkTransport(win);
    const first = t.invoke("get_settings", {});
    const second = t.shell("folder-picker", { title: "Pick", defaultPath: null });
    expect(posted).toEqual([
      { kind: "invoke", command: "get_settings", args: {}, id: 1 },
      { kind: "shell", facility: "folder-picker", body: { title: "Pick", defaultPath: null }, id: 2 },
    ]);
    win.__tvl!.reply(2, true, "/home/me");
    win.__tvl!.reply(1, false, "write TVL settings");
    await expect(second).resolves.toBe("/home/me");
    await expect(first).rejects.toThrow(new Error("write TVL settings"));
    // A stray or repeated reply is ignored.
    expect(() => win.__tvl!.reply(1, true, null)).not.toThrow();
  });

  it("delivers events pushed through window.__tvl", () => {
    const { win } = host();
    const t = gtkTransport(win);
    const seen: unknown[] = [];
    t.subscribe("browser-download-error", (p) => seen.push(p));
    win.__tvl!.event("browser-download-error", "no link");
    win.__tvl!.event("download-created", { id: "a" });
    expect(seen).toEqual(["no link"]);
  });
});

describe("command wrappers", () => {
  function recorder(result: unknown = null) {
    const calls: [string, unknown][] = [];
    const api = createApi({
      invoke: async (c, a) => (calls.push([c, a]), result),
      shell: async (f, b) => (calls.push([`shell:${f}`, b]), result),
      subscribe: () => () => {},
    });
    return { api, calls };
  }

  it("sends the argument forms the back end reads", async () => {
    const { api, calls } = recorder();
    await api.addDownload(" https://a.test/x.zip ", "  /data/in  ", 8);
    await api.addDownload("https://a.test/y.zip", "   ", Number.NaN);
    await api.addDownload("https://a.test/z.zip");
    await api.cancelDownload("a");
    await api.removeDownload("a", true);
    await api.prepareBrowserExtension();
    await api.prepareBrowserExtension("edge");
    await api.downloadUpdateInstaller({
      current_version: "1.0.7",
      latest_version: "1.1.0",
      available: true,
      download_url: "https://tovrel.example/tvl/setup.exe",
      sha256: "ab".repeat(32),
      notes: null,
      published_at: null,
    });
    await api.saveSettings({ theme: "dark" } as never);
    expect(calls).toEqual([
      ["add_download", { url: " https://a.test/x.zip ", saveDir: "/data/in", connections: 8 }],
      ["add_download", { url: "https://a.test/y.zip", saveDir: null, connections: null }],
      ["add_download", { url: "https://a.test/z.zip", saveDir: null, connections: null }],
      ["cancel_download", { id: "a", deleteFiles: false }],
      ["remove_download", { id: "a", deleteFiles: true }],
      ["prepare_browser_extension", { browserId: null }],
      ["prepare_browser_extension", { browserId: "edge" }],
      ["download_update_installer", { version: "1.1.0", downloadUrl: "https://tovrel.example/tvl/setup.exe", sha256: "ab".repeat(32) }],
      ["save_settings", { settings: { theme: "dark" } }],
    ]);
  });

  it.each([
    ["/data", "/data"],
    [null, null],
    ["cancel", null],
  ])("folder picker answer %s means %s", async (answer, chosen) => {
    const { api, calls } = recorder(answer);
    await expect(api.pickFolder("Choose download folder", "/root")).resolves.toBe(chosen);
    expect(calls[0]).toEqual(["shell:folder-picker", { title: "Choose download folder", defaultPath: "/root" }]);
  });

  it.each([
    [true, true],
    ["ok", false],
    [null, false],
  ])("message dialog answer %s confirms: %s", async (answer, ok) => {
    const { api, calls } = recorder(answer);
    await expect(api.confirm("Delete downloaded file", "Sure?")).resolves.toBe(ok);
    expect(calls[0]).toEqual([
      "shell:message-dialog",
      { title: "Delete downloaded file", message: "Sure?", kind: "warning", buttons: "ok-cancel" },
    ]);
  });
});

describe("drag regions", () => {
  it("starts a drag for a primary press inside a region, not on its controls", () => {
    document.body.innerHTML =
      '<div data-tvl-drag-region=""><span id="text">T</span><button id="b"><i id="inner"></i></button><a id="l">x</a></div><p id="out"></p>';
    const startDrag = vi.fn(async () => null);
    const off = installDragRegions(document, startDrag);
    const press = (id: string, button = 0) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button }));
    press("text");
    press("text", 2);
    press("inner");
    press("l");
    press("out");
    expect(startDrag).toHaveBeenCalledTimes(1);
    off();
    press("text");
    expect(startDrag).toHaveBeenCalledTimes(1);
  });
});
