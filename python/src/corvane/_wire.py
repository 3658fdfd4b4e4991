"""Messages between a client and the cache manager: record marking, the XDR items,
the item token and the chunked transfer of item bytes (docs/protocol.md).

A record travels as fragments, each a 4-byte big-endian header (bit 31 set on the
last fragment, bits 0-30 the fragment's length) and its bytes. Records are written
here as fragments of at most 32764 bytes, as the C++ library writes them, and read
in any fragmentation.

What the cache manager sends is taken as untrusted: no buffer is sized by a length
that arrived on the wire before the bytes themselves arrive, keys and names above
MAX_KEY_LENGTH and token fields outside their ranges make the reply invalid
(ProtocolError). A reader is used by one thread at a time.
"""

from __future__ import annotations

import enum
import socket
import struct
from dataclasses import dataclass
from typing import BinaryIO, Callable

from .errors import ConnectionLost, ProtocolError, Timeout

# ---- Codes ----------------------------------------------------------------------


class ConnectionCmd(enum.IntEnum):
    """Command codes at connection level."""

    END = 0
    CACHE_INIT = 1
    CACHE_ACTIVATE = 11
    CACHE_DEACTIVATE = 12
    CACHE_LOG_FLAGS = 13
    CACHE_STATISTICS = 14
    CACHE_TRANLOGGING = 15
    CACHE_QUERY = 16
    CACHE_EXIT = 19
    CACHE_PAGE = 22


class SessionCmd(enum.IntEnum):
    """Command codes in a session (the connection bound to one cache)."""

    END = 0
    CACHE_TERM = 1
    CACHE_OPEN_DATA = 2
    CACHE_CLOSE_DATA = 3
    CACHE_WRITE_DATA = 4
    CACHE_READ_DATA = 5
    CACHE_PURGE = 6
    CACHE_ADD_DEPENDENCY = 7
    CACHE_DELETE_DEPENDENCY = 8
    CACHE_INVALIDATE_RECORD = 9
    CACHE_CLEAR = 10
    CACHE_QUERY_ALL = 17
    CACHE_QUERY_URL = 18
    CACHE_GET_STATS = 20
    API_SYNCHRONIZE = 21


class InitStatus(enum.IntEnum):
    """The one-int reply of CacheInit."""

    BOUND = 0
    BOUND_DEPENDENCIES = 1
    NO_CACHE = 2
    INACTIVE = 3
    PENDING = 4


class CacheResult(enum.IntEnum):
    """A token's result (and the reply of CacheAddDependency)."""

    NO = 0
    EXPIRED = 1
    FOUND = 2
    LOCKED = 3
    NA = 4
    TOO_LONG = 5
    NOT_USER_MANAGED = 6
    PENDING = 7
    NO_HASHING = 8


class Disposition(enum.IntEnum):
    """How an item is (to be) opened."""

    RO = 0  # for reading
    WO = 1  # for writing: create or replace
    WOQ = 2  # for writing only when the item is not there
    NONE = 3  # not open


# Largest chunk of item bytes in one record of the data transfer.
MAX_CHUNK = 32760
# Largest fragment written (the C++ library's record buffer less its header).
MAX_FRAGMENT = 32764
# Largest key, byte string or name accepted in a reply (and sent in a request).
MAX_KEY_LENGTH = 1 << 20
# Valid ranges of the token's enumerations on the wire.
MAX_WIRE_RESULT = 9
MAX_WIRE_DISPOSITION = 4

LAST_FRAGMENT = 0x80000000
INT32_MAX = 0x7FFFFFFF

_INT = struct.Struct(">i")
_UINT = struct.Struct(">I")
# Pieces in which variable-length items are read: the buffer grows as bytes arrive.
_PIECE = 64 * 1024


def _pad(n: int) -> int:
    return (4 - (n & 3)) & 3


# ---- Encoding -------------------------------------------------------------------


