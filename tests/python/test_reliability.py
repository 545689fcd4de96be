"""Reliability of YorvClient under the emulator's faults: a damaged byte never
reaches a reader that reads to the size without an error, a cut body is
resumed where it stopped, a call that must not repeat reports what
storage shows when its answer was lost, and an answer longer than its
Content-Length fails no later read."""

from __future__ import annotations

import random
import socket

import pytest

from conftest import AK, REGION, SK
from surplus_proxy import SurplusProxy
from tests.emulator.crc64 import crc64

SIZE = 3 * 1024 * 1024 + 4321
DEFAULT_LENGTH = 1179648


@pytest.fixture
def stored(emulator, bucket):
    data = random.Random(11).randbytes(SIZE)
    emulator.put_object(bucket, "obj", data)
    return bucket, data


def message_of(error):
    return error.value.args[0].message


def open_stream(client, bucket, data, facts):
    if facts == "none":
        return client.get_object(bucket, "obj")
    etag = client.head_object(bucket, "obj").etag
    crc = crc64(data) if facts == "crc64" else None
    return client.get_object(bucket, "obj", etag=etag, size=len(data), crc64=crc)


def read_to_size(stream, size, length=DEFAULT_LENGTH, read_once=True):
    """The common loop: reads until the offset reaches the size."""
    pieces = []
    offset = 0
    while offset < size:
        piece = stream.read(offset, length, read_once)
        pieces.append(piece)
        offset += len(piece)
    return b"".join(pieces)


# ---- The CRC-64 of a whole pass ----

@pytest.mark.parametrize("facts", ["crc64", "etag and size", "none"])
@pytest.mark.parametrize("length, read_once, frame", [
    (DEFAULT_LENGTH, True, None), (65536, False, None), (SIZE, False, None),
    # Reads longer than what each read ahead brings: they take its bytes and
    # read on from their end.
    (65536, False, 1000)])
def test_a_reader_that_stops_at_the_size_meets_a_damaged_byte(yorv, client, emulator, stored,
                                                               facts, length, read_once, frame):
    bucket, data = stored
    stream = open_stream(client, bucket, data, facts)
    shape = {} if frame is None else {"body_chunk_size": frame}
    emulator.inject(operation="GetObject", body_corrupt_at=1000, **shape)
    with pytest.raises(yorv.YorvException) as failed:
        read_to_size(stream, SIZE, length, read_once)
    assert message_of(failed).startswith("[read_stream] mismatched crc64, expected ")
    # Every later read of the pass fails the same way; a new pass from
    # offset 0 reads the object and checks it.
    with pytest.raises(yorv.YorvException) as later:
        stream.read(SIZE - 10, 10)
    assert message_of(later) == message_of(failed)
    assert read_to_size(stream, SIZE, length, read_once) == data


def test_answers_that_disagree_on_the_crc64_fail_the_read_that_meets_them(yorv, client,
                                                                          emulator, stored):
    bucket, data = stored
    stream = open_stream(client, bucket, data, "etag and size")
    emulator.inject(operation="GetObject", skip=1,
                    set_headers={"x-yorv-hash-crc64ecma": str(crc64(data) ^ 1)})
    pieces = []
    offset = 0
    failures = []
    while offset < SIZE:
        try:
            piece = stream.read(offset, 700000, False)
        except yorv.YorvException as error:
            failures.append(error.args[0].message)
            assert len(failures) == 1
            continue
        pieces.append(piece)
        offset += len(piece)
    assert "differs between answers" in failures[0]
    assert b"".join(pieces) == data
    assert stream.crc64() == crc64(data)


# ---- A cut body ----

def test_a_cut_body_is_resumed_from_the_byte_where_it_stopped(client, emulator, stored):
    bucket, data = stored
    etag = client.head_object(bucket, "obj").etag
    emulator.clear_requests()
    emulator.inject(operation="GetObject", body_cut_after=300000)
    stream = client.get_object(bucket, "obj")
    assert read_to_size(stream, SIZE) == data
    gets = [request for request in emulator.requests() if request.operation == "GetObject"]
    first = gets[0].header("Range")
    assert first.startswith("bytes=0-")
    # The read ahead of the next part may be sent before the resumption: find
    # the resumption by its range, not by its place.
    resumed = [get for get in gets[1:] if (get.header("Range") or "").startswith("bytes=300000-")]
    assert [get.header("Range") for get in resumed] == ["bytes=300000-" + first.split("-")[1]]
    assert (resumed_etag := resumed[0].header("If-Match")) is not None
    assert resumed_etag.strip('"') == etag.strip('"')


# ---- Calls that must not repeat, their answer lost ----

LOST = [pytest.param({"drop_answer": True}, id="connection closed instead of the answer"),
        pytest.param({"status": 502, "after_commit": True}, id="502 after the commit")]


