#!/usr/bin/env python3
"""Kill storm at the last steps of a download and during moves.

Each round starts the program (bridge shell, a fresh home) against a throttled loopback server.
A placement round adds a download or fetches a finished one again (paused, then resumed), takes
the download's name with another file at random while it runs, holds the run at one of its last
steps (TVL_TEST_HOLD_AT: the placement recorded, the file renamed, a part removed, all parts
removed, the earlier finished file removed) and kills the program with SIGKILL there. A move round
moves a download, while it runs or once it has completed, to a folder on the same file system or
on another one (/dev/shm), holds the move at one of its steps (its note written, a copy whole
before its source goes, the first file moved, all files moved, the row moved) or lets it end, and
kills the program. The next start must recover on its own; a move round then lets the download
complete and either fetches it again (paused, resumed) or puts a file of the user's in its place
and removes the download with its files. Counted over all rounds, each of which must stay 0:

  false completed  a row reads completed without its whole, byte-identical file at its save path
  orphan copies    files in the download's folders that no row lists (other than the user's)
  parts left       part or temporary files still there after the restart
  rows lost        the download's row is gone
  harmed           a file of the user's (one that took the name, or replaced the moved file) no
                   longer holds what was written to it
  not completed    the row did not reach completed after the restart
  move copies left copies of a move ("*.tvl-move") still there after the restart
  notes left       move notes still in the data folder once the move was recovered
  not own          fetched again after a move, the download did not replace its own file at its
                   name

Not part of scripts/test. Usage: bench/kill_storm.py [--rounds N] [--program PATH] [--points ...]
[--moves FRACTION] [--move-points ...]
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import http.client
import http.server
import json
import os
import random
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DEFAULT_PROGRAM = REPO / "build" / "main" / "bin" / "tovrel-download-manager"
SIZE = 3 * 1024 * 1024
CHUNK = 32 * 1024
CHUNK_PAUSE = 0.02  # about 1.6 MB/s per connection: a run takes about half a second
NEW_POINTS = ["recorded", "renamed", "part-removed", "parts-removed"]
REFETCH_POINTS = ["own-removed", "recorded", "renamed", "part-removed"]
# "none": the move ends, then the program is killed. "move-copied" is reached only by a copy.
MOVE_POINTS = ["move-noted", "move-copied", "move-file-moved", "move-moved", "move-row-updated", "none"]
USERS_TEXT = b"the user's own file\n"
REPLACING_TEXT = b"the user's file in the place of the moved one\n"
COUNTS = ("false completed", "orphan copies", "parts left", "rows lost", "harmed", "not completed",
          "move copies left", "notes left", "not own", "round errors")


class Failure(Exception):
    pass


def make_handler(body: bytes):
    etag = '"' + hashlib.sha256(body).hexdigest()[:16] + '"'

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_args):
            pass

        def _range(self) -> tuple[int, int] | None:
            spec = self.headers.get("Range")
            if not spec or not spec.startswith("bytes="):
                return None
            first, _, last = spec[len("bytes="):].partition("-")
            start = int(first)
            end = int(last) if last else len(body) - 1
            return start, min(end, len(body) - 1)

        def _head(self, status: int, start: int, end: int) -> None:
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("ETag", etag)
            self.send_header("Content-Length", str(end - start + 1))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end}/{len(body)}")
            self.end_headers()

        def do_HEAD(self):
            self._head(200, 0, len(body) - 1)

        def do_GET(self):
            rng = self._range()
            start, end = rng if rng else (0, len(body) - 1)
            self._head(206 if rng else 200, start, end)
            pos = start
            with contextlib.suppress(OSError):
                while pos <= end:
                    n = min(CHUNK, end + 1 - pos)
                    self.wfile.write(body[pos:pos + n])
                    pos += n
                    time.sleep(CHUNK_PAUSE)

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class Program:
    """One process of the program over one home; the home outlives it."""

    def __init__(self, exe: Path, home: Path, hold_at: str | None = None):
        self.home = home
        self.info = home / "bridge.json"
        self.marker = home / "held"
        with contextlib.suppress(FileNotFoundError):
            self.info.unlink()
        with contextlib.suppress(FileNotFoundError):
            self.marker.unlink()
        runtime = home / "run"
        runtime.mkdir(mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update({
            "no_proxy": "127.0.0.1,localhost", "NO_PROXY": "127.0.0.1,localhost",
            "TVL_SHELL": "bridge", "TVL_BRIDGE_INFO": str(self.info), "HOME": str(home / "home"),
            "XDG_DATA_HOME": str(home / "data"), "XDG_RUNTIME_DIR": str(runtime),
            "XDG_DOWNLOAD_DIR": str(home / "downloads"), "XDG_CONFIG_HOME": str(home / "home" / ".config"),
        })
        env.pop("TVL_BRIDGE_PORT", None)
        if hold_at:
            env["TVL_TEST_HOLD_AT"] = hold_at
            env["TVL_TEST_HOLD_MARKER"] = str(self.marker)
        self.log = open(home / "program.log", "ab")
        self.proc = subprocess.Popen([str(exe)], env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                raise Failure(f"program exited with {self.proc.returncode} during start-up")
            with contextlib.suppress(OSError, ValueError, KeyError):
                info = json.loads(self.info.read_text())
                self.port, self.token = int(info["port"]), str(info["token"])
                break
            if time.monotonic() > deadline:
                raise Failure("no bridge info after 30 s")
            time.sleep(0.01)

    def invoke(self, command: str, args: dict | None = None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request("POST", f"/invoke/{command}", body=json.dumps(args or {}).encode(), headers={
                "Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
            resp = conn.getresponse()
            text = resp.read().decode("utf-8", errors="replace")
        finally:
            conn.close()
        if resp.status != 200:
            raise Failure(f"{command}: HTTP {resp.status} {text}")
        return json.loads(text) if text.strip() else None

    def row(self, download_id: str) -> dict | None:
        return next((r for r in self.invoke("list_downloads") if r["id"] == download_id), None)

    def wait_status(self, download_id: str, status: str, timeout: float) -> dict | None:
        deadline = time.monotonic() + timeout
        row = self.row(download_id)
        while (row is None or row["status"] != status) and time.monotonic() < deadline:
            time.sleep(0.02)
            row = self.row(download_id)
        return row

    def wait_held(self, timeout: float = 30) -> bool:
        deadline = time.monotonic() + timeout
        while not self.marker.exists():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                return False
            time.sleep(0.005)
        return True

    def kill(self) -> None:
        if self.proc.returncode is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.log.close()


def take_name(path: Path) -> bool:
    """Writes the user's file where the download is to land, if nothing is there yet."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    except FileExistsError:
        return False
    with os.fdopen(fd, "wb") as f:
        f.write(USERS_TEXT)
    return True


