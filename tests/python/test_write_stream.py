"""Write streams of YorvClient against the emulator."""

from __future__ import annotations

import functools
import threading
import time

import pytest

from conftest import AK, REGION, SK
from tests.emulator.crc64 import crc64_python

# Generous: only catches a hang.
LIMIT = 60


def test_put_object_writes_and_commits_on_close(yorv, client, emulator, bucket):
    stream = client.put_object(bucket, "w/obj", content_type="text/plain")
    assert isinstance(stream, yorv.WriteStream)
    assert (stream.bucket, stream.key, stream.storage_class, stream.content_type,
            stream.forbid_overwrite) == (bucket, "w/obj", None, "text/plain", False)
    assert stream.write(b"hello ") == 6
    assert stream.write(b"") == 0
    assert stream.write(b"world") == 5
    assert stream.flush(False) is None
    assert not emulator.has_object(bucket, "w/obj")
    assert stream.is_closed() is False
    assert stream.close() is None
    assert stream.close() is None
    assert stream.is_closed() is True
    assert emulator.get_object(bucket, "w/obj") == b"hello world"


def test_a_stream_that_forbids_overwriting_may_commit_again_after_its_flush(client, emulator,
                                                                           bucket):
    # The flush commits the stream's own object; the close replaces that
    # object, not another writer's.
    stream = client.put_object(bucket, "w/once", forbid_overwrite=True)
    stream.write(b"a")
    stream.flush(True)
    assert emulator.get_object(bucket, "w/once") == b"a"
    stream.write(b"b")
    stream.close()
    assert emulator.get_object(bucket, "w/once") == b"ab"


def test_a_multipart_write_keeps_every_byte(client, emulator, bucket):
    part = 5 * 1024 * 1024
    data = bytes(range(251)) * ((3 * part) // 251 + 7)
    stream = client.put_object(bucket, "w/big", write_part_size=part)
    for start in range(0, len(data), 1 << 20):
        stream.write(data[start:start + (1 << 20)])
    stream.close()
    assert emulator.get_object(bucket, "w/big") == data


def wait_until(condition, limit: float = 30) -> None:
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.01)


