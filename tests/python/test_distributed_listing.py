"""A listing shared among worker processes started as a data loader starts
them: 2 ranks of 2 workers each, each worker with its (rank, worker) share."""

from __future__ import annotations

import multiprocessing

import pytest

import process_workers
from conftest import AK, REGION, SK

COUNT = 100_000
RANKS = 2
WORKERS = 2
# Generous: only catches a hang.
LIMIT = 120


@pytest.fixture(scope="module")
def many_objects(emulator_process):
    emulator_process.reset()
    emulator_process.generate_objects("py-many", "obj/", COUNT)
    return "py-many", [f"obj/{i:05d}" for i in range(COUNT)]


@pytest.fixture
def client(yorv, emulator_process, many_objects):
    # Not the shared fixture: that one empties the emulator first.
    made = yorv.YorvClient(REGION, emulator_process.endpoint, AK, SK)
    yield made
    made.close()


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_every_object_is_seen_exactly_once_across_workers(client, many_objects, method):
    bucket, keys = many_objects
    # The parent has used its client before its workers start.
    assert client.head_bucket(bucket).name == bucket
    shares = [(RANKS, rank, WORKERS, worker) for rank in range(RANKS)
              for worker in range(WORKERS)]
    got = process_workers.listed_shares(multiprocessing.get_context(method), client, bucket,
                                        shares, LIMIT)
    seen = [key for info in shares for key in got[info]]
    assert len(seen) == COUNT
    assert sorted(seen) == keys
    # The two-level round robin: rank r keeps every other object, worker w
    # every other one of those.
    for rank, worker in [(r, w) for r in range(RANKS) for w in range(WORKERS)]:
        assert got[(RANKS, rank, WORKERS, worker)][:3] == [
            keys[rank + RANKS * (worker + WORKERS * n)] for n in range(3)]
