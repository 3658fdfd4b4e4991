"""Reaching the cache manager: choosing TCP or the local socket, and one connection
with its record reader.

With transport "auto" a host that names this machine ("localhost", "loopback", this
host's own name, or no host at all) is reached through the local socket, as the C++
library does; any other name or address, 127.0.0.1 included, through TCP.
"""

from __future__ import annotations

import os
import select
import socket
from dataclasses import dataclass
from typing import Literal

from ._wire import Encoder, RecordReader, frame
from .errors import ConnectError, ConnectionLost, Timeout

Transport = Literal["auto", "tcp", "local"]

DEFAULT_PORT = 7175
# The cache manager's local socket name when its configuration names none.
_DEFAULT_LOCAL_NAME = "zilk_corvane"
# Room of a local socket address (sockaddr_un.sun_path) with its terminating zero.
_SUN_PATH_SIZE = 108


def default_local_name() -> str:
    """The cache manager's default local socket name: $TMP (up to its first ';')
    followed by a backslash and "zilk_corvane", or "zilk_corvane" alone when TMP is
    unset, empty or too long."""
    tmp = os.environ.get("TMP")
    if tmp is None:
        return _DEFAULT_LOCAL_NAME
    first = tmp.split(";", 1)[0]
    if not first or len(first) + 1 + len(_DEFAULT_LOCAL_NAME) > 103:
        return _DEFAULT_LOCAL_NAME
    return first + "\\" + _DEFAULT_LOCAL_NAME


def local_socket_path(name: str) -> str:
    """The file of a local socket name: a name that starts with '/' or '\\' is its own
    path, any other lies in /tmp; every backslash becomes '/'."""
    if not name:
        raise ValueError("the local socket name is empty")
    absolute = name[0] in "/\\"
    path = (name if absolute else "/tmp/" + name).replace("\\", "/")
    if len(os.fsencode(path)) + 1 > _SUN_PATH_SIZE:
        raise ValueError(f"the local socket path is too long: {path}")
    return path


def _short(name: str) -> str:
    return name.split(".", 1)[0]


def _same_host(a: str, b: str) -> bool:
    """Names of one host: when either has no '.', their parts before the first '.'
    are compared, otherwise the whole names (exact, case-sensitive)."""
    if "." not in a or "." not in b:
        return _short(a) == _short(b)
    return a == b


def _full_host_name() -> str:
    name = socket.gethostname()
    short = _short(name).lower()
    if not short:
        return ""
    domain = name.split(".", 1)[1].lower() if "." in name else ""
    return short + "." + domain


def names_this_machine(host: str | None) -> bool:
    """True when host is empty, "localhost" or "loopback", or names this machine."""
    if not host:
        return True
    if any(_same_host(host, local) for local in ("localhost", "loopback")):
        return True
    full = _full_host_name()
    return bool(full) and _same_host(host, full)


@dataclass(frozen=True)
class Address:
    """Where the cache manager listens: a TCP host and port, or a local socket path."""

    host: str | None
    port: int
    path: str | None  # the local socket's path; None for TCP

    @staticmethod
    def resolve(host: str | None, port: int, transport: Transport,
                socket_path: str | None) -> Address:
        if transport not in ("auto", "tcp", "local"):
            raise ValueError(f'transport must be "auto", "tcp" or "local", not {transport!r}')
        local = transport == "local" or (transport == "auto" and names_this_machine(host))
        if local:
            return Address(host, port, local_socket_path(socket_path or default_local_name()))
        if not host:
            raise ValueError("a TCP connection needs a host")
        if not 0 < port < 65536:
            raise ValueError(f"invalid TCP port {port}")
        return Address(host, port, None)

    def __str__(self) -> str:
        return f"local socket {self.path}" if self.path is not None else f"{self.host}:{self.port}"


class Connection:
    """One connection to the cache manager. Every failure closes it."""

    def __init__(self, address: Address, timeout: float | None) -> None:
        self.address = address
        try:
            if address.path is not None:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    sock.settimeout(timeout)
                    sock.connect(address.path)
                except BaseException:
                    sock.close()
                    raise
            else:
                assert address.host is not None
                sock = socket.create_connection((address.host, address.port), timeout)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except socket.timeout as e:
            raise ConnectError(f"cannot connect to the cache manager at {address}: "
                               "no answer in time") from e
        except OSError as e:
            raise ConnectError(f"cannot connect to the cache manager at {address}: "
                               f"{e.strerror or e}") from e
        sock.settimeout(timeout)
        self._sock: socket.socket | None = sock
        self.reader = RecordReader(sock)

    def set_timeout(self, timeout: float | None) -> None:
        if self._sock is not None:
            self._sock.settimeout(timeout)

    @property
    def closed(self) -> bool:
        return self._sock is None

    def idle_closed(self) -> bool:
        """True when, between exchanges, the cache manager has closed the connection (a
        session idle for longer than its connection time-out) or anything at all is
        waiting to be read (the two sides are then out of step)."""
        if self._sock is None:
            return True
        if self.reader.pending():
            return True
        try:
            readable, _, _ = select.select([self._sock], [], [], 0)
        except (OSError, ValueError):
            return True
        return bool(readable)

    def send(self, data: bytes) -> None:
        """Writes bytes already framed as records."""
        if self._sock is None:
            raise ConnectionLost("the connection is closed")
        try:
            self._sock.sendall(data)
        except socket.timeout as e:
            self.close()
            raise Timeout("the cache manager did not take the request in time") from e
        except OSError as e:
            self.close()
            raise ConnectionLost(f"the connection to the cache manager broke: {e}") from e

    def request(self, body: Encoder) -> None:
        """Sends one record."""
        self.send(frame(body.body()))

    def shutdown_write(self) -> None:
        """Half-closes the connection: the cache manager reads end of stream."""
        if self._sock is not None:
            try:
                self._sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def wait_closed(self) -> bool:
        """Reads until the cache manager closes its side, dropping what arrives. True
        when it closed; False when the time-out ran out first."""
        if self._sock is None:
            return True
        try:
            while self._sock.recv(65536):
                pass
            return True
        except socket.timeout:
            return False
        except OSError:
            return True
        finally:
            self.close()

    def close(self) -> None:
        sock, self._sock = self._sock, None
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
