"""Read streams of YorvClient against the emulator: get_object, the streams
of batch_get_objects and of prefetching listings, read with its offsets and
lengths, close, the object's facts, and reads from several threads."""

from __future__ import annotations

import random
import threading
import time

import pytest

from tests.emulator.crc64 import crc64

DEFAULT_LENGTH = 1179648
SIZE = 3 * 1024 * 1024 + 4321
# Generous: only catches a hang.
LIMIT = 60


@pytest.fixture
def stored(emulator, bucket):
    """One object of SIZE pseudo-random bytes at `bucket`/obj."""
    data = random.Random(7).randbytes(SIZE)
    emulator.put_object(bucket, "obj", data)
    return bucket, data


def read_all(stream, length=DEFAULT_LENGTH, read_once=True):
    """The object from offset 0 by reads of `length`, each at the offset after the last."""
    pieces = []
    offset = 0
    while (piece := stream.read(offset, length, read_once)) is not None:
        assert 0 < len(piece) <= length
        pieces.append(piece)
        offset += len(piece)
    return b"".join(pieces), len(pieces)


def read_all_from(stream, offset, length):
    """The object from `offset` by read_once reads of `length`, each at the offset after the last."""
    pieces = []
    while (piece := stream.read(offset, length)) is not None:
        pieces.append(piece)
        offset += len(piece)
    return b"".join(pieces), len(pieces)


def wait_until(condition, what):
    deadline = time.monotonic() + LIMIT
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


# ---- Reading ----

def test_get_object_opens_a_stream_without_a_request(yorv, client, emulator, stored):
    bucket, _ = stored
    emulator.clear_requests()
    stream = client.get_object(bucket, "obj")
    assert isinstance(stream, yorv.ReadStream)
    assert (stream.bucket, stream.key) == (bucket, "obj")
    assert emulator.requests() == []


def test_read_with_no_arguments_returns_the_start(client, stored):
    bucket, data = stored
    stream = client.get_object(bucket, "obj")
    first = stream.read()
    assert 0 < len(first) <= DEFAULT_LENGTH
    assert first == data[:len(first)]


