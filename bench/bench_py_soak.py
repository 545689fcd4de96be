#!/usr/bin/env python3
"""The soak of tests/python/soak.py run longer: 16 threads of mixed calls on
one client against the emulator while 5 % of the requests meet a fault of a
random kind (error answers, cut and damaged bodies, wrong checksums, slow
answers, answers lost before or after the work was done).

Figures:
- soak_ops_per_s: calls per second over the run (reads, puts, write
  streams, appends, renames, deletes, bucket calls), bounded by the
  emulator (one Python process) and by the per-call checks through its
  admin API, not by the client;
- soak_wrong_bytes: bytes of passes read to the end without an error that
  differ from the object's (must be 0);
- soak_misreported: calls whose reported outcome storage contradicts, plus
  calls that hung (must be 0);
- soak_faults: requests that met a fault.

Then the same soak with half the threads on the asyncio client, a fifth of
their calls cancelled at a random moment (tests/python/soak_async.py): the
same figures named soak_async_..., and soak_async_cancelled, the calls,
writes, closes and reads cancelled.

Then both soaks on the in-house backend and on Drell, each on the
emulator's face for it (tests/python/soak_backends.py), with the calls that
backend takes: the same figures named soak_inhouse_..., soak_async_inhouse_...,
soak_drell_... and soak_async_drell_....

BENCH_SOAK_SECONDS sets the length of each run (default 300),
BENCH_ASYNC_SOAK_SECONDS that of the asyncio ones (default the same),
BENCH_SOAK_BACKENDS the backends (default "public,inhouse,drell"),
BENCH_SOAK_RATE the share of requests that meet a fault (default 0.05) and
BENCH_SOAK_SEED the seed of the faults and the calls.

BENCH_SOAK_MODE=folders runs, in place of those calls, the copies of one
object (by one request and part by part), folder copies, folder renames
and recursive folder deletes of tests/python/soak_folders.py, on 8 threads;
its figures are named soak_folders_..., soak_folders_async_... and so on,
with soak_folders_unknown: the failed calls whose outcome was unknown.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Any

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO), str(REPO / "tests" / "python")]

from py_support import figure, log  # noqa: E402
from soak import run_soak  # noqa: E402
from soak_backends import Backend  # noqa: E402

SECONDS = float(os.environ.get("BENCH_SOAK_SECONDS", "300"))
ASYNC_SECONDS = float(os.environ.get("BENCH_ASYNC_SOAK_SECONDS", str(SECONDS)))
BACKENDS = os.environ.get("BENCH_SOAK_BACKENDS", "public,inhouse,drell").split(",")
RATE = float(os.environ.get("BENCH_SOAK_RATE", "0.05"))
SEED = os.environ.get("BENCH_SOAK_SEED")
FOLDERS = os.environ.get("BENCH_SOAK_MODE", "calls") == "folders"


def soak(name: str, backend_name: str, seconds: float, **options: Any) -> bool:
    """Runs one soak and prints its figures; True when it found nothing."""
    import yorvnativeclient
    if SEED is not None:
        options["seed"] = int(SEED)
    if FOLDERS:
        from soak_folders import WORKERS
        options["worker_types"] = WORKERS
        options["threads"] = 8
        options["async_threads"] = 4 if options.get("async_threads") else 0
    with Backend.start(backend_name) as backend:
        report = run_soak(yorvnativeclient, backend, seconds, rate=RATE, **options)
    log(report.summary())
    for line in report.misreported[:20] + report.hung:
        log(line)
    for text, count in report.errors.most_common(12):
        log(f"  failed {count} x {text}")
    figure(f"{name}_ops_per_s", report.total_calls / report.seconds, "ops/s")
    print(f"{name}_wrong_bytes: {report.wrong_bytes} bytes", flush=True)
    print(f"{name}_misreported: {len(report.misreported) + len(report.hung)} calls", flush=True)
    print(f"{name}_faults: {sum(report.faults.values())} requests", flush=True)
    if FOLDERS:
        print(f"{name}_unknown: {report.unknown} calls", flush=True)
    if report.cancelled:
        print(f"{name}_cancelled: {sum(report.cancelled.values())} calls", flush=True)
    return not (report.wrong_bytes or report.misreported or report.hung
                or report.leaked_threads or report.leaked_uploads)


def main() -> int:
    sound = True
    for backend in BACKENDS:
        suffix = "" if backend == "public" else f"_{backend}"
        name = "soak_folders" if FOLDERS else "soak"
        sound = soak(f"{name}{suffix}", backend, SECONDS) and sound
        sound = soak(f"{name}_async{suffix}", backend, ASYNC_SECONDS, async_threads=8) and sound
    return 0 if sound else 1


if __name__ == "__main__":
    sys.exit(main())
