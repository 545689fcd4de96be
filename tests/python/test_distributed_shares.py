"""A listing shared among the workers of a group (`distributed_info`): on
every backend, in the blocking form (workers in threads or in spawned
processes) and the asyncio one, each entry of the listing goes to exactly
one worker, whatever the group's size against the listing's, the page size
each worker asks for, the prefix, `start_after`, or the descent into common
prefixes; a listing answer the client asks for again changes no share, and
a worker whose listing fails is told so, on every later call too."""

from __future__ import annotations

import asyncio
import json
import multiprocessing
import threading
from collections import Counter
from typing import Any, Iterator, Optional

import pytest

import process_workers
from conftest import AK, REGION, SK
from soak_backends import Backend

# Files only, so that every backend holds them alike: 24 objects, and
# folders at two levels.
KEYS = sorted([f"p/{n:02d}" for n in range(13)]
              + [f"p/d{d}/f{f}" for d in range(3) for f in range(d + 1)]
              + ["q/x", "q/y/z", "r"])
FACES = ("public", "hierarchical", "inhouse", "drell")
LIST_OPERATION = {"drell": "ListFiles"}
# Generous: only catches a hang.
LIMIT = 120


@pytest.fixture(scope="module", params=FACES)
def started_face(request, emulator_process) -> Iterator[tuple[str, Backend]]:
    name = request.param
    if name in ("public", "hierarchical"):
        yield name, Backend(emulator_process, credentials=(REGION, AK, SK))
        return
    with Backend.start(name) as started:
        yield name, started


class Face:
    """One backend with KEYS stored in its listing bucket."""

    def __init__(self, name: str, backend: Backend) -> None:
        self.name = name
        self.backend = backend
        self.bucket = backend.list_bucket
        backend.emulator.reset()
        if name == "hierarchical":
            backend.emulator.create_bucket(self.bucket, headers={"x-yorv-bucket-type": "hns"})
        elif name != "drell":
            backend.emulator.create_bucket(self.bucket)
        for key in KEYS:
            backend.put_stored(key, key.encode(), self.bucket)

    def inject(self, **fault: Any) -> None:
        fault["operation"] = LIST_OPERATION.get(self.name, "ListObjectsType2")
        if self.name == "inhouse":
            self.backend.emulator.inject_inhouse(**fault)
        else:
            self.backend.emulator.inject(**fault)

    def faults_left(self) -> int:
        path = "inhouse/faults" if self.name == "inhouse" else "faults"
        return len(json.loads(self.backend.emulator.admin("GET", path).body)["faults"])


@pytest.fixture
def face(started_face) -> Face:
    return Face(*started_face)


@pytest.fixture
def sync_client(yorv, face: Face) -> Iterator[Any]:
    made = face.backend.client(yorv)
    yield made
    made.close()


Entries = tuple[list[str], list[str]]  # object keys, common prefixes


def entries_of(stream) -> Entries:
    keys: list[str] = []
    prefixes: list[str] = []
    for page, _ in stream:
        keys += [entry.key for entry in page.contents]
        prefixes += page.common_prefixes
    return keys, prefixes


async def async_entries_of(stream) -> Entries:
    keys: list[str] = []
    prefixes: list[str] = []
    async for page, _ in stream:
        keys += [entry.key for entry in page.contents]
        prefixes += page.common_prefixes
    return keys, prefixes


def group(outer: int, inner: int) -> list[tuple[int, int, int, int]]:
    return [(outer, o, inner, i) for o in range(outer) for i in range(inner)]


def assert_each_entry_once(whole: Entries, shares: list[Entries]) -> None:
    for kind, listed in enumerate(whole):
        handed_out = Counter(entry for share in shares for entry in share[kind])
        assert [entry for entry, times in handed_out.items() if times > 1] == []
        assert sorted(handed_out) == sorted(listed)


# (listing arguments, group, page size of each worker in turn: None keeps
# the listing's own)
CASES = [
    pytest.param({}, (1, 1), None, id="alone"),
    pytest.param({"max_keys": 2}, (2, 1), None, id="two-workers"),
    pytest.param({"max_keys": 6}, (2, 3), None, id="share-cycle-on-page-boundary"),
    pytest.param({"max_keys": 3}, (3, 1), None, id="page-as-long-as-group"),
    pytest.param({"max_keys": 1}, (1, 4), None, id="page-of-one"),
    pytest.param({"max_keys": 4}, (7, 5), None, id="more-workers-than-entries"),
    pytest.param({"prefix": "p/", "max_keys": 5}, (3, 2), None, id="prefix"),
    pytest.param({"prefix": "none/"}, (2, 2), None, id="prefix-with-no-entry"),
    pytest.param({"prefix": "p/", "max_keys": 2, "start_after": "p/05"}, (2, 2), None,
                 id="start-after"),
    pytest.param({"max_keys": 3}, (3, 2), [1, 2, 5, 1000, 7, 3], id="page-size-per-worker"),
    pytest.param({"max_keys": 2, "prefetch_concurrency": 2}, (2, 2), None, id="prefetch"),
    pytest.param({"delimiter": "/", "max_keys": 2}, (2, 1), None, id="delimited"),
    pytest.param({"delimiter": "/", "delimiter_recursive": True, "max_keys": 3}, (2, 3), None,
                 id="descending"),
    pytest.param({"prefix": "p/", "delimiter": "/", "delimiter_recursive": True,
                  "max_keys": 1, "prefetch_concurrency": 1}, (3, 1), [1, 4, 1000],
                 id="descending-prefetch-page-size-per-worker"),
]