@pytest.mark.parametrize("asynchronous", [False, True])
def test_written_bytes_are_kept_until_their_part_is_sent(yorv, emulator, bucket, asynchronous):
    # The stream holds the written bytes objects themselves (no copy) as
    # the bytes of their parts, and lets go of each once its part is sent;
    # the object is every byte in order, small copied writes included.
    import asyncio
    import sys

    from conftest import AK, REGION, SK
    part = 1 << 20
    kept = [bytes([n]) * (part // 2 + n) for n in range(1, 5)]
    small = b"s" * 100
    # Parts are answered half a second late: their bytes are held meanwhile.
    emulator.inject(operation="UploadPart", head_delay=0.5, times=None)
    cls = yorv.YorvAsyncClient if asynchronous else yorv.YorvClient
    made = cls(REGION, emulator.endpoint, AK, SK)
    counts = [sys.getrefcount(piece) for piece in kept]

    async def written(call):
        return await call if asynchronous else call

    async def run() -> None:
        stream = await written(made.put_object(bucket, "w/kept", write_part_size=part))
        for piece in kept:
            assert await written(stream.write(piece)) == len(piece)
            assert await written(stream.write(small)) == len(small)
        # The parts are held by the server: their bytes are still held too.
        wait_until(lambda: sum(r.operation == "UploadPart" for r in emulator.requests()) >= 1)
        assert all(sys.getrefcount(p) > c for p, c in zip(kept, counts))
        emulator.clear_faults()
        await written(stream.close())
        await written(made.close())

    asyncio.run(run())
    assert emulator.get_object(bucket, "w/kept") == b"".join(p + small for p in kept)
    wait_until(lambda: [sys.getrefcount(p) for p in kept] == counts)


# A creation answer that names no upload, on each backend's wire.
NO_UPLOAD_ID = {
    "public": ("CreateMultipartUpload", {"UploadId": ""}),
    "inhouse": ("CreateMultipartUpload", {"success": 0, "payload": {"uploadID": ""}}),
    "drell": ("InitiateMultipartUpload", {"UploadId": ""}),
}


@pytest.mark.parametrize("asynchronous", [False, True])
def test_a_multipart_creation_answered_without_an_upload_id_fails_the_stream(
        yorv, backend, asynchronous):
    # Parts need the upload's id: without one the stream must fail rather
    # than commit what it could send, which is nothing.
    import asyncio

    part = 1 << 20
    backend.prepare()
    backend.put_stored("w/no-id", b"before")
    operation, members = NO_UPLOAD_ID[backend.name]
    inject = (backend.emulator.inject_inhouse if backend.name == "inhouse"
              else backend.emulator.inject)
    inject(operation=operation, json_set=members)
    made = backend.async_client(yorv) if asynchronous else backend.client(yorv)

    async def written(call):
        return await call if asynchronous else call

    async def run() -> None:
        try:
            stream = await written(made.put_object(backend.bucket, "w/no-id",
                                                   write_part_size=part))
            await written(stream.write(b"x" * (2 * part + 5)))
            with pytest.raises(yorv.YorvException, match="no upload id"):
                await written(stream.close())
        finally:
            await written(made.close())

    asyncio.run(run())
    assert backend.stored("w/no-id") == b"before"


def test_calls_after_close(yorv, client, bucket):
    stream = client.put_object(bucket, "w/closed")
    stream.close()
    for call, message in [(lambda: stream.write(b"x"), "write on closed object writer"),
                          (lambda: stream.flush(True), "flush on closed object writer"),
                          (stream.abort, "abort on closed object writer")]:
        with pytest.raises(yorv.YorvException) as caught:
            call()
        record = caught.value.args[0]
        assert (record.message, record.status_code, record.ec) == (message, None, "")


def test_abort_commits_nothing_and_lets_go_of_the_written_bytes(client, emulator, bucket):
    # The aborted stream, still referenced, no longer holds the bytes object
    # its unsent part kept.
    import sys
    data = bytes(256 << 10)
    count = sys.getrefcount(data)
    stream = client.put_object(bucket, "w/aborted")
    stream.write(data)
    assert sys.getrefcount(data) > count
    assert stream.abort() is None
    wait_until(lambda: sys.getrefcount(data) == count)
    assert not stream.is_closed()
    assert not emulator.has_object(bucket, "w/aborted")


def test_append_continues_an_object(yorv, client, emulator, bucket):
    first = client.append_object(bucket, "w/log", "", 0, 0)
    assert isinstance(first, yorv.WriteStream)
    first.write(b"one,")
    first.close()
    head = client.head_object(bucket, "w/log")
    assert head.size == 4
    stream = client.append_object(bucket, "w/log", head.etag, head.size, head.crc64,
                                  content_type="text/plain")
    assert stream.content_type == "text/plain"
    stream.write(b"two")
    stream.close()
    assert emulator.get_object(bucket, "w/log") == b"one,two"
    assert client.head_object(bucket, "w/log").crc64 == crc64_python(b"one,two")


@pytest.mark.parametrize("method, args, error", [
    ("write", (bytearray(b"x"),), TypeError),
    ("write", ("text",), TypeError),
    ("flush", (), TypeError),
    ("flush", (1,), TypeError),
])
def test_write_argument_errors(client, emulator, bucket, method, args, error):
    stream = client.put_object(bucket, "w/args")
    with pytest.raises(error):
        getattr(stream, method)(*args)
    stream.close()
    assert emulator.get_object(bucket, "w/args") == b""


@pytest.mark.parametrize("args", [("b", "k", None, 1, 2), ("b", "k", "e", None, 2),
                                  ("b", "k", "e", 1, None), ("b", "k", "e", 1, -2)])
def test_append_refuses_missing_object_facts(client, args):
    with pytest.raises((TypeError, OverflowError)):
        client.append_object(*args)


def test_calls_during_a_close_are_refused_at_once(yorv, client, emulator, bucket):
    stream = client.put_object(bucket, "w/busy")
    stream.write(b"x" * 1000)
    # The close waits for the upload, which the emulator holds.
    emulator.inject(method="PUT", head_delay=5)
    closer = threading.Thread(target=stream.close)
    closer.start()
    deadline = time.monotonic() + 60
    while not any(r.method == "PUT" for r in emulator.requests()):
        assert time.monotonic() < deadline
    assert closer.is_alive()
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        stream.is_closed()
    with pytest.raises(RuntimeError, match="Already borrowed"):
        stream.write(b"y")
    closer.join(60)
    assert stream.is_closed()
    assert emulator.get_object(bucket, "w/busy") == b"x" * 1000


# A write stream whose flush to the service came before any byte of its own
# was there, over a key of a hierarchical bucket: the close leaves exactly
# the stream's bytes, whatever the key held before.
@pytest.mark.parametrize("before, steps", [
    (b"o" * 77, ["flush", 1]),
    (b"o" * 77, ["flush", 1, "flush"]),
    (b"o" * 77, ["flush", "flush", 2 * 4096 + 1]),
    (b"o" * 77, ["flush", 4096, "flush", 10]),
    (b"", ["flush", 5]),
    (None, ["flush", 1]),
    (None, ["flush", 4096 + 3, "flush", 7]),
], ids=["over-77-then-1", "over-77-then-1-flush", "over-77-two-flushes-then-parts",
        "over-77-part-flush-more", "over-empty", "new-then-1", "new-parts-flush-more"])
def test_an_early_flush_on_a_tree_bucket_keeps_the_stream_a_put(client, emulator, before, steps):
    emulator.create_bucket("py-tree", headers={"x-yorv-bucket-type": "hns"})
    if before is not None:
        emulator.put_object("py-tree", "w/obj", before)
    stream = client.put_object("py-tree", "w/obj", write_part_size=4096)
    written = b""
    for step in steps:
        if step == "flush":
            stream.flush(True)
            if written:
                assert emulator.get_object("py-tree", "w/obj") == written
        else:
            data = bytes(range(256)) * (step // 256) + bytes(step % 256)
            stream.write(data)
            written += data
    stream.close()
    assert emulator.get_object("py-tree", "w/obj") == written
    assert client.head_object("py-tree", "w/obj").crc64 == crc64_python(written)


@pytest.mark.parametrize("change", ["overwrite", "delete"])
def test_a_flushed_stream_whose_object_another_client_changed_fails_and_leaves_it(
        yorv, backend, change):
    # After a flush the stream continues the object it committed; once another
    # client has replaced or removed that object the stream must not build on
    # what is there now, nor put its own bytes over it.
    backend.prepare()
    writer, other = backend.client(yorv), backend.client(yorv)
    try:
        stream = writer.put_object(backend.bucket, "w/flushed")
        stream.write(b"A" * 1000)
        stream.flush(True)
        assert backend.stored("w/flushed") == b"A" * 1000
        if change == "overwrite":
            other.put_object_directly(backend.bucket, "w/flushed", data=b"Z" * 3000)
        else:
            other.delete_object(backend.bucket, "w/flushed")
        with pytest.raises(yorv.YorvException):
            stream.write(b"B" * 500)
            stream.close()
        assert backend.stored("w/flushed") == (b"Z" * 3000 if change == "overwrite" else None)
    finally:
        writer.close()
        other.close()


def only_winner_of_race(yorv, actions):
    """Runs the actions at once from threads released together; exactly one
    may succeed, the others must fail with the module's error. Returns the
    index of the one that succeeded."""
    start = threading.Barrier(len(actions))
    outcomes = [None] * len(actions)

    def run(index):
        start.wait()
        try:
            actions[index]()
            outcomes[index] = "stored"
        except yorv.YorvException as error:
            outcomes[index] = error

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(actions))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LIMIT)
    assert not any(thread.is_alive() for thread in threads)
    winners = [i for i, outcome in enumerate(outcomes) if outcome == "stored"]
    assert len(winners) == 1, outcomes
    return winners[0]


@pytest.mark.parametrize("multipart", [False, True])
def test_of_writers_racing_to_create_one_key_exactly_one_wins(yorv, backend, multipart):
    if not backend.conditional_writes:
        pytest.skip("the backend refuses puts that forbid overwriting")
    backend.prepare()
    clients = [backend.client(yorv) for _ in range(3)]
    size = (6 << 20) if multipart else 1000
    datas = [bytes([65 + i]) * (size + i) for i in range(3)]
    streams = [made.put_object(backend.bucket, "w/race", write_part_size=5 << 20,
                               forbid_overwrite=True) for made in clients]
    for stream, data in zip(streams, datas):
        stream.write(data)
    try:
        winner = only_winner_of_race(yorv, [stream.close for stream in streams])
        assert backend.stored("w/race") == datas[winner]
    finally:
        for made in clients:
            made.close()


# How the object the racing writers continue is stored, and its size:
# appendable (each append lands at an offset), or not, and then empty
# (written anew), short (read back and written anew) or long (copied part by
# part).
RACED_OBJECTS = {"appendable": 10, "empty": 0, "read-back": 10, "part-copies": (6 << 20) + 3}


@pytest.mark.parametrize("kind", list(RACED_OBJECTS))
def test_appends_racing_to_continue_one_object_land_whole_or_fail(yorv, backend, kind):
    # Every writer continues the object as it saw it: one lands, the others
    # must fail instead of landing over it or beside it, or of each being
    # told it stored while only one's bytes remain.
    if not backend.conditional_writes:
        pytest.skip("the backend continues no existing object")
    if kind == "appendable" and backend.name != "public":
        pytest.skip("appendable objects on a flat bucket are the public backend's")
    backend.prepare()
    existing = b"S" * RACED_OBJECTS[kind]
    if kind == "appendable":
        backend.emulator.put_object(backend.bucket, "w/raced", existing,
                                    {"x-emulator-appendable": "true"})
    else:
        backend.put_stored("w/raced", existing)
    clients = [backend.client(yorv) for _ in range(4)]
    head = clients[0].head_object(backend.bucket, "w/raced")
    pieces = [bytes([48 + i]) * (700 + i) for i in range(len(clients))]
    streams = [made.append_object(backend.bucket, "w/raced", head.etag, head.size, head.crc64,
                                  write_part_size=5 << 20) for made in clients]

    def append(stream, piece):
        stream.write(piece)
        stream.close()

    try:
        winner = only_winner_of_race(
            yorv, [functools.partial(append, stream, piece)
                   for stream, piece in zip(streams, pieces)])
        assert backend.stored("w/raced") == existing + pieces[winner]
    finally:
        for made in clients:
            made.close()


@pytest.mark.parametrize("lost", [{"drop_answer": True}, {"status": 502, "after_commit": True}],
                         ids=["connection closed", "502 after the commit"])
@pytest.mark.parametrize("continued", ["flushed", "appended"])
def test_a_continuation_whose_completion_answer_was_lost_is_found_committed(yorv, backend,
                                                                            continued, lost):
    # The stored bytes before the new ones are long enough to be copied part
    # by part by the service, so the stream never holds them: the look that
    # settles the lost completion must still know the whole object's CRC-64,
    # or it takes the stream's own object for another's.
    if continued == "appended" and backend.name == "drell":
        pytest.skip("Drell continues no existing file")
    backend.prepare()
    existing = bytes(range(256)) * ((5 << 20) // 256) + b"xyz"
    added = b"N" * 4099
    made = backend.client(yorv)
    try:
        if continued == "flushed":
            stream = made.put_object(backend.bucket, "w/continued", write_part_size=5 << 20)
            stream.write(existing)
            stream.flush(True)
        else:
            backend.put_stored("w/continued", existing)
            head = made.head_object(backend.bucket, "w/continued")
            stream = made.append_object(backend.bucket, "w/continued", head.etag, head.size,
                                        head.crc64, write_part_size=5 << 20)
        assert backend.stored("w/continued") == existing
        inject = (backend.emulator.inject_inhouse if backend.name == "inhouse"
                  else backend.emulator.inject)
        inject(operation="CompleteMultipartUpload", **lost)
        stream.write(added)
        stream.close()
        assert backend.stored("w/continued") == existing + added
    finally:
        made.close()
