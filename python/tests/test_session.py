"""Session calls other than get and put: dependencies, queries, counters, clear,
switching caches, and the one-shot page read."""

from __future__ import annotations

import random
import time
import unittest

import corvane
from support import DaemonTestCase, disk_cache, memory_cache


class DependencyTest(DaemonTestCase):
    def test_the_bind_tells_whether_dependencies_are_kept(self) -> None:
        with self.daemon.client("mem") as c:
            self.assertTrue(c.keeps_dependencies)
        with self.daemon.client("disk") as c:
            self.assertFalse(c.keeps_dependencies)

    def test_add_list_delete_and_invalidate(self) -> None:
        with self.daemon.client("mem") as c:
            for key in (b"a", b"b", b"\x00c"):
                c.put(key, b"v")
            self.assertTrue(c.add_dependency(b"a", "rec1"))
            self.assertTrue(c.add_dependency(b"a", "rec2"))
            self.assertTrue(c.add_dependency(b"b", "rec1"))
            self.assertTrue(c.add_dependency(b"\x00c", "rec2"))
            self.assertFalse(c.add_dependency(b"missing", "rec1"))
            self.assertEqual({"rec1", "rec2"}, set(c.info(b"a").dependencies))

            c.delete_dependency(b"a", "rec2")
            self.assertEqual(("rec1",), c.info(b"a").dependencies)
            c.delete_dependency(b"a", "never added")  # nothing to remove: no error

            # Listing only: the items stay.
            self.assertEqual({b"a", b"b"}, set(c.invalidate("rec1", purge=False)))
            self.assertEqual(b"v", c.get(b"a"))
            # Invalidating purges them; the record then has no dependents left.
            self.assertEqual({b"a", b"b"}, set(c.invalidate("rec1")))
            self.assertIsNone(c.get(b"a"))
            self.assertIsNone(c.get(b"b"))
            self.assertEqual([], c.invalidate("rec1"))
            self.assertEqual([b"\x00c"], c.invalidate("rec2", purge=False))

    def test_a_cache_without_dependencies(self) -> None:
        with self.daemon.client("disk") as c:
            c.put("item", b"v")
            with self.assertRaises(corvane.DependenciesNotKept):
                c.add_dependency("item", "rec")
            self.assertEqual([], c.invalidate("rec"))
            self.assertEqual(b"v", c.get("item"))

    def test_record_names_are_checked_before_sending(self) -> None:
        with self.daemon.client("mem") as c:
            for name in ("", "a\0b", b""):
                with self.subTest(name=name), self.assertRaises(ValueError):
                    c.add_dependency("k", name)
            self.assertTrue(c.connected)


class QueryTest(DaemonTestCase):
    @staticmethod
    def CACHES(root):
        return (memory_cache(root, "mem") + memory_cache(root, "counted")
                + memory_cache(root, "cleared") + disk_cache(root, "disk"))

    def test_list_and_info_describe_the_items(self) -> None:
        with self.daemon.client("disk") as c:
            self.assertEqual([], c.list())
            before = int(time.time())
            sizes = {b"small": 10, b"large": 50000, b"\xffbinary": 3}
            for key, size in sizes.items():
                c.put(key, bytes(size))
            after = int(time.time())
            items = {i.key: i for i in c.list()}
            self.assertEqual(sizes, {k: i.size for k, i in items.items()})
            info = c.info(b"large")
            self.assertEqual(items[b"large"].created, info.created)
            self.assertTrue(before <= info.created <= after, info)
            self.assertGreater(info.expires, info.created)  # lifetime 600 s
            self.assertEqual((), info.dependencies)
            self.assertIsNone(c.info(b"absent"))
            # A miss leaves the session in step: the next answer is its own.
            self.assertEqual(3, c.info(b"\xffbinary").size)

    def test_counters_count_and_reset(self) -> None:
        with self.daemon.client("counted") as c:
            c.counters(reset=True)
            c.put("k", b"value")
            c.get("k")
            c.get("absent")
            c.put("k", b"again", only_new=True)
            c.purge("k")
            s = c.counters(reset=True)
            self.assertEqual((1, 1), (s.write_opens, s.writes))
            self.assertEqual((2, 1, 1), (s.read_opens, s.read_hits, s.reads))
            self.assertEqual((1, 1), (s.query_write_opens, s.query_write_hits))
            self.assertEqual(2, s.closes)  # the write and the read hit
            self.assertEqual(0, c.counters().write_opens)

    def test_clear_removes_every_item(self) -> None:
        with self.daemon.client("cleared") as c:
            for i in range(5):
                c.put(f"k{i}", b"v")
            c.clear()
            self.assertEqual([], c.list())
            self.assertIsNone(c.get("k0"))

    def test_switch_binds_another_cache_on_the_same_connection(self) -> None:
        c = self.daemon.client("mem")
        with c:
            c.put("where", b"mem")
            c.switch("disk")
            self.assertEqual("disk", c.cache)
            self.assertIsNone(c.get("where"))
            c.put("where", b"disk")
            c.switch("mem")
            self.assertEqual(b"mem", c.get("where"))
            with self.assertRaises(corvane.NoSuchCache):
                c.switch("nowhere")
            self.assertFalse(c.connected)
            with self.assertRaises(corvane.NoSuchCache):  # the next call binds it again
                c.get("where")
        with self.daemon.client("disk") as d:
            self.assertEqual(b"disk", d.get("where"))

    def test_page_reads_one_item_without_a_session(self) -> None:
        data = random.Random(7).randbytes(10**6)
        with self.daemon.client("disk") as c:
            c.put("paged", data)
            c.put("one", b"1")
        admin = self.daemon.admin()
        self.assertEqual(data, admin.page("paged", "disk"))
        self.assertEqual(b"1", admin.page("one", "disk"))
        self.assertIsNone(admin.page("absent", "disk"))
        self.assertIsNone(admin.page("one", "no such cache"))

    def test_binding_an_unknown_cache(self) -> None:
        with self.assertRaisesRegex(corvane.NoSuchCache, "'nowhere'") as cm:
            self.daemon.client("nowhere").connect()
        self.assertEqual("nowhere", cm.exception.cache)


if __name__ == "__main__":
    unittest.main()
