"""velmor: a client for velmor databases, with an embedded read-side peer.

The native module ``velmor._velmor_postgres`` does the work; this package
holds the value classes it converts to and from (``velmor.values``), the
result records (``velmor._api``), the exceptions (``velmor.errors``) and the
small helpers for naming database views and datom indexes.
"""

from __future__ import annotations

import datetime as _dt
import enum
from dataclasses import dataclass
from typing import Any, Union

from velmor.errors import (
    AuthenticationError,
    ClosedError,
    ConnectionFailedError,
    DecodeError,
    FuelExhaustedError,
    PermissionDeniedError,
    ProtocolError,
    QueryError,
    StorageError,
    TransactionError,
    VelmorError,
)
from velmor.values import EdnList, EntityId, Keyword, Symbol, Tagged
from velmor._api import Datom, DbStats, TxReport

__all__ = [
    "View", "Index",
    "current", "as_of", "since", "history", "as_of_instant", "since_instant",
    "Keyword", "Symbol", "EntityId", "EdnList", "Tagged",
    "Datom", "DbStats", "TxReport",
    "VelmorError", "ConnectionFailedError", "AuthenticationError", "PermissionDeniedError",
    "ProtocolError", "QueryError", "TransactionError", "DecodeError", "StorageError",
    "FuelExhaustedError", "ClosedError",
]


@dataclass(frozen=True, slots=True)
class View:
    """Which view of a database a read sees. ``kind`` is one of "current",
    "as_of", "since", "history", "as_of_instant", "since_instant"; ``value``
    is the basis t or the Unix milliseconds the kind needs (None otherwise)."""

    kind: str
    value: Any = None


class Index(enum.Enum):
    """The datom indexes a ``datoms`` read can scan."""

    EAVT = "eavt"
    AEVT = "aevt"
    AVET = "avet"
    VAET = "vaet"


def _millis(instant: Union[int, _dt.datetime]) -> int:
    if isinstance(instant, _dt.datetime):
        from velmor._api import _unix_millis

        return _unix_millis(instant)
    if isinstance(instant, bool) or not isinstance(instant, int):
        raise TypeError(f"instant must be a datetime or int milliseconds, not {type(instant).__qualname__}")
    return instant


def current() -> View:
    """The database as the handle holds it."""
    return View("current")


def as_of(t: int) -> View:
    """The database as it was at basis ``t``."""
    return View("as_of", t)


def since(t: int) -> View:
    """Only the datoms added after basis ``t``."""
    return View("since", t)


def history() -> View:
    """Every assertion and retraction ever made."""
    return View("history")


def as_of_instant(instant: Union[int, _dt.datetime]) -> View:
    """The database as it was at a wall-clock instant (datetime or Unix ms)."""
    return View("as_of_instant", _millis(instant))


def since_instant(instant: Union[int, _dt.datetime]) -> View:
    """Only the datoms added after a wall-clock instant (datetime or Unix ms)."""
    return View("since_instant", _millis(instant))
