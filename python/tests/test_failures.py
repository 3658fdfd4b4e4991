"""Failures: a cache manager that is not there, one that does not answer, one that
goes away in the middle of a transfer, and replies no real daemon sends."""

from __future__ import annotations

import io
import random
import socket
import struct
import tempfile
import time
import unittest
from pathlib import Path

import corvane
from support import (
    CLIENT_TIMEOUT,
    Daemon,
    DaemonTestCase,
    ScriptedServer,
    disk_cache,
    memory_cache,
    record,
    token_bytes,
)

BIG = random.Random(1).randbytes(10**6)


def closed_port() -> int:
    """A TCP port that nobody listens on (bound a moment ago, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NotThereTest(unittest.TestCase):
    def test_connecting_to_nothing(self) -> None:
        port = closed_port()
        with tempfile.TemporaryDirectory() as d:
            missing = str(Path(d) / "no.sock")
            cases = {
                "tcp client": (lambda: corvane.Client("127.0.0.1", port, "c").connect(),
                               f"127.0.0.1:{port}"),
                "tcp admin": (lambda: corvane.Admin("127.0.0.1", port).query("c"),
                              f"127.0.0.1:{port}"),
                "local client": (lambda: corvane.Client("localhost", 0, "c",
                                                        socket_path=missing).connect(), missing),
                "forced local": (lambda: corvane.Client("127.0.0.1", port, "c",
                                                        transport="local",
                                                        socket_path=missing).connect(), missing),
            }
            for name, (call, where) in cases.items():
                with self.subTest(name), self.assertRaisesRegex(corvane.ConnectError, where):
                    call()

    def test_where_a_host_name_leads(self) -> None:
        cases = [
            ("localhost", "auto", None, "local socket /tmp/"),
            ("loopback", "auto", "name.sock", "local socket /tmp/name.sock"),
            ("localhost", "auto", "/run/x.sock", "local socket /run/x.sock"),
            ("localhost", "tcp", None, "localhost:7175"),
            ("127.0.0.1", "auto", None, "127.0.0.1:7175"),
            (socket.gethostname(), "auto", "\\abs\\x", "local socket /abs/x"),
            ("example.invalid", "auto", None, "example.invalid:7175"),
        ]
        for host, transport, path, expected in cases:
            with self.subTest(host=host, transport=transport):
                admin = corvane.Admin(host, 7175, transport=transport, socket_path=path)
                self.assertTrue(str(admin.address).startswith(expected), str(admin.address))


class NoAnswerTest(unittest.TestCase):
    """Every wait is bounded by the client's time-out."""

    def run_silent(self, steps: list[bytes], call) -> ScriptedServer:
        server = ScriptedServer(steps)
        self.addCleanup(server.close)
        client = corvane.Client("127.0.0.1", server.port, "c", timeout=CLIENT_TIMEOUT)
        self.addCleanup(client.close)
        start = time.monotonic()
        with self.assertRaises(corvane.Timeout):
            call(client)
        self.assertLess(time.monotonic() - start, CLIENT_TIMEOUT)
        self.assertFalse(client.connected)
        return server

    def test_no_answer_to_the_bind(self) -> None:
        def call(c: corvane.Client) -> None:
            c.timeout = 0.3
            c.connect()
        self.run_silent([], call)

    def test_no_answer_in_a_session(self) -> None:
        def call(c: corvane.Client) -> None:
            c.connect()
            c.timeout = 0.3  # the connection held now waits no longer either
            c.get("k")
        server = self.run_silent([record(0), b""], call)
        self.assertEqual(2, len(server.received))  # the bind and the open

    def test_no_answer_to_an_administration_command(self) -> None:
        server = ScriptedServer([])
        self.addCleanup(server.close)
        with self.assertRaises(corvane.Timeout):
            corvane.Admin("127.0.0.1", server.port, timeout=0.3).activate("c")


