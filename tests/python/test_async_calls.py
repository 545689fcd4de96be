"""The client calls of YorvAsyncClient against their synchronous twins: the
same arguments send the same requests and give the same values or errors
(bucket, object and file-system calls, and put_object_directly); then what
is particular to the read, write and listing calls that open streams."""

from __future__ import annotations

import asyncio
import threading
import time

import pytest

from conftest import AK, REGION, SK

BUCKET = "twin-bucket"

# (method, args, kwargs), run in this order on one bucket.
SEQUENCE = [
    ("head_bucket", (BUCKET,), {}),
    ("get_bucket_type", (BUCKET,), {}),
    ("list_buckets", (), {}),
    ("list_buckets", (None, "fns"), {}),
    ("head_object", (BUCKET, "a/x"), {}),
    ("head_object", (BUCKET, "missing"), {}),
    ("lookup", (BUCKET, "a/x"), {}),
    ("lookup", (BUCKET, "a"), {}),
    ("lookup", (BUCKET, "nothing"), {}),
    ("touch", (BUCKET, "t"), {"content_type": "text/plain"}),
    ("mkdir", (BUCKET, "d/e"), {"create_parents": True}),
    ("mkdir", (BUCKET, "d"), {"check_exists": True}),
    ("mkdir", (BUCKET, ""), {}),
    ("put_object_directly", (BUCKET, "p", "x/y", None, b"123"), {}),
    ("put_object_directly", (BUCKET, "empty"), {"data": None}),
    ("copy", (BUCKET, "c", "a/x"), {}),
    ("copy", (BUCKET, "c2/", "a/"), {}),
    ("copy", (BUCKET, "c3", "a/y"), {"src_bucket": None, "max_depth": None}),
    ("rename", (BUCKET, "r", "c"), {}),
    ("rename", (BUCKET, "r2/", "a/"), {}),
    ("delete", (BUCKET, "r"), {}),
    ("delete", (BUCKET, "never"), {}),
    ("delete_object", (BUCKET, "t"), {}),
    ("delete_folder", (BUCKET, "d/"), {"recursive": True}),
    ("create_bucket", ("made-bucket",), {}),
    ("create_bucket", ("made-hns",), {"bucket_type": "hns"}),
    ("delete_bucket", ("made-bucket",), {}),
]

# Headers that differ between two runs of the same call.
VARYING = {"x-yorv-date", "authorization", "date", "user-agent", "x-sdk-invocation-id"}


def seed(emulator):
    emulator.reset()
    emulator.create_bucket(BUCKET)
    emulator.put_object(BUCKET, "a/x", b"xx")
    emulator.put_object(BUCKET, "a/y", b"yyy")


def value_of(value):
    """A comparable form of a call's value: the record classes by their
    fields (times left out)."""
    if isinstance(value, list):
        return [value_of(item) for item in value]
    if hasattr(value, "__getnewargs__") and not isinstance(value, (str, bytes, tuple)):
        return type(value).__name__, tuple(
            field for field in value.__getnewargs__() if not _looks_like_time(field))
    return value


def _looks_like_time(field):
    return isinstance(field, str) and field.endswith(" GMT")


def sent(emulator):
    return [(r.method, r.raw_path, sorted(tuple(q) for q in r.query),
             sorted((name.lower(), value) for name, value in r.headers
                    if name.lower().startswith("x-yorv-") and name.lower() not in VARYING))
            for r in emulator.requests()]


def outcome(yorv, call):
    try:
        return "value", value_of(call())
    except yorv.YorvException as raised:
        error = raised.args[0]
        return "error", error.status_code, error.ec, error.message


