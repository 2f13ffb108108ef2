"""End to end against the fake transactor (local peer) and its peer-server
mode (remote): transact, then read back through every read and view;
closing; cancellation; errors with their grpc_code."""

import asyncio
import dataclasses
import datetime
import gc
import sys
import threading
import uuid

import pytest

import velmor._velmor_postgres as m
from velmor import (ClosedError, ConnectionFailedError, DecodeError, EntityId, FuelExhaustedError, Index, Keyword,
                    ProtocolError, QueryError, StorageError, Symbol, TransactionError, View, as_of, as_of_instant,
                    current, history, since, since_instant)
from velmor._api import Datom, DbStats, _TxReportData
from velmor.values import EdnList, Tagged

K = Keyword
S = Symbol
NAME_QUERY = [K("find"), S("?n"), K("where"), [S("?e"), K("person/name"), S("?n")]]


def person(tempid, name, **extra):
    form = {K("db/id"): tempid, K("person/name"): name}
    for key, value in extra.items():
        form[K("person/" + key)] = value
    return form


@pytest.fixture(params=["local", "remote"])
async def connection(request, make_fake_transactor):
    if request.param == "local":
        ft = make_fake_transactor()
        conn = await m.connect_local([ft.endpoint], database="test")
    else:
        ft = make_fake_transactor("--peer-server")
        conn = await m.connect_remote(ft.endpoint, database="test")
    yield conn, ft, request.param
    await conn.close()


@pytest.fixture
async def local(make_fake_transactor):
    ft = make_fake_transactor()
    conn = await m.connect_local([ft.endpoint], database="test")
    yield conn, ft
    await conn.close()


async def test_transact_then_read_back_through_every_read(connection):
    conn, _, kind = connection
    born = datetime.datetime(1990, 5, 17, 8, 30, tzinfo=datetime.timezone.utc)
    ident = uuid.UUID(int=42)
    report = await conn.transact([person("ann", "Ann", age=30, born=born, id=ident, photo=b"\x01\x02",
                                         score=1.5, active=True, tags={K("a"), K("b")})])
    assert report.basis_t > report.basis_before
    assert isinstance(report.tx_instant, datetime.datetime)
    assert list(report.tempids) == ["ann"]
    ann = report.tempids["ann"]
    db = report.db_after
    assert db.database_name == "test"

    assert await db.query(current(), NAME_QUERY, ()) == [["Ann"]]
    pulled = await db.pull(current(), [S("*")], ann)
    assert pulled[K("person/born")] == born
    assert pulled[K("person/id")] == ident
    assert pulled[K("person/photo")] == b"\x01\x02"
    assert pulled[K("person/active")] is True
    assert await db.pull(current(), [K("person/name")], [K("person/name"), "Ann"]) == {K("person/name"): "Ann"}

    rows = await db.datoms(current(), Index.EAVT, (ann,), 0)
    assert all(r.e == ann and r.added for r in rows)
    assert len(rows) >= 8
    assert await db.datoms(current(), "aevt", (K("person/name"),), 1) != []
    assert await db.datoms(current(), Index.AEVT, (K("person/email"),), 0) == []

    stats = await db.stats(current())
    assert stats.basis_t == report.basis_t
    assert stats.datom_count > 0 and stats.entity_count > 0 and stats.attribute_count > 0

    # The records the module builds are the ones their classes build: equal,
    # same repr (and hash where hashable), frozen.
    assert hash(stats) == hash(DbStats(*dataclasses.astuple(stats)))
    built = [(stats, DbStats), (rows[0], Datom), (report, _TxReportData)]
    for record, cls in built:
        same = cls(*(getattr(record, f.name) for f in dataclasses.fields(cls)))
        assert type(record) is cls
        assert record == same and repr(record) == repr(same)
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(record, dataclasses.fields(cls)[0].name, 0)

    # Query arguments travel in tuple order; views select what is read.
    q = [K("find"), S("?e"), K("in"), S("$"), S("?n"), K("where"), [S("?e"), K("person/name"), S("?n")]]
    assert await db.query(current(), q, ("Ann",)) == [[ann]]
    second = await conn.transact([person("bob", "Bob")])
    db2 = second.db_after
    names = [K("find"), [S("?n"), S("...")], K("where"), [S("?e"), K("person/name"), S("?n")]]
    assert sorted(await db2.query(current(), names, ())) == ["Ann", "Bob"]
    assert await db2.query(as_of(report.basis_t), names, ()) == ["Ann"]
    assert await db2.query(since(report.basis_t), names, ()) == ["Bob"]
    assert sorted(await db2.query(history(), names, ())) == ["Ann", "Bob"]
    assert sorted(await db2.query(as_of_instant(second.tx_instant), names, ())) == ["Ann", "Bob"]
    assert await db2.query(since_instant(second.tx_instant), names, ()) == []
    assert await db2.query(as_of_instant(-1), names, ()) == []
    assert sorted(await db2.query(View("current", None), names, ())) == ["Ann", "Bob"]


