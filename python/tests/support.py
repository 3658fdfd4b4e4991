"""Test harness: runs the real corvaned of a build on a configuration written into a
temporary directory, and a scripted stand-in server for replies a real daemon does
not give.

The build is named by the environment variable CORVANE_BUILD_DIR (run_tests.sh
sets it). The daemon listens on a TCP port chosen by the system (port 0) and on a
local socket inside its directory; every wait here is bounded and fails the test
with what the daemon wrote when it runs out.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

import corvane

START_TIMEOUT = 20.0  # seconds for a daemon to start serving or to end
CLIENT_TIMEOUT = 10.0  # the clients' time-out for one answer
_POLL = 0.01
# Lines a sanitizer build writes to standard error when it finds a fault.
_SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                    "WARNING: ThreadSanitizer")


def build_dir() -> Path:
    value = os.environ.get("CORVANE_BUILD_DIR")
    if not value:
        raise RuntimeError("CORVANE_BUILD_DIR must name a build directory (see run_tests.sh)")
    return Path(value).resolve()


def corvaned_path() -> Path:
    return build_dir() / "src" / "daemon" / "corvaned"


def corvanectl_path() -> Path:
    return build_dir() / "tools" / "corvanectl"


def wait_until(condition, timeout: float, what: str) -> None:
    """Polls condition until it is true; AssertionError naming `what` after timeout."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(_POLL)


def bound_port(log: str) -> int | None:
    """The TCP port a daemon started on port 0 bound, from its "Bound to port N" log
    line (the last one: a daemon that listens anew logs it again); None before it."""
    ports = re.findall(r"Bound to port (\d+)", log)
    return int(ports[-1]) if ports else None
    for table in ("tcp", "tcp6"):
        try:
            lines = Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            # local_address is HEXADDR:HEXPORT; state 0A is LISTEN; field 9 the inode.
            if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
                return int(fields[1].rsplit(":", 1)[1], 16)
    return None


def memory_cache(root: Path, name: str, *, hashing: bool = False, extra: str = "") -> str:
    """A cache held in memory: 4 MB, items up to 2 MB."""
    (root / name).mkdir(exist_ok=True)
    return (f"{name} {{\n  root = {root / name}/\n  mem-size = 4MB\n"
            f"  datum-memory-limit = 2MB\n"
            f"{'  hashing = yes' + chr(10) if hashing else ''}{extra}}}\n")


def disk_cache(root: Path, name: str, *, hashing: bool = False, extra: str = "") -> str:
    """A cache whose items above 1 KB go to disk: 64 KB of memory, 4 MB of disk, items
    up to 2 MB."""
    (root / name).mkdir(exist_ok=True)
    return (f"{name} {{\n  root = {root / name}/\n  mem-size = 64K\n  fs-size = 4MB\n"
            f"  datum-memory-limit = 1K\n  datum-disk-limit = 2MB\n"
            f"{'  hashing = yes' + chr(10) if hashing else ''}{extra}}}\n")


