"""The corvane client: a session bound to one cache (Client) and the connection-level
calls of the cache manager (Admin).

A Client holds one connection, bound to its cache from connect() (or entering the
``with`` block) to close(). Every call is one exchange on it; a call that fails on
the connection (ConnectionLost, Timeout, ProtocolError, or an exception from a file
object in the middle of a transfer) closes the connection, because the two sides
are then out of step; the next call connects and binds again. Every administration
call, and page(), uses a connection of its own, as the cache manager serves one
such command per connection.

Neither class is thread-safe: use one Client per thread.
"""

from __future__ import annotations

import contextlib
import enum
import io
import socket
import time
from dataclasses import dataclass
from typing import BinaryIO, Callable, Iterator, Union, overload

from . import _wire as w
from ._connection import DEFAULT_PORT, Address, Connection, Transport
from ._wire import CacheResult, Disposition, Encoder, Token
from .errors import (
    AdministrationRefused,
    CacheInactive,
    CachePending,
    ConnectionLost,
    CorvaneError,
    DependenciesNotKept,
    EmptyItem,
    ItemLocked,
    NoSuchCache,
    NoTransactionLog,
    ProtocolError,
    StoreRefused,
    Timeout,
    TransferError,
)

Key = Union[bytes, bytearray, memoryview, str]
Name = Union[bytes, str]
Value = Union[bytes, bytearray, memoryview, BinaryIO]

# How often shutdown(wait=True) looks whether the cache manager still accepts.
_SHUTDOWN_POLL = 0.02


# ---- Values ---------------------------------------------------------------------


class CacheState(enum.IntEnum):
    """State of a cache in a query."""

    ACTIVE = 0
    PENDING = 1
    INACTIVE = 2
    NOT_INITIALIZED = 3


@dataclass(frozen=True)
class ItemInfo:
    """An item as a key query or the list of all items describes it. Times are
    seconds since 1970; ``expires`` is the time of the query plus the item's
    lifetime; ``last_opened`` the time of its last open."""

    key: bytes
    size: int
    created: int
    expires: int
    last_opened: int
    dependencies: tuple[str, ...]  # names of the records the item depends on


@dataclass(frozen=True)
class CacheStats:
    """The twelve event counters of a cache."""

    reads: int
    writes: int
    closes: int
    read_opens: int
    read_hits: int
    write_opens: int
    write_hits: int
    query_write_opens: int
    query_write_hits: int
    session_inits: int
    session_terms: int
    purges: int


@dataclass(frozen=True)
class CacheStatus:
    """A cache as the cache manager's query describes it."""

    cache: str
    state: CacheState
    sessions: int
    statistics_running: bool
    statistics_interval_ms: int
    keeps_dependencies: bool
    memory_used: int
    disk_used: int
    memory_items: int
    disk_items: int


# ---- Argument checks ------------------------------------------------------------


def _key_bytes(key: Key) -> bytes:
    if isinstance(key, str):
        data = key.encode("utf-8")
    elif isinstance(key, (bytes, bytearray, memoryview)):
        data = bytes(key)
    else:
        raise TypeError(f"a key is bytes or str, not {type(key).__name__}")
    if not data:
        raise ValueError("the key is empty")
    if len(data) > w.MAX_KEY_LENGTH:
        raise ValueError(f"the key is {len(data)} bytes long; at most {w.MAX_KEY_LENGTH}")
    return data


def _name_bytes(name: Name, what: str) -> bytes:
    if isinstance(name, str):
        data = name.encode("utf-8", "surrogateescape")
    elif isinstance(name, (bytes, bytearray)):
        data = bytes(name)
    else:
        raise TypeError(f"a {what} name is str or bytes, not {type(name).__name__}")
    if not data:
        raise ValueError(f"the {what} name is empty")
    if b"\0" in data:
        raise ValueError(f"the {what} name holds a zero byte")
    if len(data) > w.MAX_KEY_LENGTH:
        raise ValueError(f"the {what} name is too long ({len(data)} bytes)")
    return data


def _show(key: bytes) -> str:
    """A key for a message: its repr, cut when long."""
    return repr(key) if len(key) <= 60 else repr(key[:60])[:-1] + "...'"


