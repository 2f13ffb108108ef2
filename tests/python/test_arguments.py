"""Argument rules of the entry functions, raised at the call before any
task starts."""

import asyncio

import pytest

import velmor._velmor_postgres as m

NOWHERE = "http://127.0.0.1:1"


def notes(exc):
    return getattr(exc, "__notes__", [])


async def call_and_cancel(fn, *args, **kwargs):
    fut = fn(*args, **kwargs)
    assert isinstance(fut, asyncio.Future)
    fut.cancel()
    return fut


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {"database": "d"}, "connect_local() missing required argument 'endpoints' (pos 1)"),
    (([NOWHERE],), {}, "connect_local() missing required argument 'database' (pos 2)"),
    (([NOWHERE], "d"), {}, "connect_local() takes exactly 1 positional argument (2 given)"),
    (([NOWHERE],), {"database": "d", "endpoints": [NOWHERE]},
     "argument for connect_local() given by name ('endpoints') and position (1)"),
    (([NOWHERE],), {"database": "d", "bogus": 1}, "'bogus' is an invalid keyword argument for connect_local()"),
])
async def test_argument_count_and_name_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        m.connect_local(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs, exc, message, note", [
    ({"endpoints": NOWHERE}, TypeError, None, "endpoints"),
    ({"endpoints": [1]}, TypeError, None, "endpoints"),
    ({"database": 5}, TypeError, None, "database"),
    ({"tls": 1}, TypeError, None, "tls"),
    ({"tls": None}, TypeError, None, "tls"),
    ({"tls": True, "tls_ca": "pem text"}, TypeError, None, "tls_ca"),
    ({"tls": True, "tls_ca": [256]}, OverflowError, None, "tls_ca"),
    ({"tls_ca": b"pem"}, ValueError, "custom TLS options require an https:// endpoint", None),
    ({"tls_domain": "x"}, ValueError, "custom TLS options require an https:// endpoint", None),
    ({"segment_cache_directory": "/tmp/c"}, ValueError, "segment cache requires both a directory and capacity", None),
    ({"segment_cache_memory_bytes": 10}, ValueError, "segment cache requires both a directory and capacity", None),
    ({"segment_cache_capacity_bytes": 10}, ValueError, "segment cache requires both a directory and capacity", None),
    ({"segment_cache_directory": "/tmp/c", "segment_cache_capacity_bytes": 100}, ValueError,
     "segment cache requires direct_storage=True", None),
    ({"segment_cache_directory": "/tmp/c", "segment_cache_capacity_bytes": -1}, OverflowError, None,
     "segment_cache_capacity_bytes"),
    ({"segment_cache_directory": "/tmp/c", "segment_cache_capacity_bytes": 2**64}, OverflowError, None,
     "segment_cache_capacity_bytes"),
    ({"segment_cache_directory": "/tmp/c", "segment_cache_capacity_bytes": "1"}, TypeError, None,
     "segment_cache_capacity_bytes"),
])
async def test_connect_local_argument_rules(kwargs, exc, message, note):
    full = {"endpoints": [NOWHERE], "database": "d", **kwargs}
    with pytest.raises(exc) as info:
        m.connect_local(**full)
    if message is not None:
        assert str(info.value) == message
    if note is not None:
        assert f"while processing '{note}'" in notes(info.value)


@pytest.mark.parametrize("kwargs", [
    {"endpoints": [NOWHERE]},
    {"endpoints": (NOWHERE, NOWHERE)},
    {"endpoints": [NOWHERE], "tls": True, "tls_ca": b"pem"},
    {"endpoints": [NOWHERE], "tls": True, "tls_ca": bytearray(b"pem"), "tls_domain": "x"},
    {"endpoints": [NOWHERE], "tls": True, "tls_ca": [1, 2, 255]},
    {"endpoints": [NOWHERE], "direct_storage": True},
    {"endpoints": [NOWHERE], "direct_storage": True, "segment_cache_directory": "/tmp/c",
     "segment_cache_capacity_bytes": 2**30},
])
async def test_connect_local_accepts(kwargs):
    await call_and_cancel(m.connect_local, database="d", **kwargs)


async def test_connect_remote_argument_rules():
    with pytest.raises(TypeError) as info:
        m.connect_remote([NOWHERE], database="d")
    assert "while processing 'endpoint'" in notes(info.value)
    with pytest.raises(ValueError, match="custom TLS options require an https:// endpoint"):
        m.connect_remote(NOWHERE, database="d", tls_ca=b"x")
    with pytest.raises(TypeError):
        m._discover_storage_backend(NOWHERE, database="d")
    await call_and_cancel(m.connect_remote, "not even a uri", database="d")


async def test_empty_endpoint_list_fails_without_network():
    from velmor.errors import ConnectionFailedError

    with pytest.raises(ConnectionFailedError) as info:
        await m.connect_local([], database="d")
    assert str(info.value) == "at least one transactor endpoint is required"
    assert info.value.grpc_code is None


@pytest.mark.parametrize("endpoint", ["", "   ", "\t\n"])
async def test_blank_peer_server_endpoint(endpoint):
    from velmor.errors import ConnectionFailedError

    with pytest.raises(ConnectionFailedError, match="^a peer-server endpoint is required$"):
        await m.connect_remote(endpoint, database="d")


def test_every_entry_needs_a_running_loop():
    for call in (lambda: m.connect_local([NOWHERE], database="d"),
                 lambda: m.connect_remote(NOWHERE, database="d"),
                 lambda: m._discover_storage_backend([NOWHERE], database="d")):
        with pytest.raises(RuntimeError):
            call()


async def test_every_parameter_is_extracted_before_the_tls_rule():
    with pytest.raises(TypeError) as info:
        m.connect_local([NOWHERE], database="d", tls_ca=b"x", direct_storage="yes")
    assert "while processing 'direct_storage'" in notes(info.value)
