"""The listing soak under faults at random (tests/python/soak_listing.py):
threads on the blocking client and asyncio workers list a bucket of known
keys in every way the module offers while the emulator gives 5 % of the
listing's requests a fault of a random kind; a fifth of the asyncio
listings have a page call cancelled, and are closed then or read on. No
listing may hand out an entry that is missing, doubled, foreign or wrong,
nothing may hang, and closing the clients leaves no thread behind.

YORV_LIST_SOAK_SECONDS sets how long the listings run (default 10);
`make bench` runs them longer (bench/bench_py_soak_listing.py)."""

from __future__ import annotations

import os

from conftest import AK, REGION, SK
from soak_listing import run_listing_soak

SECONDS = float(os.environ.get("YORV_LIST_SOAK_SECONDS", "10"))


def test_listings_under_faults_at_random(yorv, emulator):
    report = run_listing_soak(yorv, emulator, emulator.endpoint, (REGION, AK, SK), SECONDS)
    print(report.summary())
    assert report.wrong == []
    assert report.wrong_entries == 0
    assert report.hung == []
    assert report.raised == []
    assert report.leaked_threads == 0
    # The faults did happen, and the listings mostly ended well.
    assert sum(report.faults.values()) > 0
    assert report.entries > 0
    assert sum(report.failed.values()) < report.total_runs / 2