async def test_db_and_sync_give_current_handles(connection):
    conn, _, kind = connection
    await conn.transact([person("a", "Ann")])
    for handle in (await conn.db(), await conn.sync()):
        assert isinstance(handle, m._DbBackend)
        assert (await handle.stats(current())).basis_t >= 1
        assert handle.database_name == conn.database_name == "test"


async def test_transact_shapes(connection):
    conn, _, kind = connection
    with pytest.raises(DecodeError, match="^transaction data must be a vector of forms$"):
        await conn.transact({K("db/id"): "x"})
    empty = await conn.transact([])
    assert empty.tempids == {}
    # The transactor refuses the form with INVALID_ARGUMENT, which maps to
    # QueryError and keeps its code.
    with pytest.raises(QueryError) as info:
        await conn.transact([person("a", "Ann", age="not a number")])
    assert info.value.grpc_code == 3
    assert str(info.value).startswith("code: 'Client specified an invalid argument', message: ")


async def test_query_errors_and_fuel(connection):
    conn, _, kind = connection
    await conn.transact([person("a", "Ann"), person("b", "Bob")])
    db = await conn.db()
    with pytest.raises((QueryError, ProtocolError)):
        await db.query(current(), [K("find")], ())
    if kind != "remote":
        with pytest.raises(FuelExhaustedError) as info:
            await db.query(current(), NAME_QUERY, (), fuel=1)
        assert str(info.value) == "query fuel exhausted" and info.value.grpc_code is None


async def test_view_and_index_rules(local):
    conn, _ = local
    db = await conn.db()
    with pytest.raises(TypeError) as info:
        db.query(current(), NAME_QUERY, [1, 2])
    assert "while processing 'args'" in info.value.__notes__
    with pytest.raises(ValueError, match="^unknown datom index: EAVT"):
        db.datoms(current(), "EAVT", (), 0)
    with pytest.raises(TypeError):
        db.datoms(current(), Index.EAVT, (), None)
    with pytest.raises(ValueError, match="^unknown database view: later"):
        db.stats(View("later", 1))

    class NoValue:
        kind = "current"
    with pytest.raises(AttributeError):
        db.stats(NoValue())
    with pytest.raises(OverflowError):
        db.stats(as_of(-1))
    with pytest.raises(TypeError):
        db.stats(View(5, None))
    assert (await db.stats(View("as_of_instant", -1))).basis_t >= 0
    with pytest.raises(TypeError) as info:
        db.query(current(), NAME_QUERY, (object(),))
    assert "while processing 'args'" in info.value.__notes__
    with pytest.raises(TypeError, match="missing required argument 'view'"):
        db.stats()


async def test_closing(local):
    conn, _ = local
    await conn.transact([person("a", "Ann")])
    db = await conn.db()
    running = db.query(current(), NAME_QUERY, ())
    await asyncio.sleep(0.05)  # the task has taken its handle by now
    assert await conn.close() is None
    assert await conn.close() is None
    assert await running == [["Ann"]]  # took its handle before close
    assert db.database_name == "test" and conn.database_name == "test"
    for op in (conn.db, conn.sync, lambda: conn.transact([]), lambda: db.stats(current()),
               lambda: db.query(current(), NAME_QUERY, ())):
        with pytest.raises(ClosedError, match="^peer is closed$") as info:
            await op()
        assert info.value.grpc_code is None
    with pytest.raises(ClosedError) as info:
        db.stats(as_of(1))  # raised at the call
    assert str(info.value) == "peer is closed"
    # The shape check comes before the closed check.
    with pytest.raises(DecodeError):
        await conn.transact({})
    with pytest.raises(AttributeError):
        conn.database_name = "x"


