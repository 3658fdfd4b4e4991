#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/TARGET/.

Each seed is a well-formed exchange (or file) that reaches one path of the code the
target fuzzes; the fuzzer mutates from there. Run it again after changing it and
commit what it writes:

    python3 fuzz/make_corpus.py

The encodings are those of the wire protocol (docs/protocol.md): big-endian ints,
record marking (a 4-byte header, bit 31 on the last fragment), counted strings
(int n, int n, bytes padded to 4), byte strings (int n, bytes padded to 4), the item
token (key as a byte string, length, created, expires, last opened, result,
disposition) and the chunked data transfer.
"""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

RO, WO, WOQ = 0, 1, 2


def i32(*values):
    return b"".join(struct.pack(">i", v) for v in values)


def pad(data):
    return data + b"\0" * ((4 - len(data) % 4) % 4)


def cstring(text):
    data = text.encode() if isinstance(text, str) else text
    if not data:
        return i32(0)
    return i32(len(data), len(data)) + pad(data)


def bstring(data):
    data = data.encode() if isinstance(data, str) else data
    return i32(len(data)) + pad(data)


def token(key, disposition=RO, length=0, result=0, times=(0, 0, 0)):
    return bstring(key) + i32(length, *times, result, disposition)


def record(body, fragments=1):
    """One record, split into `fragments` fragments (the last one marked)."""
    if fragments <= 1 or len(body) < fragments:
        return struct.pack(">I", 0x80000000 | len(body)) + body
    step = len(body) // fragments
    out = b""
    for n in range(fragments):
        part = body[n * step:] if n == fragments - 1 else body[n * step:(n + 1) * step]
        last = 0x80000000 if n == fragments - 1 else 0
        out += struct.pack(">I", last | len(part)) + part
    return out


def records(*bodies):
    return b"".join(record(b) for b in bodies)


def chunks(data, size=32760):
    """Sender's side of a transfer: the chunk records and the end marker."""
    out = b""
    for n in range(0, len(data), size):
        part = data[n:n + size]
        out += record(i32(len(part)) + pad(part))
    return out + record(i32(0))


def acks(sizes):
    """Receiver's side: one acknowledgement per chunk."""
    return records(*[i32(s) for s in sizes])


def chunk_sizes(n, size=32760):
    return [min(size, n - k) for k in range(0, n, size)]


# ---- Session: what a client sends to the daemon ------------------------------------

def bind(cache="web"):
    return record(i32(1) + cstring(cache))


def end_session():
    return record(i32(0))


def put(key, data, disposition=WO):
    """Open for writing, write the bytes, close."""
    return (record(i32(2) + token(key, disposition, len(data))) +
            record(i32(4) + token(key, WO, len(data))) + chunks(data) +
            record(i32(3) + token(key, WO, len(data))))


def get(key, size):
    """Open for reading, read (acknowledging every chunk), close."""
    return (record(i32(2) + token(key, RO)) + record(i32(5) + token(key, RO) + i32(size)) +
            acks(chunk_sizes(size)) + record(i32(3) + token(key, RO)))


