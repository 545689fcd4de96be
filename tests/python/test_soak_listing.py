"""The listing soak under faults at random (tests/python/soak_listing.py)
on each backend that lists (tests/python/soak_backends.py): threads on the
blocking client and asyncio workers list a bucket of known keys in every
way the module offers while the emulator's face for the backend gives 5 %
of the listing's requests a fault of a random kind, listing answers cut or
ended early among them; a fifth of the asyncio listings have a page call
cancelled, and are closed then or read on. No listing may hand out an
entry that is missing, doubled, foreign or wrong, nothing may hang, and
closing the clients leaves no thread behind.

YORV_LIST_SOAK_SECONDS sets how long the listings run on the public
backend (default 10), YORV_BACKEND_LIST_SOAK_SECONDS on each other one
(default 5); `make bench` runs them longer (bench/bench_py_soak_listing.py)."""

from __future__ import annotations

import os

from soak_listing import run_listing_soak

from tests.emulator.chaos import KINDS, LISTING_KINDS

SECONDS = float(os.environ.get("YORV_LIST_SOAK_SECONDS", "10"))
BACKEND_SECONDS = float(os.environ.get("YORV_BACKEND_LIST_SOAK_SECONDS", "5"))


def test_listings_under_faults_at_random(yorv, backend):
    seconds = SECONDS if backend.name == "public" else BACKEND_SECONDS
    report = run_listing_soak(yorv, backend, seconds, kinds=KINDS + LISTING_KINDS)
    print(report.summary())
    assert report.wrong == []
    assert report.wrong_entries == 0
    assert report.hung == []
    assert report.raised == []
    assert report.leaked_threads == 0
    # The faults did happen, cut listings among them, and the listings
    # mostly ended well.
    assert sum(report.faults.values()) > 0
    assert report.faults.keys() & set(LISTING_KINDS)
    assert report.entries > 0
    assert sum(report.failed.values()) < report.total_runs / 2
