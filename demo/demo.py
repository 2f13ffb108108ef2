"""A walk through the velmor client from asyncio.

Starts the stand-in transactor of the test harness on 127.0.0.1 (a small
fake that keeps a real transaction log; it is not the velmor transactor),
loads a generated people dataset, publishes a snapshot of it into a
filesystem store, and then uses the client as an application would:
connect locally with direct storage and a segment cache, transact, query
with a rule, pull, scan an index, read an as-of view and statistics, and
run the same query through a remote connection to a peer server.

Run it with `bash scripts/demo`, which builds what it needs first.
"""

from __future__ import annotations

import asyncio
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import velmor
from velmor import EdnList, Keyword, Symbol, errors
from velmor._velmor_postgres import connect_local, connect_remote

ROOT = Path(__file__).resolve().parents[1]
PEOPLE = int(os.environ.get("VELMOR_DEMO_PEOPLE", "2000"))


def K(text: str) -> Keyword:
    return Keyword(text)


def S(text: str) -> Symbol:
    return Symbol(text)


def L(*items) -> EdnList:
    return EdnList(list(items))


class StandIn:
    """The fake transactor executable, driven over its stdin."""

    def __init__(self, *args: str) -> None:
        path = os.environ.get("VELMOR_FAKE_TRANSACTOR") or str(
            ROOT / "build" / "tests" / "support" / "link" / "velmor_fake_transactor")
        if not Path(path).is_file():
            sys.exit(f"demo: the stand-in transactor is not built at {path}; run `bash scripts/demo`")
        self.proc = subprocess.Popen([path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.endpoint = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"

    def command(self, text: str) -> str:
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().strip()
        if not reply.startswith("ok"):
            raise RuntimeError(f"stand-in transactor: {text} -> {reply}")
        return reply[2:].strip()

    def close(self) -> None:
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout=10)


class Steps:
    def __init__(self) -> None:
        self.started = time.perf_counter()

    def show(self, title: str, started: float, detail: str = "") -> None:
        ms = (time.perf_counter() - started) * 1000
        print(f"{title:<44} {ms:9.2f} ms" + (f"   {detail}" if detail else ""))


def people(n: int, rng: random.Random) -> list[dict]:
    first = ["Ada", "Bo", "Cy", "Di", "Ed", "Flo", "Gus", "Hal", "Ivy", "Jo", "Kai", "Lu"]
    tags = [K("tag/chess"), K("tag/running"), K("tag/cooking"), K("tag/music"), K("tag/climbing")]
    out = []
    for i in range(n):
        name = f"{first[i % len(first)]} {i:05d}"
        out.append({
            K("db/id"): f"p{i}",
            K("person/name"): name,
            K("person/email"): f"person{i}@example.org",
            K("person/age"): rng.randint(18, 90),
            K("person/tags"): set(rng.sample(tags, rng.randint(1, 3))),
        })
    return out


async def load(endpoint: str, rng: random.Random) -> None:
    """Fills the stand-in's log through a plain local connection."""
    conn = await connect_local([endpoint], database="demo")
    rows = people(PEOPLE, rng)
    ids: dict[str, int] = {}
    for start in range(0, len(rows), 500):
        report = await conn.transact(rows[start:start + 500])
        ids.update(report.tempids)
    # Each person befriends a few people with lower numbers: a forest of
    # friendship chains for the rule query below.
    links = []
    for i in range(1, PEOPLE):
        for j in rng.sample(range(i), min(i, 2)):
            links.append([K("db/add"), ids[f"p{i}"], K("person/friend"), ids[f"p{j}"]])
    for start in range(0, len(links), 1000):
        await conn.transact(links[start:start + 1000])
    await conn.close()


async def main() -> None:
    rng = random.Random(7)
    steps = Steps()
    with tempfile.TemporaryDirectory(prefix="velmor-demo-") as tmp:
        data_dir = Path(tmp) / "transactor"
        stand_in = StandIn("--database", "demo", "--publish-fs", str(data_dir), "--peer-server")
        try:
            print(f"stand-in transactor (test fake, not the velmor transactor) at {stand_in.endpoint}\n")

            t = time.perf_counter()
            await load(stand_in.endpoint, rng)
            basis = stand_in.command("publish")
            steps.show(f"load {PEOPLE} people and publish a snapshot", t, f"snapshot basis {basis}")

            t = time.perf_counter()
            conn = await connect_local([stand_in.endpoint], database="demo", direct_storage=True,
                                       segment_cache_directory=str(Path(tmp) / "cache"),
                                       segment_cache_capacity_bytes=64 << 20,
                                       segment_cache_memory_bytes=16 << 20)
            steps.show("connect_local with direct storage", t, f"database {conn.database_name!r}")

            t = time.perf_counter()
            before = await conn.db()
            report = await conn.transact([{K("db/id"): "new", K("person/name"): "Zed 99999",
                                           K("person/age"): 33, K("person/tags"): {K("tag/chess")}}])
            steps.show("transact one person", t,
                       f"basis {report.basis_before} -> {report.basis_t}, tempids {report.tempids}")
            db = report.db_after

            t = time.perf_counter()
            reach = [K("find"), L(S("count"), S("?f")), K("in"), S("$"), S("%"), S("?name"),
                     K("where"), [S("?p"), K("person/name"), S("?name")], L(S("reach"), S("?p"), S("?f"))]
            rules = [[L(S("reach"), S("?a"), S("?b")), [S("?a"), K("person/friend"), S("?b")]],
                     [L(S("reach"), S("?a"), S("?b")), [S("?a"), K("person/friend"), S("?x")],
                      L(S("reach"), S("?x"), S("?b"))]]
            who = f"Ada {((PEOPLE - 1) // 12) * 12:05d}"
            reachable = await db.query(velmor.current(), reach, (rules, who))
            steps.show("query with a recursive rule", t, f"{who} reaches {reachable[0][0]} people")

            t = time.perf_counter()
            adults = await db.query(velmor.current(),
                                    [K("find"), S("?name"), S("?age"), K("where"),
                                     [S("?e"), K("person/tags"), K("tag/chess")],
                                     [S("?e"), K("person/age"), S("?age")], [L(S(">"), S("?age"), 80)],
                                     [S("?e"), K("person/name"), S("?name")]], ())
            steps.show("query: chess players over 80", t, f"{len(adults)} rows, e.g. {sorted(adults)[:2]}")

            t = time.perf_counter()
            tree = await db.pull(velmor.current(),
                                 [K("person/name"), K("person/age"), {K("person/friend"): [K("person/name")]}],
                                 [K("person/name"), who])
            steps.show("pull with nested friends", t, str(tree)[:90])

            t = time.perf_counter()
            rows = await db.datoms(velmor.current(), "avet", (K("person/age"), 33), 5)
            steps.show("datoms: AVET scan of age 33 (limit 5)", t,
                       ", ".join(f"[{d.e} {d.a} {d.v!r}]" for d in rows[:3]))

            t = time.perf_counter()
            then = await before.query(velmor.current(), [K("find"), S("?e"), K("where"),
                                                         [S("?e"), K("person/name"), "Zed 99999"]], ())
            as_of = await db.query(velmor.as_of(int(basis)), [K("find"), S("?e"), K("where"),
                                                              [S("?e"), K("person/name"), "Zed 99999"]], ())
            now = await db.query(velmor.current(), [K("find"), S("?e"), K("where"),
                                                    [S("?e"), K("person/name"), "Zed 99999"]], ())
            steps.show("as-of view before the transaction", t,
                       f"as of {basis}: {len(as_of)} rows; older handle: {len(then)}; now: {len(now)}")

            t = time.perf_counter()
            stats = await db.stats(velmor.current())
            steps.show("stats", t, f"basis {stats.basis_t}, {stats.datom_count} datoms, "
                                   f"{stats.entity_count} entities, {stats.attribute_count} attributes")

            t = time.perf_counter()
            try:
                await db.query(velmor.current(), [K("find"), S("?x"), K("where"), [S("?x"), K("no/such"), S("?y")],
                                                  L(S("reach"), S("?x"), S("?y"))], ())
            except errors.QueryError as e:
                steps.show("a bad query raises QueryError", t, str(e))

            t = time.perf_counter()
            remote = await connect_remote(stand_in.endpoint, database="demo")
            rdb = await remote.db()
            remote_reach = await rdb.query(velmor.current(), reach, (rules, who))
            same = "same result" if remote_reach == reachable else f"DIFFERENT: {remote_reach}"
            steps.show("connect_remote: the rule query again", t, same)
            await remote.close()
            await conn.close()
        finally:
            stand_in.close()
    total = (time.perf_counter() - steps.started) * 1000
    print(f"\ndemo finished in {total:.0f} ms")


if __name__ == "__main__":
    asyncio.run(main())
