"""A soak of the client under faults at random (tests/python/soak.py): 16
threads of reads, write streams, puts, appends, renames, deletes and bucket
calls while the emulator gives 5 % of the requests a fault of a random
kind. No wrong byte may reach a reader, no call may report an outcome that
storage contradicts, nothing may hang, and closing the client leaves no
thread and no upload it knew of behind.

YORV_SOAK_SECONDS sets how long the calls run (default 30: with the final
checks about a minute on a loaded two-core machine); `make bench` runs it
longer (bench/bench_py_soak.py)."""

from __future__ import annotations

import os

from conftest import AK, REGION, SK
from soak import run_soak

SECONDS = float(os.environ.get("YORV_SOAK_SECONDS", "30"))


def test_soak_under_faults_at_random(yorv, emulator):
    report = run_soak(yorv, emulator, emulator.endpoint, (REGION, AK, SK), SECONDS)
    print(report.summary())
    assert report.wrong_bytes == 0
    assert report.misreported == []
    assert report.hung == []
    assert report.leaked_threads == 0
    assert report.leaked_uploads == []
    # The faults did happen, and every kind of call ran and mostly succeeded.
    assert sum(report.faults.values()) > 0
    assert set(report.calls) == {"read", "put", "stream", "append", "rename", "delete",
                                 "bucket"}
    assert report.read_bytes > 0
    assert sum(report.failed.values()) < report.total_calls / 2
