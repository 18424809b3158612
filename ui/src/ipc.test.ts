import { afterEach, describe, expect, it, vi } from "vitest";
import {
  ASK_BROWSER,
  BrowserCannot,
  CLIPBOARD_REFUSED_MESSAGE,
  INVALID_REPLY_MESSAGE,
  NOTIFICATIONS_BLOCKED_MESSAGE,
  NO_CLIPBOARD_MESSAGE,
  NO_NOTIFICATIONS_MESSAGE,
  NO_TOKEN_MESSAGE,
  STREAM_RETRY_MS,
  bridgeTransport,
  createApi,
  gtkTransport,
  installDragRegions,
} from "./ipc";
import type { Transport, WebKitHost } from "./ipc";
import type { DownloadRecord } from "./types";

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

describe("event stream that breaks", () => {
  // An event source whose test plays the browser: it opens, fails and delivers by hand.
  class FakeSource {
    static made: FakeSource[] = [];
    readyState = 0;
    listeners = new Map<string, ((e: MessageEvent) => void)[]>();
    constructor(public url: string) {
      FakeSource.made.push(this);
    }
    addEventListener(name: string, fn: (e: MessageEvent) => void) {
      this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
    }
    fire(name: string, data?: string) {
      for (const fn of this.listeners.get(name) ?? []) fn({ data } as MessageEvent);
    }
    open() {
      this.readyState = 1;
      this.fire("open");
    }
    fail(readyState: 0 | 2) {
      this.readyState = readyState;
      this.fire("error");
    }
  }

  function transport() {
    FakeSource.made = [];
    const t = bridgeTransport({
      fetch: vi.fn() as unknown as typeof globalThis.fetch,
      EventSource: FakeSource as unknown as new (url: string) => EventSource,
      search: "?token=abc",
    });
    const seen: unknown[] = [];
    let reconnects = 0;
    t.subscribe("download-progress", (p) => seen.push(p));
    t.subscribe("download-updated", (p) => seen.push(["updated", p]));
    const off = t.onReconnect(() => reconnects++);
    return { t, seen, reconnects: () => reconnects, off };
  }

  it("tells of a reopened stream once per break, not of the first open, and keeps its events single", () => {
    const { seen, reconnects, off } = transport();
    const [source] = FakeSource.made;
    source.open();
    expect(reconnects()).toBe(0);
    // Cut by the bridge: the event source tries again by itself, maybe more than once.
    source.fail(0);
    source.fail(0);
    source.open();
    expect(reconnects()).toBe(1);
    source.fire("download-progress", '{"id":"a"}');
    expect(seen).toEqual([{ id: "a" }]);
    expect(FakeSource.made).toHaveLength(1);
    off();
    source.fail(0);
    source.open();
    expect(reconnects()).toBe(1);
  });

  it("replaces a stream the bridge refused, after a pause, with every event followed", () => {
    vi.useFakeTimers();
    try {
      const { seen, reconnects } = transport();
      const [first] = FakeSource.made;
      first.open();
      first.fail(2);
      vi.advanceTimersByTime(STREAM_RETRY_MS - 1);
      expect(FakeSource.made).toHaveLength(1);
      vi.advanceTimersByTime(1);
      expect(FakeSource.made).toHaveLength(2);
      const second = FakeSource.made[1];
      expect(second.url).toBe("/events?token=abc");
      expect(reconnects()).toBe(0);
      second.open();
      expect(reconnects()).toBe(1);
      second.fire("download-progress", '{"id":"b"}');
      second.fire("download-updated", '{"id":"c"}');
      expect(seen).toEqual([{ id: "b" }, ["updated", { id: "c" }]]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("list reply read as it arrives", () => {
  const encoder = new TextEncoder();

  // A 200 reply whose body comes in the given pieces of its UTF-8 bytes.
  function chunked(body: string, cuts: number[], status = 200) {
    const bytes = encoder.encode(body);
    const ends = [...cuts, bytes.length];
    const stream = new ReadableStream<Uint8Array>({
      start(controller) {
        ends.reduce((from, to) => (controller.enqueue(bytes.slice(from, to)), to), 0);
        controller.close();
      },
    });
    return new Response(stream, { status });
  }

  function listApi(response: () => Response) {
    const fetch = vi.fn(async () => response());
    return createApi(bridgeTransport({ fetch: fetch as unknown as typeof globalThis.fetch, search: "?token=t" }));
  }

  const lines = (rows: unknown[]) => "[" + rows.map((r) => "\n" + JSON.stringify(r)).join(",") + "\n]";
  // Rows with text that looks like the framing, escapes (a quote, a backslash, a control
  // character) and characters of two, three and four bytes.
  const rows = [
    { id: "a", filename: "naïve ,\n].zip", error: null },
    { id: "b", filename: "файл — 文件 🎞.mkv", error: 'say "hi ]}, {" and \\"x\\"' },
    { id: "c", filename: "[", error: "}\\", size: [1, { n: "\u0001" }] },
    { id: "d", filename: "\\", error: "" },
  ];
  const compact = JSON.stringify(rows);

  it.each([
    ["the compact form", compact],
    ["a row a line", lines(rows)],
  ])("gives the list JSON.parse gives for %s, wherever the chunks are cut", async (_, text) => {
    const size = encoder.encode(text).length;
    const cutsList = [
      [],
      Array.from({ length: size - 1 }, (_, i) => i + 1), // a byte at a time
      ...Array.from({ length: size - 1 }, (_, i) => [i + 1]), // two pieces, cut at every byte
    ];
    for (const cuts of cutsList) {
      const early: unknown[][] = [];
      const list = await listApi(() => chunked(text, cuts)).listDownloads((first) => early.push(first));
      expect(list, `cut at ${cuts.slice(0, 3)}`).toEqual(JSON.parse(text));
      expect(early.length).toBeLessThanOrEqual(1);
      if (early.length) expect(list.slice(0, early[0].length)).toEqual(early[0]);
    }
  });

  it("hands out the first rows once while the rest is on its way, then the whole list", async () => {
    let push!: ReadableStreamDefaultController<Uint8Array>;
    const stream = new ReadableStream<Uint8Array>({ start: (c) => void (push = c) });
    const early = vi.fn();
    const call = listApi(() => new Response(stream)).listDownloads(early);
    const [a, b, c, d] = rows.map((r) => JSON.stringify(r));
    // The second row is cut right after a backslash inside a string.
    const cut = b.indexOf("\\") + 1;
    push.enqueue(encoder.encode(`[${a},${b.slice(0, cut)}`));
    await vi.waitFor(() => expect(early).toHaveBeenCalledWith([rows[0]]));
    push.enqueue(encoder.encode(`${b.slice(cut)},${c}`));
    push.enqueue(encoder.encode(`,${d}]`));
    push.close();
    await expect(call).resolves.toEqual(rows);
    expect(early).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["an empty list", "[]", [1]],
    ["an empty list with blanks", " [\n ] ", [2, 4]],
    ["a list that came in one chunk", compact, []],
    ["a list whose first chunk ends it", '[{"id":"a"}]  ', [12]],
  ])("reads %s with no early rows", async (_, text, cuts) => {
    const early = vi.fn();
    await expect(listApi(() => chunked(text, cuts)).listDownloads(early)).resolves.toEqual(JSON.parse(text));
    expect(early).not.toHaveBeenCalled();
  });

  it.each([
    ["a malformed row", '[{"id":"a"},{"id":]'],
    ["a missing comma", '[{"id":"a"}{"id":"b"}]'],
    ["an empty element", '[{"id":"a"},,{"id":"b"}]'],
    ["a comma before the end", '[{"id":"a"},{"id":"b"},]'],
    ["a lone comma", "[,]"],
    ["two values in one element", '[{"id":"a"} 1]'],
    ["brackets that do not pair", '[{"id":"a"},{"id":"b"]}'],
    ["a string that does not end", '[{"id":"a"},{"id":"b\\"}]'],
    ["no end", '[{"id":"a"},{"id":"b"}'],
    ["bytes after the end", '[{"id":"a"},{"id":"b"}] x'],
    ["a row after the end", '[{"id":"a"}]{"id":"c"}'],
    ["a second list", '[{"id":"a"}][]'],
    ["text before the list", 'x[{"id":"a"}]'],
  ])("fails the call on %s, even after the first rows went out", async (_, text) => {
    const size = encoder.encode(text).length;
    for (const cuts of [[], Array.from({ length: size - 1 }, (_, i) => i + 1)]) {
      let early = 0;
      await expect(listApi(() => chunked(text, cuts)).listDownloads(() => early++)).rejects.toThrow(
        new Error(INVALID_REPLY_MESSAGE),
      );
      expect(early).toBeLessThanOrEqual(1);
    }
  });

  it("keeps the error of a refusal whose body is a stream", async () => {
    const refusal = () => chunked('{"error":"database is locked"}', [4], 500);
    await expect(listApi(refusal).listDownloads(() => {})).rejects.toThrow(new Error("database is locked"));
  });

  it("passes the whole value of the desktop window's reply, with no early rows", async () => {
    const posted: { id: number }[] = [];
    const win: WebKitHost = { webkit: { messageHandlers: { tvl: { postMessage: (m) => posted.push(JSON.parse(m)) } } } };
    const api = createApi(gtkTransport(win));
    const early = vi.fn();
    const call = api.listDownloads(early);
    const list = [{ id: "a" }] as DownloadRecord[];
    win.__tvl!.reply(posted[0].id, true, list);
    await expect(call).resolves.toBe(list);
    expect(early).not.toHaveBeenCalled();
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

  it("delivers a batch of events in order, past a handler that fails", () => {
    vi.useFakeTimers();
    try {
      const { win } = host();
      const t = gtkTransport(win);
      const seen: unknown[] = [];
      t.subscribe("browser-download-error", (p) => seen.push(p));
      t.subscribe("download-updated", (p) => {
        if (p === "bad") throw new Error("handler failed");
        seen.push(p);
      });
      win.__tvl!.events([
        ["download-updated", { id: "a" }],
        ["browser-download-error", "no link"],
        ["download-created", { id: "b" }],
        ["download-updated", "bad"],
        ["download-updated", { id: "c" }],
      ]);
      expect(seen).toEqual([{ id: "a" }, "no link", { id: "c" }]);
      // The failure is not swallowed: it is thrown on its own, as an event's own task would.
      expect(() => vi.runAllTimers()).toThrow("handler failed");
    } finally {
      vi.useRealTimers();
    }
  });

  it("tells the reconnect handlers when the shell dropped events, past one that fails", () => {
    vi.useFakeTimers();
    try {
      const { win } = host();
      const t = gtkTransport(win);
      let reconnects = 0;
      const off = t.onReconnect(() => reconnects++);
      t.onReconnect(() => {
        throw new Error("reload failed");
      });
      t.onReconnect(() => (reconnects += 10));
      win.__tvl!.missed();
      expect(reconnects).toBe(11);
      expect(() => vi.runAllTimers()).toThrow("reload failed");
      off();
      win.__tvl!.missed();
      expect(reconnects).toBe(21);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("command wrappers", () => {
  function recorder(result: unknown = null) {
    const calls: [string, unknown][] = [];
    const api = createApi({
      invoke: async (c, a) => (calls.push([c, a]), result),
      shell: async (f, b) => (calls.push([`shell:${f}`, b]), result),
      subscribe: () => () => {},
      onReconnect: () => () => {},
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

describe("shell facilities in a browser of the page's own", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  // The bridge's side: `answers` by facility, ASK_BROWSER for the rest.
  function bridgeApi(answers: Record<string, unknown> = {}) {
    const asked: string[] = [];
    const transport: Transport = {
      inBrowser: true,
      invoke: async () => null,
      shell: async (facility) => (asked.push(facility), facility in answers ? answers[facility] : ASK_BROWSER),
      subscribe: () => () => {},
      onReconnect: () => () => {},
    };
    return { api: createApi(transport), asked };
  }

  it("takes a queued dialog answer from the bridge and asks in a dialog of the page otherwise", async () => {
    const queued = bridgeApi({ "folder-picker": "/srv/queued", "message-dialog": false });
    await expect(queued.api.pickFolder("Move a.iso", "/data")).resolves.toBe("/srv/queued");
    await expect(queued.api.confirm("Delete downloaded file", "Sure?")).resolves.toBe(false);
    expect(queued.api.prompts.current()).toBeNull();

    const { api, asked } = bridgeApi();
    const cases: [string, boolean, string | null][] = [
      // typed, OK, what the picker gives
      ["  /mnt/archive  ", true, "/mnt/archive"],
      ["   ", true, null],
      ["/mnt/archive", false, null],
    ];
    for (const [typed, ok, given] of cases) {
      const chosen = api.pickFolder("Move a.iso", "/data/Videos");
      await vi.waitFor(() => expect(api.prompts.current()).toMatchObject({ kind: "folder", title: "Move a.iso", defaultPath: "/data/Videos" }));
      api.prompts.answer(ok, typed);
      await expect(chosen).resolves.toBe(given);
    }
    const none = api.pickFolder("Choose download folder", null);
    await vi.waitFor(() => expect(api.prompts.current()).toMatchObject({ defaultPath: "" }));
    api.prompts.answer(false);
    await none;

    for (const ok of [false, true]) {
      const confirmed = api.confirm("Delete downloaded file", "Delete “a.iso” from this PC?");
      await vi.waitFor(() =>
        expect(api.prompts.current()).toMatchObject({ kind: "confirm", title: "Delete downloaded file", message: "Delete “a.iso” from this PC?" }),
      );
      api.prompts.answer(ok);
      await expect(confirmed).resolves.toBe(ok);
    }
    expect(api.prompts.current()).toBeNull();
    expect(asked.every((f) => f === "folder-picker" || f === "message-dialog")).toBe(true);
  });

  it("shows prompts one at a time, the first asked first", async () => {
    const { api } = bridgeApi();
    const first = api.confirm("First", "1");
    const second = api.pickFolder("Second", "/b");
    await vi.waitFor(() => expect(api.prompts.current()?.title).toBe("First"));
    api.prompts.answer(true);
    await vi.waitFor(() => expect(api.prompts.current()?.title).toBe("Second"));
    api.prompts.answer(true, "/c");
    await expect(Promise.all([first, second])).resolves.toEqual([true, "/c"]);
  });

  it("copies with the browser's clipboard and fails in words where it refuses or has none", async () => {
    const { api, asked } = bridgeApi();
    const writeText = vi.fn(async (_text: string) => {});
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    await expect(api.copyText("/opt/tvl/ext")).resolves.toBeNull();
    expect(writeText).toHaveBeenCalledWith("/opt/tvl/ext");
    // Straight to the browser, while the user's click still counts.
    expect(asked).toEqual([]);

    writeText.mockRejectedValueOnce(new DOMException("Write permission denied.", "NotAllowedError"));
    await expect(api.copyText("x")).rejects.toThrow(new BrowserCannot(`${CLIPBOARD_REFUSED_MESSAGE}: Write permission denied.`));
    vi.stubGlobal("navigator", {});
    await expect(api.copyText("x")).rejects.toThrow(new BrowserCannot(NO_CLIPBOARD_MESSAGE));
  });

  it("notifies through the browser's own Notification and its permission", async () => {
    const shown: [string, unknown][] = [];
    const requests: string[] = [];
    class FakeNotification {
      static permission = "default";
      static answer = "granted";
      static async requestPermission() {
        requests.push(FakeNotification.permission);
        FakeNotification.permission = FakeNotification.answer;
        return FakeNotification.answer;
      }
      constructor(title: string, options: unknown) {
        shown.push([title, options]);
      }
    }
    vi.stubGlobal("Notification", FakeNotification);
    const { api, asked } = bridgeApi();

    await expect(api.notificationPermission(false)).resolves.toBe("default");
    expect(requests).toEqual([]);
    await expect(api.notify("TVL 1.1.0 is available", "notes")).rejects.toThrow(new BrowserCannot(NOTIFICATIONS_BLOCKED_MESSAGE));
    await expect(api.notificationPermission(true)).resolves.toBe("granted");
    await expect(api.notify("TVL 1.1.0 is available", "notes")).resolves.toBeNull();
    expect(shown).toEqual([["TVL 1.1.0 is available", { body: "notes" }]]);
    // A decided permission is not asked again.
    await expect(api.notificationPermission(true)).resolves.toBe("granted");
    expect(requests).toEqual(["default"]);

    FakeNotification.permission = "default";
    FakeNotification.answer = "denied";
    await expect(api.notificationPermission(true)).resolves.toBe("denied");
    await expect(api.notify("t", "b")).rejects.toThrow(new BrowserCannot(NOTIFICATIONS_BLOCKED_MESSAGE));
    expect(shown).toHaveLength(1);
    expect(asked).toEqual([]);

    vi.stubGlobal("Notification", undefined);
    await expect(api.notificationPermission(false)).rejects.toThrow(new BrowserCannot(NO_NOTIFICATIONS_MESSAGE));
    await expect(api.notify("t", "b")).rejects.toThrow(new BrowserCannot(NO_NOTIFICATIONS_MESSAGE));
  });

  it("leaves the clipboard and notifications to the window's shell inside the window", async () => {
    const calls: [string, unknown][] = [];
    const api = createApi({
      inBrowser: false,
      invoke: async () => null,
      shell: async (f, b) => (calls.push([f, b]), f === "notification-permission" ? "granted" : null),
      subscribe: () => () => {},
      onReconnect: () => () => {},
    });
    await api.copyText("/opt/tvl/ext");
    await expect(api.notificationPermission(true)).resolves.toBe("granted");
    await api.notify("t", "b");
    expect(calls).toEqual([
      ["clipboard", { text: "/opt/tvl/ext" }],
      ["notification-permission", { request: true }],
      ["notification", { title: "t", body: "b" }],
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
