"""Interoperation with the C++ library: items stored by Python and read by
corvanectl, and back, over TCP and the local socket."""

from __future__ import annotations

import json
import random
import unittest

from support import DaemonTestCase

SIZES = [1, 32760, 32761, 10**6]
# Keys as a command line can carry them (no zero byte), binary ones included.
KEYS = [b"plain", b"\xff\xfe binary \x01\x7f", "ключ".encode()]


class InteropTest(DaemonTestCase):
    def ctl_ok(self, *args, **kw) -> bytes:
        result = self.daemon.ctl(*args, **kw)
        self.assertEqual(0, result.returncode, result.stderr.decode(errors="replace"))
        return result.stdout

    def test_stored_by_python_read_by_corvanectl(self) -> None:
        for local in (False, True):
            for size in SIZES:
                for key in KEYS:
                    with self.subTest(local=local, size=size, key=key):
                        data = random.Random(size).randbytes(size)
                        client = self.daemon.local_client if local else self.daemon.client
                        with client("disk") as c:
                            c.put(key, data)
                        self.assertEqual(data, self.ctl_ok("get", "disk", key, local=local))

    def test_stored_by_corvanectl_read_by_python(self) -> None:
        for local in (False, True):
            for size in SIZES:
                for key in KEYS:
                    with self.subTest(local=local, size=size, key=key):
                        data = random.Random(-size).randbytes(size)
                        self.ctl_ok("put", "mem", key, "-", input=data, local=local)
                        client = self.daemon.local_client if local else self.daemon.client
                        with client("mem") as c:
                            self.assertEqual(data, c.get(key))

    def test_descriptions_and_dependencies_agree(self) -> None:
        with self.daemon.client("mem") as c:
            c.put(b"described", bytes(5000))
            c.add_dependency(b"described", "from-python")
        self.ctl_ok("add-dep", "mem", "described", "from-ctl")
        info = json.loads(self.ctl_ok("--json", "info", "mem", "described"))
        self.assertEqual(5000, info["size"])
        self.assertEqual({"from-python", "from-ctl"}, set(info["dependencies"]))
        with self.daemon.client("mem") as c:
            self.assertEqual({"from-python", "from-ctl"},
                             set(c.info(b"described").dependencies))
            self.assertEqual(info["created"], c.info(b"described").created)
        self.ctl_ok("purge", "mem", "described")
        with self.daemon.client("mem") as c:
            self.assertIsNone(c.get(b"described"))

    def test_administration_seen_from_both_sides(self) -> None:
        self.daemon.admin().statistics(True, "disk", interval=3)
        status = json.loads(self.ctl_ok("--json", "query", "disk"))
        self.assertTrue(status["statistics"])
        self.assertEqual(3, status["statistics_interval"])
        self.ctl_ok("statistics", "disk", "off")
        self.assertFalse(self.daemon.admin().query("disk").statistics_running)


if __name__ == "__main__":
    unittest.main()
