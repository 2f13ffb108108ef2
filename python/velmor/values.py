"""Value classes that carry EDN kinds with no Python built-in counterpart.

The native module converts between these and its own values. Each class is
a frozen dataclass: immutable, hashable (when its contents are), ordered
within its own class, and deliberately not a subclass of any built-in
scalar or container, so the boundary never mistakes one for an int, str,
list or tuple.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterable, Tuple

__all__ = ["Keyword", "Symbol", "EntityId", "EdnList", "Tagged"]


@dataclass(frozen=True, order=True)
class Keyword:
    """An EDN keyword, held as ``namespace/name`` or ``name`` (no leading colon)."""

    # Keywords are the keys of every pulled map: `_hash`, a slot but not a
    # field, keeps the hash after its first use instead of working it out
    # again at each dict insert.
    __slots__ = ("value", "_hash")
    value: str

    def __post_init__(self) -> None:
        if not isinstance(self.value, str):
            raise TypeError(f"Keyword value must be str, not {type(self.value).__qualname__}")

    def __hash__(self) -> int:
        try:
            return self._hash
        except AttributeError:  # first use (the native boundary fills `value` only)
            h = hash(self.value)
            object.__setattr__(self, "_hash", h)
            return h

    def __reduce__(self):
        # The kept hash is this process's; a copy or unpickled keyword works
        # its own out again.
        return (Keyword, (self.value,))

    @property
    def namespace(self) -> str | None:
        ns, sep, _ = self.value.partition("/")
        return ns if sep and ns and len(self.value) > len(ns) + 1 else None

    @property
    def name(self) -> str:
        ns = self.namespace
        return self.value if ns is None else self.value[len(ns) + 1:]

    def __str__(self) -> str:
        return ":" + self.value

    def __repr__(self) -> str:
        return f"Keyword({self.value!r})"


@dataclass(frozen=True, order=True, slots=True)
class Symbol:
    """An EDN symbol (query variables such as ``?e``, function names)."""

    value: str

    def __post_init__(self) -> None:
        if not isinstance(self.value, str):
            raise TypeError(f"Symbol value must be str, not {type(self.value).__qualname__}")

    def __str__(self) -> str:
        return self.value

    def __repr__(self) -> str:
        return f"Symbol({self.value!r})"


@dataclass(frozen=True, order=True, slots=True)
class EntityId:
    """An entity id. Deliberately defines no ``__index__``: an entity id is
    not a number to the boundary, it travels as its own kind."""

    value: int

    def __post_init__(self) -> None:
        if isinstance(self.value, bool) or not isinstance(self.value, int):
            raise TypeError(f"EntityId value must be int, not {type(self.value).__qualname__}")
        if self.value < 0:
            raise ValueError("EntityId value must not be negative")

    def __int__(self) -> int:
        return self.value

    def __repr__(self) -> str:
        return f"EntityId({self.value})"


@dataclass(frozen=True, order=True, slots=True)
class EdnList:
    """An EDN list ``( ... )``, as distinct from a vector (a Python list)."""

    items: Tuple[Any, ...]

    def __init__(self, items: Iterable[Any] = ()) -> None:
        object.__setattr__(self, "items", tuple(items))

    def __iter__(self):
        return iter(self.items)

    def __len__(self) -> int:
        return len(self.items)

    def __repr__(self) -> str:
        return f"EdnList({list(self.items)!r})"


@dataclass(frozen=True, order=True, slots=True)
class Tagged:
    """A tagged EDN value ``#tag value``. The tags inst, uuid, eid and bytes
    are reserved for datetime, UUID, EntityId and bytes."""

    tag: str
    value: Any

    def __post_init__(self) -> None:
        if not isinstance(self.tag, str):
            raise TypeError(f"Tagged tag must be str, not {type(self.tag).__qualname__}")

    def __repr__(self) -> str:
        return f"Tagged({self.tag!r}, {self.value!r})"