def arguments_for(face: Face, listing: dict[str, Any]) -> Optional[dict[str, Any]]:
    """The listing's arguments on this face; None when the face refuses them."""
    if "start_after" in listing and "start_after" in face.backend.list_refuses:
        return None
    return listing


def worker_arguments(listing: dict[str, Any], page_sizes: Optional[list[int]],
                     worker: int) -> dict[str, Any]:
    if page_sizes is None:
        return listing
    return {**listing, "max_keys": page_sizes[worker]}


@pytest.mark.parametrize("listing, sizes, page_sizes", CASES)
def test_threads_of_a_group_share_each_entry_once(face, sync_client, listing, sizes, page_sizes):
    arguments = arguments_for(face, listing)
    if arguments is None:
        pytest.skip(f"{face.name} takes no such listing")
    whole = entries_of(sync_client.list_objects(face.bucket, **arguments))
    infos = group(*sizes)
    shares: list[Optional[Entries]] = [None] * len(infos)

    def work(worker: int) -> None:
        shares[worker] = entries_of(sync_client.list_objects(
            face.bucket, distributed_info=infos[worker],
            **worker_arguments(arguments, page_sizes, worker)))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(len(infos))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LIMIT)
    assert None not in shares
    assert_each_entry_once(whole, shares)


@pytest.mark.parametrize("listing, sizes, page_sizes", CASES)
def test_asyncio_tasks_of_a_group_share_each_entry_once(yorv, face, listing, sizes, page_sizes):
    arguments = arguments_for(face, listing)
    if arguments is None:
        pytest.skip(f"{face.name} takes no such listing")
    infos = group(*sizes)

    async def listed() -> tuple[Entries, list[Entries]]:
        client = face.backend.async_client(yorv)
        try:
            whole = await async_entries_of(await client.list_objects(face.bucket, **arguments))

            async def work(worker: int) -> Entries:
                return await async_entries_of(await client.list_objects(
                    face.bucket, distributed_info=infos[worker],
                    **worker_arguments(arguments, page_sizes, worker)))

            return whole, list(await asyncio.gather(*(work(n) for n in range(len(infos)))))
        finally:
            await client.close()

    whole, shares = asyncio.run(listed())
    assert_each_entry_once(whole, shares)


def test_spawned_workers_share_each_entry_once(face, sync_client):
    whole = entries_of(sync_client.list_objects(face.bucket))
    # The client reaches each worker as its pickle.
    infos = group(2, 2)
    got = process_workers.listed_shares(multiprocessing.get_context("spawn"), sync_client,
                                        face.bucket, infos, LIMIT)
    assert_each_entry_once(whole, [(got[info], []) for info in infos])


# Faults on one listing answer of the group's. (fault, faces that must ask
# for that answer again; on the others the worker it hits may fail instead)
FAULTS = [
    pytest.param({"status": 500}, {"public", "hierarchical", "inhouse"}, id="500"),
    pytest.param({"status": 503, "times": 2}, {"public", "hierarchical", "inhouse"},
                 id="503-twice"),
    pytest.param({"body_cut_share": 0.5}, {"public", "hierarchical", "inhouse"}, id="cut-answer"),
    pytest.param({"drop_answer": True}, {"public", "hierarchical", "inhouse"},
                 id="lost-answer"),
    pytest.param({"head_delay": 0.2}, set(FACES), id="slow-answer"),
    pytest.param({"body_short_share": 0.5}, set(), id="answer-ended-early"),
]


@pytest.mark.parametrize("skip", [0, 5])
@pytest.mark.parametrize("fault, asked_again_on", FAULTS)
def test_a_faulty_answer_changes_no_share(yorv, face, sync_client, fault, asked_again_on, skip):
    listing = {"max_keys": 3, "delimiter": "/", "delimiter_recursive": True}
    whole = entries_of(sync_client.list_objects(face.bucket, **listing))
    infos = group(2, 2)
    face.inject(skip=skip, **fault)
    shares: list[Optional[Entries]] = [None] * len(infos)
    failures: list[BaseException] = []

    def work(worker: int) -> None:
        try:
            shares[worker] = entries_of(sync_client.list_objects(
                face.bucket, distributed_info=infos[worker], **listing))
        except yorv.YorvException as error:
            failures.append(error)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(len(infos))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LIMIT)
    assert face.faults_left() == 0
    assert len(failures) <= fault.get("times", 1)
    if face.name in asked_again_on:
        assert failures == []
    # A worker the fault failed is told; every other one hands out its whole
    # share, as a listing without the fault does.
    reference = [entries_of(sync_client.list_objects(
        face.bucket, distributed_info=info, **listing)) for info in infos]
    assert_each_entry_once(whole, reference)
    assert [share for share in shares if share is not None] == [
        expected for share, expected in zip(shares, reference) if share is not None]
    assert shares.count(None) == len(failures)


def test_a_worker_whose_listing_fails_is_told_on_every_later_call(yorv, face, sync_client):
    face.inject(skip=1, status=400, code="InvalidArgument", message="refused page")
    stream = sync_client.list_objects(face.bucket, max_keys=2, distributed_info=(2, 1, 1, 0))
    next(stream)
    for _ in range(3):
        with pytest.raises(yorv.YorvException):
            next(stream)
