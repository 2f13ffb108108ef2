"""The module's surface: names, classes, signatures."""

import inspect

import pytest

import velmor._velmor_postgres as m

EXPECTED_ALL = ["connect_remote", "connect_local", "_roundtrip", "_storage_backends",
                "_discover_storage_backend", "_PeerBackend", "_DbBackend"]


def test_all_lists_functions_then_classes():
    assert m.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert getattr(m, name) is not None


def test_extension_is_the_stable_abi_build():
    assert m.__file__.endswith("_velmor_postgres.abi3.so")


@pytest.mark.parametrize("cls, name", [(m._PeerBackend, "_PeerBackend"), (m._DbBackend, "_DbBackend")])
def test_classes_cannot_be_made_or_subclassed(cls, name):
    assert cls.__module__ == "velmor._velmor"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("X", (cls,), {})


def test_storage_backends_is_a_fresh_list_each_time():
    first = m._storage_backends()
    assert first == ["filesystem", "postgres"]
    first.append("x")
    assert m._storage_backends() == ["filesystem", "postgres"]


def test_connect_local_signature():
    sig = inspect.signature(m.connect_local)
    params = list(sig.parameters.values())
    assert params[0].name == "endpoints"
    assert params[0].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params[1:])
    assert sig.parameters["database"].default is inspect.Parameter.empty
    assert sig.parameters["tls"].default is False
    assert sig.parameters["segment_cache_memory_bytes"].default is None
    assert m.connect_local.__doc__ is None


@pytest.mark.parametrize("fn, text", [
    (m.connect_remote, "(endpoint, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)"),
    (m._roundtrip, "(value)"),
    (m._storage_backends, "()"),
    (m._discover_storage_backend, "(endpoints, *, database, token=None, tls=False, tls_ca=None, tls_domain=None)"),
    (m._DbBackend.query, "($self, view, query, args, fuel=None)"),
    (m._DbBackend.datoms, "($self, view, index, components, limit)"),
    (m._PeerBackend.transact, "($self, tx_data)"),
    (m._PeerBackend.db, "($self)"),
])
def test_text_signatures(fn, text):
    assert fn.__text_signature__ == text


def test_functions_are_bound_to_the_module():
    assert m.connect_local.__self__ is m
    assert m.connect_local.__module__ == m.__name__


def test_database_name_is_read_only_property():
    assert isinstance(m._PeerBackend.__dict__["database_name"], type(m._DbBackend.__dict__["database_name"]))


def test_no_running_loop_is_a_runtime_error():
    with pytest.raises(RuntimeError):
        m.connect_local(["http://127.0.0.1:1"], database="d")