class Daemon:
    """One corvaned on its own directory, port and local socket."""

    def __init__(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="corvane-py-"))
        self.socket_path = str(self.dir / "corvane.sock")
        self.proc: subprocess.Popen | None = None
        self.port = 0

    def start(self, caches, manager_extra: str = "") -> None:
        """Writes the configuration (caches: a function of the directory giving the
        cache stanzas) and starts the daemon; returns once TCP and the local socket
        accept connections."""
        self.port = 0
        conf = self.dir / "corvaned.conf"
        conf.write_text(
            "cache-manager {\n  port = 0\n"
            f"  named-pipe = {self.socket_path}\n  home = {self.dir}\n"
            f"  log = {self.dir / 'corvaned.log'}\n  wrap-log = no\n{manager_extra}}}\n"
            + caches(self.dir))
        with open(self.dir / "stdout.txt", "wb") as out, open(self.dir / "stderr.txt", "wb") as err:
            self.proc = subprocess.Popen([str(corvaned_path()), "-c", str(conf)], cwd=self.dir,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         start_new_session=True)
        try:
            wait_until(self._serving, START_TIMEOUT, "corvaned to serve")
        except AssertionError:
            self.kill()
            raise AssertionError("corvaned did not start serving:\n" + self.output()) from None

    def _serving(self) -> bool:
        assert self.proc is not None
        if self.proc.poll() is not None:
            raise AssertionError(f"corvaned exited with status {self.proc.returncode}:\n"
                                 + self.output())
        if not self.port:
            self.port = bound_port(self.log()) or 0
        if not self.port:
            return False
        for family, address in ((socket.AF_INET, ("127.0.0.1", self.port)),
                                (socket.AF_UNIX, self.socket_path)):
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(1.0)
                try:
                    s.connect(address)
                except OSError:
                    return False
        return True

    @property
    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def log(self) -> str:
        try:
            return (self.dir / "corvaned.log").read_text(errors="replace")
        except OSError:
            return ""

    def output(self) -> str:
        parts = [self.log()]
        for name in ("stdout.txt", "stderr.txt"):
            try:
                parts.append((self.dir / name).read_text(errors="replace"))
            except OSError:
                pass
        return "\n".join(p for p in parts if p)

    def wait_log(self, needle: str, times: int = 1, timeout: float = 10.0) -> None:
        wait_until(lambda: self.log().count(needle) >= times, timeout,
                   f"{times} x {needle!r} in the daemon's log")

    def wait_exit(self, timeout: float = START_TIMEOUT) -> int:
        assert self.proc is not None
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("corvaned did not end:\n" + self.output()) from None

    def stop(self) -> None:
        """Sends the shutdown command over TCP and waits for the end (kills the daemon
        when it does not end)."""
        if self.running:
            try:
                with socket.create_connection(("127.0.0.1", self.port), 5.0) as s:
                    s.sendall(struct.pack(">Ii", 0x80000004, 19))
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(4096):
                        pass
                self.proc.wait(START_TIMEOUT)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.kill()

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(START_TIMEOUT)

    def remove(self) -> None:
        """Kills the daemon if it still runs and removes its directory. Fails when the
        daemon's standard error holds a sanitizer report (a sanitizer build)."""
        self.kill()
        try:
            err = (self.dir / "stderr.txt").read_text(errors="replace")
        except OSError:
            err = ""
        shutil.rmtree(self.dir, ignore_errors=True)
        if any(mark in err for mark in _SANITIZER_MARKS):
            raise AssertionError("corvaned reported an error:\n" + err)

    # -- clients --

    def client(self, cache: str, **kw) -> corvane.Client:
        kw.setdefault("timeout", CLIENT_TIMEOUT)
        return corvane.Client("127.0.0.1", self.port, cache, **kw)

    def local_client(self, cache: str, **kw) -> corvane.Client:
        kw.setdefault("timeout", CLIENT_TIMEOUT)
        return corvane.Client("localhost", 0, cache, socket_path=self.socket_path, **kw)

    def admin(self, **kw) -> corvane.Admin:
        kw.setdefault("timeout", CLIENT_TIMEOUT)
        return corvane.Admin("127.0.0.1", self.port, **kw)

    def ctl(self, *args: str | bytes, input: bytes | None = None, local: bool = False
            ) -> subprocess.CompletedProcess:
        """Runs corvanectl against this daemon (TCP, or the local socket)."""
        where = ["-s", self.socket_path] if local else ["-H", "127.0.0.1", "-p", str(self.port)]
        return subprocess.run([str(corvanectl_path()), *where, "-t", str(int(CLIENT_TIMEOUT)),
                               *args], input=input, capture_output=True,
                              timeout=START_TIMEOUT)


class DaemonTestCase(unittest.TestCase):
    """A test class with one daemon for all its tests. CACHES gives the stanzas."""

    MANAGER_EXTRA = ""

    @staticmethod
    def CACHES(root: Path) -> str:
        return memory_cache(root, "mem", hashing=True) + disk_cache(root, "disk")

    daemon: Daemon

    @classmethod
    def setUpClass(cls) -> None:
        cls.daemon = Daemon()
        try:
            cls.daemon.start(cls.CACHES, cls.MANAGER_EXTRA)
        except BaseException:
            cls.daemon.remove()
            raise

    @classmethod
    def tearDownClass(cls) -> None:
        cls.daemon.stop()
        cls.daemon.remove()


# ---- A scripted stand-in server ------------------------------------------------------


def record(*ints: int, tail: bytes = b"") -> bytes:
    """A framed record of ints followed by raw bytes."""
    body = b"".join(struct.pack(">i", v) for v in ints) + tail
    return struct.pack(">I", 0x80000000 | len(body)) + body


def token_bytes(key: bytes, length: int = 0, result: int = 0, disposition: int = 3) -> bytes:
    pad = (4 - len(key) % 4) % 4
    return (struct.pack(">i", len(key)) + key + b"\0" * pad
            + struct.pack(">6i", length, 0, 0, 0, result, disposition))


class ScriptedServer:
    """A TCP server on 127.0.0.1 for one connection: for each step it reads one
    record from the client and then sends the step's bytes; after the last step it
    keeps the connection open without answering until stopped. Lets a test give the
    client replies that a real daemon never sends."""

    def __init__(self, steps: list[bytes]) -> None:
        self.steps = steps
        self.received: list[bytes] = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _read_record(self, conn: socket.socket) -> bytes | None:
        body = b""
        while True:
            header = self._exact(conn, 4)
            if header is None:
                return None
            n = struct.unpack(">I", header)[0]
            part = self._exact(conn, n & 0x7FFFFFFF)
            if part is None:
                return None
            body += part
            if n & 0x80000000:
                return body

    def _exact(self, conn: socket.socket, n: int) -> bytes | None:
        data = b""
        while len(data) < n:
            try:
                more = conn.recv(n - len(data))
            except socket.timeout:
                if self._stop.is_set():
                    return None
                continue
            except OSError:
                return None
            if not more:
                return None
            data += more
        return data

    def _serve(self) -> None:
        self._listener.settimeout(START_TIMEOUT)
        try:
            conn, _ = self._listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(0.05)
            for step in self.steps:
                rec = self._read_record(conn)
                if rec is None:
                    return
                self.received.append(rec)
                conn.sendall(step)
            self._stop.wait(START_TIMEOUT)

    def close(self) -> None:
        self._stop.set()
        self._listener.close()
        self._thread.join(START_TIMEOUT)
