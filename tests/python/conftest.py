"""Shared fixtures: the installed extension, and the fake transactor process."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def fake_transactor_path() -> Path | None:
    configured = os.environ.get("VELMOR_FAKE_TRANSACTOR")
    candidates = [Path(configured)] if configured else [
        ROOT / "build" / "tests" / "support" / "link" / "velmor_fake_transactor",
        ROOT / "build-python" / "tests" / "support" / "link" / "velmor_fake_transactor",
    ]
    for c in candidates:
        if c.is_file() and os.access(c, os.X_OK):
            return c
    return None


class FakeTransactor:
    """The fake transactor executable on 127.0.0.1, driven over stdin."""

    def __init__(self, *args: str) -> None:
        path = fake_transactor_path()
        if path is None:
            missing = "fake transactor executable not built (set VELMOR_FAKE_TRANSACTOR)"
            # Under CI a missing executable means a broken build: fail rather than skip.
            if os.environ.get("CI", "").lower() == "true":
                pytest.fail(missing, pytrace=False)
            pytest.skip(missing)
        self.proc = subprocess.Popen([str(path), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("fake transactor did not start: " + self.proc.stderr.read())
        self.port = int(line.strip())
        self.endpoint = f"http://127.0.0.1:{self.port}"

    def command(self, text: str) -> str:
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().strip()
        if not reply.startswith("ok"):
            raise RuntimeError(f"fake transactor: {text!r} -> {reply!r}")
        return reply[2:].strip()

    def close(self) -> None:
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def fake_transactor():
    ft = FakeTransactor()
    yield ft
    ft.close()


@pytest.fixture
def make_fake_transactor():
    started: list[FakeTransactor] = []

    def make(*args: str) -> FakeTransactor:
        ft = FakeTransactor(*args)
        started.append(ft)
        return ft

    yield make
    for ft in started:
        ft.close()


@pytest.fixture(scope="session")
def native():
    import velmor._velmor_postgres as m

    return m


PG_BIN = Path("/usr/lib/postgresql/15/bin")


@pytest.fixture(scope="session")
def pg_server(tmp_path_factory):
    """A PostgreSQL 15 server on 127.0.0.1 with a free port, run as the
    postgres user in a temporary data directory, trust authentication."""
    import pwd
    import shutil
    import socket
    import time

    if not (PG_BIN / "postgres").exists():
        pytest.skip("PostgreSQL 15 server binaries are not installed")
    try:
        pw = pwd.getpwnam("postgres")
    except KeyError:
        pytest.skip("no postgres user")
    if os.geteuid() != 0 and os.geteuid() != pw.pw_uid:
        pytest.skip("cannot run the server as the postgres user")
    import tempfile

    # Outside pytest's own temporary root, which only its owner may enter.
    base = Path(tempfile.mkdtemp(prefix="velmor-pg-"))
    os.chmod(base, 0o755)
    data = base / "data"
    run_as = {} if os.geteuid() == pw.pw_uid else {"user": pw.pw_uid, "group": pw.pw_gid, "extra_groups": []}
    os.chown(base, pw.pw_uid, pw.pw_gid)
    subprocess.run([str(PG_BIN / "initdb"), "-D", str(data), "-A", "trust", "-U", "postgres", "-E", "UTF8",
                    "--locale=C", "-N", "--no-instructions"], check=True, capture_output=True, **run_as)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    log = open(base / "server.log", "wb")
    proc = subprocess.Popen([str(PG_BIN / "postgres"), "-D", str(data), "-p", str(port), "-k", str(base),
                             "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off"],
                            stdout=log, stderr=subprocess.STDOUT, **run_as)
    deadline = time.time() + 30
    while True:
        ready = subprocess.run([str(PG_BIN / "pg_isready"), "-h", "127.0.0.1", "-p", str(port)],
                               capture_output=True)
        if ready.returncode == 0:
            break
        if time.time() > deadline or proc.poll() is not None:
            proc.kill()
            pytest.fail("PostgreSQL did not start: " + (base / "server.log").read_text())
        time.sleep(0.1)
    yield f"host=127.0.0.1 port={port} dbname=postgres user=postgres"
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
    log.close()
    shutil.rmtree(base, ignore_errors=True)