def session_seeds():
    s = {}
    s["bind_end"] = bind() + end_session() + record(i32(0))
    s["bind_unknown_cache"] = bind("nosuch") + record(i32(0))
    s["bind_term"] = bind("plain") + record(i32(1)) + record(i32(0))
    s["put_get_memory"] = bind() + put("alpha", b"hello, cache") + get("alpha", 12) + end_session()
    s["put_get_disk"] = bind() + put("big", b"d" * 3000) + get("big", 3000) + end_session()
    s["put_get_chunks"] = (bind() + put("huge", bytes(range(256)) * 160) +
                           get("huge", 40960) + end_session())
    s["put_query_write"] = (bind() + put("k", b"one") + put("k", b"two", WOQ) +
                            record(i32(2) + token("k", WOQ, 3)) + end_session())
    s["open_twice_and_purge"] = (bind() + record(i32(2) + token("k", WO, 5)) +
                                 record(i32(2) + token("k", RO)) +
                                 record(i32(6) + token("k")) + end_session())
    s["write_not_open"] = (bind() + record(i32(4) + token("none", WO, 4)) +
                           record(i32(5) + token("none", RO) + i32(10)) + end_session())
    s["short_write_then_close"] = (bind() + record(i32(2) + token("s", WO, 100)) +
                                   record(i32(4) + token("s", WO, 100)) + chunks(b"x" * 40) +
                                   record(i32(3) + token("s", WO, 100)) + get("s", 40) +
                                   end_session())
    deps = (bind() + put("a", b"alpha") + put("b", b"bravo") +
            record(i32(7) + bstring("a") + cstring("rec1")) +
            record(i32(7) + bstring("b") + cstring("rec1")) +
            record(i32(7) + bstring("a") + cstring("rec2")) +
            record(i32(7) + bstring("none") + cstring("rec1")) +
            record(i32(18) + bstring("a")) + record(i32(17)) +
            record(i32(9) + cstring("rec1") + i32(0)) +
            record(i32(8) + bstring("a") + cstring("rec2")) +
            record(i32(9) + cstring("rec1") + i32(1)) + record(i32(20) + i32(1)) +
            end_session())
    s["dependencies"] = deps
    s["dependencies_without_hashing"] = (bind("plain") + put("a", b"x") +
                                         record(i32(7) + bstring("a") + cstring("rec")) +
                                         record(i32(9) + cstring("rec") + i32(1)) +
                                         end_session())
    s["absent_record_names"] = (bind() + put("a", b"x") +
                                record(i32(7) + bstring("a") + cstring("")) +
                                record(i32(9) + cstring("") + i32(1)) + end_session())
    s["clear_and_stats"] = (bind() + put("a", b"1") + put("b", b"22") + record(i32(10)) +
                            record(i32(20) + i32(0)) + record(i32(17)) + end_session())
    # HandleSynchronize: the session asks the daemon to serve its items; the input
    # then carries the requester's answers: take (2), chunk acks, names answer.
    sync = (bind() + put("a", b"alpha") + put("big", b"z" * 3000) +
            record(i32(7) + bstring("a") + cstring("rec")) +
            record(i32(23) + i32(1)) +
            record(i32(2)) + acks([5]) + record(i32(1)) +          # "a": data, 1 name
            record(i32(2)) + acks([3000]) +                         # "big": data
            end_session())
    s["handle_synchronize_all"] = sync
    s["handle_synchronize_declined"] = (bind() + put("a", b"alpha") + put("b", b"bravo") +
                                        record(i32(23) + i32(2)) + record(i32(0)) +
                                        record(i32(0)) + end_session())
    s["handle_synchronize_names_only"] = (bind() + put("a", b"alpha") +
                                          record(i32(7) + bstring("a") + cstring("r")) +
                                          record(i32(23) + i32(3)) + record(i32(2)) +
                                          record(i32(1)) + end_session())
    s["api_synchronize"] = (bind() + record(i32(21) + cstring("peer.invalid") +
                                            i32(7175, 1, 1, 3)) + end_session())
    s["page"] = (bind() + put("p", b"paged item") + end_session() +
                 record(i32(22) + cstring("web") + bstring("p")) + acks([10]))
    s["page_missing"] = record(i32(22) + cstring("web") + bstring("nothing"))
    s["admin_query"] = record(i32(16) + cstring("web"))
    s["admin_flags"] = record(i32(13) + i32(0x4000, 0))
    s["admin_statistics"] = record(i32(14) + cstring("web") + i32(1, 60000))
    s["admin_tranlog"] = (record(i32(15) + cstring("web") + i32(1)) + bind() + put("t", b"t") +
                          end_session())
    s["admin_deactivate"] = record(i32(12) + cstring("web"))
    s["admin_activate"] = record(i32(11) + cstring("plain"))
    s["admin_exit"] = record(i32(19))
    s["fragmented_records"] = (record(i32(1) + cstring("web"), fragments=3) +
                               record(i32(2) + token("frag", WO, 8), fragments=4) +
                               record(i32(4) + token("frag", WO, 8), fragments=2) +
                               chunks(b"fragment") + record(i32(3) + token("frag", WO, 8)) +
                               end_session())
    s["unknown_codes"] = bind() + record(i32(99)) + record(i32(40))
    return s


# ---- Client: what the daemon sends to the library ----------------------------------