def test_every_call_sends_and_gives_what_its_synchronous_twin_does(yorv, emulator):
    seed(emulator)
    sync_client = yorv.YorvClient(REGION, emulator.endpoint, AK, SK)
    expected = [outcome(yorv, lambda: getattr(sync_client, name)(*args, **kwargs))
                for name, args, kwargs in SEQUENCE]
    expected_requests = sent(emulator)
    sync_client.close()

    seed(emulator)
    async_client = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)

    async def run():
        results = []
        for name, args, kwargs in SEQUENCE:
            future = getattr(async_client, name)(*args, **kwargs)
            assert isinstance(future, asyncio.Future), name
            try:
                results.append(("value", value_of(await future)))
            except yorv.YorvException as raised:
                error = raised.args[0]
                results.append(("error", error.status_code, error.ec, error.message))
        await async_client.close()
        return results

    got = asyncio.run(run())
    for (name, _, _), want, have in zip(SEQUENCE, expected, got):
        assert have == want, name
    assert sent(emulator) == expected_requests
    # The table reaches the refusals the Parts name.
    errors = {(name, result[2]) for (name, _, _), result in zip(SEQUENCE, got)
              if result[0] == "error"}
    assert errors == {("mkdir", "-1"), ("copy", "-2"), ("rename", "-3"), ("mkdir", ""),
                      ("head_object", "0017-00000003")}


# Answers that go wrong, against calls of one request and of several: the
# retries, the lost answers and the errors reach both surfaces alike, and
# leave the same objects behind. A folder copy meets its fault at its last
# object, so that whether the others are copied is no matter of timing.
FAULTS = [
    {"status": 503, "times": 1},
    {"status": 500, "code": "InternalError", "ec": "0005-00000001", "times": None},
    {"status": 403, "code": "AccessDenied", "ec": "0003-00000001", "times": 1},
    {"drop_answer": True, "times": 1},
    {"body_short_share": 0.5, "times": 1},
]

FAULTED_CALLS = [
    ({"operation": "HeadObject"}, "head_object", (BUCKET, "a/x"), {}),
    ({"operation": "GetFileStatus"}, "lookup", (BUCKET, "a/x"), {}),
    ({"operation": "PutObject"}, "mkdir", (BUCKET, "n/m"), {"create_parents": True}),
    ({"operation": "DeleteObject"}, "delete", (BUCKET, "a/x"), {}),
    ({"operation": "CopyObject", "key": "c/y"}, "copy", (BUCKET, "c/", "a/"), {"recursive": True}),
    ({"operation": "RenameObject"}, "rename", (BUCKET, "r", "a/y"), {}),
    ({"operation": "ListObjectsType2"}, "delete_folder", (BUCKET, "a/"), {"recursive": True}),
    ({"operation": "DeleteMultiObjects"}, "delete_folder", (BUCKET, "a/"), {"recursive": True}),
    ({"operation": "ListBuckets"}, "list_buckets", (), {}),
    ({"operation": "PutObject"}, "put_object_directly", (BUCKET, "pd"), {"data": b"abc"}),
]
TOUCHED = ["a/", "a/x", "a/y", "c/", "c/x", "c/y", "n/", "n/m/", "r", "pd"]


def stored(emulator):
    return [key for key in TOUCHED if emulator.has_object(BUCKET, key)]


@pytest.mark.parametrize("fault", FAULTS, ids=lambda fault: next(iter(fault)))
def test_a_faulty_service_gives_both_surfaces_the_same_outcome(yorv, emulator, fault):
    def run(call_one):
        outcomes = []
        for match, name, args, kwargs in FAULTED_CALLS:
            seed(emulator)
            emulator.inject(**match, **fault)
            outcomes.append((name, call_one(name, args, kwargs), stored(emulator)))
        return outcomes

    sync_client = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, max_retry_count=1)
    expected = run(lambda name, args, kwargs: outcome(
        yorv, lambda: getattr(sync_client, name)(*args, **kwargs)))
    sync_client.close()

    async def run_async():
        async_client = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK, max_retry_count=1)
        outcomes = []
        for match, name, args, kwargs in FAULTED_CALLS:
            seed(emulator)
            emulator.inject(**match, **fault)
            try:
                got = "value", value_of(await getattr(async_client, name)(*args, **kwargs))
            except yorv.YorvException as raised:
                error = raised.args[0]
                got = "error", error.status_code, error.ec, error.message
            outcomes.append((name, got, stored(emulator)))
        await async_client.close()
        return outcomes

    assert asyncio.run(run_async()) == expected


