"""The README's demo runs end to end and prints what it promises."""

from __future__ import annotations

import os
import subprocess
import sys

from conftest import ROOT, fake_transactor_path


def test_demo_runs_and_reports_each_step():
    path = fake_transactor_path()
    assert path is not None, "the fake transactor executable is not built"
    env = dict(os.environ, VELMOR_FAKE_TRANSACTOR=str(path), VELMOR_DEMO_PEOPLE="300")
    run = subprocess.run([sys.executable, str(ROOT / "demo" / "demo.py")], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    for step in ("load 300 people and publish a snapshot", "connect_local with direct storage",
                 "transact one person", "query with a recursive rule", "pull with nested friends",
                 "datoms: AVET scan of age 33", "as-of view before the transaction", "stats",
                 "a bad query raises QueryError", "connect_remote: the rule query again"):
        assert step in out, f"missing step {step!r} in:\n{out}"
    assert "same result" in out
    assert "as of " in out and ": 0 rows; older handle: 0; now: 1" in out
    assert "unknown ident :no/such" in out
    assert "demo finished in" in out