def _record_name(raw: bytes) -> str:
    # Each dependency name travels with its terminating zero byte.
    return raw.rstrip(b"\0").decode("utf-8", "surrogateescape")


def _write_all(file: BinaryIO, data: bytes) -> None:
    view = memoryview(data)
    while view:
        n = file.write(view)
        if n is None or n >= len(view):
            return
        view = view[n:]


def _source(value: Value, length: int | None) -> tuple[memoryview | BinaryIO, int]:
    """The bytes of a put and their count: a bytes-like value, or a binary file read
    from its current position (its remaining size when it can seek, else read whole
    first: the open must reserve the size)."""
    if isinstance(value, str):
        raise TypeError("an item's value is bytes or a binary file, not str")
    if isinstance(value, (bytes, bytearray, memoryview)):
        view = memoryview(value).cast("B")
        if length is not None:
            if not 0 <= length <= len(view):
                raise ValueError(f"length {length} is more than the value's {len(view)} bytes")
            view = view[:length]
        return view, len(view)
    if not hasattr(value, "read"):
        raise TypeError(f"an item's value is bytes or a binary file, not {type(value).__name__}")
    if length is not None:
        if length < 0:
            raise ValueError(f"invalid length {length}")
        return value, length
    try:
        start = value.tell()
        end = value.seek(0, io.SEEK_END)
        value.seek(start)
        return value, end - start
    except (AttributeError, OSError, ValueError):
        data = value.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("the file gave str: open it in binary mode") from None
        return memoryview(data), len(data)


# ---- Connection-level calls -----------------------------------------------------