def program(*calls):
    value = 0
    for n, c in enumerate(calls):
        value |= (c & 15) << (4 * n)
    return struct.pack("<H", value)


def bound(hashing=1):
    return record(i32(hashing))


def found_token(key, length, disposition, result=2):
    return record(token(key, disposition, length, result, (1700000000, 1700003600, 1699999000)))


def item_info(key, length, names):
    lst = i32(len(names)) + b"".join(bstring(n.encode() + b"\0") for n in names)
    return token(key, 3, length, 0, (1700000000, 1700003600, 1699999000)) + lst


def client_seeds():
    s = {}
    data = b"the item's bytes"
    # 0: open RO, read (int 1, chunks, end marker), close.
    s["read"] = (program(0, 0, 0, 0) + bound() + found_token("key", len(data), RO) +
                 record(i32(1)) + chunks(data))
    s["read_twice_chunked"] = (program(0, 0, 15, 15) + bound() + found_token("key", 5000, RO) +
                               record(i32(1)) + chunks(b"r" * 5000, 1000) +
                               found_token("key", 0, RO, result=0))
    # 1: open WOQ, write (int 1, acks, total), close.
    s["write"] = (program(1, 1, 1, 1) + bound() + found_token("key", 100, WO) + record(i32(1)) +
                  acks([100]) + record(i32(100)))
    s["write_refused"] = program(1, 1, 1, 1) + bound() + found_token("key", 100, WO, result=3)
    # 2: buffered writer of 40000 bytes: two buffers.
    s["buffered"] = (program(2, 2, 2, 2) + bound() + found_token("key", 40000, WO) +
                     record(i32(1)) + acks([32760]) + record(i32(32760)) + record(i32(1)) +
                     acks([7240]) + record(i32(7240)))
    s["file_transfer"] = (program(3, 3, 3, 3) + bound() + found_token("key", len(data), RO) +
                          record(i32(1)) + chunks(data) + found_token("key", len(data), WO) +
                          record(i32(1)) + acks([len(data)]) + record(i32(len(data))))
    s["stream_transfer"] = (program(4, 4, 4, 4) + bound() + found_token("key", len(data), RO) +
                            record(i32(1)) + chunks(data))
    s["query_key"] = (program(5, 5, 5, 5) + bound() +
                      record(i32(1) + item_info("key", 3, ["rec1", "rec2"])) + record(i32(0)))
    s["query_all"] = (program(6, 6, 6, 6) + bound() +
                      record(i32(3) + item_info("a", 1, []) + item_info("b", 2, ["r"]) +
                             item_info("c", 3, ["r", "s", "t"])) + record(i32(0)))
    s["stats"] = program(7, 7, 7, 7) + bound() + record(i32(*range(1, 13)))
    s["invalidate"] = (program(8, 9, 8, 9) + bound() +
                       record(i32(2) + bstring("a") + bstring("b")) + record(i32(0)) +
                       record(i32(1) + bstring("c")))
    s["dependencies"] = program(10, 10, 10, 10) + bound() + records(i32(2), i32(1), i32(8), i32(1))
    s["purge_clear"] = program(11, 11, 11, 11) + bound() + records(i32(1), i32(1), i32(0), i32(1))
    s["synchronize"] = program(12, 12, 12, 12) + bound() + records(i32(1), i32(0), i32(2), i32(3))
    s["item_info_direct"] = (program(13, 13, 13, 13) + bound() +
                             record(item_info("direct", 9, ["x"])))
    s["switch"] = (program(14, 5, 14, 6) + bound() + bound(0) + record(i32(0)) + record(i32(2)))
    s["write_open_then_read"] = program(15, 15, 15, 15) + bound() + found_token("key", 0, WO)
    s["bind_refused"] = program(0, 0, 0, 0) + record(i32(2))
    s["bind_pending"] = program(0, 0, 0, 0) + record(i32(4))
    return s


# ---- Restore: backup files -----------------------------------------------------------

def backup(key, data=b"", names=(), cache="web", dump=1, kind=1, path="", size=None):
    size = len(data) if size is None else size
    body = (i32(kind) + cstring(path) + i32(size, len(key)) + cstring(cache) + i32(dump) +
            pad(key) + i32(len(names)) + b"".join(cstring(n) for n in names))
    if kind == 1:
        body += pad(data)
    return record(body)


