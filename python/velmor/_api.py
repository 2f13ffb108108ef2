"""Result records built by the native module, and the helpers it calls."""

from __future__ import annotations

import datetime as _dt
from dataclasses import dataclass
from typing import Any, Dict

__all__ = ["Datom", "DbStats", "TxReport", "_TxReportData", "_unix_millis"]

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


def _unix_millis(value: _dt.datetime) -> int:
    """Unix milliseconds of a datetime, rounded toward minus infinity.
    A naive datetime is read as UTC."""
    if value.tzinfo is None or value.tzinfo.utcoffset(value) is None:
        value = value.replace(tzinfo=_dt.timezone.utc)
    delta = value - _EPOCH
    return (delta.days * 86_400 + delta.seconds) * 1000 + delta.microseconds // 1000


@dataclass(frozen=True, slots=True)
class Datom:
    """One datom of an index scan: entity, attribute id, value,
    transaction entity and whether it was asserted (True) or retracted."""

    e: int
    a: int
    v: Any
    tx: int
    added: bool


@dataclass(frozen=True, slots=True)
class DbStats:
    """Counters of a database value."""

    basis_t: int
    datom_count: int
    entity_count: int
    attribute_count: int


@dataclass(frozen=True, slots=True)
class _TxReportData:
    """What a transaction reports: the bases before and after, its instant,
    the entity ids given to its tempids and the database after it (a native
    database handle)."""

    basis_before: int
    basis_t: int
    tx_instant: _dt.datetime
    tempids: Dict[str, int]
    db_after: Any


TxReport = _TxReportData