# ---- Reads ----

async def test_get_object_with_preload_of_a_missing_object(yorv, aclient, bucket):
    stream = await aclient.get_object(bucket, "missing", preload=True)
    assert isinstance(stream, yorv.AsyncReadStream)
    assert (stream.bucket, stream.key) == (bucket, "missing")
    assert await stream.fetch_etag_size_err()
    assert (await stream.etag(), await stream.size(), await stream.crc64()) == ("", -1, 0)
    with pytest.raises(yorv.YorvException) as raised:
        await stream.read()
    assert raised.value.args[0].status_code == 404


async def test_get_object_with_etag_and_size_answers_its_facts_without_a_request(
        aclient, emulator, bucket):
    emulator.put_object(bucket, "k", b"abc")
    emulator.clear_requests()
    stream = await aclient.get_object(bucket, "k", etag="e", size=3)
    assert (await stream.etag(), await stream.size(), await stream.crc64()) == ("e", 3, 0)
    assert await stream.fetch_etag_size_err() is None
    assert emulator.requests() == []


async def test_batch_get_objects_keeps_the_order_and_looks_up_what_is_missing(
        yorv, aclient, emulator, bucket):
    emulator.put_object(bucket, "one", b"1")
    emulator.put_object(bucket, "two", b"22")
    assert await aclient.batch_get_objects([]) == []
    one = await aclient.head_object(bucket, "one")
    emulator.clear_requests()
    items = [(bucket, "two", None, None, None), (bucket, "one", one.etag, 1, None),
             (bucket, "two", None, 2, None)]
    streams = await aclient.batch_get_objects(items, fetch_etag_size=True)
    assert [(type(s), s.key) for s in streams] == [(yorv.AsyncReadStream, k)
                                                  for k in ("two", "one", "two")]
    assert [await s.read() for s in streams] == [b"22", b"1", b"22"]
    # Only the items lacking etag or size were headed.
    assert [r.key for r in emulator.requests() if r.operation == "HeadObject"] == ["two", "two"]
    with pytest.raises(yorv.YorvException) as raised:
        await aclient.batch_get_objects([(bucket, "absent", None, None, None)],
                                        fetch_etag_size=True)
    assert raised.value.args[0].status_code == 404


async def test_batch_get_objects_with_prefetch_starts_every_first_fetch(aclient, emulator, bucket):
    for i in range(5):
        emulator.put_object(bucket, f"k{i}", bytes([i]) * 1000)
    emulator.clear_requests()
    streams = await aclient.batch_get_objects(
        [(bucket, f"k{i}", None, None, None) for i in range(5)], prefetch_concurrency=2)
    deadline = asyncio.get_running_loop().time() + 60
    while len([r for r in emulator.requests() if r.operation == "GetObject"]) < 5:
        assert asyncio.get_running_loop().time() < deadline, "a first fetch never started"
        await asyncio.sleep(0.01)
    assert [await s.read() for s in streams] == [bytes([i]) * 1000 for i in range(5)]


# ---- Writes ----

async def test_put_and_append_open_streams_with_the_options_as_given(yorv, aclient, emulator,
                                                                     bucket):
    stream = await aclient.put_object(bucket, "k")
    assert isinstance(stream, yorv.AsyncWriteStream)
    assert (stream.bucket, stream.key, stream.storage_class, stream.content_type,
            stream.forbid_overwrite) == (bucket, "k", None, None, False)
    assert await stream.write(b"abc") == 3
    assert await stream.close() is None
    head = await aclient.head_object(bucket, "k")
    appended = await aclient.append_object(bucket, "k", head.etag, head.size, head.crc64,
                                           "STANDARD", None, "text/plain")
    assert (appended.storage_class, appended.content_type, appended.forbid_overwrite) == (
        "STANDARD", "text/plain", False)
    assert await appended.write(b"def") == 3
    await appended.close()
    assert emulator.get_object(bucket, "k") == b"abcdef"


