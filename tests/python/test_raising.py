"""How failures are raised: velmor.errors imported at every raise, its
fallbacks, and the class cache of the value boundary loaded on first need."""

import subprocess
import sys
import textwrap

import pytest

import velmor._velmor_postgres as m
from velmor import ClosedError, as_of, current


def run_child(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


@pytest.fixture
async def closed_db(fake_transactor):
    conn = await m.connect_local([fake_transactor.endpoint], database="test")
    db = await conn.db()
    await conn.close()
    return conn, db


async def test_errors_module_is_imported_at_every_raise(closed_db, monkeypatch):
    conn, db = closed_db
    monkeypatch.setitem(sys.modules, "velmor.errors", None)
    with pytest.raises(ModuleNotFoundError):
        db.stats(as_of(1))
    with pytest.raises(ModuleNotFoundError):
        await conn.db()
    monkeypatch.undo()
    with pytest.raises(ClosedError):
        db.stats(as_of(1))  # the next raise tries the import again


async def test_class_that_rejects_grpc_code_raises_its_type_error(closed_db, monkeypatch):
    _, db = closed_db
    import velmor.errors as errors

    class Strict(Exception):
        def __init__(self, message):
            super().__init__(message)

    monkeypatch.setattr(errors, "ClosedError", Strict)
    with pytest.raises(TypeError):
        db.stats(as_of(1))
    monkeypatch.delattr(errors, "ClosedError")
    with pytest.raises(AttributeError):
        await db.stats(current())


async def test_class_returning_a_non_exception(closed_db, monkeypatch):
    _, db = closed_db
    import velmor.errors as errors

    monkeypatch.setattr(errors, "ClosedError", lambda message, grpc_code=None: "not an exception")
    with pytest.raises(TypeError, match="non-exception"):
        db.stats(as_of(1))


def test_boundary_classes_load_on_first_need_and_retry_after_failure():
    child = run_child("""
        import sys
        import velmor._velmor_postgres as m
        sys.modules["velmor.values"] = None
        # Plain values need no class.
        for plain in (1, "a", None, True, 1.5, b"x"):
            assert m._roundtrip(plain) == plain
        try:
            m._roundtrip(object())
        except ImportError:
            pass
        else:
            raise SystemExit("expected ImportError")
        del sys.modules["velmor.values"]
        from velmor.values import Keyword
        assert m._roundtrip(Keyword("a")) == Keyword("a")
        print("ok")
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "ok"


def test_wire_refusal_on_the_way_in_is_a_decode_error():
    from velmor.errors import DecodeError

    deepest = 1
    for _ in range(255):
        deepest = [deepest]
    assert m._roundtrip(deepest) == deepest
    with pytest.raises((DecodeError, ValueError)):
        m._roundtrip([deepest])
