"""The value boundary through _roundtrip: every kind, boundary values,
refusals and their messages."""

import copy
import dataclasses
import datetime
import enum
import os
import pickle
import subprocess
import sys
import uuid

import pytest

from velmor._velmor_postgres import _roundtrip
from velmor.errors import DecodeError
from velmor.values import EdnList, EntityId, Keyword, Symbol, Tagged

UTC = datetime.timezone.utc


class Color(enum.IntEnum):
    RED = 7


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (True, True),
    (False, False),
    (1, 1),
    (-2**63, -2**63),
    (2**63 - 1, 2**63 - 1),
    (1.5, 1.5),
    (float("inf"), float("inf")),
    ("", ""),
    ("héllo ✓", "héllo ✓"),
    (b"\x00\xff", b"\x00\xff"),
    (b"", b""),
    ([3, 1, 2], [3, 1, 2]),
    ((1, "a"), [1, "a"]),
    ({3, 1, 2}, frozenset({1, 2, 3})),
    (frozenset({"x"}), frozenset({"x"})),
    ({2: "b", 1: "a"}, {1: "a", 2: "b"}),
    (Keyword("person/name"), Keyword("person/name")),
    (Keyword("name"), Keyword("name")),
    (Symbol("?e"), Symbol("?e")),
    (EntityId(0), EntityId(0)),
    (EntityId(2**63 - 1), EntityId(2**63 - 1)),
    (EdnList([1, [2]]), EdnList([1, [2]])),
    (Tagged("x", 1), Tagged("x", 1)),
    (Tagged("my/tag", [Keyword("k")]), Tagged("my/tag", [Keyword("k")])),
    (uuid.UUID(int=2**128 - 1), uuid.UUID(int=2**128 - 1)),
    (datetime.datetime(1970, 1, 1, tzinfo=UTC), datetime.datetime(1970, 1, 1, tzinfo=UTC)),
    (datetime.datetime(2024, 2, 29, 12, 30, 1, 123000, tzinfo=UTC),
     datetime.datetime(2024, 2, 29, 12, 30, 1, 123000, tzinfo=UTC)),
    (datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC),
     datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)),
    (Color.RED, 7),
    ({"nested": [{"a": (1, {2})}]}, {"nested": [{"a": [1, frozenset({2})]}]}),
])
def test_roundtrip_values(value, expected):
    got = _roundtrip(value)
    assert got == expected
    assert type(got) is type(expected)


def random_value(r, depth=0):
    """A nested value of every kind the boundary takes; set elements and
    map keys are scalars, so the normal forms stay hashable."""
    def scalar():
        return r.choice([
            lambda: None, lambda: r.random() < 0.5, lambda: r.randrange(-2**63, 2**63), lambda: r.randrange(-300, 300),
            lambda: r.choice([0.0, -0.0, 1.5, float("-inf"), r.random() * 1e6]),
            lambda: r.choice(["", "a", "héllo ✓", "x" * 40, "person/name"]),
            lambda: bytes(r.randrange(256) for _ in range(r.randrange(4))),
            lambda: Keyword(r.choice(["a", "person/name", "db/id"])), lambda: Symbol(r.choice(["?e", "ns/y"])),
            lambda: EntityId(r.randrange(2**63)), lambda: uuid.UUID(int=r.randrange(2**128)),
            lambda: datetime.datetime(1970, 1, 1, tzinfo=UTC) + datetime.timedelta(milliseconds=r.randrange(-10**13, 10**13)),
        ])()
    if depth > 4 or r.random() < 0.4:
        return scalar()
    n = r.randrange(5)
    return r.choice([
        lambda: [random_value(r, depth + 1) for _ in range(n)],
        lambda: tuple(random_value(r, depth + 1) for _ in range(n)),
        lambda: EdnList([random_value(r, depth + 1) for _ in range(n)]),
        lambda: {scalar(): random_value(r, depth + 1) for _ in range(n)},
        lambda: frozenset(scalar() for _ in range(n)),
        lambda: Tagged(r.choice(["t", "my/tag"]), random_value(r, depth + 1)),
    ])()


def normal_form(v):
    if isinstance(v, (list, tuple)) and not isinstance(v, EdnList):
        return [normal_form(x) for x in v]
    if isinstance(v, EdnList):
        return EdnList([normal_form(x) for x in v.items])
    if isinstance(v, dict):
        return {normal_form(k): normal_form(x) for k, x in v.items()}
    if isinstance(v, Tagged):
        return Tagged(v.tag, normal_form(v.value))
    return v


def same(got, want):
    """Equal, with the same types all the way down and floats by their
    text (so -0.0 is not 0.0)."""
    if type(got) is not type(want):
        return False
    if isinstance(got, float):
        return repr(got) == repr(want)
    if isinstance(got, (list, tuple)):
        return len(got) == len(want) and all(same(a, b) for a, b in zip(got, want))
    if isinstance(got, EdnList):
        return same(got.items, want.items)
    if isinstance(got, dict):
        return got.keys() == want.keys() and all(same(got[k], want[k]) for k in got)
    if isinstance(got, Tagged):
        return got.tag == want.tag and same(got.value, want.value)
    return got == want