async def test_dropping_the_connection_closes_its_handles(make_fake_transactor):
    ft = make_fake_transactor()
    conn = await m.connect_local([ft.endpoint], database="test")
    db = await conn.db()
    del conn
    gc.collect()
    with pytest.raises(ClosedError, match="^peer is closed$"):
        await db.stats(current())
    assert db.database_name == "test"


async def test_cancelling_calls(local):
    conn, ft = local
    db = await conn.db()
    fut = conn.sync()
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    assert (await db.stats(current())).basis_t >= 0  # connection still open
    ft.command("stall Transact")
    pending = conn.transact([person("a", "Ann")])
    await asyncio.sleep(0.1)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    for call in (lambda: db.stats(current()), lambda: db.query(current(), NAME_QUERY, ()),
                 lambda: db.pull(current(), [S("*")], 1), lambda: db.datoms(current(), Index.EAVT, (), 0),
                 conn.db, conn.close):
        f = call()
        f.cancel()
        with pytest.raises(asyncio.CancelledError):
            await f
    await asyncio.sleep(0.05)  # late results are dropped quietly


async def test_transactor_status_keeps_its_code(local):
    conn, ft = local
    ft.command("fail-transact 1 PERMISSION_DENIED nope")
    from velmor.errors import PermissionDeniedError
    with pytest.raises(PermissionDeniedError) as info:
        await conn.transact([person("a", "Ann")])
    assert info.value.grpc_code == 7
    assert str(info.value) == ("code: 'The caller does not have permission to execute the specified operation', "
                               "message: \"nope\"")


async def test_remote_peer_server_status_kinds(make_fake_transactor):
    ft = make_fake_transactor("--peer-server")
    conn = await m.connect_remote(ft.endpoint, database="test")
    db = await conn.db()
    from velmor import errors
    cases = [("UNAVAILABLE", errors.ConnectionFailedError, 14), ("RESOURCE_EXHAUSTED", errors.FuelExhaustedError, 8),
             ("UNAUTHENTICATED", errors.AuthenticationError, 16), ("INVALID_ARGUMENT", errors.QueryError, 3),
             ("ABORTED", errors.TransactionError, 10), ("UNKNOWN", errors.ProtocolError, 2),
             ("CANCELLED", errors.ProtocolError, 1)]
    for code, cls, number in cases:
        ft.command(f"fail DbStats 1 {code} down")
        with pytest.raises(cls) as info:
            await db.stats(current())
        assert info.value.grpc_code == number
        assert str(info.value).endswith(', message: "down"')
    await conn.close()


def wire_varint(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def wire_long(n):
    return b"\x20" + wire_varint((n << 1) ^ (n >> 63))


def wire_text(text, tag=b"\x71"):
    data = text.encode()
    return tag + b"\x00" + wire_varint(len(data)) + data  # a first use of the text: no table id yet


def wire_tagged(tag, payload):
    data = tag.encode()
    return b"\xa4\x00" + wire_varint(len(data)) + data + payload


@pytest.mark.parametrize("payload, expected", [
    (wire_tagged("inst", wire_long(-1)), datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=datetime.timezone.utc)),
    (wire_tagged("eid", wire_long(5)), EntityId(5)),
    (wire_tagged("uuid", wire_text("0" * 31 + "1")), uuid.UUID(int=1)),
    (wire_tagged("bytes", wire_text("0aff")), b"\x0a\xff"),
    # Reserved tags over payloads of another kind keep the generic form.
    (wire_tagged("inst", wire_text("x")), Tagged("inst", "x")),
    (wire_tagged("uuid", wire_long(5)), Tagged("uuid", 5)),
    (wire_tagged("eid", b"\x00"), Tagged("eid", None)),
    (wire_tagged("t", wire_text("s")), Tagged("t", "s")),
    (wire_tagged("t", wire_tagged("u", b"\xa1\x01" + wire_long(-3))), Tagged("t", Tagged("u", [-3]))),
    # The second string refers to the first by its table id.
    (b"\xa1\x03" + wire_text("a") + b"\x71\x01" + wire_text("b", b"\xa5"), ["a", "a", Symbol("b")]),
    (b"\xa2\x01" + wire_text("k/n", b"\x61") + b"\xa3\x02" + wire_long(2) + wire_long(1),
     {K("k/n"): frozenset({1, 2})}),
    (b"\xa0\x02\x10\x01\x30" + bytes.fromhex("bff8000000000000"), EdnList([True, 1.5])),
])
async def test_remote_results_convert_each_wire_form(make_fake_transactor, payload, expected):
    ft = make_fake_transactor("--peer-server")
    conn = await m.connect_remote(ft.endpoint, database="test")
    db = await conn.db()
    ft.command("reply-pull " + payload.hex())
    got = await db.pull(current(), [S("*")], 1)
    assert got == expected and type(got) is type(expected)
    await conn.close()


