#!/usr/bin/env python3
"""The bridge under hostile clients: what a refused request, slow heads and a header flood cost.

Starts the real program (TVL_SHELL=bridge) in a home of its own and measures, over loopback:

  * how many answers one connection gets for a refused request whose body is itself a request;
  * how long a command takes to be answered while 1,200 connections send their heads one line a
    second (never the blank line);
  * the program's resident memory before and after one request with 128 MiB of 8 KB header lines.

Prints the figures of one run; nothing here is a test. Not part of scripts/test.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import resource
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


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", type=Path, default=DEFAULT_PROGRAM)
    ap.add_argument("--slow", type=int, default=1200)
    ap.add_argument("--samples", type=int, default=20)
    ap.add_argument("--program-fds", type=int, default=None,
                    help="the program's descriptor limit (default: this script's, raised for the slow clients)")
    args = ap.parse_args()
    if not args.program.exists():
        print(f"bridge_abuse: {args.program} is not built", file=sys.stderr)
        return 1
    # Each slow connection takes a descriptor here and one in the program (which inherits this).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4 * args.slow + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    # Each measurement on a fresh program: the refused request may end an unprotected one.
    with running(args.program) as (proc, port, token):
        command(port, token)  # warm
        idle = [command(port, token) for _ in range(args.samples)]
        print(f"command, idle bridge: median {ms(statistics.median(idle))}, max {ms(max(idle))} "
              f"({len(idle)} commands)", flush=True)
    with running(args.program) as (proc, port, token):
        answers = refused_with_inner_request(port, token)
        time.sleep(0.5)
        print(f"refused request whose body is a request: {answers} answer(s) on its connection; "
              f"program still running: {proc.poll() is None}", flush=True)
    with running(args.program, args.program_fds) as (proc, port, token):
        slow = slow_clients(port, token, args.slow, args.samples)
        fds = args.program_fds or resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        print(f"command, {args.slow} slow connections open (program's descriptor limit {fds}): median {ms(statistics.median(slow))}, "
              f"max {ms(max(slow))} ({len(slow)} commands)", flush=True)
    with running(args.program) as (proc, port, token):
        before, during, after, answer = header_flood(port, proc.pid, 128 * 1024 * 1024)
        status = answer.split(b"\r\n")[0].decode(errors="replace")
        print(f"128 MiB header flood: answer {status!r}; RSS {before / 1024:.1f} MiB before, "
              f"{during / 1024:.1f} MiB at the answer, {after / 1024:.1f} MiB a second later", flush=True)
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