class Admin:
    """The cache manager's connection-level calls: administration (query, activate,
    deactivate, statistics, transaction log, trace flags, shutdown) and page().

    Each call opens a connection of its own, sends one command and closes it.
    Administration is accepted from this machine (the local socket and loopback
    TCP addresses); other hosts get AdministrationRefused unless the cache
    manager's configuration allows them.

    host, port, transport, socket_path: where the cache manager is. With transport
    "auto" a host that names this machine ("localhost", its own name) means the
    local socket at socket_path (default: the cache manager's default name); "tcp"
    and "local" force one or the other. timeout: the longest wait, in seconds, for
    any one answer (None waits for ever). cache: the cache the calls act on when
    they are given none.
    """

    def __init__(self, host: str | None = "localhost", port: int = DEFAULT_PORT,
                 cache: str | None = None, *, transport: Transport = "auto",
                 socket_path: str | None = None, timeout: float | None = 30.0) -> None:
        self.address = Address.resolve(host, port, transport, socket_path)
        self.timeout = timeout
        self.cache = cache

    def _cache(self, cache: str | None) -> tuple[str, bytes]:
        """The cache a call acts on, and its name as sent."""
        name = cache if cache is not None else self.cache
        if name is None:
            raise ValueError("no cache named")
        return name, _name_bytes(name, "cache")

    @contextlib.contextmanager
    def _admin_connection(self) -> Iterator[Connection]:
        """A connection for one administration command. The cache manager closes a
        connection it refuses administration on without a word: a connection lost
        before the answer becomes AdministrationRefused."""
        conn = Connection(self.address, self.timeout)
        try:
            yield conn
        except (Timeout, ProtocolError):
            raise
        except ConnectionLost as e:
            raise AdministrationRefused(
                "the cache manager closed the connection without an answer "
                "(administration refused from this host?)") from e
        finally:
            conn.close()

    def _command(self, body: Encoder, reply: bool) -> int | None:
        """One administration command. With reply, returns the one-int answer;
        without, waits until the cache manager has closed the connection (it has then
        carried the command out) and returns None."""
        with self._admin_connection() as conn:
            conn.request(body)
            if reply:
                value = conn.reader.int()
                conn.reader.skip_record()
                return value
            conn.shutdown_write()
            if not conn.wait_closed():
                raise Timeout("the cache manager did not finish the command in time")
            return None

    def query(self, cache: str | None = None) -> CacheStatus | None:
        """The state, sessions, statistics setting and space of the cache; None when
        the cache manager has no such cache."""
        return self._query(*self._cache(cache))

    def _query(self, name: str, raw: bytes) -> CacheStatus | None:
        with self._admin_connection() as conn:
            conn.request(Encoder().int(w.ConnectionCmd.CACHE_QUERY).counted_string(raw))
            f = [conn.reader.int() for _ in range(10)]
            conn.reader.skip_record()
        if f[0] != 1:
            return None
        try:
            state = CacheState(f[1])
        except ValueError:
            raise ProtocolError(f"the cache manager sent an invalid cache state {f[1]}") from None
        return CacheStatus(name, state, f[2], f[3] != 0, f[4], f[5] != 0,
                           f[6], f[7], f[8], f[9])

    def _existing(self, cache: str | None) -> bytes:
        # These commands are answered (or not) alike whether the cache exists or not:
        # a query first tells the caller which it is.
        name, raw = self._cache(cache)
        if self._query(name, raw) is None:
            raise NoSuchCache(f"no cache named {name!r}", name)
        return raw

    def activate(self, cache: str | None = None) -> None:
        """Makes an inactive cache active again. NoSuchCache when there is none."""
        raw = self._existing(cache)
        self._command(Encoder().int(w.ConnectionCmd.CACHE_ACTIVATE).counted_string(raw), True)

    def deactivate(self, cache: str | None = None) -> None:
        """Ends every session bound to the cache (a Client's own included), makes it
        inactive and purges its items. NoSuchCache when there is none."""
        raw = self._existing(cache)
        self._command(Encoder().int(w.ConnectionCmd.CACHE_DEACTIVATE).counted_string(raw),
                      True)

    def statistics(self, on: bool, cache: str | None = None, *,
                   interval: float | None = None) -> None:
        """Starts (on) or stops the cache's statistics log. interval, in seconds,
        replaces the cache's interval; without it the cache's own is kept (and with
        none configured nothing is gathered: see query().statistics_running)."""
        ms = 0
        if interval is not None:
            if not on:
                raise ValueError("an interval goes with on")
            ms = round(interval * 1000)
            if not 0 < ms <= w.INT32_MAX:
                raise ValueError(f"invalid statistics interval {interval!r} s")
        raw = self._existing(cache)
        self._command(Encoder().int(w.ConnectionCmd.CACHE_STATISTICS).counted_string(raw)
                      .int(1 if on else 0).int(ms), False)

    def transaction_log(self, on: bool, cache: str | None = None) -> None:
        """Starts or stops the cache's transaction log. NoTransactionLog when the
        cache has no transaction-log file."""
        raw = self._existing(cache)
        done = self._command(Encoder().int(w.ConnectionCmd.CACHE_TRANLOGGING)
                             .counted_string(raw).int(1 if on else 0), True)
        if done != 1:
            raise NoTransactionLog(f"cache {self._cache(cache)[0]!r} has no "
                                   "transaction-log file")

    def set_trace_flags(self, set: int = 0, clear: int = 0) -> None:
        """Adds the flags in set to the cache manager's trace flags, then removes
        those in clear (32-bit masks)."""
        for v in (set, clear):
            if not -0x80000000 <= v <= w.INT32_MAX:
                raise ValueError(f"trace flags {v:#x} do not fit 32 bits")
        # Nothing answers this command, not even a refusal: a query (of no cache)
        # first shows whether administration is accepted from here.
        self._query("", b"")
        self._command(Encoder().int(w.ConnectionCmd.CACHE_LOG_FLAGS).int(set).int(clear),
                      False)

    def shutdown(self, *, wait: bool = True) -> None:
        """Shuts the cache manager down: every session ends, every cache is
        deactivated. With wait, returns once it no longer accepts connections
        (CorvaneError when it still does after the time-out)."""
        self._command(Encoder().int(w.ConnectionCmd.CACHE_EXIT), False)
        if not wait:
            return
        deadline = time.monotonic() + (self.timeout if self.timeout is not None else 30.0)
        while self._accepts():
            if time.monotonic() >= deadline:
                raise CorvaneError("the cache manager is still running (shutdown refused?)")
            time.sleep(_SHUTDOWN_POLL)

    def _accepts(self) -> bool:
        try:
            if self.address.path is not None:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(1.0)
                    s.connect(self.address.path)
            else:
                socket.create_connection((self.address.host, self.address.port), 1.0).close()
            return True
        except OSError:
            return False

    def page(self, key: Key, cache: str | None = None, *,
             expired: bool = False) -> bytes | None:
        """Reads one item in one exchange, without a session. None when the item is
        not there (or, unless expired is set, past its lifetime) or the cache is not
        active."""
        _, raw = self._cache(cache)
        k = _key_bytes(key)
        conn = Connection(self.address, self.timeout)
        try:
            conn.request(Encoder().int(w.ConnectionCmd.CACHE_PAGE).counted_string(raw)
                         .byte_string(k))
            r = conn.reader
            if r.int() != 1:
                r.skip_record()
                conn.send(w.int_record(w.ConnectionCmd.END))
                return None
            # The found flag, the token and the first chunk share one record.
            token = r.token()
            if token.length < 0:
                raise ProtocolError(f"the cache manager sent an invalid size {token.length}")
            data = bytearray()
            got = w.receive_chunks(r, conn.send, data.extend, token.length)
            conn.send(w.int_record(w.ConnectionCmd.END))
        finally:
            conn.close()
        if got != token.length:
            raise TransferError(f"received {got} of the item's {token.length} bytes")
        if token.result == CacheResult.EXPIRED and not expired:
            return None
        return bytes(data)


