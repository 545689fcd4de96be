"""A soak of the client under faults at random (tests/python/soak.py) on
each backend (tests/python/soak_backends.py): 16 threads of reads (passes,
batches, reads at random offsets, streams shared by three readers), write
streams, puts, appends, renames, deletes and bucket calls (those the backend
takes) while the emulator's face for it gives 5 % of the requests a fault of
a random kind; then a shorter one with half its threads on the asyncio
client and a share of their calls cancelled at random moments. No wrong
byte may reach a reader, no call may report an outcome that storage
contradicts, nothing may hang, and closing the clients leaves no thread and
no upload they knew of behind.

YORV_SOAK_SECONDS and YORV_ASYNC_SOAK_SECONDS set how long the calls run on
the public backend (default 30 and 10: with the final checks about a minute
on a loaded two-core machine), YORV_BACKEND_SOAK_SECONDS on each other one
(default 10, both runs); `make bench` runs them longer
(bench/bench_py_soak.py)."""

from __future__ import annotations

import os

from soak import run_soak
from soak_backends import Backend

SECONDS = float(os.environ.get("YORV_SOAK_SECONDS", "30"))
ASYNC_SECONDS = float(os.environ.get("YORV_ASYNC_SOAK_SECONDS", "10"))
BACKEND_SECONDS = float(os.environ.get("YORV_BACKEND_SOAK_SECONDS", "10"))


def seconds(backend: Backend, public: float) -> float:
    return public if backend.name == "public" else BACKEND_SECONDS


def assert_sound(report, backend: Backend):
    assert report.wrong_bytes == 0
    assert report.misreported == []
    assert report.hung == []
    assert report.leaked_threads == 0
    assert report.leaked_uploads == []
    # The faults did happen, and every kind of call the backend takes ran
    # and mostly succeeded.
    assert sum(report.faults.values()) > 0
    assert set(report.calls) == set(backend.calls)
    assert report.read_bytes > 0
    assert sum(report.failed.values()) < report.total_calls / 2


def test_soak_under_faults_at_random(yorv, backend):
    report = run_soak(yorv, backend, seconds(backend, SECONDS))
    print(report.summary())
    assert_sound(report, backend)


# Half the threads on the asyncio client, a fifth of their calls cancelled:
# the cancellations did land, on single calls and inside write streams and
# read passes.
def test_soak_of_the_async_client_with_cancellations(yorv, backend):
    report = run_soak(yorv, backend, seconds(backend, ASYNC_SECONDS), threads=8,
                      async_threads=4, seed=20240522)
    print(report.summary())
    assert_sound(report, backend)
    assert {"write", "read"} <= set(report.cancelled)
