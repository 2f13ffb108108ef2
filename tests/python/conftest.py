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
            pytest.skip("fake transactor executable not built (set VELMOR_FAKE_TRANSACTOR)")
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