def appendable(client, emulator, bucket, key, data):
    """An appendable object holding `data`, with its facts."""
    emulator.put_object(bucket, key, data, {"x-emulator-appendable": "true"})
    head = client.head_object(bucket, key)
    return head.etag, head.size, crc64(data)


def lost_calls(client, emulator):
    """(label, operation, prepare, call, done, lookup) of every call."""
    small = random.Random(3).randbytes(5000)
    large = random.Random(4).randbytes(2 * 1024 * 1024 + 3)
    facts = {}

    def write_stream():
        writer = client.put_object("py-bucket", "big", write_part_size=1024 * 1024)
        writer.write(large)
        writer.close()

    def append():
        writer = client.append_object("py-bucket", "log", *facts["log"])
        writer.write(small)
        writer.close()

    return [
        ("create bucket", "CreateBucket", lambda: None,
         lambda: client.create_bucket("made-once"),
         lambda: emulator.has_bucket("made-once"), "HeadBucket"),
        ("create hierarchical bucket", "CreateBucket", lambda: None,
         lambda: client.create_bucket("made-tree", "hns"),
         lambda: client.head_bucket("made-tree").bucket_type == "hns", "HeadBucket"),
        ("delete bucket", "DeleteBucket", lambda: emulator.create_bucket("gone-once"),
         lambda: client.delete_bucket("gone-once"),
         lambda: not emulator.has_bucket("gone-once"), "HeadBucket"),
        ("put that forbids overwriting", "PutObject", lambda: None,
         lambda: client.put_object_directly("py-bucket", "fo", data=small,
                                            forbid_overwrite=True),
         lambda: emulator.get_object("py-bucket", "fo") == small, "HeadObject"),
        ("rename", "RenameObject", lambda: emulator.put_object("py-bucket", "src", small),
         lambda: client.rename("py-bucket", "dst", "src"),
         lambda: (emulator.get_object("py-bucket", "dst") == small
                  and not emulator.has_object("py-bucket", "src")), "HeadObject"),
        ("append", "AppendObject",
         lambda: facts.__setitem__("log", appendable(client, emulator, "py-bucket", "log",
                                                     b"start")),
         append, lambda: emulator.get_object("py-bucket", "log") == b"start" + small,
         "HeadObject"),
        ("multipart completion", "CompleteMultipartUpload", lambda: None, write_stream,
         lambda: emulator.get_object("py-bucket", "big") == large, "HeadObject"),
    ]


CALLS = ["create bucket", "create hierarchical bucket", "delete bucket",
         "put that forbids overwriting", "rename", "append", "multipart completion"]


def the_call(client, emulator, label):
    return next(call for call in lost_calls(client, emulator) if call[0] == label)


@pytest.mark.parametrize("lost", LOST)
@pytest.mark.parametrize("label", CALLS)
def test_a_lost_answer_is_looked_up_and_the_request_not_sent_again(client, emulator, bucket,
                                                                   label, lost):
    _, operation, prepare, call, done, lookup = the_call(client, emulator, label)
    prepare()
    emulator.clear_requests()
    emulator.inject(operation=operation, **lost)
    call()
    assert done()
    sent = [request.operation for request in emulator.requests()]
    assert sent.count(operation) == 1
    assert lookup in sent


@pytest.mark.parametrize("label", CALLS)
def test_an_outcome_nothing_can_tell_is_reported_as_unknown(yorv, client, emulator, bucket,
                                                            label):
    _, operation, prepare, call, _, lookup = the_call(client, emulator, label)
    prepare()
    emulator.clear_requests()
    emulator.inject(operation=operation, drop_answer=True)
    # An append heads its object before it writes: only the lookup after it fails.
    emulator.inject(operation=lookup, status=403, times=None, skip=1 if label == "append" else 0)
    with pytest.raises(yorv.YorvException) as failed:
        call()
    assert ": outcome unknown, " in message_of(failed)
    assert "the answer was lost: " in message_of(failed)
    assert [request.operation for request in emulator.requests()].count(operation) == 1


# Across buckets a rename copies, then deletes the source under the etag it
# copied. The SDK repeats a delete whose answer was lost, and the repeat
# finds no source: the rename is done all the same.
@pytest.mark.parametrize("lost", LOST)
def test_a_rename_by_copy_whose_source_delete_lost_its_answer_is_done(client, emulator, bucket,
                                                                      lost):
    data = random.Random(5).randbytes(5000)
    emulator.put_object(bucket, "src", data)
    emulator.create_bucket("elsewhere")
    emulator.clear_requests()
    emulator.inject(operation="DeleteObject", **lost)
    assert client.rename("elsewhere", "dst", "src", src_bucket=bucket) is None
    assert emulator.get_object("elsewhere", "dst") == data
    assert not emulator.has_object(bucket, "src")
    deletes = [request for request in emulator.requests() if request.operation == "DeleteObject"]
    assert len(deletes) >= 2 and all(request.header("x-yorv-if-match") for request in deletes)


