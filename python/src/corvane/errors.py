"""Exceptions raised by the corvane client.

Every failure is a :class:`CorvaneError`. A cache miss is not a failure: ``get``
returns ``None`` for it. The classes say what went wrong so a caller can react
(reconnect after :class:`ConnectionLost`, bind another cache after
:class:`NoSuchCache`, ...); the messages say it for people.
"""

from __future__ import annotations


class CorvaneError(Exception):
    """Root of every error the client raises."""


class ConnectError(CorvaneError, ConnectionError):
    """The cache manager could not be reached at the address (nobody listens there,
    the local socket does not exist, the host name is unknown)."""


class ConnectionLost(CorvaneError, ConnectionError):
    """The connection broke or was closed during an exchange, or the client was
    already closed. The client cannot be used any more; make a new one (or call
    ``connect()`` again)."""


class Timeout(ConnectionLost, TimeoutError):
    """The cache manager did not answer within the client's time-out. The
    connection is closed: it is out of step with the cache manager."""


class ProtocolError(ConnectionLost):
    """The cache manager sent something that is not a valid reply. The connection
    is closed."""


class BindError(CorvaneError):
    """The cache manager refused to bind the connection to the cache."""

    def __init__(self, message: str, cache: str) -> None:
        super().__init__(message)
        self.cache = cache


class NoSuchCache(BindError, LookupError):
    """The cache manager has no cache of that name."""


class CacheInactive(BindError):
    """The cache exists but is inactive (deactivated, or it failed to start)."""


class CachePending(BindError):
    """The cache exists but is still starting (waiting for its synchronization)."""


class AdministrationRefused(CorvaneError):
    """The cache manager closed the connection without an answer to an
    administration command: administration is accepted from this machine only,
    unless the cache manager's configuration allows other hosts."""


class StoreRefused(CorvaneError):
    """The cache would not open the item for writing: it has no room for an item of
    that size, or the size is above the cache's limits for one item."""


class ItemLocked(CorvaneError):
    """The key is already open in this session, or another session held it for longer
    than the daemon's connection time-out."""


class TransferError(CorvaneError):
    """Fewer bytes were stored or delivered than the item holds."""


class DependenciesNotKept(CorvaneError):
    """The cache keeps no dependencies (its configuration has no ``hashing``)."""


class NoTransactionLog(CorvaneError):
    """The cache has no transaction-log file, so its transaction log cannot be
    switched on."""


class EmptyItem(CorvaneError, ValueError):
    """An item of 0 bytes cannot be stored: a cache grants no reservation of 0 bytes."""
