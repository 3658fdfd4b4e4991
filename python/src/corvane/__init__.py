"""corvane: a pure-Python client of the corvane cache manager.

    import corvane

    with corvane.Client("127.0.0.1", 7175, "web") as cache:
        cache.put(b"page:/", b"<html>...</html>")
        body = cache.get(b"page:/")          # None on a miss

    corvane.Admin("127.0.0.1", 7175).query("web")

It speaks the cache manager's wire protocol itself (docs/protocol.md) and needs
nothing beyond the standard library.
"""

from ._connection import DEFAULT_PORT, default_local_name, local_socket_path
from ._wire import MAX_CHUNK, MAX_KEY_LENGTH
from .client import Admin, CacheState, CacheStats, CacheStatus, Client, ItemInfo
from .errors import (
    AdministrationRefused,
    BindError,
    CacheInactive,
    CachePending,
    ConnectError,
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

__version__ = "0.1.0"

__all__ = [
    "Admin",
    "AdministrationRefused",
    "BindError",
    "CacheInactive",
    "CachePending",
    "CacheState",
    "CacheStats",
    "CacheStatus",
    "Client",
    "ConnectError",
    "ConnectionLost",
    "CorvaneError",
    "DEFAULT_PORT",
    "DependenciesNotKept",
    "EmptyItem",
    "ItemInfo",
    "ItemLocked",
    "MAX_CHUNK",
    "MAX_KEY_LENGTH",
    "NoSuchCache",
    "NoTransactionLog",
    "ProtocolError",
    "StoreRefused",
    "Timeout",
    "TransferError",
    "default_local_name",
    "local_socket_path",
]
