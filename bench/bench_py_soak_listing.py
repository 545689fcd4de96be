#!/usr/bin/env python3
"""The listing soak of tests/python/soak_listing.py run longer: 6 threads
on the blocking client and 2 asyncio workers list a bucket of a few
thousand known keys in every way the module offers (flat, delimited,
recursive, walks, split among workers, pages taken by several threads at
once, prefetched read streams, local files), while a share of the
listing's requests meets a fault of a random kind, first at 5 %, then at
15 %, on each backend that lists (tests/python/soak_backends.py): the
public one, the in-house one and Drell. The faults' kinds are all of them,
listing answers cut mid-way or ended early as if whole among them. A fifth
of the asyncio listings have a page call cancelled; half of those are
closed then, the other half read on to their end.

Figures, for each backend and rate (soak_list_5_... and soak_list_15_... on
the public backend, soak_list_inhouse_5_..., soak_list_drell_15_... on the
others):
- runs: listings run (a split listing counts once);
- entries: entries handed out and checked against the bucket;
- failed: listings that ended with the module's error (fine, counted);
- cancelled: asyncio listings with a page call cancelled;
- faults: requests that met a fault (each kind's count is logged);
- wrong_entries: entries missing, doubled, foreign or with wrong facts in a
  listing reported complete, or out of place before an error; a listing
  read on after a cancelled page call must still hand out every entry
  once (must be 0);
- hung: listings that took longer than the call limit (must be 0);
- raised: runs that raised anything but the module's error (must be 0).

BENCH_LIST_SOAK_SECONDS sets the length of each run (default 300),
BENCH_LIST_SOAK_SEED its seed, BENCH_LIST_SOAK_BACKENDS the backends
(default "public,inhouse,drell").
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO), str(REPO / "tests" / "python")]

from py_support import log  # noqa: E402
from soak_backends import Backend  # noqa: E402
from soak_listing import run_listing_soak  # noqa: E402
from tests.emulator.chaos import KINDS, LISTING_KINDS  # noqa: E402

SECONDS = float(os.environ.get("BENCH_LIST_SOAK_SECONDS", "300"))
SEED = int(os.environ.get("BENCH_LIST_SOAK_SEED", "20240601"))
BACKENDS = os.environ.get("BENCH_LIST_SOAK_BACKENDS", "public,inhouse,drell").split(",")


def soak(backend_name: str, rate: float) -> bool:
    """Runs one soak and prints its figures; True when it found nothing."""
    import yorvnativeclient
    percent = round(rate * 100)
    name = (f"soak_list_{percent}" if backend_name == "public"
            else f"soak_list_{backend_name}_{percent}")
    with Backend.start(backend_name) as backend:
        report = run_listing_soak(yorvnativeclient, backend, SECONDS, rate=rate, seed=SEED,
                                  kinds=KINDS + LISTING_KINDS)
    log(report.summary())
    for line in report.wrong[:20] + report.hung + report.raised[:5]:
        log(line)
    for figure, value, unit in (
            ("runs", report.total_runs, "listings"), ("entries", report.entries, "entries"),
            ("failed", sum(report.failed.values()), "listings"),
            ("cancelled", sum(report.cancelled.values()), "listings"),
            ("faults", sum(report.faults.values()), "requests"),
            ("wrong_entries", report.wrong_entries, "entries"),
            ("hung", len(report.hung), "listings"),
            ("raised", len(report.raised), "listings"),
            ("leaked_threads", report.leaked_threads, "threads")):
        print(f"{name}_{figure}: {value} {unit}", flush=True)
    return not (report.wrong or report.hung or report.raised or report.leaked_threads)


def main() -> int:
    sound = True
    for backend in BACKENDS:
        for rate in (0.05, 0.15):
            sound = soak(backend, rate) and sound
    return 0 if sound else 1


if __name__ == "__main__":
    sys.exit(main())