@pytest.mark.parametrize("payload, message", [
    (wire_tagged("eid", wire_long(-1)), "negative entity id from native boundary"),
    (wire_tagged("bytes", wire_text("0")), "byte value has odd-length hex"),
])
async def test_remote_results_refused_by_the_boundary(make_fake_transactor, payload, message):
    ft = make_fake_transactor("--peer-server")
    conn = await m.connect_remote(ft.endpoint, database="test")
    db = await conn.db()
    ft.command("reply-pull " + payload.hex())
    with pytest.raises(ValueError, match="^" + message + "$"):
        await db.pull(current(), [S("*")], 1)
    await conn.close()


async def test_connect_failures(make_fake_transactor):
    with pytest.raises(ProtocolError, match="^bad endpoint: "):
        await m.connect_remote("http://a b", database="test")
    with pytest.raises(ProtocolError, match="^bad endpoint: "):
        await m.connect_remote("  http://127.0.0.1:1  ", database="test")
    ft = make_fake_transactor()
    port = ft.port
    ft.close()
    with pytest.raises(ConnectionFailedError) as info:
        await m.connect_remote(f"http://127.0.0.1:{port}", database="test")
    assert str(info.value) == "transport error" and info.value.grpc_code is None


async def test_discovery_and_direct_storage(make_fake_transactor, tmp_path):
    memory = make_fake_transactor("--storage", "memory")
    assert await m._discover_storage_backend([memory.endpoint], database="test") == "memory"
    with pytest.raises(StorageError):
        await m.connect_local([memory.endpoint], database="test", direct_storage=True)
    none = make_fake_transactor()
    with pytest.raises(StorageError, match="^transactor returned no direct-storage backend$"):
        await m._discover_storage_backend([none.endpoint], database="test")

    fs = make_fake_transactor("--publish-fs", str(tmp_path / "data"), "--tx",
                              '[{:db/id "a" :person/name "Ann"}]', "--publish-at-start")
    assert await m._discover_storage_backend([fs.endpoint], database="test") == "filesystem"
    conn = await m.connect_local([fs.endpoint], database="test", direct_storage=True)
    db = await conn.db()
    assert await db.query(current(), NAME_QUERY, ()) == [["Ann"]]
    await conn.close()
    cached = await m.connect_local([fs.endpoint], database="test", direct_storage=True,
                                   segment_cache_directory=str(tmp_path / "cache"),
                                   segment_cache_capacity_bytes=1 << 30)
    assert await (await cached.db()).query(current(), NAME_QUERY, ()) == [["Ann"]]
    await cached.close()
    with pytest.raises(StorageError):
        await m.connect_local([fs.endpoint], database="test", direct_storage=True,
                              segment_cache_directory=str(tmp_path / "cache2"),
                              segment_cache_capacity_bytes=1000, segment_cache_memory_bytes=2000)