def test_random_values_round_trip_to_their_normal_form():
    import random
    r = random.Random(7)
    for _ in range(3000):
        value = random_value(r)
        got = _roundtrip(value)
        assert same(got, normal_form(value)), value


def test_instants_across_the_datetime_range_match_fromtimestamp():
    # Instants come back as datetime.fromtimestamp(seconds, tz=utc) with the
    # milliseconds as microseconds, from the first to the last representable
    # millisecond and at calendar edges between.
    first = datetime.datetime(1, 1, 1, tzinfo=UTC)
    last = datetime.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)
    epoch = datetime.datetime(1970, 1, 1, tzinfo=UTC)
    edges = [first, last, epoch,
             datetime.datetime(1900, 2, 28, 23, 59, 59, 999000, tzinfo=UTC),
             datetime.datetime(1900, 3, 1, tzinfo=UTC),
             datetime.datetime(2000, 2, 29, 12, tzinfo=UTC),
             datetime.datetime(1600, 12, 31, 23, 59, 59, 1000, tzinfo=UTC)]
    span_ms = (last - first) // datetime.timedelta(milliseconds=1)
    rng = __import__("random").Random(11)
    picks = edges + [first + datetime.timedelta(milliseconds=rng.randrange(span_ms)) for _ in range(2000)]
    for dt in picks:
        ms = (dt - epoch) // datetime.timedelta(milliseconds=1)
        seconds, rest = divmod(ms, 1000)
        expected = datetime.datetime.fromtimestamp(seconds, tz=UTC).replace(microsecond=rest * 1000)
        got = _roundtrip(dt)
        assert got == expected and got.tzinfo is UTC and type(got) is datetime.datetime, dt


def test_value_objects_made_by_the_boundary_behave_as_constructed_ones():
    got = _roundtrip([Keyword("a/b"), Symbol("?x"), EntityId(5), Tagged("t", Keyword("k"))])
    assert got == [Keyword("a/b"), Symbol("?x"), EntityId(5), Tagged("t", Keyword("k"))]
    assert [type(v) for v in got] == [Keyword, Symbol, EntityId, Tagged]
    assert got[0].namespace == "a" and got[0].name == "b"
    assert hash(got[0]) == hash(Keyword("a/b")) and {got[0]: 1}[Keyword("a/b")] == 1
    assert got[3].value is not None and got[3].value.value == "k"
    with pytest.raises(AttributeError):
        got[0].value = "c"


def test_a_keyword_keeps_no_hash_across_processes():
    # A keyword keeps its hash once worked out; a copy or a pickle must not
    # carry it into a process whose string hashes differ.
    made = _roundtrip(Keyword("p/name"))
    assert {made: 1}[Keyword("p/name")] == 1 and hash(copy.copy(made)) == hash(made)
    assert dataclasses.astuple(made) == ("p/name",)
    blob = pickle.dumps({Keyword("p/name"): "x", made: "y"})
    script = ("import pickle, sys; from velmor.values import Keyword; "
              "d = pickle.loads(sys.stdin.buffer.read()); print(d[Keyword('p/name')], len(d))")
    for seed in ("1", "2"):
        out = subprocess.run([sys.executable, "-c", script], input=blob, capture_output=True, check=True,
                             env={**os.environ, "PYTHONHASHSEED": seed})
        assert out.stdout.decode().split() == ["y", "1"]


def test_keywords_repeated_across_a_value_come_back_as_one_object_each():
    # Pulled maps repeat their keys in every row; each keyword is made once
    # per converted value, past any number of distinct keywords.
    rows = [{Keyword("p/name"): f"n{i}", Keyword("p/follows"): [{Keyword("p/name"): "x"}]} for i in range(3)]
    distinct = [Keyword(f"k/{i}") for i in range(5000)]
    got_rows, got_distinct = _roundtrip([rows, distinct + distinct[:2]])
    assert got_rows == rows
    assert got_distinct == distinct + distinct[:2]
    names = [k for row in got_rows for k in row if k == Keyword("p/name")]
    names += [k for row in got_rows for m in row[Keyword("p/follows")] for k in m]
    assert len(names) == 6 and all(k is names[0] for k in names)
    assert got_distinct[0] is got_distinct[-2]
    assert got_distinct[0] is not _roundtrip(Keyword("k/0"))


def test_container_subclasses_keep_the_class_tests_first():
    # Only objects of exactly list, dict or tuple skip the value-class tests:
    # a subclass that claims a value class through __class__ is read as one.
    class Posing(list):
        value = "posed/keyword"

        @property
        def __class__(self):
            return Keyword

    class MyDict(dict):
        pass

    assert _roundtrip(Posing([1])) == Keyword("posed/keyword")
    assert _roundtrip(MyDict(a=1)) == {"a": 1}
    assert _roundtrip(((1,), [2], {3: (4,)})) == [[1], [2], {3: [4]}]


