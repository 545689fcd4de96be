"""What the client's options change, seen in the requests each backend
receives: the user agent, the number of attempts, the CRC-64 checks and the
budgets of concurrent part uploads and part copies."""

from __future__ import annotations

import re
import socket
import threading
import time
from typing import Any, Callable

import pytest

from conftest import AK, REGION, SK

LIMIT = 30.0
MIB = 1 << 20


def wait_until(condition: Callable[[], bool], what: str) -> None:
    deadline = time.monotonic() + LIMIT
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


class Face:
    """The fault and request-log calls of the face a backend is served on."""

    def __init__(self, backend: Any) -> None:
        emulator = backend.emulator
        inhouse = backend.name == "inhouse"
        self.inject = emulator.inject_inhouse if inhouse else emulator.inject
        self.clear_faults = emulator.clear_inhouse_faults if inhouse else emulator.clear_faults
        self.requests = emulator.inhouse_requests if inhouse else emulator.requests
        self.clear_requests = (emulator.clear_inhouse_requests if inhouse
                               else emulator.clear_requests)


def backend_client(yorv: Any, backend: Any, **options: Any) -> Any:
    region, ak, sk = backend.credentials
    return yorv.YorvClient(region, backend.endpoint, ak, sk, **backend.options(), **options)


# ---- Endpoint ----

# An endpoint text that holds a NUL names another place than the text
# before the NUL: no request may go out to that shorter address. A backend
# may refuse the endpoint or carry the NUL along encoded in the path.
@pytest.mark.parametrize("place", ["after the port", "in the host", "in the path"])
def test_an_endpoint_holding_a_nul_sends_nothing_to_the_text_before_it(yorv, backend, place):
    if place == "in the path" and backend.name == "public":
        pytest.skip("the public backend keeps only the scheme, host and port of its endpoint")
    backend.prepare()
    backend.put_stored("k", b"data")
    host, port = backend.endpoint.rsplit(":", 1)
    endpoint = {"after the port": f"{backend.endpoint}\0.example.com",
                "in the host": f"{host}\0.example.com:{port}",
                "in the path": f"{backend.endpoint}/\0x"}[place]
    face = Face(backend)
    face.clear_requests()
    region, ak, sk = backend.credentials
    with pytest.raises(yorv.YorvException):
        made = yorv.YorvClient(region, endpoint, ak, sk, max_retry_count=0, **backend.options())
        try:
            made.head_object(backend.bucket, "k")
        finally:
            made.close()
    assert [request.raw_path for request in face.requests()
            if not request.raw_path.startswith("/%00x/")] == []


# ---- User agent ----

@pytest.mark.parametrize("pair, suffix", [
    (None, "/nativeclient/1.0.0(yorvnativeclient/1.0.0)"),
    (("app", "2.1"), "/nativeclient/1.0.0(app/2.1)"),
    (("", ""), "/nativeclient/1.0.0(/)"),
])
def test_every_request_names_the_user_agent_pair(yorv, backend, pair, suffix):
    backend.prepare()
    backend.put_stored("k", b"data")
    face = Face(backend)
    face.clear_requests()
    made = backend_client(yorv, backend, **({} if pair is None else {"user_agent_conf": pair}))
    try:
        made.head_object(backend.bucket, "k")
        assert made.get_object(backend.bucket, "k").read() == b"data"
    finally:
        made.close()
    agents = {request.header("user-agent") for request in face.requests()}
    assert len(agents) == 1 and agents.pop().endswith(suffix)


@pytest.mark.parametrize("pair", [("app\r\nX-Injected: 1", "2.1"), ("app", "2.1\nX-Injected: 1"),
                                  ("app\0", "2.1")])
def test_a_user_agent_pair_that_would_break_the_header_is_refused_unsent(yorv, backend, pair):
    # The in-house backend builds its clients on a bucket's first use, so
    # the refusal comes with the first call there and at construction on
    # the others.
    backend.prepare()
    face = Face(backend)
    face.clear_requests()
    with pytest.raises(yorv.YorvException, match="user agent holds a line break or NUL"):
        made = backend_client(yorv, backend, user_agent_conf=pair)
        try:
            assert backend.name == "inhouse"
            made.head_object(backend.bucket, "k")
        finally:
            made.close()
    assert face.requests() == []


# ---- Attempts ----