def sha256(path: Path) -> str | None:
    try:
        return hashlib.sha256(path.read_bytes()).hexdigest()
    except OSError:
        return None


def one_round(exe: Path, base: Path, url: str, expected: str, rng: random.Random, points: dict,
              counts: dict, verbose: bool) -> None:
    refetch = bool(points["refetch"]) and rng.random() < 0.3
    point = rng.choice(points["refetch" if refetch else "new"])
    # With the finished file replaced by the user's there is no own file to remove.
    want_taken = rng.random() < 0.5 and not (refetch and point == "own-removed")
    home = Path(tempfile.mkdtemp(prefix="storm-", dir=base))
    folder = home / "downloads" / "storm"
    folder.mkdir(parents=True)
    taken = None
    live: list[Program] = []

    def start(hold_at: str | None = None) -> Program:
        live.append(Program(exe, home, hold_at))
        return live[-1]

    try:
        if refetch:
            first = start()
            rec = first.invoke("add_download", {"url": url, "saveDir": str(folder), "connections": 4})
            if (first.wait_status(rec["id"], "completed", 60) or {}).get("status") != "completed":
                raise Failure("the first fetch did not complete")
            first.kill()
            if want_taken:
                # The user put a file of their own in the place of the finished one.
                Path(rec["save_path"]).unlink()
                taken = Path(rec["save_path"]) if take_name(Path(rec["save_path"])) else None
            app = start(point)
            app.invoke("pause_download", {"id": rec["id"]})
            app.invoke("resume_download", {"id": rec["id"]})
        else:
            app = start(point)
            rec = app.invoke("add_download", {"url": url, "saveDir": str(folder), "connections": 4})
            if want_taken:
                time.sleep(rng.uniform(0, 0.3))
                if take_name(Path(rec["save_path"])):
                    taken = Path(rec["save_path"])
        if not app.wait_held():
            raise Failure(f"the run never held at {point}")
        app.kill()

        again = start()
        row = again.wait_status(rec["id"], "completed", 30)
    finally:
        for program in live:
            program.kill()

    what = f"{point}{' refetch' if refetch else ''}{' taken' if taken else ''}"
    bad = check_row(row, [folder], taken, USERS_TEXT, home, expected, counts)
    finish_round(what, bad, home, [], counts, verbose)