class Encoder:
    """Builds the body of one record from XDR items."""

    __slots__ = ("_parts",)

    def __init__(self) -> None:
        self._parts: list[bytes] = []

    def int(self, value: int) -> Encoder:
        self._parts.append(_INT.pack(value))
        return self

    def opaque(self, data: bytes) -> Encoder:
        """n bytes (n known to both sides, not sent) and padding to 4."""
        if data:
            self._parts.append(bytes(data))
            pad = _pad(len(data))
            if pad:
                self._parts.append(b"\0" * pad)
        return self

    def byte_string(self, data: bytes) -> Encoder:
        """int n, then opaque[n]."""
        return self.int(len(data)).opaque(data)

    def counted_string(self, data: bytes) -> Encoder:
        """int n; when n > 0 the XDR string: unsigned n again, the bytes, padding."""
        self.int(len(data))
        if data:
            self._parts.append(_UINT.pack(len(data)))
            self.opaque(data)
        return self

    def token(self, token: Token) -> Encoder:
        return (
            self.byte_string(token.key)
            .int(token.length)
            .int(token.created)
            .int(token.expires)
            .int(token.last_opened)
            .int(token.result)
            .int(token.disposition)
        )

    def body(self) -> bytes:
        return b"".join(self._parts)


def frame(body: bytes) -> bytes:
    """One record as it travels: fragments of at most MAX_FRAGMENT bytes, the last one
    marked. An empty body is one empty last fragment."""
    if len(body) <= MAX_FRAGMENT:
        return _UINT.pack(LAST_FRAGMENT | len(body)) + body
    parts = []
    view = memoryview(body)
    for start in range(0, len(body), MAX_FRAGMENT):
        piece = view[start : start + MAX_FRAGMENT]
        last = start + MAX_FRAGMENT >= len(body)
        parts.append(_UINT.pack((LAST_FRAGMENT if last else 0) | len(piece)))
        parts.append(piece.tobytes())
    return b"".join(parts)


# ---- The item token -------------------------------------------------------------


@dataclass
class Token:
    """The item token: names one item and carries the state of an open."""

    key: bytes
    length: int = 0
    created: int = 0
    expires: int = 0
    last_opened: int = 0
    result: int = CacheResult.NO
    disposition: int = Disposition.NONE


# ---- Reading --------------------------------------------------------------------


