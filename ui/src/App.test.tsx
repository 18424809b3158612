import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { App, applyStoredTheme } from "./App";
import { appSettings, browserStatus, detected, fakeBackend, record } from "./test-fixtures";
import type { DownloadRecord } from "./types";
import { ASK_BROWSER, CLIPBOARD_REFUSED_MESSAGE, NOTIFICATIONS_BLOCKED_MESSAGE } from "./ipc";
import { TYPED_FOLDER_TEXT } from "./components/AddDownloadDialog";

// Lets pending promises and due timers run, inside act.
const flush = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

function backend(handlers: Parameters<typeof fakeBackend>[0] = {}, list: DownloadRecord[] = [], options = { inBrowser: false }) {
  return fakeBackend(
    {
      list_downloads: () => list,
      get_settings: () => appSettings(),
      save_settings: (a) => a.settings,
      ...handlers,
    },
    options,
  );
}

async function start(b: ReturnType<typeof fakeBackend>) {
  const view = render(<App api={b.api} />);
  await flush();
  return view;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-03-01T08:05:10Z"));
  localStorage.clear();
  sessionStorage.clear();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("page start and events", () => {
  it("reports a failed first load in the banner and leaves the list empty", async () => {
    const b = backend({
      list_downloads: () => {
        throw new Error("database is locked");
      },
    });
    await start(b);
    expect(screen.getByRole("alert").textContent).toContain("TVL desktop backend is unavailable: database is locked");
    expect(screen.getByText("Your downloads are ready to fly")).toBeTruthy();
  });

  it("upserts records from events: unknown ones first, known ones in place", async () => {
    const a = record({ filename: "alpha.iso", status: "downloading" });
    const b = backend({}, [a]);
    await start(b);
    const newcomer = record({ filename: "newcomer.zip", status: "downloading", downloaded: 500 });
    act(() => b.emit("download-progress", newcomer));
    act(() => b.emit("download-updated", { ...a, status: "completed", downloaded: 1000 }));
    const rows = screen.getAllByRole("row").slice(1);
    expect(rows.map((r) => within(r).getByTitle("Open download status").textContent)).toEqual([
      expect.stringContaining("newcomer.zip"),
      expect.stringContaining("alpha.iso"),
    ]);
    expect(within(rows[1]).getByText("Completed")).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull(); // progress opens no status window

    act(() => b.emit("download-created", record({ filename: "created.bin" })));
    expect(within(screen.getByRole("dialog", { name: "Download status" })).getByText("created.bin")).toBeTruthy();
  });

  it("opens the status window of a pending browser download after reloading the list", async () => {
    const pending = record({ filename: "from-browser.msi", status: "queued" });
    let lists = 0;
    const b = backend({
      list_downloads: () => (++lists === 1 ? [] : [pending]),
      take_pending_browser_download: () => pending.id,
      take_pending_browser_error: () => "the link was rejected",
    });
    await start(b);
    expect(lists).toBe(2);
    const dialog = screen.getByRole("dialog", { name: "Download status" });
    expect(within(dialog).getByText("from-browser.msi")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("the link was rejected");
  });

  it("takes browser hand-offs that arrive while the page runs", async () => {
    const b = backend();
    await start(b);
    const handed = record({ filename: "handed.zip" });
    act(() => b.emit("browser-download-ready", handed));
    act(() => b.emit("browser-download-error", "server refused the range"));
    await flush();
    expect(within(screen.getByRole("dialog", { name: "Download status" })).getByText("handed.zip")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("Browser download was not taken over: server refused the range");
    // Once at start, once for each event.
    expect(b.callsOf("take_pending_browser_download")).toHaveLength(2);
    expect(b.callsOf("take_pending_browser_error")).toHaveLength(2);
  });

  it("reads everything again when the event stream comes back after a break", async () => {
    const gone = record({ filename: "removed-meanwhile.zip", status: "paused" });
    const kept = record({ filename: "kept.iso", status: "downloading" });
    const handed = record({ filename: "handed-meanwhile.msi", status: "queued" });
    let list = [kept, gone];
    let pending: string | null = null;
    const b = backend({
      list_downloads: () => list,
      take_pending_browser_download: () => pending,
    });
    await start(b);
    expect(screen.getByText("removed-meanwhile.zip")).toBeTruthy();
    const loads = b.callsOf("list_downloads").length;
    // While the stream was cut: one download removed, one finished, one handed over by the browser.
    list = [handed, { ...kept, status: "completed", downloaded: 1000 }];
    pending = handed.id;
    b.reconnect();
    await flush();
    expect(screen.queryByText("removed-meanwhile.zip")).toBeNull();
    const row = screen.getByText("kept.iso").closest("tr")!;
    expect(within(row).getByText("Completed")).toBeTruthy();
    expect(within(screen.getByRole("dialog", { name: "Download status" })).getByText("handed-meanwhile.msi")).toBeTruthy();
    expect(b.callsOf("get_settings")).toHaveLength(2);
    expect(b.callsOf("list_downloads").length).toBeGreaterThan(loads);
  });

  it("releases its subscriptions when it unmounts", async () => {
    const b = backend();
    const view = await start(b);
    expect(b.listenerCount()).toBe(7);
    view.unmount();
    expect(b.listenerCount()).toBe(0);
  });
});

describe("replies that arrive after newer events", () => {
  // A request whose answer the test releases by hand.
  function deferred<T>() {
    let resolve!: (value: T) => void;
    const promise = new Promise<T>((r) => (resolve = r));
    return { promise, resolve };
  }
  const rowOf = (name: string) => screen.getAllByRole("row").find((r) => r.textContent?.includes(name))!;

  it("keeps a download the events completed while the add request was answered", async () => {
    const reply = deferred<DownloadRecord>();
    const added = record({ filename: "quick.bin", status: "queued" });
    const b = backend({ add_download: () => reply.promise });
    await start(b);
    fireEvent.click(screen.getByRole("button", { name: /New Download/ }));
    const dialog = screen.getByRole("dialog", { name: "Add download" });
    fireEvent.change(within(dialog).getByPlaceholderText(/^https:/), { target: { value: "https://files.test/quick.bin" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Start download" }));
    await flush();
    act(() => b.emit("download-created", { ...added }));
    act(() => b.emit("download-updated", { ...added, status: "completed", downloaded: 1000 }));
    reply.resolve({ ...added });
    await flush();
    expect(within(rowOf("quick.bin")).getByText("Completed")).toBeTruthy();
    expect(screen.getAllByRole("row")).toHaveLength(2);
  });

  it("keeps a removed download gone when an event of an earlier change arrives after the removal", async () => {
    // Resume All announces its rows after writing them; a removal may end in between.
    const doomed = record({ filename: "doomed.iso", status: "paused" });
    let rows = [doomed];
    const b = backend({
      list_downloads: () => rows,
      "shell:message-dialog": () => true,
      remove_download: (a) => void (rows = rows.filter((r) => r.id !== a.id)),
    });
    await start(b);
    fireEvent.click(within(rowOf("doomed.iso")).getByRole("button", { name: "Delete download" }));
    await flush();
    expect(b.callsOf("remove_download")).toEqual([{ id: doomed.id, deleteFiles: true }]);
    act(() => b.emit("download-updated", { ...doomed, status: "queued" }));
    await flush();
    expect(screen.queryByText("doomed.iso")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Pause All/ }));
    await flush();
    expect(screen.queryByText("doomed.iso")).toBeNull();
  });

  it("takes a reload only for downloads no event changed since it was asked for", async () => {
    const running = record({ filename: "running.iso", status: "downloading", downloaded: 100 });
    const other = record({ filename: "other.iso", status: "downloading" });
    const reload = deferred<DownloadRecord[]>();
    let lists = 0;
    const b = backend({ list_downloads: () => (++lists === 1 ? [running, other] : reload.promise) });
    await start(b);
    fireEvent.click(screen.getByRole("button", { name: /Pause All/ }));
    await flush();
    expect(lists).toBe(2);
    const newcomer = record({ filename: "newcomer.zip", status: "queued" });
    act(() => b.emit("download-updated", { ...running, status: "completed", downloaded: 1000 }));
    act(() => b.emit("download-created", newcomer));
    act(() => screen.getByRole("button", { name: "Close download status" }).click());
    // Read before those events: the running one still downloading, the newcomer not there yet.
    reload.resolve([{ ...running }, { ...other, status: "paused" }]);
    await flush();
    const names = screen.getAllByRole("row").slice(1).map((r) => within(r).getByTitle("Open download status").textContent);
    expect(names).toEqual([
      expect.stringContaining("newcomer.zip"),
      expect.stringContaining("running.iso"),
      expect.stringContaining("other.iso"),
    ]);
    expect(within(rowOf("running.iso")).getByText("Completed")).toBeTruthy();
    expect(within(rowOf("other.iso")).getByText("Paused")).toBeTruthy();

    // A later reload with nothing newer is taken whole.
    act(() => b.emit("download-progress", { ...other, status: "downloading" }));
    lists = 0;
    b.handlers.list_downloads = () => [{ ...other, status: "paused" }];
    fireEvent.click(screen.getByRole("button", { name: /Pause All/ }));
    await flush();
    expect(screen.getAllByRole("row")).toHaveLength(2);
    expect(within(rowOf("other.iso")).getByText("Paused")).toBeTruthy();
  });
});

describe("theme", () => {
  it("follows the settings and the lamp saves the flip", async () => {
    const b = backend();
    await start(b);
    expect(document.documentElement.dataset.theme).toBe("light");
    const lamp = screen.getByRole("button", { name: "Toggle theme" });
    expect(lamp.getAttribute("title")).toBe("Switch to dark mode");
    fireEvent.click(lamp);
    await flush();
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(localStorage.getItem("tvl-theme")).toBe("dark");
    expect(b.callsOf("save_settings")).toEqual([{ settings: appSettings({ theme: "dark" }) }]);
    expect(lamp.getAttribute("title")).toBe("Switch to light mode");
  });

  it("rolls the lamp back when saving fails", async () => {
    let release: (e: Error) => void = () => {};
    const b = backend({ save_settings: () => new Promise((_, reject) => (release = reject)) });
    await start(b);
    fireEvent.click(screen.getByRole("button", { name: "Toggle theme" }));
    await flush();
    expect(document.documentElement.dataset.theme).toBe("dark"); // applied at once
    release(new Error("write TVL settings"));
    await flush();
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(localStorage.getItem("tvl-theme")).toBe("light");
    expect(screen.getByRole("alert").textContent).toContain("write TVL settings");
  });
});

describe("theme before the settings arrive", () => {
  it.each([
    ["a failed first load", () => { throw new Error("database is locked"); }],
    ["a dark first load", () => appSettings({ theme: "dark" })],
  ])("keeps the stored dark theme through %s, never painting light", async (_, getSettings) => {
    localStorage.setItem("tvl-theme", "dark");
    applyStoredTheme();
    const seen: (string | undefined)[] = [];
    const watch = new MutationObserver(() => seen.push(document.documentElement.dataset.theme));
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    await start(backend({ get_settings: getSettings }));
    watch.disconnect();
    expect(seen.filter((t) => t !== "dark")).toEqual([]);
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(localStorage.getItem("tvl-theme")).toBe("dark");
    expect(screen.getByRole("button", { name: "Toggle theme" }).getAttribute("title")).toBe("Switch to light mode");
  });

  it("leaves an unreadable stored theme alone when the first load fails", async () => {
    localStorage.setItem("tvl-theme", "sepia");
    applyStoredTheme();
    await start(backend({ list_downloads: () => Promise.reject(new Error("offline")) }));
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(localStorage.getItem("tvl-theme")).toBe("sepia");
  });
});

describe("download table", () => {
  it("deletes only after the warning is confirmed, with the files", async () => {
    const doomed = record({ filename: "old.iso", status: "completed" });
    const lists = [[doomed]];
    const answers = [false, true];
    const b = backend({
      list_downloads: () => lists.shift() ?? [],
      "shell:message-dialog": () => answers.shift(),
    });
    await start(b);
    fireEvent.click(screen.getByRole("button", { name: "Delete download" }));
    await flush();
    expect(b.callsOf("remove_download")).toEqual([]);
    expect(b.callsOf("shell:message-dialog")[0]).toEqual({
      title: "Delete downloaded file",
      message: "Delete “old.iso” from this PC?\n\nThis removes the downloaded file from disk and removes it from TVL history.",
      kind: "warning",
      buttons: "ok-cancel",
    });
    fireEvent.click(screen.getByRole("button", { name: "Delete download" }));
    await flush();
    expect(b.callsOf("remove_download")).toEqual([{ id: doomed.id, deleteFiles: true }]);
    expect(screen.queryByText("old.iso")).toBeNull();
  });

  it("keeps the row and shows the error when the removal fails", async () => {
    const kept = record({ filename: "kept.iso", status: "paused" });
    const b = backend(
      {
        "shell:message-dialog": () => true,
        remove_download: () => {
          throw new Error("remove files: permission denied");
        },
      },
      [kept],
    );
    await start(b);
    fireEvent.click(screen.getByRole("button", { name: "Delete download" }));
    await flush();
    expect(screen.getByText("kept.iso")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("remove files: permission denied");
  });

  it("offers the actions each status allows", async () => {
    const finalizing = record({ filename: "fin.bin", status: "finalizing" });
    const failed = record({ filename: "fail.bin", status: "failed", error: "HTTP 500" });
    const b = backend({}, [finalizing, failed]);
    await start(b);
    const [finRow, failRow] = screen.getAllByRole("row").slice(1);
    const names = (row: HTMLElement) =>
      within(row)
        .getAllByRole("button")
        .slice(1)
        .map((btn) => `${btn.getAttribute("aria-label")}${(btn as HTMLButtonElement).disabled ? " (disabled)" : ""}`);
    expect(names(finRow)).toEqual(["Move download (disabled)", "Delete download (disabled)"]);
    expect(within(finRow).getByRole("button", { name: "Move download" }).title).toBe(
      "Wait until TVL finishes combining the downloaded segments",
    );
    expect(names(failRow)).toEqual(["Resume", "Stop", "Move download", "Delete download"]);
    fireEvent.click(within(failRow).getByRole("button", { name: "Stop" }));
    await flush();
    expect(b.callsOf("cancel_download")).toEqual([{ id: failed.id, deleteFiles: false }]);
  });

  it("moves a download to the chosen folder, starting at its current one", async () => {
    const item = record({ filename: "movie.mkv", save_path: "/data/Videos/movie.mkv", status: "completed" });
    const picks: (string | null)[] = ["cancel", "/mnt/archive"];
    const b = backend(
      {
        "shell:folder-picker": () => picks.shift(),
        move_download: (a) => ({ ...item, save_path: `${a.saveDir}/movie.mkv` }),
      },
      [item],
    );
    await start(b);
    fireEvent.click(screen.getByRole("button", { name: "Move download" }));
    await flush();
    expect(b.callsOf("move_download")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Move download" }));
    await flush();
    expect(b.callsOf("shell:folder-picker")[0]).toEqual({ title: "Move movie.mkv", defaultPath: "/data/Videos" });
    expect(b.callsOf("move_download")).toEqual([{ id: item.id, saveDir: "/mnt/archive" }]);
  });

  it("filters by the search text and tells when nothing matches", async () => {
    const b = backend({}, [record({ filename: "Manual.PDF", category: "Documents" }), record({ filename: "song.mp3" })]);
    await start(b);
    fireEvent.change(screen.getByPlaceholderText("Search downloads…"), { target: { value: "  pdf " } });
    expect(screen.getAllByRole("row")).toHaveLength(2);
    fireEvent.change(screen.getByPlaceholderText("Search downloads…"), { target: { value: "nothing" } });
    expect(screen.getByText("No matching downloads")).toBeTruthy();
  });
});

describe("a long history", () => {
  const many = (n: number) =>
    Array.from({ length: n }, (_, i) => record({ filename: `file-${String(i).padStart(5, "0")}.zip`, status: "completed" }));

  it("draws as table rows only those in view of the workspace, and search reaches any of them", async () => {
    // The workspace is the list's scroll area: 600 px high here, with rows of 60 px.
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("workspace") ? 600 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.tagName === "TR" ? 60 : 0;
    });
    const b = backend({}, many(1000));
    await start(b);
    await flush(50);
    const drawn = () => screen.getAllByRole("row").slice(1);
    expect(screen.getByRole("table").getAttribute("aria-rowcount")).toBe("1001");
    expect(drawn().length).toBeGreaterThan(5);
    expect(drawn().length).toBeLessThan(40);
    expect(drawn()[0].textContent).toContain("file-00000.zip");
    expect(drawn()[0].getAttribute("aria-rowindex")).toBe("2");
    fireEvent.change(screen.getByPlaceholderText("Search downloads…"), { target: { value: "file-0099" } });
    await flush(50);
    expect(drawn().map((r) => within(r).getByTitle("Open download status").textContent)).toEqual(
      Array.from({ length: 10 }, (_, i) => expect.stringContaining(`file-0099${i}.zip`)),
    );
  });

  it("works on a progress event only with the changed download, the running ones and the drawn rows", async () => {
    // Each listed record notes that it was read once the page has settled.
    const read = new Set<number>();
    let watching = false;
    const list = many(2000).map((r, i) => {
      const item = i < 10 ? { ...r, status: "downloading", speed_bps: 1000, updated_at: "2026-03-01T08:05:09+00:00" } : r;
      return new Proxy(item, {
        get(target, key, receiver) {
          if (watching) read.add(i);
          return Reflect.get(target, key, receiver);
        },
      });
    });
    const b = backend({}, list);
    await start(b);
    await flush(50);
    const drawn = screen.getAllByRole("row").slice(1).length;
    const changed = 1500;
    const { ...plain } = list[changed];
    watching = true;
    for (let i = 1; i <= 3; i++) {
      act(() => b.emit("download-progress", { ...plain, status: "downloading", downloaded: i * 100 }));
      await flush();
    }
    watching = false;
    const others = [...read].filter((i) => i !== changed && i >= Math.max(drawn, 10));
    expect(others).toEqual([]);
    expect(read.has(changed)).toBe(true);
    expect(screen.getByRole("button", { name: "Pause All" })).toHaveProperty("disabled", false);
    expect(screen.getByText(/11 active/)).toBeTruthy();
  });

  it("shares one more reload among actions that finish while a reload runs", async () => {
    const paused = many(3).map((r) => ({ ...r, status: "paused" }));
    const pending: (() => void)[] = [];
    let lists = 0;
    const b = backend({
      list_downloads: () => {
        lists++;
        return lists === 1 ? paused : new Promise((resolve) => pending.push(() => resolve(paused)));
      },
    });
    await start(b);
    for (const button of screen.getAllByRole("button", { name: "Resume" })) fireEvent.click(button);
    await flush();
    expect(b.callsOf("resume_download")).toHaveLength(3);
    expect(lists).toBe(2); // the first action's reload; the other two wait for it
    pending.shift()!();
    await flush();
    expect(lists).toBe(3);
    pending.shift()!();
    await flush();
    expect(lists).toBe(3);
  });
});

describe("a list that arrives in parts", () => {
  // The first load hands out `first` as its reply starts and settles with the list the test gives it.
  function arriving(first: DownloadRecord[]) {
    let settle!: (list: DownloadRecord[] | Error) => void;
    const b = backend({
      list_downloads: async (_, options) => {
        await null; // as a reply's body, after the request went out
        options?.onFirstRows?.(first);
        return new Promise((resolve, reject) => (settle = (v) => (v instanceof Error ? reject(v) : resolve(v))));
      },
    });
    return { b, settle: (v: DownloadRecord[] | Error) => act(() => (settle(v), vi.advanceTimersByTimeAsync(0))) };
  }
  const names = () => screen.getAllByRole("row").slice(1).map((r) => within(r).getByTitle("Open download status").textContent);
  const table = () => screen.getByRole("table");
  const footer = () => document.querySelector(".footer-counts")!.textContent;
  const tiles = () => [...document.querySelectorAll(".summary .tile strong")].slice(0, 2).map((t) => t.textContent);
  const navCounts = () => [...document.querySelectorAll(".sidebar .nav-count")].map((c) => c.textContent);

  it("draws the first rows at once, with no totals until the whole list is in", async () => {
    const first = [record({ filename: "one.iso", status: "downloading" }), record({ filename: "two.iso", status: "completed" })];
    const rest = [record({ filename: "three.iso", status: "paused" }), record({ filename: "four.iso", status: "completed" })];
    const { b, settle } = arriving(first);
    await start(b);
    expect(names()).toEqual([expect.stringContaining("one.iso"), expect.stringContaining("two.iso")]);
    expect(table().getAttribute("aria-busy")).toBe("true");
    expect(table().getAttribute("aria-rowcount")).toBe("3");
    expect(footer()).toBe("… active · … paused · … finished");
    expect(tiles()).toEqual(["…", "…"]);
    expect(new Set(navCounts())).toEqual(new Set(["…"]));
    // None of the first rows is paused, but the rest may hold some.
    expect(screen.getByRole("button", { name: /Resume All/ })).toHaveProperty("disabled", false);
    // A view none of the first rows is in may still hold downloads.
    fireEvent.click(screen.getByRole("button", { name: /^Paused/ }));
    expect(screen.getByText("Loading downloads…")).toBeTruthy();
    expect(screen.queryByText("Your downloads are ready to fly")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /^All/ }));

    await settle([...first, ...rest]);
    expect(names()).toHaveLength(4);
    expect(table().getAttribute("aria-busy")).toBeNull();
    expect(footer()).toBe("1 active · 1 paused · 2 finished");
    expect(tiles()).toEqual(["1", "2"]);
    expect(navCounts()).not.toContain("…");
    expect(b.callsOf("list_downloads")).toHaveLength(1);
  });

  it("keeps what events changed while the list was on its way", async () => {
    const running = record({ filename: "running.iso", status: "downloading", downloaded: 100 });
    const later = record({ filename: "later.iso", status: "queued" });
    const other = record({ filename: "other.iso", status: "paused" });
    const { b, settle } = arriving([running]);
    await start(b);
    const newcomer = record({ filename: "newcomer.zip", status: "queued" });
    act(() => b.emit("download-progress", { ...running, downloaded: 600 }));
    act(() => b.emit("download-updated", { ...later, status: "completed", downloaded: 1000 }));
    act(() => b.emit("download-created", newcomer));
    act(() => screen.getByRole("button", { name: "Close download status" }).click());
    expect(screen.getByText("60%")).toBeTruthy();
    await settle([{ ...running }, { ...later }, { ...other }]);
    expect(names()).toEqual([
      expect.stringContaining("newcomer.zip"),
      expect.stringContaining("running.iso"),
      expect.stringContaining("later.iso"),
      expect.stringContaining("other.iso"),
    ]);
    expect(screen.getByText("60%")).toBeTruthy();
    expect(screen.getAllByText("Completed")).toHaveLength(1);
    expect(footer()).toBe("2 active · 1 paused · 1 finished");
  });

  it("draws the first rows early when events of running downloads came before them, with no totals meanwhile", async () => {
    const running = [1, 2, 3].map((i) => record({ filename: `running-${i}.iso`, status: "downloading", downloaded: 100 }));
    const older = record({ filename: "older.zip", status: "completed" });
    let first!: (rows: DownloadRecord[]) => void;
    let settle!: (list: DownloadRecord[]) => void;
    let settings!: (s: ReturnType<typeof appSettings>) => void;
    const b = backend({
      list_downloads: (_, options) => {
        first = (rows) => options!.onFirstRows!(rows);
        return new Promise((resolve) => (settle = resolve));
      },
      get_settings: () => new Promise((resolve) => (settings = resolve)),
    });
    await start(b);
    act(() => running.forEach((r) => b.emit("download-progress", { ...r, downloaded: 500 })));
    expect(screen.getByText("Loading downloads…")).toBeTruthy();
    expect(footer()).toBe("… active · … paused · … finished");
    expect(tiles()).toEqual(["…", "…"]);
    expect(new Set(navCounts())).toEqual(new Set(["…"]));
    const sorting = () => document.querySelectorAll(".summary .tile strong")[3].textContent;
    expect(sorting()).toBe("…");

    await act(async () => first([running[0], running[1]]));
    // The event's record stays over the older row of the reply; the one the rows lack keeps its place.
    expect(names()).toEqual([
      expect.stringContaining("running-3.iso"),
      expect.stringContaining("running-1.iso"),
      expect.stringContaining("running-2.iso"),
    ]);
    expect(screen.getAllByText("50%")).toHaveLength(3);
    expect(footer()).toBe("… active · … paused · … finished");

    await act(async () => settings(appSettings({ auto_categorize: false })));
    await act(async () => settle([...running, older]));
    expect(sorting()).toBe("Off");
    expect(names()).toHaveLength(4);
    expect(screen.getAllByText("50%")).toHaveLength(3);
    expect(footer()).toBe("3 active · 0 paused · 1 finished");
  });

  it.each([
    ["the rest of the list fails", "list_downloads"],
    ["the settings fail while the list arrives", "get_settings"],
  ])("leaves the list empty, with true counts, when %s", async (_, failing) => {
    const shownFirst = record({ filename: "one.iso", status: "downloading" });
    let first!: () => void;
    let fail!: () => void;
    const failed = () => new Error("database is locked");
    const b = backend({
      list_downloads: (_, options) =>
        new Promise((_, reject) => {
          first = () => options!.onFirstRows!([shownFirst]);
          if (failing === "list_downloads") fail = () => reject(failed());
        }),
      get_settings: () =>
        new Promise((resolve, reject) => {
          if (failing === "get_settings") fail = () => reject(failed());
          else resolve(appSettings());
        }),
    });
    await start(b);
    // Rows shown before the failure go; rows the list would bring after it never come.
    if (failing === "list_downloads") await act(async () => first());
    await act(async () => fail());
    if (failing === "get_settings") await act(async () => first());
    expect(screen.getByRole("alert").textContent).toContain("TVL desktop backend is unavailable: database is locked");
    expect(screen.queryByRole("table")).toBeNull();
    expect(screen.getByText("Your downloads are ready to fly")).toBeTruthy();
    expect(footer()).toBe("0 active · 0 paused · 0 finished");
    expect(screen.getByRole("button", { name: /Pause All/ })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: /Resume All/ })).toHaveProperty("disabled", true);
  });
});