# The look-up held past the request timeout is sent again on every backend;
# a 503 answer too, but not by the Drell backend, whose attempts repeat only
# failures to get an answer. A retry count below 0 means no retry.
STALLED = {"head_delay": 60, "times": None}
UNAVAILABLE = {"status": 503, "times": None}


@pytest.mark.parametrize("fault, retries, attempts", [
    (STALLED, 0, {"public": 1, "inhouse": 1, "drell": 1}),
    (STALLED, 2, {"public": 3, "inhouse": 3, "drell": 3}),
    (STALLED, -1, {"public": 1, "inhouse": 1, "drell": 1}),
    (UNAVAILABLE, 0, {"public": 1, "inhouse": 1, "drell": 1}),
    (UNAVAILABLE, 2, {"public": 3, "inhouse": 3, "drell": 1}),
    (UNAVAILABLE, -5, {"public": 1, "inhouse": 1, "drell": 1}),
], ids=["stalled-0", "stalled-2", "stalled-negative", "503-0", "503-2", "503-negative"])
def test_attempts_follow_the_retry_count(yorv, backend, fault, retries, attempts):
    backend.prepare()
    backend.put_stored("k", b"data")
    face = Face(backend)
    made = backend_client(yorv, backend, max_retry_count=retries, request_timeout=300)
    face.clear_requests()
    face.inject(method="HEAD", **fault)
    try:
        with pytest.raises(yorv.YorvException):
            made.head_object(backend.bucket, "k")
    finally:
        face.clear_faults()
        made.close()
    heads = [request for request in face.requests() if request.method == "HEAD"]
    assert len(heads) == attempts[backend.name]


