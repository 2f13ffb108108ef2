"""Benchmarks of the Python module, from asyncio, in one command:

    python bench/python/bench.py [--people /work/shared/bench/people-20k.json]

Needs the installed package and the fake transactor executable (the
VELMOR_FAKE_TRANSACTOR environment variable, or build/tests/support/link/).
Reports microseconds per call:
  - a local `stats` round trip, one at a time (with the event loop thread's
    CPU time per call) and 1000 concurrent;
  - for comparison, what asyncio alone costs for a round trip through
    call_soon_threadsafe: from the loop's own thread (no sleep, no wake-up)
    and from another thread woken for each call (the shape of every call of
    the module: one wake-up of a worker, one of the loop);
  - local queries of the people data set (queries.edn beside it), one at a
    time and 100 concurrent;
  - converting a 100k-row result of mixed values (Python -> native -> Python);
  - transact plus read-your-write (a query that sees it) against the fake
    transactor on loopback.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

import velmor._velmor_postgres as m
from velmor import EdnList, Keyword, Symbol, Tagged, current

ROOT = Path(__file__).resolve().parents[2]
K = Keyword


def fake_transactor_path() -> str:
    env = os.environ.get("VELMOR_FAKE_TRANSACTOR")
    for p in ([env] if env else []) + [str(ROOT / "build/tests/support/link/velmor_fake_transactor"),
                                       str(ROOT / "build-python/tests/support/link/velmor_fake_transactor")]:
        if p and os.access(p, os.X_OK):
            return p
    sys.exit("fake transactor executable not found; set VELMOR_FAKE_TRANSACTOR")


class Transactor:
    def __init__(self, *args: str) -> None:
        self.proc = subprocess.Popen([fake_transactor_path(), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.endpoint = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"

    def close(self) -> None:
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout=10)


async def per_call(make, n: int, cpu: list[float] | None = None) -> float:
    t0 = time.perf_counter()
    c0 = time.thread_time()
    for _ in range(n):
        await make()
    if cpu is not None:
        cpu.append((time.thread_time() - c0) / n * 1e6)
    return (time.perf_counter() - t0) / n * 1e6


async def concurrent(make, n: int) -> float:
    t0 = time.perf_counter()
    await asyncio.gather(*(make() for _ in range(n)))
    return (time.perf_counter() - t0) / n * 1e6


def best(samples):
    return f"median {statistics.median(samples):8.1f} us, best {min(samples):8.1f} us"


# ---- the EDN reader for queries.edn (just what the file uses) ----

def read_edn(text: str):
    pos = 0

    def skip():
        nonlocal pos
        while pos < len(text):
            c = text[pos]
            if c in " \t\r\n,":
                pos += 1
            elif c == ";":
                while pos < len(text) and text[pos] != "\n":
                    pos += 1
            else:
                break

    def value():
        nonlocal pos
        skip()
        c = text[pos]
        if c in "[(":
            close = "]" if c == "[" else ")"
            pos += 1
            items = []
            while True:
                skip()
                if text[pos] == close:
                    pos += 1
                    return items if c == "[" else EdnList(items)
                items.append(value())
        if c == "{":
            pos += 1
            out = {}
            while True:
                skip()
                if text[pos] == "}":
                    pos += 1
                    return out
                k = value()
                out[k] = value()
        if c == '"':
            end = pos + 1
            buf = []
            while text[end] != '"':
                if text[end] == "\\":
                    end += 1
                buf.append(text[end])
                end += 1
            pos = end + 1
            return "".join(buf)
        end = pos
        while end < len(text) and text[end] not in " \t\r\n,()[]{}\";":
            end += 1
        tok = text[pos:end]
        pos = end
        if tok.startswith(":"):
            return Keyword(tok[1:])
        if tok in ("true", "false"):
            return tok == "true"
        if tok == "nil":
            return None
        try:
            return int(tok)
        except ValueError:
            pass
        try:
            return float(tok)
        except ValueError:
            return Symbol(tok)

    return value()


def people_schema(schema: dict) -> str:
    types = {"string": "string", "long": "long", "keyword": "keyword", "ref": "ref"}
    defs = []
    for name, spec in schema.items():
        parts = [f":db/ident :{name}", f":db/valueType :db.type/{types[spec['type']]}",
                 f":db/cardinality :db.cardinality/{spec['cardinality']}"]
        if spec.get("index"):
            parts.append(":db/index true")
        if spec.get("unique"):
            parts.append(f":db/unique :db.unique/{spec['unique']}")
        defs.append("{" + " ".join(parts) + "}")
    return "[" + " ".join(defs) + "]"


async def load_people(conn, data: dict, chunk: int = 2000) -> None:
    # Two passes, each in transactions small enough for one message: the
    # persons with their own values, then their references by lookup ref.
    schema = data["schema"]
    own: dict[int, dict] = {}
    refs: dict[int, dict] = {}
    for e, attr, v in data["datoms"]:
        t = schema[attr]["type"]
        if t == "ref":
            form = refs.setdefault(e, {K("db/id"): [K("person/id"), e]})
            v = [K("person/id"), v]
        else:
            form = own.setdefault(e, {K("db/id"): f"p{e}"})
            if t == "keyword":
                v = Keyword(v[1:])
        if schema[attr]["cardinality"] == "many":
            form.setdefault(K(attr), []).append(v)
        else:
            form[K(attr)] = v
    for forms in (list(own.values()), list(refs.values())):
        for i in range(0, len(forms), chunk):
            await conn.transact(forms[i:i + chunk])


async def bench_stats(endpoint: str) -> None:
    conn = await m.connect_local([endpoint], database="test")
    db = await conn.db()
    v = current()
    await per_call(lambda: db.stats(v), 2000)
    cpu: list[float] = []
    seq = [await per_call(lambda: db.stats(v), 5000, cpu) for _ in range(5)]
    conc = [await concurrent(lambda: db.stats(v), 1000) for _ in range(5)]
    print(f"local stats round trip, one at a time:   {best(seq)} "
          f"(loop thread CPU {statistics.median(cpu):.1f} us per call)")
    print(f"local stats round trip, 1000 concurrent: {best(conc)} per call")
    await conn.close()


async def bench_asyncio_alone() -> None:
    # The same measurement of what asyncio itself costs, with no module:
    # a future completed through call_soon_threadsafe from the loop's own
    # thread, and from a thread that is woken for each call.
    loop = asyncio.get_running_loop()

    def same_thread():
        f = loop.create_future()
        loop.call_soon_threadsafe(f.set_result, None, context=None)
        return f

    go = threading.Semaphore(0)
    box: list = []

    def worker() -> None:
        while True:
            go.acquire()
            f = box.pop()
            if f is None:
                return
            loop.call_soon_threadsafe(f.set_result, None, context=None)

    def other_thread():
        f = loop.create_future()
        box.append(f)
        go.release()
        return f

    t = threading.Thread(target=worker, daemon=True)
    t.start()
    for name, make in (("from the loop's thread", same_thread), ("from a woken thread   ", other_thread)):
        await per_call(make, 2000)
        cpu: list[float] = []
        samples = [await per_call(make, 5000, cpu) for _ in range(5)]
        print(f"asyncio alone, call_soon_threadsafe {name}: {best(samples)} "
              f"(loop thread CPU {statistics.median(cpu):.1f} us per call)")
    box.append(None)
    go.release()
    t.join()


async def bench_queries(people: Path) -> None:
    data = json.loads(people.read_text())
    queries = read_edn((people.parent / "queries.edn").read_text())
    with tempfile.NamedTemporaryFile("w", suffix=".edn", delete=False) as f:
        f.write(people_schema(data["schema"]))
    ft = Transactor("--schema", f.name)
    try:
        conn = await m.connect_local([ft.endpoint], database="test")
        t0 = time.perf_counter()
        await load_people(conn, data)
        print(f"loaded {people.name} through transact in {time.perf_counter() - t0:.2f} s")
        # The parsed data set is a few hundred thousand Python objects that
        # every full collection of the cyclic garbage collector would walk;
        # result lists built by the queries below trigger such collections.
        del data
        db = await conn.sync()
        v = current()
        for q in queries:
            name, query, args = q[K("name")], q[K("query")], tuple(q.get(K("args"), []))
            try:
                result = await db.query(v, query, args)
            except Exception as e:  # a query the engine refuses is reported, not fatal
                print(f"  {name}: {type(e).__name__}: {e}")
                continue
            n = 20
            seq = [await per_call(lambda: db.query(v, query, args), n) for _ in range(3)]
            conc = [await concurrent(lambda: db.query(v, query, args), 100) for _ in range(3)]
            rows = len(result) if isinstance(result, list) else 1
            print(f"  {name:>4} ({rows:6d} rows): one at a time {min(seq):10.1f} us, "
                  f"100 concurrent {min(conc):10.1f} us per call")
        await conn.close()
    finally:
        ft.close()
        os.unlink(f.name)


def bench_convert() -> None:
    ts = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    rows = [[i, f"name-{i}", i * 0.5, Keyword("person/name"), i % 2 == 0, None, ts, uuid.UUID(int=i), b"\x01\x02",
             {Keyword("k"): i}, Tagged("t", i)] for i in range(100_000)]
    m._roundtrip(rows[:10])
    samples = []
    for _ in range(3):
        t0 = time.perf_counter()
        m._roundtrip(rows)
        samples.append(time.perf_counter() - t0)
    print(f"100k rows x 11 mixed values, Python -> native -> wire -> Python: best {min(samples) * 1e3:.1f} ms "
          f"({min(samples) / 100_000 * 1e6:.2f} us per row)")


async def bench_transact(endpoint: str) -> None:
    conn = await m.connect_local([endpoint], database="test")
    q = [K("find"), Symbol("?e"), K("in"), Symbol("$"), Symbol("?n"), K("where"),
         [Symbol("?e"), K("person/name"), Symbol("?n")]]
    samples = []
    for i in range(300):
        t0 = time.perf_counter()
        report = await conn.transact([{K("db/id"): "x", K("person/name"): f"n{i}"}])
        found = await report.db_after.query(current(), q, (f"n{i}",))
        samples.append((time.perf_counter() - t0) * 1e6)
        assert found == [[report.tempids["x"]]]
    print(f"transact + read-your-write (local peer, fake transactor on loopback): {best(samples[20:])}")
    await conn.close()


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--people", type=Path, default=Path("/work/shared/bench/people-20k.json"))
    args = parser.parse_args()
    # Round trips are mostly thread wake-ups, whose cost depends on what
    # else the machine runs: the load average is printed beside the figures.
    print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} processors")
    ft = Transactor()
    try:
        await bench_stats(ft.endpoint)
        await bench_asyncio_alone()
        await bench_transact(ft.endpoint)
    finally:
        ft.close()
    bench_convert()
    if args.people.is_file():
        await bench_queries(args.people)
    else:
        print(f"{args.people} not found: query benchmark skipped")


if __name__ == "__main__":
    asyncio.run(main())