@pytest.mark.parametrize("stood, asked", [("fns", "hns"), ("hns", "fns"), ("hns", None)])
@pytest.mark.parametrize("fault", LOST + [pytest.param({"status": 500}, id="500, nothing done")])
def test_a_lost_create_that_finds_a_bucket_of_another_kind_is_not_reported_done(
        yorv, client, emulator, fault, stood, asked):
    # The bucket stood before the call with the other namespace: the one
    # asked for was not made, whatever became of the answer. No type asks
    # for a flat bucket.
    emulator.create_bucket("stood-before", headers={"x-yorv-bucket-type": stood})
    emulator.clear_requests()
    emulator.inject(operation="CreateBucket", **fault)
    with pytest.raises(yorv.YorvException) as failed:
        client.create_bucket("stood-before", asked)
    assert failed.value.args[0].status_code == 409
    assert client.head_bucket("stood-before").bucket_type == stood
    assert "HeadBucket" in [request.operation for request in emulator.requests()]


@pytest.fixture
def refused_port():
    """A loopback port bound without listening: every connect is refused, and no
    other process can start listening there while the test runs."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield bound.getsockname()[1]


def refused_calls(client, bucket):
    """label: call, of calls that a refused connect ends before any byte left."""

    def write_stream(size):
        writer = client.put_object(bucket, f"w{size}", write_part_size=1024 * 1024)
        writer.write(b"w" * size)
        writer.close()

    return {
        "put_object_directly": lambda: client.put_object_directly(bucket, "p", data=b"x"),
        "put that forbids overwriting":
            lambda: client.put_object_directly(bucket, "fo", data=b"x", forbid_overwrite=True),
        "delete_object": lambda: client.delete_object(bucket, "d"),
        "write stream close": lambda: write_stream(5000),
        "write stream close, multipart": lambda: write_stream(2 * 1024 * 1024 + 3),
        "rename": lambda: client.rename(bucket, "dst", "src"),
        "create bucket": lambda: client.create_bucket("made-once"),
    }


# The calls each backend takes (the in-house and Drell ones refuse bucket
# calls, Drell conditional writes), with a bucket name it accepts.
REFUSED_CALL_LABELS = ["put_object_directly", "put that forbids overwriting", "delete_object",
                       "write stream close", "write stream close, multipart", "rename",
                       "create bucket"]
BACKENDS = {
    "public": ({}, "py-bucket", REFUSED_CALL_LABELS),
    "in-house": ({"cloud_type": "qorvel_yorv"}, "py-bucket", REFUSED_CALL_LABELS[:-1]),
    "drell": ({"cloud_type": "drell"}, "i1#s1",
              [label for label in REFUSED_CALL_LABELS[:-1]
               if label != "put that forbids overwriting"]),
}


@pytest.mark.parametrize("retries", [0, 2])
@pytest.mark.parametrize("backend, label", [(backend, label) for backend, (_, _, labels)
                                            in BACKENDS.items() for label in labels])
def test_a_call_whose_connects_all_failed_reports_the_connect_failure(yorv, refused_port,
                                                                      backend, label, retries):
    options, bucket, _ = BACKENDS[backend]
    client = yorv.YorvClient(REGION, f"http://localhost:{refused_port}", AK, SK,
                             max_retry_count=retries, **options)
    try:
        with pytest.raises(yorv.YorvException) as failed:
            refused_calls(client, bucket)[label]()
        assert "Couldn't connect to server" in message_of(failed)
        assert "outcome unknown" not in message_of(failed)
    finally:
        client.close()


# ---- Answers longer than their Content-Length ----

def test_an_answers_surplus_on_a_pooled_connection_fails_no_later_read(yorv, backend):
    """Every answer with a body sends bytes past its declared length, late:
    the request that next takes its pooled connection reads them where its
    status line belongs. The read that meets them goes out again; none
    fails. More reads than the client has connection pools make one take a
    connection that holds a surplus."""
    backend.prepare()
    objects = {f"k{index}": f"object {index}".encode() for index in range(3)}
    for key, data in objects.items():
        backend.put_stored(key, data)
    with SurplusProxy(backend.endpoint) as proxy:
        region, ak, sk = backend.credentials
        client = yorv.YorvClient(region, proxy.endpoint, ak, sk, **backend.options())
        try:
            for round_index in range(24):
                key = f"k{round_index % len(objects)}"
                stream = client.get_object(backend.bucket, key)
                assert read_to_size(stream, len(objects[key])) == objects[key]
                assert client.head_object(backend.bucket, key).size == len(objects[key])
        finally:
            client.close()
        assert proxy.surplus_met > 0