class RecordReader:
    """Reads XDR items from the records arriving on a socket.

    The first read after skip_record() (or after construction) starts a new record;
    reading past the end of the current record is a ProtocolError. Socket failures
    become ConnectionLost, time-outs Timeout.
    """

    def __init__(self, sock: socket.socket) -> None:
        self._sock = sock
        self._buf = bytearray()
        self._pos = 0
        self._left = 0  # bytes left in the current fragment
        self._last = False  # the current fragment is the record's last
        self._in_record = False

    def pending(self) -> bool:
        """True when bytes that no exchange has read yet are buffered."""
        return self._in_record or self._pos < len(self._buf)

    # -- socket bytes (headers and bodies alike) --

    def _fill(self) -> None:
        if self._pos >= len(self._buf):
            self._buf.clear()
            self._pos = 0
        elif self._pos > _PIECE:
            del self._buf[: self._pos]
            self._pos = 0
        try:
            data = self._sock.recv(_PIECE)
        except socket.timeout as e:
            raise Timeout("the cache manager did not answer in time") from e
        except OSError as e:
            raise ConnectionLost(f"the connection to the cache manager broke: {e}") from e
        if not data:
            raise ConnectionLost("the cache manager closed the connection")
        self._buf += data

    def _raw(self, n: int) -> bytes:
        """Exactly n (at most _PIECE) bytes of the byte stream."""
        while len(self._buf) - self._pos < n:
            self._fill()
        data = bytes(self._buf[self._pos : self._pos + n])
        self._pos += n
        return data

    def _drop(self, n: int) -> None:
        """Discards n (at most _PIECE) bytes of the byte stream."""
        while len(self._buf) - self._pos < n:
            self._fill()
        self._pos += n

    def _next_fragment(self) -> None:
        header = _UINT.unpack(self._raw(4))[0]
        self._last = bool(header & LAST_FRAGMENT)
        self._left = header & INT32_MAX

    def _body(self, n: int) -> bytes:
        """The next n (at most _PIECE) bytes of the current record's body."""
        if n == 0:
            return b""
        if not self._in_record:
            self._in_record = True
            self._next_fragment()
        parts = []
        got = 0
        while got < n:
            while self._left == 0:
                if self._last:
                    raise ProtocolError("the cache manager's reply is shorter than expected")
                self._next_fragment()
            take = min(n - got, self._left)
            parts.append(self._raw(take))
            self._left -= take
            got += take
        return parts[0] if len(parts) == 1 else b"".join(parts)

    # -- items --

    def int(self) -> int:
        return _INT.unpack(self._body(4))[0]

    def opaque_into(self, n: int, sink: Callable[[bytes], object], keep: int) -> int:
        """Reads opaque[n] (and its padding) in pieces, passing the first `keep` bytes
        to sink and dropping the rest. Returns the number of bytes passed on."""
        kept = 0
        left = n
        while left > 0:
            piece = self._body(min(left, _PIECE))
            left -= len(piece)
            if kept < keep:
                part = piece[: keep - kept]
                sink(part)
                kept += len(part)
        pad = _pad(n)
        if pad:
            self._body(pad)
        return kept

    def opaque(self, n: int) -> bytes:
        out = bytearray()
        self.opaque_into(n, out.extend, n)
        return bytes(out)

    def byte_string(self) -> bytes:
        n = self.int()
        if n < 0 or n > MAX_KEY_LENGTH:
            raise ProtocolError(f"the cache manager sent a string of invalid length {n}")
        return self.opaque(n)

    def byte_string_list(self) -> list[bytes]:
        count = self.int()
        if count < 0:
            raise ProtocolError(f"the cache manager sent a list of invalid length {count}")
        # Entries are kept only as they arrive: a claimed count costs nothing by itself.
        return [self.byte_string() for _ in range(count)]

    def token(self) -> Token:
        key = self.byte_string()
        length, created, expires, last_opened, result, disposition = (
            self.int() for _ in range(6)
        )
        if not 0 <= result <= MAX_WIRE_RESULT or not 0 <= disposition <= MAX_WIRE_DISPOSITION:
            raise ProtocolError(
                f"the cache manager sent an invalid token (result {result}, "
                f"disposition {disposition})"
            )
        return Token(key, length, created, expires, last_opened, result, disposition)

    def skip_record(self) -> None:
        """Discards what is left of the current record; the next read starts a new one."""
        if not self._in_record:
            self._in_record = True
            self._next_fragment()
        while True:
            while self._left > 0:
                take = min(self._left, _PIECE)
                self._drop(take)
                self._left -= take
            if self._last:
                break
            self._next_fragment()
        self._in_record = False


# ---- The data transfer ----------------------------------------------------------


def chunk_record(data: bytes) -> bytes:
    """One chunk (1 to MAX_CHUNK bytes) as a framed record."""
    pad = _pad(len(data))
    body_len = 4 + len(data) + pad
    return b"".join(
        (_UINT.pack(LAST_FRAGMENT | body_len), _INT.pack(len(data)), data, b"\0" * pad)
    )


END_MARKER = frame(_INT.pack(0))


def int_record(value: int) -> bytes:
    return frame(_INT.pack(value))


def receive_chunks(reader: RecordReader, sock_send: Callable[[bytes], None],
                   sink: Callable[[bytes], object], room: int) -> int:
    """Receiver side of the transfer: reads chunk records up to the end marker,
    passes at most `room` bytes in all to sink, and acknowledges every chunk with the
    bytes kept of it (also 0, so the sender never waits in vain). Returns the bytes
    kept."""
    total = 0
    while True:
        n = reader.int()
        if n < 0:
            raise ProtocolError(f"the cache manager sent a chunk of invalid length {n}")
        if n == 0:
            reader.skip_record()
            return total
        kept = reader.opaque_into(n, sink, room - total)
        reader.skip_record()
        total += kept
        sock_send(int_record(kept))


def read_source(source: BinaryIO, n: int) -> bytes:
    """Up to n bytes from a file-like object, retrying short reads until n bytes or
    the end of the data."""
    parts = []
    got = 0
    while got < n:
        data = source.read(n - got)
        if not data:
            break
        parts.append(bytes(data))
        got += len(data)
    return b"".join(parts)
