"""Many calls at once from several event loops in threads, with
cancellations, closes and loops that close while calls are in flight: the
bridge must deliver every result it owes exactly once, drop the rest
quietly, and never crash."""

import asyncio
import random
import threading

import velmor._velmor_postgres as m
from velmor import ClosedError, current


async def churn(endpoint: str, seed: int, rounds: int) -> None:
    rnd = random.Random(seed)
    for _ in range(rounds):
        conn = await m.connect_local([endpoint], database="test")
        db = await conn.db()
        futures = [db.stats(current()) for _ in range(150)] + [conn.db() for _ in range(10)] + [conn.sync()]
        cancelled = set()
        for i, f in enumerate(futures):
            if rnd.random() < 0.3 and f.cancel():
                cancelled.add(i)
        if rnd.random() < 0.5:
            await asyncio.sleep(0)
        closing = rnd.random() < 0.3
        if closing:
            futures.append(conn.close())
        results = await asyncio.gather(*futures, return_exceptions=True)
        for i, r in enumerate(results):
            if i in cancelled:
                assert isinstance(r, asyncio.CancelledError)
            elif isinstance(r, BaseException):
                # Only a close racing the reads may fail them.
                assert closing and isinstance(r, (ClosedError, asyncio.CancelledError)), repr(r)
        await conn.close()


def run_in_thread(endpoint: str, seed: int, errors: list, leave_in_flight: bool) -> None:
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(churn(endpoint, seed, 4))
        if leave_in_flight:
            async def leave():
                conn = await m.connect_local([endpoint], database="test")
                db = await conn.db()
                return conn, [db.stats(current()) for _ in range(100)]
            # The loop closes with these still running: their results are
            # dropped quietly.
            kept = loop.run_until_complete(leave())
            del kept
    except BaseException as e:  # reported to the test thread
        errors.append(e)
    finally:
        loop.close()


async def test_many_loops_with_cancellations_and_closes(fake_transactor):
    errors: list = []
    threads = [threading.Thread(target=run_in_thread, args=(fake_transactor.endpoint, i, errors, i % 2 == 0))
               for i in range(4)]
    for t in threads:
        t.start()
    await churn(fake_transactor.endpoint, 99, 4)
    for t in threads:
        await asyncio.to_thread(t.join)
    assert not errors, errors
    # The module still works afterwards.
    conn = await m.connect_local([fake_transactor.endpoint], database="test")
    db = await conn.db()
    assert (await db.stats(current())).basis_t >= 0
    await conn.close()


async def test_cancelling_after_the_result_is_set(fake_transactor):
    conn = await m.connect_local([fake_transactor.endpoint], database="test")
    db = await conn.db()
    futures = [db.stats(current()) for _ in range(200)]
    await asyncio.gather(*futures)
    assert not any(f.cancel() for f in futures)  # done futures refuse cancellation
    assert all(f.result().basis_t >= 0 for f in futures)
    await conn.close()


async def test_calls_cancelled_as_they_start(fake_transactor):
    # Cancelled at once, often before the task has started listening for
    # cancellation: the signal and the task's start must not race.
    conn = await m.connect_local([fake_transactor.endpoint], database="test")
    for _ in range(40):
        futures = [m.connect_local(["http://127.0.0.1:1"], database="d") for _ in range(20)]
        futures += [conn.sync() for _ in range(20)]
        for f in futures:
            f.cancel()
        results = await asyncio.gather(*futures, return_exceptions=True)
        assert all(isinstance(r, asyncio.CancelledError) for r in results)
    await conn.close()