# ---- Sessions -------------------------------------------------------------------


class Client(Admin):
    """A session bound to one cache of the cache manager.

        with corvane.Client("127.0.0.1", 7175, "web") as c:
            c.put(b"page:/", b"<html>...")
            data = c.get(b"page:/")      # None when the item is not there

    Keys are bytes of any content (a str key is its UTF-8 bytes). Values are
    bytes-like objects or binary file objects; both are moved in chunks of at most
    32760 bytes. Connection failures raise ConnectionLost (Timeout when the cache
    manager did not answer within timeout seconds) and close the connection; the
    next call connects and binds again. The
    administration calls of Admin are here too, acting on this client's cache by
    default; each uses a connection of its own.
    """

    def __init__(self, host: str | None, port: int, cache: str, *,
                 transport: Transport = "auto", socket_path: str | None = None,
                 timeout: float | None = 30.0) -> None:
        _name_bytes(cache, "cache")
        super().__init__(host, port, cache, transport=transport, socket_path=socket_path,
                         timeout=timeout)
        self._conn: Connection | None = None
        self._active = False  # between connect() and close()
        self._keeps_dependencies = False

    # -- connection and binding --

    @property
    def timeout(self) -> float | None:
        """The longest wait, in seconds, for any one answer (None: for ever). Setting
        it applies to the connection held now as well."""
        return self._timeout

    @timeout.setter
    def timeout(self, value: float | None) -> None:
        self._timeout = value
        conn = getattr(self, "_conn", None)
        if conn is not None:
            conn.set_timeout(value)

    def __enter__(self) -> Client:
        self.connect()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def connected(self) -> bool:
        """True while the client holds a bound connection."""
        return self._conn is not None and not self._conn.closed

    @property
    def keeps_dependencies(self) -> bool:
        """Whether the bound cache keeps dependencies (as the bind reported)."""
        return self._keeps_dependencies

    def connect(self) -> None:
        """Connects and binds the cache. ConnectError when the cache manager cannot be
        reached; NoSuchCache, CacheInactive or CachePending when it refuses the bind.

        Until close(), a call that finds the connection gone (a failed call before
        it, or the cache manager closed a session left idle longer than its
        connection time-out) connects and binds again before it sends anything.
        """
        self._active = True
        if not self.connected:
            self._rebind()

    def _rebind(self) -> None:
        assert self.cache is not None
        self._drop()
        conn = Connection(self.address, self.timeout)
        self._conn = conn
        self._bind(conn, self.cache, b"")

    def switch(self, cache: str) -> None:
        """Ends the session and binds another cache on the same connection. When the
        bind is refused the connection is closed (and the next call tries to bind
        the new cache again)."""
        _name_bytes(cache, "cache")
        conn = self._live()
        self.cache = cache
        self._bind(conn, cache, w.int_record(w.SessionCmd.CACHE_TERM))

    def _bind(self, conn: Connection, cache: str, before: bytes) -> None:
        """Sends `before` (records already framed) and CacheInit in one write and
        reads the status; a refused bind closes the connection."""
        name = _name_bytes(cache, "cache")
        try:
            body = Encoder().int(w.ConnectionCmd.CACHE_INIT).counted_string(name).body()
            conn.send(before + w.frame(body))
            status = conn.reader.int()
            conn.reader.skip_record()
        except BaseException:
            self._drop()
            raise
        if status in (w.InitStatus.BOUND, w.InitStatus.BOUND_DEPENDENCIES):
            self._keeps_dependencies = status == w.InitStatus.BOUND_DEPENDENCIES
            return
        with contextlib.suppress(ConnectionLost):
            if status in (w.InitStatus.NO_CACHE, w.InitStatus.INACTIVE):
                conn.send(w.int_record(w.ConnectionCmd.END))
        self._drop()
        if status == w.InitStatus.NO_CACHE:
            raise NoSuchCache(f"no cache named {cache!r}", cache)
        if status == w.InitStatus.INACTIVE:
            raise CacheInactive(f"cache {cache!r} is inactive", cache)
        if status == w.InitStatus.PENDING:
            raise CachePending(f"cache {cache!r} is still starting (pending)", cache)
        raise ProtocolError(f"the cache manager answered the bind with {status}")

    def close(self) -> None:
        """Ends the session and closes the connection. Never raises."""
        self._active = False
        conn = self._conn
        if conn is not None and not conn.closed and not conn.idle_closed():
            # Both records leave in one write; a connection already gone fails quietly.
            with contextlib.suppress(CorvaneError):
                conn.send(w.int_record(w.SessionCmd.CACHE_TERM)
                          + w.int_record(w.ConnectionCmd.END))
        self._drop()

    def _drop(self) -> None:
        if self._conn is not None:
            self._conn.close()
        self._conn = None

    def _live(self) -> Connection:
        """The bound connection for the next exchange, bound afresh when it is gone."""
        if not self._active:
            raise ConnectionLost("the client is not connected (call connect(), or use it "
                                 "in a with block)")
        if self._conn is None or self._conn.idle_closed():
            self._rebind()
        assert self._conn is not None
        return self._conn

    @contextlib.contextmanager
    def _exchange(self) -> Iterator[Connection]:
        """One exchange on the session. Anything raised inside it leaves the two sides
        out of step, so it closes the connection."""
        conn = self._live()
        try:
            yield conn
        except BaseException:
            self._drop()
            raise

    def _open(self, conn: Connection, token: Token) -> Token:
        conn.request(Encoder().int(w.SessionCmd.CACHE_OPEN_DATA).token(token))
        reply = conn.reader.token()
        conn.reader.skip_record()
        if reply.key != token.key:
            raise ProtocolError("the cache manager answered the open for another key")
        return reply

    def _close_item(self, conn: Connection, token: Token) -> None:
        # No reply: a failure shows at the next exchange.
        conn.request(Encoder().int(w.SessionCmd.CACHE_CLOSE_DATA).token(token))

    def _int_reply(self, conn: Connection) -> int:
        value = conn.reader.int()
        conn.reader.skip_record()
        return value

    def _refusal(self, result: int, key: bytes) -> CorvaneError:
        if result == CacheResult.PENDING:
            return CachePending(f"cache {self.cache!r} is still starting (pending)",
                                self.cache or "")
        if result == CacheResult.LOCKED:
            return ItemLocked(f"item {_show(key)} is locked: open in this session, or held "
                              "by another session for longer than the connection time-out")
        if result == CacheResult.TOO_LONG:
            return CorvaneError(f"key {_show(key)} is longer than the cache's max-key-length")
        return CorvaneError(f"the open of item {_show(key)} was refused: result {result}")

    # -- items --

    @overload
    def get(self, key: Key, file: None = None, *, expired: bool = False) -> bytes | None: ...

    @overload
    def get(self, key: Key, file: BinaryIO, *, expired: bool = False) -> int | None: ...

    def get(self, key: Key, file: BinaryIO | None = None, *,
            expired: bool = False) -> bytes | int | None:
        """The item's bytes, or None when it is not there (a miss is no error).

        With file (a binary file object), the bytes are written to it chunk by chunk
        as they arrive and the call returns their count. An item past its lifetime
        counts as a miss unless expired is set. TransferError when fewer bytes
        arrived than the item holds.
        """
        k = _key_bytes(key)
        data = bytearray()
        got = 0
        wanted = False
        sink: Callable[[bytes], object]
        if file is not None:
            sink = lambda chunk: _write_all(file, chunk)  # noqa: E731
        else:
            sink = data.extend
        with self._exchange() as conn:
            reply = self._open(conn, Token(k, disposition=Disposition.RO))
            result = reply.result
            if result in (CacheResult.FOUND, CacheResult.EXPIRED):
                wanted = result == CacheResult.FOUND or expired
                if wanted and reply.length > 0:
                    got = self._read(conn, reply, sink)
                self._close_item(conn, reply)
        if result == CacheResult.NO:
            return None
        if result not in (CacheResult.FOUND, CacheResult.EXPIRED):
            raise self._refusal(result, k)
        if not wanted:
            return None
        if got != reply.length:
            raise TransferError(f"received {got} of item {_show(k)}'s {reply.length} bytes")
        return got if file is not None else bytes(data)

    def _read(self, conn: Connection, token: Token, sink: Callable[[bytes], object]) -> int:
        conn.request(Encoder().int(w.SessionCmd.CACHE_READ_DATA).token(token)
                     .int(token.length))
        if self._int_reply(conn) != 1:
            raise ProtocolError("the cache manager refused to read an item open for reading")
        return w.receive_chunks(conn.reader, conn.send, sink, token.length)

    def put(self, key: Key, value: Value, *, only_new: bool = False,
            length: int | None = None) -> bool:
        """Stores the item, replacing one of the same key. Returns True when stored;
        with only_new, False (and nothing changes) when the item is already there.

        value is a bytes-like object or a binary file object read from its current
        position: `length` bytes, or what is left of it when it can seek; a file that
        cannot seek is read whole first, since the open reserves the item's size.
        EmptyItem for 0 bytes (nothing is sent: a cache keeps no empty items);
        StoreRefused when the cache has no room for the item (the cache manager has
        then already removed an item of the same key); TransferError when
        fewer bytes than the size could be stored (the file ran short, say), after
        which the item is removed rather than left truncated.
        """
        k = _key_bytes(key)
        source, size = _source(value, length)
        if size == 0:
            raise EmptyItem("an item of 0 bytes cannot be stored: a cache keeps no empty items")
        if size > w.INT32_MAX:
            raise ValueError(f"an item holds at most {w.INT32_MAX} bytes, not {size}")
        disposition = Disposition.WOQ if only_new else Disposition.WO
        stored = 0
        with self._exchange() as conn:
            reply = self._open(conn, Token(k, length=size, disposition=disposition))
            opened = reply.result == CacheResult.FOUND and reply.disposition == Disposition.WO
            if opened:
                reply.length = size
                stored = self._write(conn, reply, source, size)
                self._close_item(conn, reply)
                if stored != size:
                    # Not left behind truncated: the purge reply comes after the close.
                    conn.request(Encoder().int(w.SessionCmd.CACHE_PURGE).token(reply))
                    self._int_reply(conn)
        if opened:
            if stored != size:
                raise TransferError(f"stored {stored} of {size} bytes of item {_show(k)}; "
                                    "the item was removed")
            return True
        if reply.result == CacheResult.FOUND and reply.disposition == Disposition.WOQ:
            return False  # only_new, and the item is there: nothing was opened
        if reply.result == CacheResult.NO:
            raise StoreRefused(f"cache {self.cache!r} cannot take an item of {size} bytes "
                               "(no room, or above its limit for one item)")
        raise self._refusal(reply.result, k)

    def _write(self, conn: Connection, token: Token, source: memoryview | BinaryIO,
               size: int) -> int:
        conn.request(Encoder().int(w.SessionCmd.CACHE_WRITE_DATA).token(token))
        if self._int_reply(conn) != 1:
            raise ProtocolError("the cache manager refused to write an item open for writing")
        acknowledged = 0
        sent = 0
        while sent < size:
            n = min(w.MAX_CHUNK, size - sent)
            if isinstance(source, memoryview):
                chunk = source[sent : sent + n].tobytes()
            else:
                chunk = w.read_source(source, n)
                if not chunk:
                    break  # the file ran short: the total tells
            conn.send(w.chunk_record(chunk))
            ack = max(0, min(self._int_reply(conn), len(chunk)))
            acknowledged += ack
            sent += len(chunk)
            if ack < len(chunk):
                break  # the item has no room for more
        conn.send(w.END_MARKER)
        total = self._int_reply(conn)
        if total != acknowledged:
            raise ProtocolError(f"the cache manager stored {total} bytes but acknowledged "
                                f"{acknowledged}")
        return total

    def purge(self, key: Key) -> None:
        """Removes the item (nothing happens when it is not there)."""
        k = _key_bytes(key)
        with self._exchange() as conn:
            conn.request(Encoder().int(w.SessionCmd.CACHE_PURGE).token(Token(k)))
            self._int_reply(conn)

    def clear(self) -> None:
        """Removes every item of the cache."""
        with self._exchange() as conn:
            conn.request(Encoder().int(w.SessionCmd.CACHE_CLEAR))
            self._int_reply(conn)

    # -- queries --

    def _item_info(self, conn: Connection) -> ItemInfo:
        t = conn.reader.token()
        deps = conn.reader.byte_string_list()
        return ItemInfo(t.key, t.length, t.created, t.expires, t.last_opened,
                        tuple(_record_name(d) for d in deps))

    def info(self, key: Key) -> ItemInfo | None:
        """The item's size, times and dependencies; None when it is not there."""
        k = _key_bytes(key)
        with self._exchange() as conn:
            conn.request(Encoder().int(w.SessionCmd.CACHE_QUERY_URL).byte_string(k))
            found = conn.reader.int()
            info = self._item_info(conn) if found == 1 else None
            conn.reader.skip_record()
        return info

    def list(self) -> list[ItemInfo]:
        """Every item of the cache."""
        with self._exchange() as conn:
            conn.request(Encoder().int(w.SessionCmd.CACHE_QUERY_ALL))
            n = conn.reader.int()
            items = [self._item_info(conn) for _ in range(max(n, 0))]
            conn.reader.skip_record()
        return items

    def counters(self, reset: bool = False) -> CacheStats:
        """The cache's event counters; with reset they are zeroed after reading."""
        with self._exchange() as conn:
            conn.request(Encoder().int(w.SessionCmd.CACHE_GET_STATS).int(1 if reset else 0))
            figures = [conn.reader.int() for _ in range(12)]
            conn.reader.skip_record()
        return CacheStats(*figures)

    # -- dependencies --

    def add_dependency(self, key: Key, record: Name) -> bool:
        """Makes the item depend on the record. False when there is no such item;
        DependenciesNotKept when the cache keeps no dependencies."""
        k = _key_bytes(key)
        r = _name_bytes(record, "record")
        with self._exchange() as conn:
            conn.request(Encoder().int(w.SessionCmd.CACHE_ADD_DEPENDENCY).byte_string(k)
                         .counted_string(r))
            result = self._int_reply(conn)
        if result == CacheResult.FOUND:
            return True
        if result == CacheResult.NO:
            return False
        if result == CacheResult.NO_HASHING:
            raise DependenciesNotKept(f"cache {self.cache!r} keeps no dependencies")
        raise CorvaneError(f"the cache manager answered the dependency with {result}")

    def delete_dependency(self, key: Key, record: Name) -> None:
        """Removes the item's dependency on the record (if it had one)."""
        k = _key_bytes(key)
        r = _name_bytes(record, "record")
        with self._exchange() as conn:
            conn.request(Encoder().int(w.SessionCmd.CACHE_DELETE_DEPENDENCY).byte_string(k)
                         .counted_string(r))
            self._int_reply(conn)

    def invalidate(self, record: Name, *, purge: bool = True) -> list[bytes]:
        """The keys of the items that depend on the record; with purge (the default)
        those items are removed, without it they are only listed. Empty when nothing
        depends on the record or the cache keeps no dependencies."""
        r = _name_bytes(record, "record")
        with self._exchange() as conn:
            conn.request(Encoder().int(w.SessionCmd.CACHE_INVALIDATE_RECORD)
                         .counted_string(r).int(1 if purge else 0))
            keys = conn.reader.byte_string_list()
            conn.reader.skip_record()
        return keys
