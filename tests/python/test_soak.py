"""A soak of the client under faults at random (tests/python/soak.py): 16
threads of reads, write streams, puts, appends, renames, deletes and bucket
calls while the emulator gives 5 % of the requests a fault of a random
kind; then a shorter one with half its threads on the asyncio client and a
share of their calls cancelled at random moments. No wrong byte may reach
a reader, no call may report an outcome that storage contradicts, nothing
may hang, and closing the clients leaves no thread and no upload they knew
of behind.

YORV_SOAK_SECONDS and YORV_ASYNC_SOAK_SECONDS set how long the calls run
(default 30 and 10: with the final checks about a minute on a loaded
two-core machine); `make bench` runs them longer (bench/bench_py_soak.py)."""

from __future__ import annotations

import os

from conftest import AK, REGION, SK
from soak import run_soak

SECONDS = float(os.environ.get("YORV_SOAK_SECONDS", "30"))
ASYNC_SECONDS = float(os.environ.get("YORV_ASYNC_SOAK_SECONDS", "10"))


def assert_sound(report):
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


def test_soak_under_faults_at_random(yorv, emulator):
    report = run_soak(yorv, emulator, emulator.endpoint, (REGION, AK, SK), SECONDS)
    print(report.summary())
    assert_sound(report)


# Half the threads on the asyncio client, a fifth of their calls cancelled:
# the cancellations did land, on single calls and inside write streams and
# read passes.
def test_soak_of_the_async_client_with_cancellations(yorv, emulator):
    report = run_soak(yorv, emulator, emulator.endpoint, (REGION, AK, SK), ASYNC_SECONDS,
                      threads=8, async_threads=4, seed=20240522)
    print(report.summary())
    assert_sound(report)
    assert {"write", "read"} <= set(report.cancelled)
