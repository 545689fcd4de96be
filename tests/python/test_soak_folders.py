"""A short soak of copies, folder copies, folder renames and folder deletes
under faults at random (tests/python/soak_folders.py) on each backend: 6
threads while 5 % of the requests meet a fault, then 4 threads with half on
the asyncio client and a fifth of their calls cancelled. No call may report
an outcome that storage contradicts, nothing may hang, and no upload the
client knew of may stay open.

YORV_FOLDER_SOAK_SECONDS sets how long the calls of each run go on
(default 4); bench/bench_py_soak.py runs them longer (BENCH_SOAK_MODE)."""

from __future__ import annotations

import os

from soak import run_soak
from soak_backends import Backend
from soak_folders import WORKERS

SECONDS = float(os.environ.get("YORV_FOLDER_SOAK_SECONDS", "4"))
KINDS = {"copy", "copy_big", "copy_folder", "rename_folder", "delete_folder"}
# Only the public face has hierarchical buckets besides Drell's spaces.
TREE_KINDS = {"rename_folder_tree", "delete_folder_tree"}


def assert_sound(report, backend: Backend) -> None:
    assert report.misreported == []
    assert report.hung == []
    assert report.leaked_threads == 0
    assert report.leaked_uploads == []
    assert sum(report.faults.values()) > 0
    assert set(report.calls) == KINDS | (TREE_KINDS if backend.name == "public" else set())
    assert sum(report.failed.values()) < report.total_calls / 2


def test_folder_calls_under_faults_at_random(yorv, backend):
    report = run_soak(yorv, backend, SECONDS, threads=6, seed=20240611, worker_types=WORKERS)
    print(report.summary())
    assert_sound(report, backend)


def test_folder_calls_of_the_async_client_with_cancellations(yorv, backend):
    report = run_soak(yorv, backend, SECONDS, threads=4, async_threads=2, seed=20240612,
                      worker_types=WORKERS)
    print(report.summary())
    assert_sound(report, backend)
    assert report.cancelled