def check_row(row: dict | None, folders: list[Path], taken: Path | None, taken_text: bytes, home: Path,
              expected: str, counts: dict) -> list[str]:
    """Counts what is wrong with the download's row and its folders after a restart."""
    bad = []
    if row is None:
        counts["rows lost"] += 1
        bad.append("row lost")
    else:
        if row["status"] == "completed" and sha256(Path(row["save_path"])) != expected:
            counts["false completed"] += 1
            bad.append("false completed")
        if row["status"] != "completed":
            counts["not completed"] += 1
            bad.append(f"row {row['status']}: {row.get('error')}")
    listed = {Path(row["save_path"])} if row else set()
    for folder in folders:
        for entry in sorted(os.listdir(folder)) if folder.is_dir() else []:
            path = folder / entry
            if ".tvl.part." in entry or entry.endswith(".tvl.tmp"):
                counts["parts left"] += 1
                bad.append(f"left {path}")
            elif entry.endswith(".tvl-move"):
                counts["move copies left"] += 1
                bad.append(f"move copy left {path}")
            elif path not in listed and path != taken:
                counts["orphan copies"] += 1
                bad.append(f"orphan {path}")
    if taken and (not taken.exists() or taken.read_bytes() != taken_text):
        counts["harmed"] += 1
        bad.append(f"the user's file {taken} was changed")
    notes = home / "data" / "Tovrel" / "TVL" / "moves"
    if notes.is_dir() and os.listdir(notes):
        counts["notes left"] += 1
        bad.append(f"notes left: {', '.join(os.listdir(notes))}")
    return bad


def finish_round(what: str, bad: list[str], home: Path, extra: list[Path], counts: dict, verbose: bool) -> None:
    counts["rounds"] += 1
    counts["by kind"][what] = counts["by kind"].get(what, 0) + 1
    if bad:
        print(f"round {counts['rounds']} ({what}): {', '.join(bad)}", file=sys.stderr, flush=True)
        counts["kept homes"].append(str(home))
        counts["kept homes"].extend(str(p) for p in extra)
    else:
        if verbose:
            print(f"round {counts['rounds']} ({what}): ok", file=sys.stderr, flush=True)
        shutil.rmtree(home, ignore_errors=True)
        for p in extra:
            shutil.rmtree(p, ignore_errors=True)


class Background:
    """A command that a hold keeps from answering; the kill ends it."""

    def __init__(self, app: Program, command: str, args: dict):
        self.error: str | None = None

        def call():
            try:
                app.invoke(command, args)
            except (Failure, OSError, ValueError) as e:
                self.error = str(e)
        self.thread = threading.Thread(target=call, daemon=True)
        self.thread.start()

    def held(self, app: Program, timeout: float = 30) -> bool:
        """Whether the program holds; false at once when the command answered instead."""
        deadline = time.monotonic() + timeout
        while not app.marker.exists():
            if not self.thread.is_alive() or time.monotonic() > deadline or app.proc.poll() is not None:
                return app.marker.exists()
            time.sleep(0.005)
        return True


