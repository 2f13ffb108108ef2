"""Interpreter exit and closed loops while calls are in flight."""

import asyncio
import subprocess
import sys
import textwrap

import velmor._velmor_postgres as m
from velmor import Index, Keyword, current


def run_child(code: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=60)


def test_exit_with_calls_in_flight_never_crashes(fake_transactor):
    # Many reads and a stalled transact are still running when the
    # interpreter exits; the workers must neither crash nor hang it.
    fake_transactor.command("stall Transact")
    child = run_child("""
        import asyncio, os, sys
        import velmor._velmor_postgres as m
        from velmor import Keyword, current

        async def main():
            conn = await m.connect_local([sys.argv[1]], database="test")
            db = await conn.db()
            q = [Keyword("find"), Keyword("x")]
            pending = [db.stats(current()) for _ in range(200)]
            pending.append(conn.transact([]))
            pending.extend(conn.sync() for _ in range(50))
            await asyncio.sleep(0)
            print("exiting", flush=True)
            os._exit(0) if len(sys.argv) > 2 else None
            sys.exit(0)

        asyncio.run(main())
    """, fake_transactor.endpoint)
    assert child.returncode == 0, child.stderr
    assert "exiting" in child.stdout
    assert "Fatal" not in child.stderr and "panic" not in child.stderr


def test_exit_without_running_loop_with_many_pending(fake_transactor):
    # The loop is abandoned (not closed) with futures pending, then the
    # interpreter exits while workers try to deliver.
    child = run_child("""
        import asyncio, sys, threading
        import velmor._velmor_postgres as m
        from velmor import current

        loop = asyncio.new_event_loop()
        async def start():
            conn = await m.connect_local([sys.argv[1]], database="test")
            db = await conn.db()
            return conn, [db.stats(current()) for _ in range(500)]
        conn, futures = loop.run_until_complete(start())
        print("leaving", flush=True)
    """, fake_transactor.endpoint)
    assert child.returncode == 0, child.stderr
    assert "leaving" in child.stdout


def test_result_after_loop_closed_is_dropped_quietly(fake_transactor):
    loop = asyncio.new_event_loop()

    async def start():
        conn = await m.connect_local([fake_transactor.endpoint], database="test")
        fake_transactor.command("stall Sync")
        db = await conn.db()
        return conn, [db.stats(current()) for _ in range(100)] + [conn.sync()]

    conn, futures = loop.run_until_complete(start())
    loop.close()  # the completions arrive at a closed loop
    import time

    time.sleep(0.3)
    del futures, conn
    # The module still works on a new loop.
    assert asyncio.run(_stats(fake_transactor.endpoint)) >= 0


async def _stats(endpoint):
    conn = await m.connect_local([endpoint], database="test")
    db = await conn.db()
    stats = await db.stats(current())
    await conn.close()
    return stats.basis_t