class UnusualReplyTest(unittest.TestCase):
    """Replies a real daemon does not give here: an expired item, a chunk longer than
    the item, and values outside their ranges."""

    def session(self, steps: list[bytes]) -> tuple[corvane.Client, ScriptedServer]:
        server = ScriptedServer([record(0)] + steps)
        self.addCleanup(server.close)
        client = corvane.Client("127.0.0.1", server.port, "c", timeout=CLIENT_TIMEOUT)
        self.addCleanup(client.close)
        client.connect()
        return client, server

    def test_an_expired_item_is_a_miss_unless_asked_for(self) -> None:
        expired = record(tail=token_bytes(b"k", length=3, result=1, disposition=0))
        # The open, then the close (no reply; the next record is the next open).
        c, server = self.session([expired, b"", expired,
                                  record(1) + record(3, tail=b"old\0"), record(0)])
        self.assertIsNone(c.get("k"))
        self.assertEqual(b"old", c.get("k", expired=True))
        codes = [struct.unpack(">i", r[:4])[0] for r in server.received[1:]]
        self.assertEqual([2, 3, 2, 5, 3], codes)  # open, close, open, read, (ack), close

    def test_a_chunk_longer_than_the_item_is_cut_and_acknowledged_as_cut(self) -> None:
        found = record(tail=token_bytes(b"k", length=3, result=2, disposition=0))
        c, server = self.session([found, record(1) + record(5, tail=b"abcde\0\0\0"),
                                  record(0)])
        self.assertEqual(b"abc", c.get("k"))
        self.assertEqual(struct.pack(">i", 3), server.received[3])  # the acknowledgement

    def test_invalid_values_close_the_connection(self) -> None:
        cases = {
            "result out of range": record(tail=token_bytes(b"k", result=42)),
            "disposition out of range": record(tail=token_bytes(b"k", disposition=7)),
            "key longer than allowed": record(corvane.MAX_KEY_LENGTH + 1),
            "another key": record(tail=token_bytes(b"other", result=2, disposition=0)),
            "reply cut short": record(1),
        }
        for name, reply in cases.items():
            with self.subTest(name):
                c, _ = self.session([reply])
                with self.assertRaises(corvane.ProtocolError):
                    c.get("k")
                self.assertFalse(c.connected)


class DaemonGoesAwayTest(unittest.TestCase):
    """The daemon is killed in the middle of an exchange; each case has its own."""

    def start_daemon(self) -> Daemon:
        daemon = Daemon()
        self.addCleanup(daemon.remove)
        daemon.start(lambda root: memory_cache(root, "mem") + disk_cache(root, "disk"))
        return daemon

    def assert_lost(self, client: corvane.Client, call) -> None:
        with self.assertRaises(corvane.ConnectionLost):
            call()
        self.assertFalse(client.connected)
        with self.assertRaises(corvane.ConnectError):  # the next call finds nobody
            client.get("k")
        client.close()  # no error on a client already closed

    def test_during_a_put(self) -> None:
        for cache in ("mem", "disk"):
            with self.subTest(cache=cache):
                daemon = self.start_daemon()

                class KillingSource(io.BytesIO):
                    """Kills the daemon once the first chunk has been read."""

                    def read(self, n: int | None = -1) -> bytes:
                        if self.tell() > 0:
                            daemon.kill()
                        return super().read(n)

                c = daemon.client(cache)
                c.connect()
                self.assert_lost(c, lambda: c.put("big", KillingSource(BIG)))

    def test_during_a_get(self) -> None:
        for cache in ("mem", "disk"):
            with self.subTest(cache=cache):
                daemon = self.start_daemon()

                class KillingSink(io.BytesIO):
                    """Kills the daemon when the first chunk arrives."""

                    def write(self, data) -> int:
                        daemon.kill()
                        return super().write(data)

                c = daemon.client(cache)
                c.connect()
                c.put("big", BIG)
                self.assert_lost(c, lambda: c.get("big", KillingSink()))

    def test_between_calls(self) -> None:
        daemon = self.start_daemon()
        c = daemon.client("mem")
        c.connect()
        c.put("k", b"v")
        daemon.kill()
        with self.assertRaises(corvane.ConnectError):
            c.get("k")
        self.assertFalse(c.connected)


class IdleSessionTest(DaemonTestCase):
    MANAGER_EXTRA = "  connection-timeout = 1\n"

    def test_a_session_closed_for_idleness_is_bound_again(self) -> None:
        with self.daemon.client("mem") as c:
            c.put("k", b"v")
            # The daemon ends the session once it waited a second for a command.
            self.daemon.wait_log("Cannot receive command from client.  errno = 110")
            self.assertEqual(b"v", c.get("k"))
            self.assertTrue(c.connected)

    def test_calls_need_a_connected_client(self) -> None:
        c = self.daemon.client("mem")
        with self.assertRaisesRegex(corvane.ConnectionLost, "not connected"):
            c.get("k")
        with c:
            c.put("k", b"v")
        with self.assertRaisesRegex(corvane.ConnectionLost, "not connected"):
            c.get("k")


if __name__ == "__main__":
    unittest.main()