def move_round(exe: Path, base: Path, foreign_base: Path | None, url: str, expected: str, rng: random.Random,
               points: list[str], counts: dict, verbose: bool) -> None:
    running = rng.random() < 0.5
    other = foreign_base is not None and rng.random() < 0.5
    point = rng.choice([p for p in points if other or p != "move-copied"])
    home = Path(tempfile.mkdtemp(prefix="storm-", dir=base))
    folder = home / "downloads" / "storm"
    folder.mkdir(parents=True)
    foreign = Path(tempfile.mkdtemp(prefix="storm-", dir=foreign_base)) if other else None
    destination = (foreign if foreign else home / "downloads") / "moved"
    live: list[Program] = []

    def start(hold_at: str | None = None) -> Program:
        live.append(Program(exe, home, hold_at))
        return live[-1]

    try:
        app = start(None if point == "none" else point)
        rec = app.invoke("add_download", {"url": url, "saveDir": str(folder), "connections": 4})
        if running:
            # Moved while its segments are being fetched.
            deadline = time.monotonic() + 30
            while (app.row(rec["id"]) or {}).get("downloaded", 0) == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(rng.uniform(0, 0.2))
        elif (app.wait_status(rec["id"], "completed", 60) or {}).get("status") != "completed":
            raise Failure("the download did not complete before its move")
        mover = Background(app, "move_download", {"id": rec["id"], "saveDir": str(destination)})
        if point == "none":
            mover.thread.join(60)
        elif not mover.held(app):
            # A run that began assembling meanwhile refuses the move: the round goes on without it.
            if mover.thread.is_alive() or "finalizing" not in (mover.error or ""):
                raise Failure(f"the move never held at {point}: {mover.error}")
            point = "refused"
        if running and point in ("none", "refused"):
            app.wait_status(rec["id"], "completed", 60)
        app.kill()

        again = start()
        row = again.row(rec["id"])
        if row and row["status"] in ("paused", "failed", "cancelled"):
            again.invoke("resume_download", {"id": rec["id"]})
        row = again.wait_status(rec["id"], "completed", 60)
        bad = check_row(row, [folder, destination], None, b"", home, expected, counts)
        then = rng.choice(["fetched again", "replaced"])
        if row and row["status"] == "completed" and not bad:
            place = Path(row["save_path"])
            if then == "fetched again":
                # Its own file: fetched again, the download replaces it where it is.
                again.invoke("pause_download", {"id": rec["id"]})
                again.invoke("resume_download", {"id": rec["id"]})
                row = again.wait_status(rec["id"], "completed", 60)
                if row is None or Path(row["save_path"]) != place:
                    counts["not own"] += 1
                    bad.append(f"fetched again, it landed at {row and row['save_path']}, not {place}")
                bad += check_row(row, [folder, destination], None, b"", home, expected, counts)
            else:
                # A file the user put in its place is not the download's to delete.
                place.unlink()
                place.write_bytes(REPLACING_TEXT)
                again.invoke("remove_download", {"id": rec["id"], "deleteFiles": True})
                if not place.exists() or place.read_bytes() != REPLACING_TEXT:
                    counts["harmed"] += 1
                    bad.append(f"removing the download harmed the user's file {place}")
    finally:
        for program in live:
            program.kill()

    what = f"move {'running' if running else 'done'} {'other' if other else 'same'} {point}, {then}"
    finish_round(what, bad, home, [foreign] if foreign else [], counts, verbose)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--program", type=Path, default=DEFAULT_PROGRAM)
    ap.add_argument("--points", default=",".join(NEW_POINTS),
                    help="hold points for new downloads (comma-separated)")
    ap.add_argument("--refetch-points", default=",".join(REFETCH_POINTS),
                    help="hold points for a finished download fetched again ('' for none)")
    ap.add_argument("--moves", type=float, default=0.4, help="share of the rounds that are move rounds")
    ap.add_argument("--move-points", default=",".join(MOVE_POINTS),
                    help="hold points of the move rounds (comma-separated; 'none' lets the move end)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    if not args.program.exists():
        print(f"{args.program} is not built", file=sys.stderr)
        return 2

    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    body = random.Random(seed).randbytes(SIZE)
    expected = hashlib.sha256(body).hexdigest()
    points = {"new": [p for p in args.points.split(",") if p],
              "refetch": [p for p in args.refetch_points.split(",") if p]}

    server = Server(("127.0.0.1", 0), make_handler(body))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/storm.bin"
    move_points = [p for p in args.move_points.split(",") if p]
    counts = {k: 0 for k in ("rounds",) + COUNTS}
    counts["by kind"] = {}
    counts["kept homes"] = []
    base = Path(tempfile.mkdtemp(prefix="tvl-kill-storm-"))
    # Moves to another file system go to the memory file system when it is one.
    foreign_base = None
    if Path("/dev/shm").is_dir() and os.stat("/dev/shm").st_dev != os.stat(base).st_dev:
        foreign_base = Path(tempfile.mkdtemp(prefix="tvl-kill-storm-", dir="/dev/shm"))
    else:
        print("no second file system at hand: moves stay on this one", file=sys.stderr, flush=True)
    started = time.monotonic()
    try:
        for _ in range(args.rounds):
            try:
                if move_points and rng.random() < args.moves:
                    move_round(args.program, base, foreign_base, url, expected, rng, move_points, counts,
                               args.verbose)
                else:
                    one_round(args.program, base, url, expected, rng, points, counts, args.verbose)
            except Failure as e:
                counts["round errors"] += 1
                print(f"round error: {e}", file=sys.stderr, flush=True)
    finally:
        server.shutdown()
    elapsed = time.monotonic() - started
    print(f"seed {seed}, {counts['rounds']} rounds in {elapsed:.0f} s")
    for key in COUNTS:
        print(f"  {key:16} {counts[key]}")
    print("  rounds by kind: " + ", ".join(f"{k} {v}" for k, v in sorted(counts["by kind"].items())))
    faults = sum(counts[k] for k in COUNTS)
    if counts["kept homes"] or counts["round errors"]:
        print(f"  homes of the faulty rounds are kept under {base}"
              + (f" and {foreign_base}" if foreign_base else ""))
    else:
        shutil.rmtree(base, ignore_errors=True)
        if foreign_base:
            shutil.rmtree(foreign_base, ignore_errors=True)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