describe("live throughput", () => {
  it("sums fresh downloading records every 600 ms", async () => {
    const fresh = record({ status: "downloading", speed_bps: 2 * 1024 * 1024, updated_at: "2026-03-01T08:05:09+00:00" });
    const stale = record({ status: "downloading", speed_bps: 5 * 1024 * 1024, updated_at: "2026-03-01T08:05:00+00:00" });
    const b = backend({}, [fresh, stale]);
    await start(b);
    const chip = () => screen.getByLabelText("Live throughput").textContent;
    expect(chip()).toContain("2.00 MB/s");
    await flush(2000); // fresh is now older than 2.5 s
    expect(chip()).toContain("0.00 MB/s");
    const bars = document.querySelectorAll<HTMLElement>(".graph-bar");
    expect(bars).toHaveLength(24);
    expect(bars[23].style.height).toBe("7%");
    expect(bars[22].style.height).toBe("100%");
    expect(bars[20].style.height).toBe("7%");
  });
  it("lets a stalled download fall to 0 while another one's events keep coming, and the graph moves", async () => {
    const at = (ms: number) => new Date(ms).toISOString();
    const start0 = Date.now();
    const stalled = record({ filename: "stalled.iso", status: "downloading", total_size: 100 * 1024 * 1024, speed_bps: 770 * 1024, updated_at: at(start0) });
    const live = record({ filename: "live.iso", status: "downloading", total_size: 100 * 1024 * 1024, speed_bps: 3 * 1024 * 1024, updated_at: at(start0) });
    const b = backend({}, [stalled, live]);
    await start(b);
    const chip = () => screen.getByLabelText("Live throughput").textContent;
    const cells = (name: string) =>
      within(screen.getAllByRole("row").find((r) => r.textContent?.includes(name))!)
        .getAllByRole("cell")
        .map((c) => c.textContent);
    expect(cells("stalled.iso")[3]).toBe("770 KB/s");
    expect(chip()).toContain("3.75 MB/s");
    // Only the live one reports, every 250 ms, for 3 s.
    for (let i = 1; i <= 12; i++) {
      await flush(250);
      act(() => b.emit("download-progress", { ...live, downloaded: i * 1000, updated_at: at(Date.now()) }));
    }
    expect(cells("stalled.iso")[3]).toBe("0.00 MB/s");
    expect(cells("stalled.iso")[4]).toBe("—");
    expect(cells("live.iso")[3]).toBe("3.00 MB/s");
    expect(chip()).toContain("3.00 MB/s");
    // Five ticks in 3 s: four with both downloads, the last without the stalled one.
    const heights = [...document.querySelectorAll<HTMLElement>(".graph-bar")].map((bar) => parseFloat(bar.style.height));
    expect(heights.slice(-5, -1)).toEqual([100, 100, 100, 100]);
    expect(heights[23]).toBeCloseTo((100 * 3 * 1024) / (3 * 1024 + 770), 1);
    expect(heights.slice(0, 19).every((h) => h === 7)).toBe(true);
  });
});