# ---- Listings ----

async def test_list_objects_pages_through_an_async_for_then_ends(yorv, aclient, emulator, bucket):
    for i in range(5):
        emulator.put_object(bucket, f"p/{i}", b"x")
    stream = await aclient.list_objects(bucket, "p/", 2)
    assert isinstance(stream, yorv.AsyncListStream)
    assert (stream.prefix, stream.delimiter, stream.continuation_token, stream.start_after,
            stream.delimiter_recursive, stream.max_keys, stream.list_background_buffer_count,
            stream.prefetch_concurrency) == ("p/", "", "", "", False, 2, 1, 0)
    assert stream.__aiter__() is stream
    assert await stream.current_prefix() is None
    keys = []
    async for result, streams in stream:
        assert streams is None
        keys += [o.key for o in result.contents]
    assert keys == [f"p/{i}" for i in range(5)]
    assert await stream.next() is None
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert await stream.current_prefix() == "p/"
    assert await stream.close() is None
    assert await stream.close() is None


async def test_prefetching_listings_hand_out_async_read_streams(yorv, aclient, emulator, bucket):
    for i in range(3):
        emulator.put_object(bucket, f"q/{i}", bytes([i]) * 10)
    stream = await aclient.list_objects(bucket, "q/", prefetch_concurrency=2)
    read = []
    async for result, streams in stream:
        assert [type(s) for s in streams] == [yorv.AsyncReadStream] * len(result.contents)
        read += [await s.read() for s in streams]
    assert read == [bytes([i]) * 10 for i in range(3)]


async def test_a_listing_closed_before_its_first_page_refuses_it(yorv, aclient, bucket):
    stream = await aclient.list_objects(bucket)
    await stream.close()
    with pytest.raises(yorv.YorvException, match="ListStream is closed"):
        await stream.next()


async def test_a_listing_of_a_missing_bucket_fails_at_its_first_page(yorv, aclient):
    stream = await aclient.list_objects("no-such-bucket")
    with pytest.raises(yorv.YorvException) as raised:
        await stream.__anext__()
    assert raised.value.args[0].status_code == 404


async def test_list_objects_from_local_files(yorv, aclient, emulator, bucket, tmp_path):
    for i in range(3):
        emulator.put_object(bucket, f"f/{i}", b"x" * i)
    listing = tmp_path / "objects.txt"
    listing.write_text("".join(f"{bucket}/f/{i}\n" for i in range(3)))
    stream = await aclient.list_objects_from_local_files((str(listing),), max_keys=2)
    assert isinstance(stream, yorv.AsyncIteratorStream)
    assert stream.local_files == [str(listing)]
    pages = [result async for result, _ in stream]
    assert [[o.key for o in page.contents] for page in pages] == [["f/0", "f/1"], ["f/2"]]
    assert all(page.common_prefixes == [] for page in pages)


async def test_walk_pages_name_their_prefix(yorv, aclient, emulator, bucket):
    for key in ("w/a", "w/s/b", "w/s/t/c", "w/s/"):
        emulator.put_object(bucket, key, b"x")
    with pytest.raises(TypeError):
        aclient.walk(bucket)
    stream = await aclient.walk(bucket, "w/", max_depth=0)
    assert isinstance(stream, yorv.AsyncWalkStream)
    assert (stream.max_keys, stream.max_depth) == (1000, 0)
    seen = {prefix: [o.key for o in result.contents] async for prefix, result in stream}
    assert seen == {"w/": ["w/a"], "w/s/": ["w/s/b"], "w/s/t/": ["w/s/t/c"]}
    assert await stream.next() is None
    assert await stream.close() is None