async def test_cancelling_connects_and_discovery(make_fake_transactor):
    ft = make_fake_transactor("--storage", "memory")
    ft.command("stall Subscribe")
    pending = m.connect_local([ft.endpoint], database="test")
    await asyncio.sleep(0.1)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    ft.command("stall GetStorageInfo")
    pending = m._discover_storage_backend([ft.endpoint], database="test")
    await asyncio.sleep(0.1)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    pending = m.connect_remote(ft.endpoint, database="test")
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    # The transactor is still usable afterwards.
    assert await m._discover_storage_backend([ft.endpoint], database="test") == "memory"


async def test_concurrent_operations_on_one_handle(local):
    conn, _ = local
    reports = await asyncio.gather(*(conn.transact([person(f"t{i}", f"N{i}")]) for i in range(20)))
    assert len({r.basis_t for r in reports}) == 20
    db = await conn.sync()
    results = await asyncio.gather(*(db.query(current(), NAME_QUERY, ()) for _ in range(50)))
    assert all(len(r) == 20 for r in results)


async def test_calls_awaited_one_at_a_time_complete_on_the_loop(local):
    # A call started alone may be handed over before its entry returns, but
    # its future is still completed by the loop, never inside the call; its
    # results and errors are those of any other call, also while another
    # thread keeps taking the interpreter lock.
    conn, _ = local
    db = await conn.db()
    stop = False

    def spin():
        n = 0
        while not stop:
            n += 1

    busy = threading.Thread(target=spin)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0002)  # the lock changes hands often, and the test stays short
    busy.start()
    try:
        for i in range(150):
            f = db.stats(current()) if i % 3 else db.query(current(), [S("oops")], ())
            assert not f.done()
            if i % 3:
                assert (await f).basis_t >= 0
            else:
                with pytest.raises(QueryError):
                    await f
    finally:
        stop = True
        busy.join()
        sys.setswitchinterval(interval)


async def test_results_leave_the_collector_as_they_found_it(connection):
    # The cyclic collector is held off while a result is built: it must be
    # back on afterwards, stay off when the program had turned it off, and
    # the result's containers must stay tracked, so a cycle made of them is
    # still freed.
    conn, _, _ = connection
    await conn.transact([person(f"p{i}", f"P{i}", age=i) for i in range(50)])
    db = await conn.sync()
    reads = [lambda: db.query(current(), NAME_QUERY, ()),
             lambda: db.pull(current(), [K("person/name"), K("person/age")], [K("person/name"), "P7"]),
             lambda: db.datoms(current(), "aevt", (K("person/age"),), 0)]
    try:
        for enabled in (True, False):
            (gc.enable if enabled else gc.disable)()
            for read in reads:
                result = await read()
                assert gc.isenabled() is enabled
                assert gc.is_tracked(result)
        rows = await reads[0]()
        assert all(gc.is_tracked(row) for row in rows)
        # A datom (frozen) holding only scalars cannot be in a cycle and is
        # left off the collector's lists; one holding an object it follows is not.
        await conn.transact([person("tagged", "T", tags={K("x")})])
        db = await conn.sync()
        ages = await db.datoms(current(), "aevt", (K("person/age"),), 0)
        tags = await db.datoms(current(), "aevt", (K("person/tags"),), 0)
        assert len(ages) == 50 and not any(gc.is_tracked(d) for d in ages)
        assert tags and all(gc.is_tracked(d) for d in tags)
    finally:
        gc.enable()


async def test_direct_storage_on_postgresql(make_fake_transactor, pg_server, tmp_path):
    ft = make_fake_transactor("--publish-pg", pg_server, "--tx", '[{:db/id "a" :person/name "Ann"}]',
                              "--publish-at-start")
    assert await m._discover_storage_backend([ft.endpoint], database="test") == "postgres"
    conn = await m.connect_local([ft.endpoint], database="test", direct_storage=True,
                                 segment_cache_directory=str(tmp_path / "cache"),
                                 segment_cache_capacity_bytes=1 << 26)
    db = await conn.db()
    assert await db.query(current(), NAME_QUERY, ()) == [["Ann"]]
    # Later transactions arrive through the subscription.
    report = await conn.transact([person("b", "Bob")])
    names = [K("find"), [S("?n"), S("...")], K("where"), [S("?e"), K("person/name"), S("?n")]]
    assert sorted(await report.db_after.query(current(), names, ())) == ["Ann", "Bob"]
    await conn.close()