describe("status window", () => {
  it("polls segments fast while downloading and slower otherwise, and stops when closed", async () => {
    const item = record({ filename: "big.iso", status: "downloading", total_size: 1000, connections: 2 });
    const b = backend(
      {
        download_segment_progress: () => [
          { index: 0, start: 0, end: 499, downloaded: 500, total: 500, status: "complete" },
          { index: 1, start: 500, end: 999, downloaded: 100, total: 500, status: "receiving" },
        ],
      },
      [item],
    );
    await start(b);
    fireEvent.click(screen.getByTitle("Open download status"));
    await flush();
    const polls = () => b.callsOf("download_segment_progress").length;
    expect(polls()).toBe(1);
    await flush(700);
    expect(polls()).toBe(3);
    expect(screen.getByText("2 streams")).toBeTruthy();
    expect(screen.getByText("600 B")).toBeTruthy();
    expect(screen.getByTitle("Connection 2: 100 B / 500 B")).toBeTruthy();
    expect(screen.getByText("500 B – 1000 B")).toBeTruthy();

    act(() => b.emit("download-updated", { ...item, status: "paused" }));
    await flush();
    const afterChange = polls();
    expect(afterChange).toBe(4); // restarted at once
    await flush(899);
    expect(polls()).toBe(afterChange);
    await flush(1);
    expect(polls()).toBe(afterChange + 1);

    fireEvent.click(screen.getByRole("button", { name: "Close download status" }));
    await flush(5000);
    expect(polls()).toBe(afterChange + 1);
  });

  it("judges the rate and time left by the report's age, as the table does", async () => {
    // Reported 750 ms before the test's clock: fresh for 1.75 s more.
    const item = record({
      filename: "stalls.iso",
      status: "downloading",
      total_size: 50 * 1024 * 1024,
      downloaded: 2 * 1024 * 1024,
      speed_bps: 1.24 * 1024 * 1024,
      updated_at: "2026-03-01T08:05:09.250+00:00",
    });
    const b = backend({ download_segment_progress: () => [] }, [item]);
    await start(b);
    fireEvent.click(screen.getByTitle("Open download status"));
    await flush();
    const dialog = screen.getByRole("dialog", { name: "Download status" });
    const value = (term: string) => within(dialog).getByText(term).nextElementSibling?.textContent;
    expect(value("Transfer rate")).toBe("1.24 MB/s");
    expect(value("Time left")).toBe("39s");

    await flush(1800); // no report since: the rate is stale
    expect(value("Transfer rate")).toBe("0.00 MB/s");
    expect(value("Time left")).toBe("—");
    const row = screen.getAllByRole("row")[1];
    expect(within(row).getByText("0.00 MB/s")).toBeTruthy();

    act(() => b.emit("download-progress", { ...item, updated_at: new Date().toISOString() }));
    expect(value("Transfer rate")).toBe("1.24 MB/s");
  });

  it("offers a fresh link for an expired-link failure instead of Resume", async () => {
    const item = record({ filename: "signed.zip", status: "failed", error: "server answered HTTP 410 GONE" });
    const b = backend(
      { refresh_download_source: () => ({ ...item, status: "queued", error: null, url: "https://cdn.test/new" }) },
      [item],
    );
    await start(b);
    fireEvent.click(screen.getByTitle("Open download status"));
    await flush();
    const dialog = screen.getByRole("dialog", { name: "Download status" });
    expect(within(dialog).getByText("Your downloaded parts are safe.")).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: "Resume" })).toBeNull();
    const go = within(dialog).getByRole("button", { name: "Continue existing download" }) as HTMLButtonElement;
    expect(go.disabled).toBe(true);
    const input = within(dialog).getByLabelText("Fresh download URL") as HTMLInputElement;
    fireEvent.change(input, { target: { value: "  https://cdn.test/new  " } });
    fireEvent.click(go);
    await flush();
    expect(b.callsOf("refresh_download_source")).toEqual([{ id: item.id, freshUrl: "https://cdn.test/new" }]);
    expect(input.value).toBe("");
  });
});

