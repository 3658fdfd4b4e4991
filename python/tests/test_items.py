"""Storing and fetching items: sizes around the chunk size, bytes and files, keys of
any content, and the refusals of a put."""

from __future__ import annotations

import io
import random
import tempfile
import unittest

import corvane
from support import DaemonTestCase

# Around the 32760-byte chunk: one byte, one full chunk, one byte more, many chunks.
SIZES = [1, 32760, 32761, 10**6]
CACHES = ["mem", "disk"]  # held in memory / on disk (items above 1 KB)


def payload(size: int) -> bytes:
    return random.Random(size).randbytes(size)


class RecordingFile(io.BytesIO):
    """A file object that notes the size of every read and write."""

    def __init__(self, data: bytes = b"") -> None:
        super().__init__(data)
        self.reads: list[int] = []
        self.writes: list[int] = []

    def read(self, n: int | None = -1) -> bytes:
        self.reads.append(-1 if n is None else n)
        return super().read(n)

    def write(self, data) -> int:
        self.writes.append(len(data))
        return super().write(data)


class Unseekable:
    """A source with read() alone, like a pipe."""

    def __init__(self, data: bytes) -> None:
        self._f = io.BytesIO(data)

    def read(self, n: int = -1) -> bytes:
        return self._f.read(n)


class ShortFile(io.BytesIO):
    """Says it can seek to an end it cannot deliver: reads stop after `limit` bytes."""

    def __init__(self, data: bytes, limit: int) -> None:
        super().__init__(data)
        self._limit = limit

    def read(self, n: int | None = -1) -> bytes:
        room = self._limit - self.tell()
        return super().read(min(n, room) if n is not None and n >= 0 else room)