@pytest.mark.parametrize("length, read_once", [
    (DEFAULT_LENGTH, True), (4096, True), (1000, True), (1, True), (65536, False),
    (SIZE, False), (SIZE * 2, False), (3 * 1024 * 1024, True),
])
def test_a_pass_of_reads_gives_the_object_then_none(client, stored, length, read_once):
    bucket, data = stored
    stream = client.get_object(bucket, "obj")
    got, count = read_all(stream, length, read_once)
    assert got == data
    if not read_once:
        assert count == -(-SIZE // length)
    assert stream.read(SIZE) is None


@pytest.mark.parametrize("offset, length, read_once, expected", [
    (SIZE, DEFAULT_LENGTH, True, None),
    (SIZE + 10, 5, False, None),
    (10**12, DEFAULT_LENGTH, True, None),
    (0, 0, True, None),
    (SIZE - 3, 100, False, slice(SIZE - 3, SIZE)),
    (12345, 10, False, slice(12345, 12355)),
    (2 * 1024 * 1024 + 7, 100_000, False, slice(2 * 1024 * 1024 + 7, 2 * 1024 * 1024 + 100_007)),
])
def test_read_at_an_offset(client, stored, offset, length, read_once, expected):
    bucket, data = stored
    stream = client.get_object(bucket, "obj")
    got = stream.read(offset, length, read_once)
    assert got == (None if expected is None else data[expected])


def test_whole_object_in_one_read_then_none(client, stored):
    bucket, data = stored
    stream = client.get_object(bucket, "obj")
    assert stream.read(0, SIZE * 4, False) == data
    assert stream.read(SIZE, SIZE * 4, False) is None


def test_reads_in_any_order_give_the_bytes_asked(client, stored):
    """Short reads are served partly from the bytes read ahead of them: a
    mix of sequential runs, skips and read-backs must still give exactly
    the object's bytes at every offset."""
    bucket, data = stored
    stream = client.get_object(bucket, "obj")
    chooser = random.Random(11)
    offset = 0
    for _ in range(600):
        move = chooser.random()
        if move < 0.08:
            offset = chooser.randrange(SIZE + 100)
        elif move < 0.15:
            offset = max(0, offset - chooser.randrange(200_000))
        length = chooser.choice([1, 100, 4096, 5000, 70_000, DEFAULT_LENGTH])
        read_once = chooser.random() < 0.7
        got = stream.read(offset, length, read_once)
        if offset >= SIZE:
            assert got is None
            offset = 0
            continue
        want = data[offset:offset + length]
        if read_once:
            assert got and want.startswith(got)
        else:
            assert got == want
        offset += len(got)


@pytest.mark.parametrize("length", [DEFAULT_LENGTH, 4096])
def test_a_whole_pass_checks_the_crc64(yorv, client, emulator, stored, length):
    bucket, data = stored
    emulator.inject(operation="GetObject", body_corrupt_at=1000, times=None)
    stream = client.get_object(bucket, "obj", etag=client.head_object(bucket, "obj").etag,
                               size=SIZE, crc64=crc64(data))
    with pytest.raises(yorv.YorvException, match="mismatched crc64"):
        read_all(stream, length)


@pytest.mark.parametrize("damaged_get", [None, 0], ids=["none", "first_fetch"])
def test_a_pass_resumed_after_a_failed_read_checks_the_bytes_already_handed_out(
        yorv, emulator, stored, damaged_get):
    """A read that takes the rest of one part and fails in the next goes
    back to the start of the first; its caller already holds the start of
    that part from the first fetch. A damaged byte there must fail the
    pass, although the part fetched again is sound."""
    bucket, data = stored
    part = 1 << 20
    made = yorv.YorvClient("demo-region", emulator.endpoint, "AKTESTEXAMPLE",
                           "SKTESTEXAMPLESECRET", enable_crc=True, max_retry_count=0)
    try:
        if damaged_get is not None:
            emulator.inject(operation="GetObject", skip=damaged_get, body_corrupt_at=100)
        emulator.inject(operation="GetObject", skip=1, status=500)
        stream = made.get_object(bucket, "obj", read_part_size=part)
        got = [stream.read(0, 4096, False)]
        with pytest.raises(yorv.YorvException, match="500"):
            stream.read(4096, 2 * part, False)
        offset = 4096
        if damaged_get is None:
            rest, _ = read_all_from(stream, offset, DEFAULT_LENGTH)
            assert got[0] + rest == data
            return
        with pytest.raises(yorv.YorvException, match="mismatched crc64"):
            while (piece := stream.read(offset, DEFAULT_LENGTH)) is not None:
                got.append(piece)
                offset += len(piece)
        # The first part was fetched again whole.
        ranges = [r.header("range") for r in emulator.requests() if r.operation == "GetObject"]
        assert ranges.count(f"bytes=0-{part - 1}") == 2
    finally:
        made.close()


@pytest.mark.parametrize("faults, damaged", [
    ([{"body_cut_after": 300000}], False),
    ([{"body_cut_after": 300000, "body_corrupt_at": 100}], True),
], ids=["sound", "damaged"])
def test_a_pass_resumed_inside_a_cut_answer_checks_the_bytes_already_handed_out(
        yorv, emulator, stored, faults, damaged):
    """An answer cut with no retry left fails the read that reaches the
    cut; the stream fetches the range again from its start. Bytes of the
    cut answer handed out before must still be checked. The reader goes on
    at the offset of each failed read."""
    bucket, data = stored
    made = yorv.YorvClient("demo-region", emulator.endpoint, "AKTESTEXAMPLE",
                           "SKTESTEXAMPLESECRET", enable_crc=True, max_retry_count=0)
    try:
        for skip, fault in enumerate(faults):
            emulator.inject(operation="GetObject", skip=skip, **fault)
        stream = made.get_object(bucket, "obj")
        got, offset, failures = [], 0, []
        while len(failures) <= len(faults):
            try:
                piece = stream.read(offset, 65536, False)
            except yorv.YorvException as caught:
                failures.append(str(caught))
                if "mismatched crc64" in failures[-1]:
                    break
                continue
            if piece is None:
                break
            got.append(piece)
            offset += len(piece)
        cuts = [f for f in failures if "mismatched crc64" not in f]
        assert len(cuts) == len(faults)
        if damaged:
            assert "mismatched crc64" in failures[-1]
        else:
            assert b"".join(got) == data
    finally:
        made.close()


@pytest.mark.parametrize("part_size", [None, 0, -1, 1 << 20])
def test_read_part_size_and_fixed_parts(client, emulator, stored, part_size):
    bucket, data = stored
    stream = client.get_object(bucket, "obj", fixed_part_size=True, read_part_size=part_size,
                               with_sliding_window=True)
    assert read_all(stream)[0] == data
    ranges = [r.header("range") for r in emulator.requests() if r.operation == "GetObject"]
    expected_parts = -(-SIZE // (part_size if part_size and part_size > 0 else 8 << 20))
    assert len(ranges) == expected_parts


def test_preload_fetches_before_the_first_read(client, emulator, stored):
    bucket, data = stored
    emulator.clear_requests()
    stream = client.get_object(bucket, "obj", preload=True)
    wait_until(lambda: any(r.operation == "GetObject" for r in emulator.requests()),
               "preload sent no GET")
    assert stream.read(0, 10, False) == data[:10]


def test_preload_of_a_missing_object_still_gives_a_stream(yorv, client, bucket):
    stream = client.get_object(bucket, "missing", preload=True)
    assert stream.fetch_etag_size_err().startswith("status_code: 404")
    with pytest.raises(yorv.YorvException) as caught:
        stream.read()
    assert caught.value.args[0].status_code == 404


# ---- Reading ahead of the reader ----

@pytest.mark.parametrize("length", [4096, DEFAULT_LENGTH])
def test_an_error_met_ahead_reaches_the_read_at_its_offset(yorv, client, emulator, stored, length):
    """A sequential reader has its next read started in the background; an
    error that read meets belongs to the read that reaches its offset, and
    the stream reads on from there afterwards. Two parts, and only the
    second part's GET fails (once): a read that passed the error by would
    fetch the part again and succeed."""
    bucket, data = stored
    part = 2 << 20
    stream = client.get_object(bucket, "obj", fixed_part_size=True, read_part_size=part)
    emulator.inject(operation="GetObject", skip=1, status=404)
    got = []
    offset = 0
    with pytest.raises(yorv.YorvException) as caught:
        while (piece := stream.read(offset, length)) is not None:
            got.append(piece)
            offset += len(piece)
    assert caught.value.args[0].status_code == 404
    assert offset == part
    assert b"".join(got) == data[:part]
    rest, _ = read_all_from(stream, offset, length)
    assert rest == data[part:]


@pytest.mark.parametrize("read_once", [True, False])
def test_a_read_across_what_was_read_ahead_gives_the_bytes_asked(client, stored, read_once):
    """Reads that start inside the bytes at hand and run past them, into
    the read started ahead and beyond it."""
    bucket, data = stored
    stream = client.get_object(bucket, "obj")
    assert stream.read(0, 4096) == data[:4096]
    offset = 4096
    for length in (10, 2 << 20, SIZE):
        got = stream.read(offset, length, read_once)
        want = data[offset:offset + length]
        if read_once:
            assert got and want.startswith(got)
        else:
            assert got == want
        offset += len(got)
    rest, _ = read_all_from(stream, offset, DEFAULT_LENGTH)
    assert rest == data[offset:]


def test_close_ends_a_read_running_ahead(yorv, client, emulator, stored):
    """The read started ahead waits on a GET whose answer never comes:
    close returns all the same, and the stream then refuses reads."""
    bucket, data = stored
    part = 1 << 20
    stream = client.get_object(bucket, "obj", fixed_part_size=True, read_part_size=part)
    emulator.inject(operation="GetObject", skip=1, head_delay=LIMIT * 2, times=None)
    offset = 0
    while offset < part:
        piece = stream.read(offset, 4096)
        # read_once: up to the end of the chunk at hand.
        assert piece and piece == data[offset:offset + len(piece)]
        offset += len(piece)
    wait_until(lambda: sum(r.operation == "GetObject" for r in emulator.requests()) >= 2,
               "nothing was read ahead of the first part")
    closer = threading.Thread(target=stream.close, daemon=True)
    closer.start()
    closer.join(LIMIT)
    assert not closer.is_alive(), "close waited for the read running ahead"
    with pytest.raises(yorv.YorvException, match="read on closed object fetcher"):
        stream.read(offset, 4096)


# ---- Bytes handed out without a copy ----
# Default-length reads take whole the buffers the answers were received
# into, made as bytes objects ahead of them: what a read returned must never
# change afterwards, whatever is read, fetched or closed later.

@pytest.mark.parametrize("lengths", [
    [DEFAULT_LENGTH],
    [1000, DEFAULT_LENGTH],
    [DEFAULT_LENGTH, 4096, DEFAULT_LENGTH],
    [1 << 20, (1 << 20) + 1, DEFAULT_LENGTH],
], ids=["default", "short_first", "short_between", "around_a_buffer"])
def test_bytes_read_stay_as_read(client, stored, lengths):
    bucket, data = stored
    kept = []
    for _ in range(3):
        for part_size in (None, 2 << 20):
            options = {} if part_size is None else {"fixed_part_size": True,
                                                    "read_part_size": part_size}
            stream = client.get_object(bucket, "obj", **options)
            offset = 0
            index = 0
            while (piece := stream.read(offset, lengths[min(index, len(lengths) - 1)])) is not None:
                assert type(piece) is bytes
                kept.append((offset, piece))
                offset += len(piece)
                index += 1
            assert offset == SIZE
            # A read back to the start, and the stream closed while its next
            # answer may be arriving.
            again = stream.read(0)
            kept.append((0, again))
            stream.close()
    for offset, piece in kept:
        assert piece == data[offset:offset + len(piece)], f"the bytes read at {offset} changed"


def test_readers_on_many_threads_keep_their_bytes(client, emulator, bucket):
    """Streams read at once from several threads share the buffers made
    ahead: each reader's bytes are its object's."""
    objects = {}
    for index in range(6):
        objects[f"obj{index}"] = random.Random(index).randbytes(2 * 1024 * 1024 + index * 999)
        emulator.put_object(bucket, f"obj{index}", objects[f"obj{index}"])
    results = {}

    def read(key):
        stream = client.get_object(bucket, key)
        pieces = []
        offset = 0
        while (piece := stream.read(offset)) is not None:
            pieces.append(piece)
            offset += len(piece)
        stream.close()
        results[key] = pieces

    threads = [threading.Thread(target=read, args=(key,), daemon=True) for key in objects]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LIMIT)
        assert not thread.is_alive(), "a reader hung"
    for key, data in objects.items():
        assert b"".join(results[key]) == data, key


# ---- The object's facts ----

def test_facts_given_at_open_need_no_request(client, emulator, stored):
    bucket, _ = stored
    emulator.clear_requests()
    stream = client.get_object(bucket, "obj", etag="given", size=77, crc64=2**64 - 1)
    assert (stream.etag(), stream.size(), stream.crc64()) == ("given", 77, 2**64 - 1)
    assert stream.fetch_etag_size_err() is None
    assert emulator.requests() == []


def test_facts_learned_from_the_service(client, stored):
    bucket, data = stored
    head = client.head_object(bucket, "obj")
    stream = client.get_object(bucket, "obj")
    assert stream.fetch_etag_size_err() is None
    assert (stream.etag(), stream.size(), stream.crc64()) == (head.etag, SIZE, crc64(data))


@pytest.mark.parametrize("given", [{"crc64": "right"}, {"crc64": "wrong"},
                                   {"etag": "right", "crc64": "right"},
                                   {"etag": "right", "crc64": "wrong"}],
                         ids=["crc64 right", "crc64 wrong", "etag, crc64 right",
                              "etag, crc64 wrong"])
def test_facts_given_without_a_size_are_the_callers(yorv, client, stored, given):
    # The stream learns the size from its first answer; the etag and CRC-64
    # the caller gave stay its own, and a whole pass is checked against that
    # CRC-64, not against the one the service states.
    bucket, data = stored
    head = client.head_object(bucket, "obj")
    values = {"etag": head.etag, "crc64": crc64(data)}
    kwargs = {name: values[name] if which == "right" else values[name] ^ 1
              for name, which in given.items()}
    stream = client.get_object(bucket, "obj", **kwargs)
    if given["crc64"] == "wrong":
        with pytest.raises(yorv.YorvException, match="mismatched crc64"):
            read_all(stream)
    else:
        assert read_all(stream)[0] == data
    assert (stream.etag(), stream.size(), stream.crc64()) == (head.etag, SIZE, kwargs["crc64"])


@pytest.mark.parametrize("enable_crc", [True, False])
@pytest.mark.parametrize("opening, first", [
    # The first answer refuses a range past the end: it tells the size, no
    # etag and no CRC-64; the answer to the read at 0 tells both.
    ({}, (SIZE, 10, False)),
    ({"size": SIZE}, (SIZE, 10, False)),
    ({"size": SIZE}, (SIZE + 5, 1, True)),
    ({}, None),
    ({"size": SIZE}, None),
])
def test_facts_learned_after_a_first_read_past_the_end(yorv, emulator, stored, enable_crc,
                                                       opening, first):
    bucket, data = stored
    made = yorv.YorvClient("demo-region", emulator.endpoint, "AK", "SK", enable_crc=enable_crc)
    try:
        head = made.head_object(bucket, "obj")
        stream = made.get_object(bucket, "obj", **opening)
        if first is not None:
            assert stream.read(*first) is None
        assert read_all(stream)[0] == data
        assert (stream.etag(), stream.size(), stream.crc64()) == (head.etag, SIZE, crc64(data))
    finally:
        made.close()


def test_a_failed_lookup_is_returned_as_text(client, bucket):
    stream = client.get_object(bucket, "missing")
    text = stream.fetch_etag_size_err()
    assert text.startswith("status_code: 404, code: NoSuchKey, request_id: ")
    assert stream.fetch_etag_size_err() == text
    assert stream.size() == -1 and stream.etag() == ""


# ---- Close ----

def test_close_twice_and_read_after_close(yorv, client, stored):
    bucket, data = stored
    stream = client.get_object(bucket, "obj")
    # Leaves bytes read ahead of the last read: they must not serve reads after close.
    assert stream.read(0, 4096) == data[:4096]
    assert stream.is_closed() is False
    assert stream.close() is None
    assert stream.close() is None
    assert stream.is_closed() is True
    for offset in (4096, 0):
        with pytest.raises(yorv.YorvException) as caught:
            stream.read(offset, 4096)
        record = caught.value.args[0]
        assert (record.message, record.status_code, record.ec, record.request_id) == (
            "read on closed object fetcher", None, "", "")


# ---- Arguments ----

@pytest.mark.parametrize("kwargs, error", [
    (dict(offset=None), TypeError),
    (dict(length=None), TypeError),
    (dict(read_once=None), TypeError),
    (dict(read_once=1), TypeError),
    (dict(offset="0"), TypeError),
    (dict(offset=2**63), OverflowError),
    (dict(offset=-1), ValueError),
    (dict(whence=0), TypeError),
])
def test_read_argument_errors(client, stored, kwargs, error):
    bucket, _ = stored
    stream = client.get_object(bucket, "obj")
    with pytest.raises(error):
        stream.read(**kwargs)


@pytest.mark.parametrize("kwargs", [dict(etag=None, size=None, crc64=None, read_part_size=None),
                                    dict(read_part_size=0)])
def test_none_means_left_out(client, stored, kwargs):
    bucket, data = stored
    assert client.get_object(bucket, "obj", **kwargs).read(0, 100, False) == data[:100]


# ---- Other openers ----

def test_batch_streams_read_their_objects(client, emulator, bucket):
    contents = {f"b/{i}": bytes([i]) * (1000 * i + 1) for i in range(5)}
    for key, data in contents.items():
        emulator.put_object(bucket, key, data)
    items = [(bucket, key, None, None, None) for key in contents]
    for options in (dict(), dict(prefetch_concurrency=2), dict(fetch_etag_size=True)):
        streams = client.batch_get_objects(items, **options)
        assert [read_all(s)[0] for s in streams] == list(contents.values())


def test_listed_streams_read_their_objects(client, emulator, bucket):
    contents = {f"l/{i}": bytes([i]) * (300 * i + 1) for i in range(4)}
    for key, data in contents.items():
        emulator.put_object(bucket, key, data)
    for page, streams in client.list_objects(bucket, prefix="l/", prefetch_concurrency=2):
        assert [read_all(s)[0] for s in streams] == [contents[o.key] for o in page.contents]


# ---- Threads ----

def test_reads_from_many_threads_share_one_stream(client, stored):
    bucket, data = stored
    stream = client.get_object(bucket, "obj")
    piece = SIZE // 8
    results = {}
    errors = []

    def read_piece(index):
        try:
            results[index] = stream.read(index * piece, piece, False)
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            errors.append(error)

    threads = [threading.Thread(target=read_piece, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LIMIT)
    assert errors == []
    assert b"".join(results[i] for i in range(8)) == data[:8 * piece]


@pytest.mark.parametrize("size", [1, 65536, (1 << 20) + 1])
def test_threads_reading_objects_whole_each_get_their_own(client, emulator, bucket, size):
    """Each thread opens objects of its own and reads them whole with the
    default length, as a program that loads many files does: every first
    read waits, and the bytes object it fills then (sized for the most a
    read can give, cut to the answer) holds that object's bytes alone."""
    objects = {f"whole/{index}": random.Random(index).randbytes(size) for index in range(16)}
    for key, data in objects.items():
        emulator.put_object(bucket, key, data)
    got = {}
    errors = []

    def read_objects(first):
        try:
            for key in list(objects)[first::4]:
                stream = client.get_object(bucket, key)
                got[key] = read_all(stream)[0]
                stream.close()
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            errors.append(error)

    threads = [threading.Thread(target=read_objects, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LIMIT)
    assert errors == []
    assert got == objects


@pytest.mark.parametrize("known", [True, False], ids=["etag and size given", "nothing given"])
def test_calls_during_a_blocked_read_are_admitted_and_close_ends_it(yorv, client, emulator,
                                                                   stored, known):
    """Every read-stream method shares the object: while one thread waits
    in read, others call the same stream (no "Already borrowed"), and a
    close from another thread ends the waiting read with an error instead
    of leaving it to the held answer, also when the read waits to learn
    the object (never as its end: None)."""
    bucket, _ = stored
    etag = client.head_object(bucket, "obj").etag
    stream = client.get_object(bucket, "obj", **({"etag": etag, "size": SIZE} if known else {}))
    emulator.inject(operation="GetObject", head_delay=LIMIT * 2)
    outcome = {}

    def read():
        try:
            outcome["read"] = stream.read(0, 100, False)
        except yorv.YorvException as error:
            outcome["error"] = error.args[0]

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    wait_until(lambda: any(r.operation == "GetObject" for r in emulator.requests()),
               "the read sent no GET")
    assert reader.is_alive()
    assert stream.is_closed() is False
    if known:
        assert (stream.size(), stream.etag(), stream.fetch_etag_size_err()) == (SIZE, etag, None)
    assert stream.close() is None
    reader.join(LIMIT)
    assert not reader.is_alive(), "close left the read waiting"
    assert "read" not in outcome
    assert outcome["error"].status_code is None
    assert stream.is_closed() is True


def test_read_once_returns_what_has_arrived(client, emulator, stored):
    """read_once returns the first bytes that came without waiting for the
    rest of `length`: here the answer stalls after its first piece."""
    bucket, data = stored
    piece = 64 * 1024
    etag = client.head_object(bucket, "obj").etag
    stream = client.get_object(bucket, "obj", etag=etag, size=SIZE)
    emulator.inject(operation="GetObject", body_chunk_size=piece, body_chunk_delay=LIMIT * 2)
    outcome = {}
    reader = threading.Thread(target=lambda: outcome.update(first=stream.read()), daemon=True)
    reader.start()
    reader.join(LIMIT)
    assert not reader.is_alive(), "the read waited for bytes that had not come"
    first = outcome["first"]
    assert 0 < len(first) <= piece
    assert first == data[:len(first)]
    stream.close()


# The operation that reads a range on each backend's wire, and the header
# its answer names the object's etag in.
RANGE_ETAG = {"public": ("GetObject", "ETag"), "inhouse": ("GetObject", "ETag"),
              "drell": ("GetFile", "x-drell-file-etag")}


@pytest.mark.parametrize("asynchronous", [False, True])
def test_a_range_answered_with_another_etag_than_asked_fails_the_read(yorv, backend,
                                                                       asynchronous):
    # Once the stream knows its object's etag it asks every range with it; an
    # answer that names another etag is of another object (the service did
    # not hold the range to the etag), and its bytes must not be served.
    import asyncio

    data = random.Random(9).randbytes(3 * 1024 * 1024)
    backend.prepare()
    backend.put_stored("etag/obj", data)
    operation, header = RANGE_ETAG[backend.name]
    inject = (backend.emulator.inject_inhouse if backend.name == "inhouse"
              else backend.emulator.inject)
    inject(operation=operation, skip=1, times=None,
           set_headers={header: '"0123456789abcdef0123456789abcdef"'})
    made = backend.async_client(yorv) if asynchronous else backend.client(yorv)

    async def done(call):
        return await call if asynchronous else call

    async def run() -> None:
        try:
            stream = await done(made.get_object(backend.bucket, "etag/obj"))
            assert await done(stream.read(0, 10)) == data[:10]
            with pytest.raises(yorv.YorvException, match="was replaced while it was read"):
                await done(stream.read(2 * 1024 * 1024, 100))
        finally:
            await done(made.close())

    asyncio.run(run())


@pytest.mark.parametrize("preload", [False, True])
@pytest.mark.parametrize("asked_from", [0, SIZE - 100])
def test_a_stream_given_an_outdated_etag_without_a_size_fails_instead_of_reading_the_new_object(
        yorv, backend, preload, asked_from):
    # The etag alone names the version the caller wants to read: once the key
    # holds another, the stream must fail, not serve the other's bytes.
    backend.prepare()
    backend.put_stored("pin/obj", b"old" * 1000)
    made = backend.client(yorv)
    try:
        outdated = made.head_object(backend.bucket, "pin/obj").etag
        backend.put_stored("pin/obj", random.Random(7).randbytes(SIZE))
        stream = made.get_object(backend.bucket, "pin/obj", etag=outdated, preload=preload)
        with pytest.raises(yorv.YorvException):
            stream.read(asked_from, 100)
        stream.close()
    finally:
        made.close()


# What another client does to the object between two reads of a stream.
CHANGES = ("overwrite", "overwrite_same_size", "delete", "rename")


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("given", ["nothing", "etag and size", "etag"])
def test_a_stream_whose_object_changes_between_reads_fails_and_never_mixes(yorv, backend,
                                                                           change, given):
    # Small fixed parts keep most of the object unfetched when it changes, so
    # the pass must meet the change; every byte it gave before must be the
    # first version's.
    old = random.Random(3).randbytes(SIZE)
    new = random.Random(4).randbytes(SIZE if change == "overwrite_same_size" else 2 * SIZE)
    backend.prepare()
    backend.put_stored("change/obj", old)
    made = backend.client(yorv)
    try:
        facts = {}
        if given != "nothing":
            head = made.head_object(backend.bucket, "change/obj")
            facts = {"etag": head.etag, "size": head.size}
            if given == "etag":
                del facts["size"]
        stream = made.get_object(backend.bucket, "change/obj", read_part_size=65536,
                                 fixed_part_size=True, **facts)
        given = bytearray(stream.read(0, 1000))
        assert given
        if change.startswith("overwrite"):
            backend.put_stored("change/obj", new)
        elif change == "delete":
            made.delete_object(backend.bucket, "change/obj")
        else:
            made.rename(backend.bucket, "change/moved", "change/obj")
        with pytest.raises(yorv.YorvException):
            while (piece := stream.read(len(given), 65536)) is not None:
                given += piece
        assert bytes(given) == old[:len(given)]
        assert len(given) < SIZE
    finally:
        made.close()
