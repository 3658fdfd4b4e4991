"""Administration: query, activate, deactivate, statistics, transaction log, trace
flags, refusal from another host, and shutdown."""

from __future__ import annotations

import socket
import unittest
from pathlib import Path

import corvane
from support import CLIENT_TIMEOUT, DaemonTestCase, memory_cache, wait_until


def non_loopback_address() -> str | None:
    """An IPv4 address of this host outside 127.0.0.0/8, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet is sent: this only picks a route
            address = s.getsockname()[0]
        except OSError:
            return None
    return None if address.startswith("127.") or address == "0.0.0.0" else address


class AdminTest(DaemonTestCase):
    @staticmethod
    def CACHES(root: Path) -> str:
        return (memory_cache(root, "mem", hashing=True)
                + memory_cache(root, "switched")
                + memory_cache(root, "logged", extra=f"  tran-log = {root / 'logged.tran'}\n"))

    def test_query_describes_a_cache(self) -> None:
        admin = self.daemon.admin()
        with self.daemon.client("mem") as c:
            c.put("q", bytes(1000))
            status = admin.query("mem")
            self.assertEqual("mem", status.cache)
            self.assertEqual(corvane.CacheState.ACTIVE, status.state)
            self.assertEqual(1, status.sessions)
            self.assertTrue(status.keeps_dependencies)
            self.assertGreaterEqual(status.memory_used, 1000)
            self.assertGreaterEqual(status.memory_items, 1)
            self.assertEqual(0, status.disk_items)
            self.assertEqual(status, c.query())  # a client asks about its own cache
        self.assertFalse(admin.query("switched").keeps_dependencies)
        self.assertIsNone(admin.query("no such cache"))

    def test_deactivate_and_activate(self) -> None:
        admin = self.daemon.admin()
        with self.daemon.client("switched") as c:
            c.put("item", b"v")
        admin.deactivate("switched")
        self.assertEqual(corvane.CacheState.INACTIVE, admin.query("switched").state)
        with self.assertRaises(corvane.CacheInactive):
            self.daemon.client("switched").connect()
        admin.activate("switched")
        with self.daemon.client("switched") as c:
            self.assertIsNone(c.get("item"))  # deactivation purged the items
            c.put("item", b"back")
            self.assertEqual(b"back", c.get("item"))

    def test_deactivating_its_own_cache_ends_the_clients_session(self) -> None:
        with self.daemon.client("switched") as c:
            c.deactivate()
            with self.assertRaises(corvane.CacheInactive):  # the session is gone
                c.get("item")
            self.assertFalse(c.connected)
            c.activate()
            self.assertIsNone(c.get("item"))  # bound again
            self.assertTrue(c.connected)

    def test_commands_on_a_cache_that_does_not_exist(self) -> None:
        admin = self.daemon.admin(cache="nowhere")
        calls = {
            "activate": admin.activate,
            "deactivate": admin.deactivate,
            "statistics": lambda: admin.statistics(True),
            "transaction_log": lambda: admin.transaction_log(True),
        }
        for name, call in calls.items():
            with self.subTest(name), self.assertRaisesRegex(corvane.NoSuchCache, "nowhere"):
                call()
        with self.assertRaises(ValueError):
            self.daemon.admin().activate()  # no cache named at all

    def test_statistics_on_and_off(self) -> None:
        admin = self.daemon.admin(cache="mem")
        admin.statistics(True, interval=1.5)
        status = admin.query()
        self.assertTrue(status.statistics_running)
        self.assertEqual(1500, status.statistics_interval_ms)
        admin.statistics(False)
        self.assertFalse(admin.query().statistics_running)
        for bad in (0, -1, 1e12):
            with self.subTest(interval=bad), self.assertRaises(ValueError):
                admin.statistics(True, interval=bad)
        with self.assertRaises(ValueError):
            admin.statistics(False, interval=2)

    def test_transaction_log_on_and_off(self) -> None:
        admin = self.daemon.admin()
        tran = self.daemon.dir / "logged.tran"
        admin.transaction_log(True, "logged")
        with self.daemon.client("logged") as c:
            c.put("logged-key", b"v")
        wait_until(lambda: tran.exists() and "logged-key" in tran.read_text(), CLIENT_TIMEOUT,
                   "the put in the transaction log")
        admin.transaction_log(False, "logged")
        with self.assertRaises(corvane.NoTransactionLog):
            admin.transaction_log(True, "mem")

    def test_trace_flags_set_and_clear(self) -> None:
        admin = self.daemon.admin()
        line = "Initializing transaction stream."  # written under flag 512

        def bind() -> None:
            with self.daemon.client("mem"):
                pass

        admin.set_trace_flags(set=512)
        bind()
        self.daemon.wait_log(line, 1)
        admin.set_trace_flags(clear=512)
        bind()
        admin.set_trace_flags(set=512)
        bind()
        admin.set_trace_flags(clear=512)
        self.daemon.wait_log(line, 2)
        self.assertEqual(2, self.daemon.log().count(line))  # none while the flag was off

    def test_administration_over_the_local_socket(self) -> None:
        admin = corvane.Admin("localhost", 0, "mem", socket_path=self.daemon.socket_path,
                              timeout=CLIENT_TIMEOUT)
        admin.statistics(True, interval=2)  # no reply: done once the daemon closes
        self.assertEqual(2000, admin.query().statistics_interval_ms)
        admin.statistics(False)
        self.assertFalse(admin.query().statistics_running)

    @unittest.skipUnless(non_loopback_address(), "this host has no address outside 127/8")
    def test_administration_from_another_address_is_refused(self) -> None:
        admin = corvane.Admin(non_loopback_address(), self.daemon.port, "mem",
                              timeout=CLIENT_TIMEOUT)
        for name, call in {"query": admin.query, "trace": lambda: admin.set_trace_flags(512),
                           "deactivate": admin.deactivate}.items():
            with self.subTest(name), self.assertRaises(corvane.AdministrationRefused):
                call()
        self.assertEqual(corvane.CacheState.ACTIVE, self.daemon.admin().query("mem").state)


class ShutdownTest(DaemonTestCase):
    def test_shutdown_ends_the_daemon_and_its_sessions(self) -> None:
        client = self.daemon.client("mem")
        client.connect()
        client.put("k", b"v")
        self.daemon.admin().shutdown()
        self.assertEqual(0, self.daemon.wait_exit())
        with self.assertRaises(corvane.ConnectError):
            client.get("k")
        client.close()
        with self.assertRaises(corvane.ConnectError):
            self.daemon.client("mem").connect()


if __name__ == "__main__":
    unittest.main()