@pytest.fixture
def two_pages(emulator, bucket, tmp_path):
    """Three objects, and a file naming them: two pages of two keys at most."""
    for i in range(3):
        emulator.put_object(bucket, f"e/{i}", b"x")
    listing = tmp_path / "objects.txt"
    listing.write_text("".join(f"{bucket}/e/{i}\n" for i in range(3)))
    return str(listing)


# Calls waiting for the next page when the listing ends: one gets the last
# page and every other one the end, never an error of a truncated listing.
@pytest.mark.parametrize("opening", ["list_objects", "list_objects_from_local_files"])
async def test_anext_calls_waiting_at_the_end_all_see_the_end(aclient, bucket, two_pages,
                                                              opening):
    listing = two_pages
    for _ in range(20):
        if opening == "list_objects":
            stream = await aclient.list_objects(bucket, "e/", 2)
        else:
            stream = await aclient.list_objects_from_local_files([listing], 2)
        await stream.__anext__()
        results = await asyncio.gather(*[stream.__anext__() for _ in range(4)],
                                       stream.next(), return_exceptions=True)
        kinds = sorted(type(result).__name__ for result in results)
        assert kinds == ["NoneType", "StopAsyncIteration", "StopAsyncIteration",
                         "StopAsyncIteration", "tuple"] or kinds == [
                             "StopAsyncIteration"] * 4 + ["tuple"], kinds


@pytest.mark.parametrize("opening", ["list_objects", "list_objects_from_local_files"])
def test_next_calls_of_threads_waiting_at_the_end_all_see_the_end(client, bucket, two_pages,
                                                                  opening):
    listing = two_pages
    for _ in range(20):
        if opening == "list_objects":
            stream = client.list_objects(bucket, "e/", 2)
        else:
            stream = client.list_objects_from_local_files([listing], 2)
        next(stream)
        start = threading.Barrier(4)
        got = []

        def take():
            start.wait()
            try:
                got.append(type(next(stream)).__name__)
            except StopIteration:
                got.append("end")
            except Exception as failure:  # noqa: BLE001 (what the test looks for)
                got.append(repr(failure))

        threads = [threading.Thread(target=take) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert sorted(got) == ["end", "end", "end", "tuple"], got


def list_requests(emulator):
    return sum(1 for r in emulator.requests() if r.operation == "ListObjectsType2")


# A next cancelled after it took its page from the lister, before the loop
# saw its outcome: the page goes to a later next, not nowhere (in whatever
# order: the next after the cancel may come first). Twenty keys in pages of
# two; a lister lists at most its channel's capacity + 1 pages ahead of
# those taken (a walk's channel holds 3, a listing's 1 here), so once the
# first page is taken it sends that many requests more, and one more only
# when the cancelled next has taken its page. Only then is the future
# cancelled (the loop kept from turning meanwhile).
@pytest.mark.parametrize("opening, ahead", [("list_objects", 2), ("walk", 4)])
async def test_a_page_taken_by_a_cancelled_next_goes_to_the_next_one(aclient, emulator, bucket,
                                                                     opening, ahead):
    keys = sorted(f"c/{i}" for i in range(20))
    for key in keys:
        emulator.put_object(bucket, key, b"x")
    emulator.clear_requests()
    if opening == "list_objects":
        stream = await aclient.list_objects(bucket, "c/", 2)
    else:
        stream = await aclient.walk(bucket, "c/", max_keys=2)
    at = 0 if opening == "list_objects" else 1  # where a page holds its result
    got = [o.key for o in (await stream.next())[at].contents]
    deadline = time.monotonic() + 60
    while list_requests(emulator) < 1 + ahead and time.monotonic() < deadline:
        pass
    cancelled = stream.next()
    while list_requests(emulator) < 2 + ahead and time.monotonic() < deadline:
        pass
    if list_requests(emulator) != 2 + ahead:
        raise RuntimeError(f"the lister sent {list_requests(emulator)} requests")
    cancelled.cancel()
    with pytest.raises(asyncio.CancelledError):
        await cancelled
    async for page in stream:
        got += [o.key for o in page[at].contents]
    await stream.close()
    assert sorted(got) == keys
