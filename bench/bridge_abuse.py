#!/usr/bin/env python3
"""The bridge under hostile clients: what a refused request, slow heads and a header flood cost.

Starts the real program (TVL_SHELL=bridge) in a home of its own and measures, over loopback:

  * how many answers one connection gets for a refused request whose body is itself a request;
  * how long a command takes to be answered while 1,200 connections send their heads one line a
    second (never the blank line);
  * the program's resident memory before and after one request with 128 MiB of 8 KB header lines;
  * the longest request target answered on each kind of route, with and without the token;
  * how long a command waits at most while 512 connections send pipelined HEADs for the page's script;
  * the memory that 48 clients without the token make the program hold by sending 15 MiB bodies;
  * how long a refused connection lives while its client sends one byte every 0.25 s;
  * the program's threads at the peak of 200 commands that wait on a server that never answers;
  * the program's private memory (RssAnon) while 64 event streams read nothing as 8 downloads with
    8 KB links report progress (served by a throttled loopback server), at the peak and after they
    closed.

Prints the figures of one run; nothing here is a test. Not part of scripts/test.
"""

from __future__ import annotations

import argparse
import contextlib
import http.client
import http.server
import json
import os
import re
import resource
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DEFAULT_PROGRAM = REPO / "build" / "main" / "bin" / "tovrel-download-manager"


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def start_program(program: Path, home: Path, fds: int | None) -> tuple[subprocess.Popen, int, str]:
    env = {k: v for k, v in os.environ.items() if not (k == "HOME" or k.startswith(("XDG_", "TVL_")))}
    for sub in ("data", "runtime", "Downloads"):
        (home / sub).mkdir(mode=0o700)
    info = home / "bridge.json"
    env.update(HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_RUNTIME_DIR=str(home / "runtime"),
               XDG_DOWNLOAD_DIR=str(home / "Downloads"), TVL_SHELL="bridge", TVL_BRIDGE_INFO=str(info))
    def limit_fds() -> None:
        if fds is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (fds, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    proc = subprocess.Popen([str(program), "--background"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=limit_fds)
    deadline = time.monotonic() + 30
    while not info.exists() or info.stat().st_size == 0:
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the program did not start")
        time.sleep(0.05)
    data = json.loads(info.read_text())
    return proc, data["port"], data["token"]


def connect(port: int) -> socket.socket:
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def read_to_end(s: socket.socket, limit: float = 10.0) -> bytes:
    s.settimeout(limit)
    got = b""
    try:
        while chunk := s.recv(65536):
            got += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return got


def command(port: int, token: str, name: str = "get_settings") -> float:
    """Seconds until the command's whole answer has arrived, on a connection of its own."""
    t0 = time.perf_counter()
    try:
        s = connect(port)
    except OSError:
        return float("inf")
    s.sendall((f"POST /invoke/{name} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n"
               "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}").encode())
    reply = read_to_end(s, 30)
    elapsed = time.perf_counter() - t0
    s.close()
    if not reply:
        return float("inf")  # no answer within 30 s
    if not reply.startswith(b"HTTP/1.1 200 "):
        raise RuntimeError(f"command failed: {reply[:200]!r}")
    return elapsed


def refused_with_inner_request(port: int, token: str) -> int:
    inner = (f"POST /shell/tray-menu/quit HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n"
             "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n").encode()
    head_start = f"POST /shell/close-request HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: text/plain\r\n"
    head_len = len(head_start) + len("Content-Length: 0000\r\n\r\n")
    body = b"x" * (4096 - head_len) + inner  # the inner request starts at the connection's offset 4096
    s = connect(port)
    s.sendall(f"{head_start}Content-Length: {len(body)}\r\n\r\n".encode() + body)
    wire = read_to_end(s)
    s.close()
    return wire.count(b"HTTP/1.1 ")


def slow_clients(port: int, token: str, count: int, samples: int) -> list[float]:
    conns: list[socket.socket] = []
    for _ in range(count):
        s = connect(port)
        s.setblocking(False)
        try:
            s.send(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
        except OSError:
            pass
        conns.append(s)
    stop = threading.Event()

    def trickle() -> None:
        # One header line a second on every connection, reopening those the bridge closed.
        while not stop.is_set():
            for i, s in enumerate(conns):
                try:
                    s.send(b"X-Slow: 1\r\n")
                except OSError:
                    s.close()
                    try:
                        n = connect(port)
                        n.setblocking(False)
                        n.send(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
                        conns[i] = n
                    except OSError:
                        pass
            stop.wait(1.0)

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(3)  # the slow connections settle in
    times = []
    try:
        for _ in range(samples):
            times.append(command(port, token))
            time.sleep(0.2)
    finally:
        stop.set()
        t.join()
        for s in conns:
            s.close()
    return times


def header_flood(port: int, pid: int, total: int) -> tuple[int, int, int, bytes]:
    before = rss_kib(pid)
    s = connect(port)
    line = b"X-Flood: " + b"a" * 8000 + b"\r\n"
    sent = 0
    answer = b""
    try:
        s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
        while sent < total:
            s.sendall(line * 16)
            sent += len(line) * 16
    except OSError:
        pass  # the bridge answered and closed
    answer = read_to_end(s, 5)
    s.close()
    during = rss_kib(pid)
    time.sleep(1)
    return before, during, rss_kib(pid), answer[:40]


def status_of(wire: bytes) -> str:
    line = wire.split(b"\r\n", 1)[0].decode(errors="replace")
    return line[len("HTTP/1.1 "):] if line.startswith("HTTP/1.1 ") else "no answer"


MAX_HEAD = 64 * 1024
TARGET_FAMILIES = [
    # (method, prefix, with the token)
    ("GET", "/", False),
    ("GET", "/", True),
    ("POST", "/invoke/", False),
    ("POST", "/invoke/", True),
    ("POST", "/shell/", False),
    ("POST", "/shell/", True),
    ("POST", "/shell/tray-menu/", True),
    ("GET", "/events?x=", False),
]


def long_target(port: int, token: str, method: str, prefix: str, with_token: bool, length: int) -> str:
    """The status answered to a request whose target is `prefix` and `length` letters, or 'no answer'."""
    rest = f" HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    if with_token:
        rest += f"Authorization: Bearer {token}\r\n"
    if method == "POST":
        rest += "Content-Type: application/json\r\nContent-Length: 0\r\n"
    rest += "\r\n"
    length = min(length, MAX_HEAD - len(method) - 1 - len(prefix) - len(rest))
    try:
        s = connect(port)
        s.sendall(f"{method} {prefix}{'a' * length}{rest}".encode())
        wire = read_to_end(s, 10)
        s.close()
    except OSError:
        return "no answer"
    return status_of(wire)


def longest_targets(program: Path) -> None:
    lengths = [1_000, 8_000, 16_000, 24_000, 32_000, 40_000, MAX_HEAD]
    for method, prefix, with_token in TARGET_FAMILIES:
        longest, status, ended_at = 0, "", None
        with running(program) as (proc, port, token):
            for length in lengths:
                got = long_target(port, token, method, prefix, with_token, length)
                time.sleep(0.1)
                if proc.poll() is not None or got == "no answer":
                    ended_at = length
                    break
                longest, status = length, got
        fam = f"{method} {prefix}<name>{' with the token' if with_token else ''}"
        shown = "the longest the head allows" if longest == MAX_HEAD else f"{longest} characters"
        end = f"; the program ended at {ended_at} characters" if ended_at else ""
        print(f"longest target, {fam}: {shown} answered ({status or 'none'}){end}", flush=True)


def page_script(port: int) -> str:
    s = connect(port)
    s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
    page = read_to_end(s).decode(errors="replace")
    s.close()
    at = page.find('src="/assets/')
    if at < 0:
        raise RuntimeError("the page names no script")
    return page[at + len('src="'):page.index('"', at + len('src="'))]


def pipelined_heads(port: int, token: str, connections: int, samples: int) -> tuple[list[float], int]:
    path = page_script(port)
    head = f"HEAD {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode() * 32
    sel = selectors.DefaultSelector()
    for _ in range(connections):
        s = connect(port)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    stop = threading.Event()
    answered = [0]

    def flood() -> None:
        while not stop.is_set():
            for key, events in sel.select(timeout=0.2):
                s = key.fileobj
                try:
                    if events & selectors.EVENT_READ:
                        got = s.recv(1 << 20)
                        if not got:
                            sel.unregister(s)
                            s.close()
                            continue
                        answered[0] += got.count(b"HTTP/1.1 200")
                    if events & selectors.EVENT_WRITE:
                        s.send(head)
                except BlockingIOError:
                    pass
                except OSError:
                    sel.unregister(s)
                    s.close()

    t = threading.Thread(target=flood)
    t.start()
    time.sleep(2)
    times = []
    try:
        for _ in range(samples):
            times.append(command(port, token))
            time.sleep(0.2)
    finally:
        stop.set()
        t.join()
        for key in list(sel.get_map().values()):
            key.fileobj.close()
    return times, answered[0]


def rss_peak_bodies(port: int, pid: int, clients: int, size: int) -> tuple[int, int, int]:
    """RSS before, while every client holds a body of `size` bytes short of its last byte, and after."""
    before = rss_kib(pid)
    ready = threading.Semaphore(0)
    release = threading.Event()

    def client() -> None:
        s = None
        try:
            s = connect(port)
            s.settimeout(None)  # the program may read slowly; it is the program's deadline that counts
            s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {size}\r\n\r\n".encode())
            chunk = b"x" * (1 << 20)
            sent = 0
            while sent < size - 1:
                n = min(len(chunk), size - 1 - sent)
                s.sendall(chunk[:n])
                sent += n
        except OSError:
            pass  # refused and closed
        ready.release()
        release.wait()
        if s is not None:
            with contextlib.suppress(OSError):
                s.sendall(b"x")
                read_to_end(s, 5)
            s.close()

    workers = [threading.Thread(target=client) for _ in range(clients)]
    for w in workers:
        w.start()
    for _ in workers:
        ready.acquire(timeout=120)
    time.sleep(0.5)
    during = rss_kib(pid)
    release.set()
    for w in workers:
        w.join()
    time.sleep(1)
    return before, during, rss_kib(pid)


def drip_fed_refusal(port: int, limit: float, every: float) -> float:
    """Seconds a refused connection stays open while a byte follows it every `every` seconds; inf past
    `limit`. Its end shows as a failed send, so the figure is late by up to two steps."""
    s = connect(port)
    s.sendall(f"POST /invoke/get_settings HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 100000\r\n\r\n"
              .encode())
    t0 = time.perf_counter()
    s.settimeout(limit)
    with contextlib.suppress(OSError):
        s.recv(65536)  # the refusal
    try:
        while time.perf_counter() - t0 < limit:
            s.send(b"x")
            time.sleep(every)
    except OSError:
        return time.perf_counter() - t0
    finally:
        s.close()
    return float("inf")


def threads_of(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/task"))


def waiting_commands(port: int, token: str, pid: int, count: int) -> tuple[int, int, int]:
    """The program's threads before, at the peak of `count` add_download calls to a server that
    accepts and never answers, and the number of those calls still waiting then."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1024)
    held: list[socket.socket] = []
    stop = threading.Event()

    def hold() -> None:
        silent.settimeout(0.2)
        while not stop.is_set():
            with contextlib.suppress(OSError):
                conn, _ = silent.accept()
                held.append(conn)

    holder = threading.Thread(target=hold)
    holder.start()
    before = threads_of(pid)
    url = f"http://127.0.0.1:{silent.getsockname()[1]}/slow.bin"
    body = json.dumps({"url": url}).encode()
    calls = []
    for _ in range(count):
        s = connect(port)
        s.sendall((f"POST /invoke/add_download HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n"
                   f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
        calls.append(s)
    peak = before
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        peak = max(peak, threads_of(pid))
        time.sleep(0.1)
    waiting = 0
    for s in calls:
        s.setblocking(False)
        try:
            s.recv(1)  # answered, or closed
        except BlockingIOError:
            waiting += 1
        except OSError:
            pass
        s.close()
    stop.set()
    holder.join()
    for c in held:
        c.close()
    silent.close()
    return before, peak, waiting


def private_kib(pid: int) -> int:
    """The program's private (anonymous) resident memory, RssAnon, as bench/run reads it. Its
    Private_Clean is left out: with downloads running it swings by some 25 MiB in a second with the
    file pages that only this process maps, streams or not."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1])
    raise RuntimeError("no RssAnon")


def invoke(port: int, token: str, name: str, args: dict | None = None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", f"/invoke/{name}", body=json.dumps(args or {}),
                     headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
        res = conn.getresponse()
        body = res.read()
    finally:
        conn.close()
    if res.status != 200:
        raise RuntimeError(f"{name}: HTTP {res.status} {body[:200]!r}")
    return json.loads(body) if body else None


@contextlib.contextmanager
def throttled_server(size: int, slice_bytes: int, every: float):
    """Serves one endless-looking file (ranges, HEAD) at every path, `slice_bytes` every `every` seconds
    per connection, so that its downloads report progress for as long as the case runs."""
    block = bytes((i * 131 + (i >> 11)) & 0xFF for i in range(1 << 16)) * 2
    stop = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args) -> None:
            pass

        def do_HEAD(self) -> None:
            self.answer(False)

        def do_GET(self) -> None:
            self.answer(True)

        def answer(self, body: bool) -> None:
            start, end, status = 0, size - 1, 200
            if m := re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", "")):
                start, status = int(m[1]), 206
                end = min(int(m[2]), size - 1) if m[2] else size - 1
            self.send_response(status)
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("ETag", '"bench-stalled-streams"')
            self.send_header("Content-Length", str(end - start + 1))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
            self.end_headers()
            pos = start
            with contextlib.suppress(OSError):
                while body and pos <= end and not stop.is_set():
                    n = min(slice_bytes, end + 1 - pos, 1 << 16)
                    at = pos % (1 << 16)
                    self.wfile.write(block[at:at + n])
                    self.wfile.flush()
                    pos += n
                    stop.wait(every)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address) -> None:
            pass  # a download that ends its connection is no error of the case

    server = Server(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        stop.set()
        server.shutdown()
        server.server_close()


def stalled_streams(port: int, token: str, pid: int, streams: int, downloads: int, link_bytes: int,
                    hold: float, settle: float) -> tuple[int, int, int, int]:
    """Private memory before, at the peak while `streams` event streams read nothing for `hold` seconds,
    and `settle` seconds after they closed, with `downloads` downloads running whose links are
    `link_bytes` long; and the number of downloads that ran."""
    settings = invoke(port, token, "get_settings")
    settings["max_active_downloads"] = downloads
    invoke(port, token, "save_settings", {"settings": settings})
    with throttled_server(1 << 30, 16 * 1024, 0.1) as files:
        for i in range(downloads):
            base = f"http://127.0.0.1:{files}/stalled-{i}.bin?pad="
            invoke(port, token, "add_download", {"url": base + "p" * (link_bytes - len(base)), "connections": 2})
        deadline = time.monotonic() + 60
        running = 0
        while time.monotonic() < deadline:
            running = sum(r["status"] == "downloading" for r in invoke(port, token, "list_downloads"))
            if running == downloads:
                break
            time.sleep(0.5)
        time.sleep(3)  # progress reports under way
        before = private_kib(pid)
        socks = []
        request = (f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n\r\n"
                   .encode())
        for _ in range(streams):
            s = connect(port)
            s.sendall(request)
            socks.append(s)
        peak = before
        until = time.monotonic() + hold
        while time.monotonic() < until:
            peak = max(peak, private_kib(pid))
            time.sleep(0.1)
        for s in socks:
            s.close()
        until = time.monotonic() + settle
        while time.monotonic() < until:
            peak = max(peak, private_kib(pid))
            time.sleep(0.1)
        after = private_kib(pid)
    return before, peak, after, running


CASES = ["idle", "refused", "slow", "flood", "targets", "heads", "bodies", "drip", "threads", "stalled"]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", type=Path, default=DEFAULT_PROGRAM)
    ap.add_argument("--slow", type=int, default=1200)
    ap.add_argument("--samples", type=int, default=20)
    ap.add_argument("--program-fds", type=int, default=None,
                    help="the program's descriptor limit (default: this script's, raised for the slow clients)")
    ap.add_argument("--stalled-streams", type=int, default=64)
    ap.add_argument("--stall-seconds", type=float, default=40.0,
                    help="how long the stalled event streams stay open (default 40)")
    ap.add_argument("--cases", default=",".join(CASES),
                    help=f"the cases to run, comma-separated (default: all of {','.join(CASES)})")
    args = ap.parse_args()
    cases = set(args.cases.split(","))
    if cases - set(CASES):
        print(f"bridge_abuse: unknown cases {sorted(cases - set(CASES))}", file=sys.stderr)
        return 2
    if not args.program.exists():
        print(f"bridge_abuse: {args.program} is not built", file=sys.stderr)
        return 1
    # Each slow connection takes a descriptor here and one in the program (which inherits this).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4 * args.slow + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    # Each measurement on a fresh program: the refused request may end an unprotected one.
    if "idle" in cases:
        with running(args.program) as (proc, port, token):
            command(port, token)  # warm
            idle = [command(port, token) for _ in range(args.samples)]
            print(f"command, idle bridge: median {ms(statistics.median(idle))}, max {ms(max(idle))} "
                  f"({len(idle)} commands)", flush=True)
    if "refused" in cases:
        with running(args.program) as (proc, port, token):
            answers = refused_with_inner_request(port, token)
            time.sleep(0.5)
            print(f"refused request whose body is a request: {answers} answer(s) on its connection; "
                  f"program still running: {proc.poll() is None}", flush=True)
    if "slow" in cases:
        with running(args.program, args.program_fds) as (proc, port, token):
            slow = slow_clients(port, token, args.slow, args.samples)
            fds = args.program_fds or resource.getrlimit(resource.RLIMIT_NOFILE)[0]
            print(f"command, {args.slow} slow connections open (program's descriptor limit {fds}): median {ms(statistics.median(slow))}, "
                  f"max {ms(max(slow))} ({len(slow)} commands)", flush=True)
    if "flood" in cases:
        with running(args.program) as (proc, port, token):
            before, during, after, answer = header_flood(port, proc.pid, 128 * 1024 * 1024)
            status = answer.split(b"\r\n")[0].decode(errors="replace")
            print(f"128 MiB header flood: answer {status!r}; RSS {before / 1024:.1f} MiB before, "
                  f"{during / 1024:.1f} MiB at the answer, {after / 1024:.1f} MiB a second later", flush=True)
    if "targets" in cases:
        longest_targets(args.program)
    if "heads" in cases:
        with running(args.program) as (proc, port, token):
            heads, answered = pipelined_heads(port, token, 512, args.samples)
            print(f"command, 512 connections of pipelined page-script HEADs ({answered} answered): "
                  f"median {ms(statistics.median(heads))}, max {ms(max(heads))} ({len(heads)} commands); "
                  f"program still running: {proc.poll() is None}", flush=True)
    if "bodies" in cases:
        with running(args.program) as (proc, port, token):
            before, peak, after = rss_peak_bodies(port, proc.pid, 48, 15 * 1024 * 1024)
            print(f"48 clients without the token sending 15 MiB bodies: RSS {before / 1024:.1f} MiB before, "
                  f"{peak / 1024:.1f} MiB with every body sent but its last byte "
                  f"(+{(peak - before) / 1024:.1f} MiB), {after / 1024:.1f} MiB after",
                  flush=True)
    if "drip" in cases:
        with running(args.program) as (proc, port, token):
            lived = drip_fed_refusal(port, 30, 0.25)
            shown = "still open after 30 s" if lived == float("inf") else f"{lived:.1f} s"
            print(f"refused connection fed one byte every 0.25 s: lives {shown}", flush=True)
    if "threads" in cases:
        with running(args.program) as (proc, port, token):
            before, peak, waiting = waiting_commands(port, token, proc.pid, 200)
            print(f"200 commands waiting on a server that never answers: {waiting} still waiting; "
                  f"threads {before} before, {peak} at the peak", flush=True)
    if "stalled" in cases:
        with running(args.program) as (proc, port, token):
            settle = 5.0
            before, peak, after, ran = stalled_streams(port, token, proc.pid, args.stalled_streams, 8, 8 * 1024,
                                                      args.stall_seconds, settle)
            print(f"{args.stalled_streams} event streams reading nothing for {args.stall_seconds:.0f} s while "
                  f"{ran} downloads with 8 KB links run: private memory {before / 1024:.1f} MiB before, "
                  f"{peak / 1024:.1f} MiB at the peak (+{(peak - before) / 1024:.1f} MiB), "
                  f"{after / 1024:.1f} MiB {settle:.0f} s after they closed (+{(after - before) / 1024:.1f} MiB); "
                  f"program still running: {proc.poll() is None}", flush=True)
    return 0


def ms(seconds: float) -> str:
    return "no answer within 30 s" if seconds == float("inf") else f"{seconds * 1000:.1f} ms"


@contextlib.contextmanager
def running(program: Path, fds: int | None = None):
    home = Path(tempfile.mkdtemp(prefix="tvl-bridge-bench-"))
    proc = None
    try:
        proc, port, token = start_program(program, home, fds)
        yield proc, port, token
    finally:
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