def test_dict_result_is_ordered_by_key():
    assert list(_roundtrip({2: "b", 1: "a"})) == [1, 2]


def test_bool_stays_bool_and_keyword_argument_works():
    assert _roundtrip(value=True) is True


def test_microseconds_are_truncated_to_milliseconds():
    got = _roundtrip(datetime.datetime(2020, 1, 1, 0, 0, 0, 999999, tzinfo=UTC))
    assert got.microsecond == 999000


@pytest.mark.parametrize("value, exc, message", [
    (2**63, TypeError, "unsupported Velmor boundary value: int"),
    (-2**63 - 1, TypeError, "unsupported Velmor boundary value: int"),
    (bytearray(b"x"), TypeError, "unsupported Velmor boundary value: bytearray"),
    (datetime.date(2020, 1, 1), TypeError, "unsupported Velmor boundary value: date"),
    (object(), TypeError, "unsupported Velmor boundary value: object"),
    (Tagged("bytes", "00"), ValueError, 'tag "bytes" is reserved for a dedicated Velmor boundary type'),
    (Tagged("inst", 1), ValueError, 'tag "inst" is reserved for a dedicated Velmor boundary type'),
    (Tagged("uuid", "x"), ValueError, 'tag "uuid" is reserved for a dedicated Velmor boundary type'),
    (Tagged("eid", 1), ValueError, 'tag "eid" is reserved for a dedicated Velmor boundary type'),
    (EntityId.__new__(EntityId), AttributeError, None),
    ("\ud800", UnicodeEncodeError, None),
])
def test_refusals(value, exc, message):
    with pytest.raises(exc) as info:
        _roundtrip(value)
    if message is not None:
        assert str(info.value) == message


def test_entity_id_above_signed_range():
    big = object.__new__(EntityId)
    object.__setattr__(big, "value", 2**63)
    with pytest.raises(OverflowError, match="entity id exceeds the boundary range"):
        _roundtrip(big)
    negative = object.__new__(EntityId)
    object.__setattr__(negative, "value", -1)
    with pytest.raises(OverflowError):
        _roundtrip(negative)


def test_keyword_with_non_str_value_is_type_error():
    k = object.__new__(Keyword)
    object.__setattr__(k, "value", 5)
    with pytest.raises(TypeError):
        _roundtrip(k)


def test_deep_nesting_is_an_orderly_error():
    v = []
    for _ in range(10000):
        v = [v]
    with pytest.raises((ValueError, DecodeError)):
        _roundtrip(v)


def test_nesting_within_the_bound_round_trips():
    v = 1
    for _ in range(100):
        v = [v]
    assert _roundtrip(v) == v


class Interrupting:
    def __index__(self):
        raise KeyboardInterrupt


class FailingIndex:
    def __index__(self):
        raise ZeroDivisionError("from user code")


class TypeErrorIndex:
    def __index__(self):
        raise TypeError("not really a number")


def test_integer_test_does_not_swallow_user_exceptions():
    # Only the overflow or type error the integer test expects is cleared.
    with pytest.raises(KeyboardInterrupt):
        _roundtrip(Interrupting())
    with pytest.raises(ZeroDivisionError, match="from user code"):
        _roundtrip([FailingIndex()])
    with pytest.raises(TypeError, match="unsupported Velmor boundary value: TypeErrorIndex"):
        _roundtrip(TypeErrorIndex())


class Mutating:
    """A dict key whose __index__ empties the dict that holds it."""

    def __init__(self, target):
        self.target = target

    def __index__(self):
        self.target.clear()
        import gc
        gc.collect()
        return 1

    def __hash__(self):
        return 1


def test_dict_mutated_during_conversion_is_reported_not_crashed():
    d = {}
    d[Mutating(d)] = [str(i) * 50 for i in range(3)]
    d["other"] = "value"
    with pytest.raises(BaseException) as info:
        _roundtrip(d)
    assert not isinstance(info.value, Exception)
    assert "dictionary changed size during iteration" in str(info.value)


def test_list_mutated_during_conversion_is_safe():
    items = []

    class Shrinking:
        def __index__(self):
            items.clear()
            return 5

    items.extend([Shrinking(), "gone", "gone"])
    assert _roundtrip(items) == [5]


class RaisingInstanceCheck(type):
    def __instancecheck__(cls, instance):
        raise LookupError("instancecheck")


def test_instancecheck_failures_propagate(monkeypatch):
    import velmor.values as values
    from velmor._velmor_postgres import _roundtrip as rt
    # The classes are cached after the first load, so an isinstance failure
    # can only come from the object's own class machinery: a proxy whose
    # __class__ lookup raises.
    class Weird:
        @property
        def __class__(self):
            raise LookupError("class lookup")
    with pytest.raises(LookupError):
        rt(Weird())


def test_set_is_deduplicated_and_sorted():
    assert _roundtrip({1, 1.0}) in (frozenset({1}), frozenset({1, 1.0}))
    assert _roundtrip({3, 2, 1}) == frozenset({1, 2, 3})