SEP = b"\nBK\n"


def restore_seeds():
    s = {}
    s["one_item"] = backup(b"abc", b"0123456789", dump=1)
    s["with_names"] = backup(b"k", b"value", ["rec1", "rec2"], dump=2)
    s["empty_item"] = backup(b"e", b"", dump=3)
    s["disk_item_skipped"] = backup(b"d", kind=2, path="/gone/file_7", size=5000, dump=7)
    s["other_cache_skipped"] = backup(b"o", b"data", cache="img", dump=4)
    s["same_key_twice"] = backup(b"k", b"old", dump=1) + SEP + backup(b"k", b"new", dump=2)
    s["four_files"] = SEP.join(backup(bytes([65 + n]), b"x" * (n * 1000), [f"r{n}"], dump=n + 1)
                               for n in range(4))
    s["big_item_fragmented"] = record(backup(b"big", b"b" * 70000, dump=9)[4:], fragments=3)
    s["truncated"] = backup(b"t", b"truncated data", dump=5)[:30]
    s["size_beyond_data"] = backup(b"s", b"short", size=1 << 20, dump=6)
    s["bad_kind"] = backup(b"b", b"x", kind=9, dump=8)
    s["high_dump_id"] = backup(b"h", b"high", dump=2147483647)
    return s


# ---- Configuration --------------------------------------------------------------------

CONFIGS = {
    "default": open(os.path.join(HERE, "..", "etc", "corvane.conf")).read(),
    "manager_all": """cache-manager {
    log = /var/log/corvaned.log
    port = 7175
    connection-timeout = 30
    logging = yes
    named-pipe = zilk_corvane
    wrap-log = on
    log-size = 64K
    trace-flags = D_READ, D_WRITE, D_OPEN
    home = /var/lib/corvane
    sync-interval = 60S
    remote-admin = no
}
web { root = /tmp/web
    mem-size = 1MB
}
""",
    "cache_all": """cache-manager { home = /srv }
web {
    root = web/
    caching = yes
    fs-size = 64MB
    hashing = yes
    mem-size = 4MB
    lifetime = 1H
    check-expiration = 30S
    datum-memory-limit = 16K
    datum-disk-limit = 8MB
    stat-file = web.stat
    stat-interval = 10M
    reset-stat-counters = no
    sync-site = peer.example.com
    sync-content = dependencies-only
    sync-type = warm
    sync-port = 7176
    sync-root = sync/
    tran-logging = off
    tran-log-size = 1MB
    tran-log = web.tran
    wrap-tran-log = yes
}
""",
    "derived": """cache-manager { }
base {
    root = /tmp/base
    mem-size = 2MB
    hashing = yes
}
child : base {
    root = /tmp/child
    sync-type = hot
    sync-site = 10.1.2.3
    sync-content = data-only
}
other : missing { root = /tmp/x }
base { root = /tmp/dup }
""",
    "sync_disk": """cache-manager {
    trace-flags = D_ALL
}
disk {
    root = /tmp/d
    sync-type = disk
    sync-root = /tmp/d-sync
    sync-content = all
    caching = no
}
""",
    "errors": """cache-manager {
    port = 99999999999
    root = /not/here
}
web {
    home = /wrong/place
    mem-size = 3GB
    lifetime = 25H
    bogus = 1
}
""",
    "comments_and_crlf": "# comment\r\ncache-manager {\r\n  home = /h # trailing\r\n}\r\n"
                         "# another\r\nweb {\r\n  root = /r\r\n\r\n  mem-size = 10K\r\n}\r\n",
    "empty": "",
    "units": """cache-manager { sync-interval = 1500 }
a { root = /a
  mem-size = 512
  fs-size = 2G
  lifetime = 90S
  check-expiration = 2M
  stat-interval = 1D
}
""",
}


def write(target, seeds, text=False):
    folder = os.path.join(OUT, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data.encode() if text else data)


def main():
    write("session", session_seeds())
    write("client", client_seeds())
    write("restore", restore_seeds())
    write("config", CONFIGS, text=True)
    total = sum(len(files) for _, _, files in os.walk(OUT))
    print(f"{total} seeds in {OUT}")


if __name__ == "__main__":
    sys.exit(main())