describe("add download dialog", () => {
  async function openDialog(b: ReturnType<typeof fakeBackend>) {
    await start(b);
    fireEvent.click(screen.getByRole("button", { name: /New Download/ }));
    return screen.getByRole("dialog", { name: "Add download" });
  }

  it("refuses links that are not HTTP or HTTPS without asking the back end", async () => {
    const b = backend();
    const dialog = await openDialog(b);
    fireEvent.change(within(dialog).getByPlaceholderText(/^https:/), { target: { value: "ftp://files.test/a.zip" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Start download" }));
    await flush();
    expect(within(dialog).getByText("Enter a valid HTTP or HTTPS download link.")).toBeTruthy();
    expect(b.callsOf("add_download")).toEqual([]);
  });

  it("asks for a folder in custom mode and submits link, folder and connections", async () => {
    const added = record({ filename: "tool.zip" });
    const b = backend({
      get_settings: () => appSettings({ default_connections: 6 }),
      "shell:folder-picker": () => "/mnt/data/incoming/tools",
      add_download: () => added,
    });
    const dialog = await openDialog(b);
    const slider = within(dialog).getByLabelText("Connection limit") as HTMLInputElement;
    expect(slider.value).toBe("6");
    fireEvent.change(slider, { target: { value: "20" } });
    fireEvent.change(within(dialog).getByPlaceholderText(/^https:/), { target: { value: "  HTTPS://files.test/tool.zip " } });
    fireEvent.click(within(dialog).getByRole("button", { name: /Choose a folder/ }));
    await flush();
    expect(b.callsOf("shell:folder-picker")).toEqual([
      { title: "Choose download folder", defaultPath: "/home/me/Downloads/TovDownloadManager" },
    ]);
    expect(within(dialog).getByText("…/incoming/tools")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Start download" }));
    await flush();
    expect(b.callsOf("add_download")).toEqual([
      { url: "HTTPS://files.test/tool.zip", saveDir: "/mnt/data/incoming/tools", connections: 20 },
    ]);
    expect(screen.queryByRole("dialog", { name: "Add download" })).toBeNull();
    expect(within(screen.getByRole("dialog", { name: "Download status" })).getByText("tool.zip")).toBeTruthy();
  });

  it("keeps the dialog open with the back end's error, and automatic mode sends no folder", async () => {
    const b = backend({
      add_download: () => {
        throw new Error("the server returned a web page, not a file");
      },
    });
    const dialog = await openDialog(b);
    fireEvent.change(within(dialog).getByPlaceholderText(/^https:/), { target: { value: "https://files.test/page" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Start download" }));
    await flush();
    expect(b.callsOf("add_download")).toEqual([{ url: "https://files.test/page", saveDir: null, connections: 12 }]);
    expect(within(dialog).getByText("the server returned a web page, not a file")).toBeTruthy();
  });
});

describe("add download dialog closed while its request runs", () => {
  it("ignores the late success and the late failure in the reopened dialog, and offers no second add meanwhile", async () => {
    const replies: { resolve(r: DownloadRecord): void; reject(e: Error): void }[] = [];
    const b = backend({
      add_download: () => new Promise<DownloadRecord>((resolve, reject) => replies.push({ resolve, reject })),
    });
    await start(b);
    const open = () => {
      fireEvent.click(screen.getByRole("button", { name: /New Download/ }));
      return screen.getByRole("dialog", { name: "Add download" });
    };
    const submit = async (dialog: HTMLElement, link: string) => {
      fireEvent.change(within(dialog).getByPlaceholderText(/^https:/), { target: { value: link } });
      fireEvent.click(within(dialog).getByRole("button", { name: "Start download" }));
      await flush();
    };

    let dialog = open();
    await submit(dialog, "https://files.test/first.zip");
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    dialog = open();
    const linkField = within(dialog).getByPlaceholderText(/^https:/) as HTMLInputElement;
    fireEvent.change(linkField, { target: { value: "https://files.test/being-typed" } });
    expect((within(dialog).getByRole("button", { name: "Checking server…" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.submit(linkField.form!);
    await flush();
    expect(b.callsOf("add_download")).toHaveLength(1);

    // Late success: listed, but the reopened dialog stays as it is and no status window opens.
    replies[0].resolve(record({ filename: "first.zip" }));
    await flush();
    expect(screen.getByRole("dialog", { name: "Add download" })).toBe(dialog);
    expect(linkField.value).toBe("https://files.test/being-typed");
    expect(screen.queryByRole("dialog", { name: "Download status" })).toBeNull();
    expect(screen.getByText("first.zip")).toBeTruthy();

    // Late failure: the banner tells it, the next dialog does not.
    await submit(dialog, "https://files.test/second.zip");
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    replies[1].reject(new Error("the server returned a web page, not a file"));
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("Download was not added: the server returned a web page, not a file");
    dialog = open();
    expect(within(dialog).queryByText(/web page/)).toBeNull();
    expect((within(dialog).getByRole("button", { name: "Start download" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("update check", () => {
  const info = (version: string, available = true) => ({
    current_version: "1.0.7",
    latest_version: version,
    available,
    download_url: `https://tovrel.example/tvl/${version}.exe`,
    sha256: "0".repeat(64),
    notes: null,
    published_at: null,
  });

  it("runs only while the setting is on and notifies once per version and session", async () => {
    const versions = ["1.1.0", "1.1.0", "1.2.0"];
    const b = backend({
      check_for_updates: () => info(versions.shift() ?? "1.2.0"),
      "shell:notification-permission": (a) => (a.request ? "granted" : "default"),
    });
    await start(b);
    await flush(4 * 3600 * 1000);
    expect(b.callsOf("check_for_updates")).toHaveLength(0);

    fireEvent.click(screen.getAllByRole("button", { name: /Settings/ })[0]);
    fireEvent.click(screen.getByLabelText(/Check for updates automatically/));
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await flush();
    expect(b.callsOf("check_for_updates")).toHaveLength(1);
    expect(b.callsOf("shell:notification")).toEqual([
      { title: "TVL 1.1.0 is available", body: "A new Tovrel Download Manager update is ready to install." },
    ]);
    expect(sessionStorage.getItem("tvl-update-notified-1.1.0")).toBe("1");

    await flush(4 * 3600 * 1000);
    expect(b.callsOf("check_for_updates")).toHaveLength(2);
    expect(b.callsOf("shell:notification")).toHaveLength(1);

    await flush(4 * 3600 * 1000);
    expect(b.callsOf("shell:notification")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "All" }));
    expect(screen.getByText("Tovrel Download Manager 1.2.0 is available")).toBeTruthy();
  });

  it("downloads and launches the installer, and reports a failure", async () => {
    const b = backend({
      get_settings: () => appSettings({ check_for_updates: true }),
      check_for_updates: () => info("1.1.0"),
      download_update_installer: () => {
        throw new Error("installer digest mismatch");
      },
    });
    await start(b);
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    await flush();
    expect(b.callsOf("download_update_installer")).toEqual([
      { version: "1.1.0", downloadUrl: "https://tovrel.example/tvl/1.1.0.exe", sha256: "0".repeat(64) },
    ]);
    expect(b.callsOf("launch_update_installer")).toEqual([]);
    expect(screen.getByRole("alert").textContent).toContain("Update failed: installer digest mismatch");

    b.handlers.download_update_installer = () => "/home/me/.local/share/Tovrel/TVL/updates/setup-1.1.0.exe";
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    await flush();
    expect(b.callsOf("launch_update_installer")).toEqual([{ installerPath: "/home/me/.local/share/Tovrel/TVL/updates/setup-1.1.0.exe" }]);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss update notification" }));
    expect(screen.queryByText(/1.1.0 is available/)).toBeNull();
  });
});

describe("in a browser of its own, as on the bridge", () => {
  const asking = { "shell:folder-picker": () => ASK_BROWSER, "shell:message-dialog": () => ASK_BROWSER };
  const onBridge = (handlers: Parameters<typeof fakeBackend>[0] = {}, list: DownloadRecord[] = []) =>
    backend({ ...asking, ...handlers }, list, { inBrowser: true });
  const folderField = (dialog: HTMLElement) => within(dialog).getByLabelText("Folder path") as HTMLInputElement;

  afterEach(() => {
    vi.unstubAllGlobals();
    delete (navigator as { clipboard?: unknown }).clipboard;
  });

  it("leaves moving and sizing to the browser's own window: no window buttons, no drag of the title bar", async () => {
    for (const inBrowser of [false, true]) {
      const b = backend({}, [], { inBrowser });
      await start(b);
      const shown = ["Minimize", "Maximize or restore", "Close"].filter((name) => screen.queryByRole("button", { name }));
      expect([inBrowser, shown]).toEqual([inBrowser, inBrowser ? [] : ["Minimize", "Maximize or restore", "Close"]]);
      fireEvent.mouseDown(screen.getByText("Download faster. Stay organized."), { button: 0 });
      await flush();
      expect([inBrowser, b.callsOf("shell:start-drag").length]).toEqual([inBrowser, inBrowser ? 0 : 1]);
      cleanup();
    }
  });

  it("asks before deleting in a dialog of the page, and moves to a typed folder that starts at the download's own", async () => {
    const doomed = record({ filename: "old.iso", status: "completed" });
    const movie = record({ filename: "movie.mkv", save_path: "/data/Videos/movie.mkv", status: "completed" });
    let rows = [doomed, movie];
    const b = onBridge({
      list_downloads: () => rows,
      remove_download: (a) => void (rows = rows.filter((r) => r.id !== a.id)),
      move_download: (a) => ({ ...movie, save_path: `${a.saveDir}/movie.mkv` }),
    });
    await start(b);
    const row = (name: string) => screen.getAllByRole("row").find((r) => r.textContent?.includes(name))!;

    for (const ok of [false, true]) {
      fireEvent.click(within(row("old.iso")).getByRole("button", { name: "Delete download" }));
      await flush();
      const ask = screen.getByRole("alertdialog", { name: "Delete downloaded file" });
      expect(ask.textContent).toContain("Delete “old.iso” from this PC?");
      expect(document.activeElement).toBe(within(ask).getByRole("button", { name: "OK" }));
      fireEvent.click(within(ask).getByRole("button", { name: ok ? "OK" : "Cancel" }));
      await flush();
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(b.callsOf("remove_download")).toEqual(ok ? [{ id: doomed.id, deleteFiles: true }] : []);
    }
    expect(screen.queryByText("old.iso")).toBeNull();

    for (const typed of ["   ", "/mnt/archive"]) {
      fireEvent.click(within(row("movie.mkv")).getByRole("button", { name: "Move download" }));
      await flush();
      const ask = screen.getByRole("dialog", { name: "Move movie.mkv" });
      expect(folderField(ask).value).toBe("/data/Videos");
      expect(document.activeElement).toBe(folderField(ask));
      fireEvent.change(folderField(ask), { target: { value: typed } });
      fireEvent.submit(folderField(ask).form!);
      await flush();
      expect(screen.queryByRole("dialog", { name: "Move movie.mkv" })).toBeNull();
    }
    expect(b.callsOf("move_download")).toEqual([{ id: movie.id, saveDir: "/mnt/archive" }]);
  });

  it("asks for the Add download and Settings folders starting at the current one; Escape cancels", async () => {
    const b = onBridge({ add_download: () => record({ filename: "tool.zip" }) });
    await start(b);
    fireEvent.click(screen.getByRole("button", { name: /New Download/ }));
    const add = screen.getByRole("dialog", { name: "Add download" });
    const choose = within(add).getByRole("button", { name: /Choose a folder/ });
    expect(choose.textContent).toContain(TYPED_FOLDER_TEXT);
    expect(choose.textContent).not.toContain("Windows folder picker");

    fireEvent.click(choose);
    await flush();
    let ask = screen.getByRole("dialog", { name: "Choose download folder" });
    expect(folderField(ask).value).toBe("/home/me/Downloads/TovDownloadManager");
    fireEvent.keyDown(folderField(ask), { key: "Escape" });
    await flush();
    // Only the prompt closed, and nothing was chosen.
    expect(screen.queryByRole("dialog", { name: "Choose download folder" })).toBeNull();
    expect(within(add).getByRole("button", { name: /Automatic sorting/ }).getAttribute("aria-pressed")).toBe("true");

    fireEvent.click(choose);
    await flush();
    ask = screen.getByRole("dialog", { name: "Choose download folder" });
    fireEvent.change(folderField(ask), { target: { value: "/mnt/data/incoming/tools" } });
    fireEvent.click(within(ask).getByRole("button", { name: "OK" }));
    await flush();
    expect(within(add).getByText("…/incoming/tools")).toBeTruthy();
    // A second look starts at the folder chosen; Cancel keeps it.
    fireEvent.click(choose);
    await flush();
    ask = screen.getByRole("dialog", { name: "Choose download folder" });
    expect(folderField(ask).value).toBe("/mnt/data/incoming/tools");
    fireEvent.click(within(ask).getByRole("button", { name: "Cancel" }));
    await flush();
    expect(within(add).getByText("…/incoming/tools")).toBeTruthy();
    fireEvent.change(within(add).getByPlaceholderText(/^https:/), { target: { value: "https://files.test/tool.zip" } });
    fireEvent.click(within(add).getByRole("button", { name: "Start download" }));
    await flush();
    expect(b.callsOf("add_download")).toEqual([{ url: "https://files.test/tool.zip", saveDir: "/mnt/data/incoming/tools", connections: 12 }]);

    fireEvent.click(screen.getAllByRole("button", { name: /Settings/ })[0]);
    fireEvent.click(screen.getByRole("tab", { name: "Downloads" }));
    fireEvent.click(screen.getByRole("button", { name: "Choose base folder" }));
    await flush();
    ask = screen.getByRole("dialog", { name: "Choose where TovDownloadManager should live" });
    expect(folderField(ask).value).toBe("/home/me/Downloads/TovDownloadManager");
    fireEvent.change(folderField(ask), { target: { value: "/srv/tvl" } });
    fireEvent.click(within(ask).getByRole("button", { name: "OK" }));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await flush();
    expect(b.callsOf("save_settings")).toEqual([{ settings: appSettings({ download_root: "/srv/tvl" }) }]);
  });

  it("says in words what the browser will not give: the clipboard in the banner, notifications in the update notice", async () => {
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: () => Promise.reject(new Error("Document is not focused.")) },
    });
    vi.stubGlobal("Notification", { permission: "denied", requestPermission: async () => "denied" });
    const b = onBridge({
      get_settings: () => appSettings({ check_for_updates: true }),
      check_for_updates: () => ({
        current_version: "1.0.7",
        latest_version: "1.1.0",
        available: true,
        download_url: "https://tovrel.example/tvl/1.1.0.exe",
        sha256: "0".repeat(64),
        notes: null,
        published_at: null,
      }),
      browser_integration_status: () => browserStatus(),
    });
    await start(b);
    await flush();
    const notice = screen.getByText("Tovrel Download Manager 1.1.0 is available").closest("section")!;
    expect(notice.textContent).toContain(NOTIFICATIONS_BLOCKED_MESSAGE);
    expect(b.callsOf("shell:notification")).toEqual([]);

    act(() => b.emit("open-browser-settings", null));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Copy path" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toContain(`${CLIPBOARD_REFUSED_MESSAGE}: Document is not focused.`);
  });
});

describe("settings view", () => {
  it("saves the whole copy and shows the normalised reply", async () => {
    const b = backend({ save_settings: (a) => ({ ...(a.settings as object), retry_delay_ms: 250 }) });
    await start(b);
    fireEvent.click(screen.getAllByRole("button", { name: /Settings/ })[0]);
    fireEvent.click(screen.getByRole("tab", { name: "Connection" }));
    fireEvent.change(screen.getByLabelText("Automatic retry attempts"), { target: { value: "7" } });
    fireEvent.change(screen.getByLabelText("Per-download speed limit"), { target: { value: "640" } });
    expect(screen.getByText("7")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await flush();
    expect(b.callsOf("save_settings")).toEqual([{ settings: appSettings({ retry_count: 7, bandwidth_limit_kbps: 640 }) }]);
    expect(screen.getByText("250 ms")).toBeTruthy();
  });

  it("keeps an unsaved edit when the lamp replaces the settings, while untouched fields follow", async () => {
    const b = backend();
    await start(b);
    fireEvent.click(screen.getAllByRole("button", { name: /Settings/ })[0]);
    fireEvent.click(screen.getByRole("tab", { name: "Connection" }));
    fireEvent.change(screen.getByLabelText("Automatic retry attempts"), { target: { value: "7" } });
    fireEvent.change(screen.getByLabelText("Per-download speed limit"), { target: { value: "300" } });
    fireEvent.click(screen.getByRole("button", { name: "Toggle theme" }));
    await flush();
    expect((screen.getByLabelText("Automatic retry attempts") as HTMLInputElement).value).toBe("7");
    expect((screen.getByLabelText("Per-download speed limit") as HTMLInputElement).value).toBe("300");
    fireEvent.click(screen.getByRole("tab", { name: "General" }));
    expect(screen.getByText("Dark")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await flush();
    expect(b.callsOf("save_settings")).toEqual([
      { settings: appSettings({ theme: "dark" }) }, // the lamp saves only the theme
      { settings: appSettings({ theme: "dark", retry_count: 7, bandwidth_limit_kbps: 300 }) },
    ]);
  });

  it("takes any entry in the speed-limit field: not a number counts as 0, and so does a negative one", async () => {
    const b = backend({ get_settings: () => appSettings({ bandwidth_limit_kbps: 40 }) });
    await start(b);
    fireEvent.click(screen.getAllByRole("button", { name: /Settings/ })[0]);
    fireEvent.click(screen.getByRole("tab", { name: "Connection" }));
    const field = screen.getByLabelText("Per-download speed limit") as HTMLInputElement;
    const saveButton = screen.getByRole("button", { name: "Save settings" }) as HTMLButtonElement;
    const cases: [string, number, string][] = [
      // typed, saved, shown once the field is left
      ["abc", 0, "0"],
      ["-5", 0, "0"],
      ["", 0, "0"],
      ["12.9", 12, "12"],
      ["250", 250, "250"],
      ["1e20", 10_000_000, "10000000"],
    ];
    for (const [typed, saved, shown] of cases) {
      fireEvent.change(field, { target: { value: typed } });
      expect(saveButton.disabled).toBe(false);
      fireEvent.blur(field);
      expect([typed, field.value]).toEqual([typed, shown]);
      fireEvent.click(saveButton);
      await flush();
      expect([typed, b.callsOf("save_settings").at(-1)]).toEqual([typed, { settings: appSettings({ bandwidth_limit_kbps: saved }) }]);
    }
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("switches to the Browser tab on the back end's request and polls the status every 3 s", async () => {
    let calls = 0;
    const b = backend({
      browser_integration_status: () => {
        calls++;
        if (calls === 2) throw new Error("reg.exe could not be started");
        return browserStatus({
          detected_browsers: [
            detected({ extension_live: true, extension_current: false, extension_version: "0.9.0" }),
            detected({ id: "chrome", name: "Google Chrome", installed: false }),
          ],
        });
      },
    });
    await start(b);
    act(() => b.emit("open-browser-settings", null));
    await flush();
    expect(screen.getByRole("tab", { name: "Browser" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByText("TVL extension connected · extension update required")).toBeTruthy();
    expect(screen.getByText("Update extension")).toBeTruthy();
    expect(screen.getByRole("button", { name: "View Edge Add-ons" })).toBeTruthy();
    expect(screen.queryByText("Google Chrome")).toBeNull();

    await flush(3000);
    expect(screen.getByRole("alert").textContent).toContain("reg.exe could not be started");

    // Already shown Settings view: the page event alone switches back to Browser.
    fireEvent.click(screen.getByRole("tab", { name: "General" }));
    act(() => b.emit("open-browser-settings", null));
    await flush();
    expect(screen.getByRole("tab", { name: "Browser" }).getAttribute("aria-selected")).toBe("true");
  });

  it("opens the Edge listing and fetches the status again 1.2 s later", async () => {
    const b = backend({ browser_integration_status: () => browserStatus() });
    await start(b);
    fireEvent.click(screen.getAllByRole("button", { name: /Settings/ })[0]);
    fireEvent.click(screen.getByRole("tab", { name: "Browser" }));
    await flush();
    const before = b.callsOf("browser_integration_status").length;
    fireEvent.click(screen.getByRole("button", { name: "Get official Edge extension" }));
    await flush();
    expect(b.callsOf("prepare_browser_extension")).toEqual([{ browserId: "edge" }]);
    await flush(1200);
    expect(b.callsOf("browser_integration_status").length).toBe(before + 1);
    expect(screen.getByText("No supported Chromium browser was detected in the standard Windows locations. TVL itself still works normally.")).toBeTruthy();
  });
});

describe("dialogs and tabs from the keyboard", () => {
  const key = (el: Element, k: string, shiftKey = false) => fireEvent.keyDown(el, { key: k, shiftKey });

  it("takes the focus into the Add download dialog, keeps Tab inside, and gives it back on Escape", async () => {
    await start(backend());
    const opener = screen.getByRole("button", { name: /New Download/ });
    opener.focus();
    fireEvent.click(opener);
    await flush();
    const dialog = screen.getByRole("dialog", { name: "Add download" });
    expect(document.activeElement).toBe(within(dialog).getByPlaceholderText(/^https:/));

    const first = within(dialog).getByRole("button", { name: "Close" });
    const last = within(dialog).getByRole("button", { name: "Start download" });
    last.focus();
    key(last, "Tab");
    expect(document.activeElement).toBe(first);
    key(first, "Tab", true);
    expect(document.activeElement).toBe(last);
    // Focus that lands behind the dialog is taken back.
    act(() => screen.getByRole("button", { name: "Toggle theme" }).focus());
    expect(dialog.contains(document.activeElement)).toBe(true);

    key(document.activeElement!, "Escape");
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("closes the status window on Escape and returns the focus to its row", async () => {
    await start(backend({ download_segment_progress: () => [] }, [record({ filename: "a.iso", status: "paused" })]));
    const opener = screen.getByTitle("Open download status");
    opener.focus();
    fireEvent.click(opener);
    await flush();
    const dialog = screen.getByRole("dialog", { name: "Download status" });
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Close download status" }));
    key(document.activeElement!, "Escape");
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("draws a status window that opens over the Add download dialog on top, where the keys go", async () => {
    const b = backend({ download_segment_progress: () => [] });
    const handOff = () => b.emit("download-created", record({ filename: "handed-over.iso", status: "queued" }));
    await start(b);
    fireEvent.click(screen.getByRole("button", { name: /New Download/ }));
    await flush();
    const add = screen.getByRole("dialog", { name: "Add download" });
    const link = within(add).getByPlaceholderText(/^https:/);
    // A browser hand-off meanwhile.
    act(() => handOff());
    const status = screen.getByRole("dialog", { name: "Download status" });
    const layer = (d: HTMLElement) => Number(getComputedStyle(d.parentElement!).zIndex);
    expect(layer(status)).toBeGreaterThan(layer(add));
    expect(status.contains(document.activeElement)).toBe(true);

    key(document.activeElement!, "Escape");
    await flush();
    expect(screen.queryByRole("dialog", { name: "Download status" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Add download" })).toBe(add);
    expect(document.activeElement).toBe(link);
    key(link, "Escape");
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("moves between the Settings tabs with the arrow keys, Home and End, each tab naming its panel", async () => {
    await start(backend({ browser_integration_status: () => browserStatus() }));
    fireEvent.click(screen.getAllByRole("button", { name: /Settings/ })[0]);
    const tab = (name: string) => screen.getByRole("tab", { name });
    const selected = () => screen.getAllByRole("tab").filter((t) => t.getAttribute("aria-selected") === "true");
    tab("General").focus();
    for (const [k, name] of [
      ["ArrowRight", "Downloads"],
      ["ArrowLeft", "General"],
      ["ArrowLeft", "About"],
      ["ArrowRight", "General"],
      ["End", "About"],
      ["Home", "General"],
    ]) {
      key(document.activeElement!, k);
      await flush();
      expect(selected()).toEqual([tab(name)]);
      expect(document.activeElement).toBe(tab(name));
      expect(tab(name).tabIndex).toBe(0);
    }
    for (const t of screen.getAllByRole("tab")) {
      const panel = document.getElementById(t.getAttribute("aria-controls") ?? "");
      expect(panel?.getAttribute("role")).toBe("tabpanel");
      expect(panel?.getAttribute("aria-labelledby")).toBe(t.id);
      expect(panel?.hidden).toBe(t !== tab("General"));
      if (t !== tab("General")) expect(t.tabIndex).toBe(-1);
    }
    expect(within(screen.getByRole("tabpanel")).getByText("Desktop behavior")).toBeTruthy();
  });
});