class ItemTransferTest(DaemonTestCase):
    def test_bytes_round_trip_at_every_size_in_both_kinds_of_cache(self) -> None:
        for cache in CACHES:
            with self.daemon.client(cache) as c:
                for size in SIZES:
                    with self.subTest(cache=cache, size=size):
                        data = payload(size)
                        key = f"bytes-{size}"
                        self.assertTrue(c.put(key, data))
                        self.assertEqual(data, c.get(key))
                        self.assertEqual(size, c.info(key).size)
                        c.purge(key)

    def test_files_stream_in_chunks_both_ways(self) -> None:
        for cache in CACHES:
            with self.daemon.client(cache) as c:
                for size in SIZES:
                    with self.subTest(cache=cache, size=size):
                        data = payload(size)
                        source = RecordingFile(data)
                        self.assertTrue(c.put("file", source))
                        # Chunk by chunk, never the whole item at once.
                        self.assertTrue(all(0 < n <= corvane.MAX_CHUNK for n in source.reads))
                        self.assertEqual(-(-size // corvane.MAX_CHUNK), len(source.reads))
                        sink = RecordingFile()
                        self.assertEqual(size, c.get("file", sink))
                        self.assertEqual(data, sink.getvalue())
                        self.assertTrue(all(n <= corvane.MAX_CHUNK for n in sink.writes))

    def test_real_files_from_their_current_position(self) -> None:
        data = payload(70000)
        with self.daemon.client("disk") as c, tempfile.TemporaryFile() as src, \
                tempfile.TemporaryFile() as dst:
            src.write(b"skipped" + data)
            src.seek(7)
            self.assertTrue(c.put("real-file", src))
            self.assertEqual(len(data), c.get("real-file", dst))
            dst.seek(0)
            self.assertEqual(data, dst.read())

    def test_sources_without_seek_or_with_a_given_length(self) -> None:
        data = payload(40000)
        cases = [
            ("unseekable", Unseekable(data), None, data),
            ("file with length", io.BytesIO(data + b"tail"), len(data), data),
            ("bytes with length", data + b"tail", len(data), data),
            ("memoryview", memoryview(data), None, data),
            ("bytearray", bytearray(data), None, data),
        ]
        with self.daemon.client("mem") as c:
            for name, value, length, expected in cases:
                with self.subTest(name):
                    self.assertTrue(c.put(name, value, length=length))
                    self.assertEqual(expected, c.get(name))

    def test_a_source_that_runs_short_leaves_no_truncated_item(self) -> None:
        data = payload(100000)
        for cache in CACHES:
            with self.subTest(cache=cache), self.daemon.client(cache) as c:
                with self.assertRaisesRegex(corvane.TransferError, "stored 50000 of 100000"):
                    c.put("short", ShortFile(data, 50000))
                self.assertIsNone(c.info("short"))
                self.assertIsNone(c.get("short"))

    def test_an_empty_item_is_refused_before_anything_is_sent(self) -> None:
        with self.daemon.client("mem") as c:
            c.put("kept", b"old value")
            for value in (b"", io.BytesIO(b""), Unseekable(b"")):
                with self.subTest(value=value), self.assertRaises(corvane.EmptyItem):
                    c.put("kept", value)
            # A put that reached the cache manager would have removed the old item.
            self.assertEqual(b"old value", c.get("kept"))

    def test_a_miss_is_none_and_leaves_the_file_alone(self) -> None:
        with self.daemon.client("disk") as c:
            self.assertIsNone(c.get("never stored"))
            sink = RecordingFile()
            self.assertIsNone(c.get("never stored", sink))
            self.assertEqual([], sink.writes)

    def test_replacing_an_item_across_sizes_and_stores(self) -> None:
        with self.daemon.client("disk") as c:
            for size in (10**6, 1, 32761, 500):  # disk, memory, disk, memory
                data = payload(size)
                c.put("replaced", data)
                self.assertEqual(data, c.get("replaced"))

    def test_only_new_keeps_an_item_that_is_there(self) -> None:
        with self.daemon.client("mem") as c:
            self.assertTrue(c.put("first", b"one", only_new=True))
            self.assertFalse(c.put("first", b"two", only_new=True))
            self.assertEqual(b"one", c.get("first"))
            self.assertTrue(c.put("first", b"three"))
            self.assertEqual(b"three", c.get("first"))

    def test_an_item_above_the_cache_limit_is_refused_and_the_session_goes_on(self) -> None:
        with self.daemon.client("disk") as c:
            with self.assertRaisesRegex(corvane.StoreRefused, "3000000 bytes"):
                c.put("too big", bytes(3 * 10**6))
            self.assertTrue(c.connected)
            c.put("after", b"x")
            self.assertEqual(b"x", c.get("after"))

    def test_binary_keys_name_distinct_items(self) -> None:
        keys = [b"\x00", b"\x00\x01\x02\xff", bytes(range(256)), b"a\x00b", b"a", b"a\x00",
                b"k" * 5000, "ключ".encode()]
        with self.daemon.client("mem") as c:
            for i, key in enumerate(keys):
                c.put(key, b"value %d" % i)
            for i, key in enumerate(keys):
                with self.subTest(key=key[:20]):
                    self.assertEqual(b"value %d" % i, c.get(key))
                    self.assertEqual(key, c.info(key).key)
            self.assertLessEqual(set(keys), {item.key for item in c.list()})
            self.assertEqual(c.get("ключ"), c.get("ключ".encode()))  # a str key is its UTF-8
            for key in keys:
                c.purge(key)
                self.assertIsNone(c.get(key))

    def test_invalid_keys_and_values_fail_before_anything_is_sent(self) -> None:
        cases = [
            ("empty key", lambda c: c.get(b""), ValueError),
            ("int key", lambda c: c.get(5), TypeError),
            ("long key", lambda c: c.get(b"k" * (corvane.MAX_KEY_LENGTH + 1)), ValueError),
            ("str value", lambda c: c.put("k", "text"), TypeError),
            ("length beyond value", lambda c: c.put("k", b"abc", length=4), ValueError),
        ]
        with self.daemon.client("mem") as c:
            for name, call, error in cases:
                with self.subTest(name), self.assertRaises(error):
                    call(c)
            self.assertTrue(c.connected)
            c.put("k", b"ok")
            self.assertEqual(b"ok", c.get("k"))

    def test_purge(self) -> None:
        with self.daemon.client("mem") as c:
            c.put("purged", b"x")
            c.purge("purged")
            self.assertIsNone(c.get("purged"))
            c.purge("purged")  # not there: no error

    def test_the_local_socket_carries_the_same_session(self) -> None:
        data = payload(32761)
        with self.daemon.local_client("mem") as c:
            self.assertEqual(f"local socket {self.daemon.socket_path}", str(c.address))
            c.put("local", data)
        with self.daemon.client("mem") as c:
            self.assertEqual(data, c.get("local"))


if __name__ == "__main__":
    unittest.main()