@pytest.fixture
def unaccepting_port():
    """A port whose listener never accepts and whose backlog is full: a
    connect to it is left waiting, neither accepted nor refused."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(4):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        fillers.append(filler)
    yield port
    for filler in fillers:
        filler.close()
    listener.close()


@pytest.mark.parametrize("options, call", [
    ({}, lambda made: made.list_buckets()),
    ({"cloud_type": "drell"}, lambda made: made.head_object("i1#s1", "k")),
    ({"cloud_type": "qorvel_yorv"}, lambda made: made.head_object("py-bucket", "k")),
], ids=["public", "drell", "inhouse"])
def test_a_connect_left_waiting_ends_at_the_connection_timeout(yorv, unaccepting_port, options,
                                                               call):
    # The request timeout is far beyond the test's patience: only the
    # connection timeout can end the call in time.
    made = yorv.YorvClient(REGION, f"http://127.0.0.1:{unaccepting_port}", AK, SK,
                           connection_timeout=300, request_timeout=600000, max_retry_count=0,
                           **options)
    outcome: list[BaseException] = []

    def run() -> None:
        try:
            call(made)
        except BaseException as error:  # noqa: BLE001 - handed to the test's thread
            outcome.append(error)

    caller = threading.Thread(target=run, daemon=True)
    caller.start()
    caller.join(LIMIT)
    assert not caller.is_alive(), "the connect outlived its timeout"
    assert len(outcome) == 1 and isinstance(outcome[0], yorv.YorvException)
    message = str(outcome[0])
    assert "connect timed out" in message
    # The time the transfer reports waiting is the option's, well short of
    # the default connection timeout of 10000 ms.
    waited = re.search(r"after (\d+) ms", message)
    assert waited and int(waited.group(1)) < 10000, message
    made.close()


# ---- CRC-64 checks ----

@pytest.mark.parametrize("enable_crc", [True, False])
def test_a_damaged_byte_fails_the_read_only_while_crc_checks_are_on(yorv, backend, enable_crc):
    backend.prepare()
    data = bytes(range(256)) * 16
    backend.put_stored("k", data)
    face = Face(backend)
    made = backend_client(yorv, backend, enable_crc=enable_crc)
    face.inject(method="GET", body_corrupt_at=5)
    try:
        stream = made.get_object(backend.bucket, "k")
        if enable_crc:
            with pytest.raises(yorv.YorvException, match="mismatched crc64"):
                stream.read(0, len(data), False)
        else:
            damaged = stream.read(0, len(data), False)
            assert damaged[:5] == data[:5] and damaged[5] != data[5] and damaged[6:] == data[6:]
    finally:
        face.clear_faults()
        made.close()


@pytest.mark.parametrize("enable_crc", [True, False])
@pytest.mark.parametrize("way", ["directly", "stream"])
def test_a_put_answered_with_another_crc64_is_looked_into_only_while_checks_are_on(
        yorv, backend, enable_crc, way):
    backend.prepare()
    face = Face(backend)
    made = backend_client(yorv, backend, enable_crc=enable_crc)
    face.clear_requests()
    face.inject(method="POST" if backend.name == "drell" else "PUT",
                set_headers={"x-yorv-hash-crc64ecma": "12345",
                             "x-drell-file-hash-crc64-ecma": "12345"})
    try:
        if way == "directly":
            made.put_object_directly(backend.bucket, "w", data=b"abc")
        else:
            stream = made.put_object(backend.bucket, "w")
            stream.write(b"abc")
            stream.close()
    finally:
        face.clear_faults()
        made.close()
    assert backend.stored("w") == b"abc"
    looks = [request for request in face.requests() if request.method == "HEAD"]
    assert len(looks) == (1 if enable_crc else 0)


# ---- Budgets of concurrent parts ----

def held_requests(emulator, operation: str) -> int:
    return sum(request.operation == operation for request in emulator.requests())


# A write stream sends as many parts at once as its own budget allows plus
# what the client's shared budget lends it; a budget below 1 gives a stream
# 3 and the client no shared budget.
@pytest.mark.parametrize("own, shared, streams, at_once", [
    (1, 0, 1, 1),
    (2, 0, 1, 2),
    (0, 0, 1, 3),
    (-1, -1, 1, 3),
    (1, 2, 1, 3),
    (3, 0, 2, 6),
    (1, 1, 2, 3),
])
def test_parts_in_flight_are_bounded_by_the_upload_budgets(yorv, emulator, bucket, own, shared,
                                                           streams, at_once):
    made = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, part_size=MIB,
                           max_upload_part_tasks=own, shared_upload_part_tasks=shared)
    data = [bytes([65 + index]) * (8 * MIB) for index in range(streams)]
    writers = [made.put_object(bucket, f"w{index}") for index in range(streams)]
    emulator.inject(operation="UploadPart", head_delay=60, times=None)
    closers = []
    try:
        for writer, piece in zip(writers, data):
            writer.write(piece)
            closers.append(threading.Thread(target=writer.close))
            closers[-1].start()
        # Every part is in the pipeline once write returned: a breach of the
        # budgets shows as more parts arriving while the first ones are held.
        wait_until(lambda: held_requests(emulator, "UploadPart") >= at_once,
                   "fewer parts than the budgets allow arrived")
        assert held_requests(emulator, "UploadPart") == at_once
    finally:
        emulator.clear_faults()
        for closer in closers:
            closer.join(LIMIT)
        made.close()
    assert not any(closer.is_alive() for closer in closers)
    for index, piece in enumerate(data):
        assert emulator.get_object(bucket, f"w{index}") == piece
    assert held_requests(emulator, "UploadPart") == 8 * streams


@pytest.mark.parametrize("own, shared, at_once", [
    (1, 0, 1),
    (2, 0, 2),
    (0, 0, 3),
    (-1, -1, 3),
    (3, 1, 4),
    (1, 32, 6),
])
def test_part_copies_in_flight_are_bounded_by_the_copy_budgets(yorv, emulator, bucket, own,
                                                               shared, at_once):
    source = bytes(range(256)) * (6 * MIB // 256)
    emulator.put_object(bucket, "src", source)
    made = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, part_size=MIB,
                           max_upload_part_copy_tasks=own, shared_upload_part_copy_tasks=shared)
    emulator.inject(operation="UploadPartCopy", head_delay=60, times=None)
    copier = threading.Thread(target=made.copy, args=(bucket, "dst", "src"))
    copier.start()
    try:
        wait_until(lambda: held_requests(emulator, "UploadPartCopy") >= at_once,
                   "fewer part copies than the budgets allow arrived")
        assert held_requests(emulator, "UploadPartCopy") == at_once
    finally:
        emulator.clear_faults()
        copier.join(LIMIT)
        made.close()
    assert not copier.is_alive()
    assert emulator.get_object(bucket, "dst") == source
    assert held_requests(emulator, "UploadPartCopy") == 6


# A read stream that is read in order keeps up to its own number of ranges
# fetching ahead (3 for a number below 1), then borrows from the client's
# shared budget, at most 20 per stream; `ahead` counts them over all streams.
@pytest.mark.parametrize("own, shared, streams, ahead", [
    (1, 0, 1, 1),
    (2, 0, 1, 2),
    (0, 0, 1, 3),
    (-1, -1, 1, 3),
    (2, 1, 1, 3),
    (1, 32, 1, 21),
    (1, 2, 2, 4),
])
def test_ranges_fetched_ahead_are_bounded_by_the_prefetch_budgets(yorv, emulator, bucket, own,
                                                                  shared, streams, ahead):
    part = 64 * 1024
    data = bytes(range(256)) * (64 * part // 256)
    emulator.put_object(bucket, "r", data)
    made = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, max_prefetch_tasks=own,
                           shared_prefetch_tasks=shared)
    etag = made.head_object(bucket, "r").etag
    readers = [made.get_object(bucket, "r", etag=etag, size=len(data), fixed_part_size=True,
                               read_part_size=part) for _ in range(streams)]
    # Each stream's first range is answered before any read could fetch
    # ahead; every range fetched ahead is held.
    for reader in readers:
        assert reader.read(0, 1024, False) == data[:1024]
    emulator.inject(operation="GetObject", head_delay=60, times=None)
    try:
        for reader in readers:
            for offset in range(1024, part - 1024, 1024):
                assert reader.read(offset, 1024, False) == data[offset:offset + 1024]
        fetched = streams + ahead
        wait_until(lambda: held_requests(emulator, "GetObject") >= fetched,
                   "fewer ranges than the budgets allow were fetched ahead")
        assert held_requests(emulator, "GetObject") == fetched
    finally:
        emulator.clear_faults()
        for reader in readers:
            reader.close()
        made.close()


# ---- Part sizes ----

def part_lengths(emulator, operation: str) -> list[int]:
    return sorted((int(request.header("content-length")) for request in emulator.requests()
                   if request.operation == operation), reverse=True)


# A stream's own part size wins when it is above 0; otherwise the client's
# part_size, and 8 MiB when that is not above 0 either.
@pytest.mark.parametrize("client_part, stream_part, parts", [
    (MIB, None, [MIB] * 9 + [1]),
    (8 * MIB, MIB, [MIB] * 9 + [1]),
    (MIB, 0, [MIB] * 9 + [1]),
    (MIB, -1, [MIB] * 9 + [1]),
    (0, None, [8 * MIB, MIB + 1]),
    (-5, -5, [8 * MIB, MIB + 1]),
    (2 * MIB, 3 * MIB, [3 * MIB] * 3 + [1]),
])
def test_a_write_stream_sends_parts_of_the_chosen_size(yorv, emulator, bucket, client_part,
                                                       stream_part, parts):
    data = bytes(range(256)) * (9 * MIB // 256) + b"!"
    made = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, part_size=client_part)
    try:
        stream = made.put_object(bucket, "w", write_part_size=stream_part)
        stream.write(data)
        stream.close()
    finally:
        made.close()
    assert emulator.get_object(bucket, "w") == data
    assert part_lengths(emulator, "UploadPart") == parts


@pytest.mark.parametrize("client_part, stream_part", [(1, None), (8 * MIB, 1)])
def test_a_write_past_ten_thousand_parts_is_refused_naming_the_limit(yorv, emulator, bucket,
                                                                     client_part, stream_part):
    made = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, part_size=client_part)
    try:
        stream = made.put_object(bucket, "w", write_part_size=stream_part)
        with pytest.raises(yorv.YorvException, match=r"exceed the max size, max size is 10000\b"):
            stream.write(b"a" * 10001)
        stream.abort()
    finally:
        made.close()
    assert not any(request.operation == "UploadPart" for request in emulator.requests())


# A copy goes part by part once the source is longer than the client's
# part_size (8 MiB when that is not above 0).
@pytest.mark.parametrize("client_part, copies", [(MIB, 6), (4 * MIB, 2), (0, 0), (-1, 0)])
def test_a_copy_is_split_by_the_clients_part_size(yorv, emulator, bucket, client_part, copies):
    source = bytes(range(256)) * (6 * MIB // 256)
    emulator.put_object(bucket, "src", source)
    made = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, part_size=client_part)
    try:
        made.copy(bucket, "dst", "src")
    finally:
        made.close()
    assert emulator.get_object(bucket, "dst") == source
    operations = [request.operation for request in emulator.requests()]
    assert operations.count("UploadPartCopy") == copies
    assert operations.count("CopyObject") == (0 if copies else 1)
