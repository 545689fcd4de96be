"""AsyncReadStream and AsyncWriteStream: reads, the object's facts, writes,
flush, close and abort through awaitables; a read cancelled part-way, large
reads filled off the loop (cancelled, failed or closed under), a write
cancelled part-way, and closes and aborts that fail."""

from __future__ import annotations

import asyncio
import random
import threading
import time
import tracemalloc

import pytest

from conftest import AK, REGION, SK
from tests.emulator.crc64 import crc64

LIMIT = 60
SIZE = 3 * 1024 * 1024 + 4321


async def eventually(condition, what):
    deadline = time.monotonic() + LIMIT
    while not condition():
        assert time.monotonic() < deadline, what
        await asyncio.sleep(0.01)


async def service_got_the_read(emulator):
    await eventually(lambda: any(r.operation == "GetObject" for r in emulator.requests()),
                     "the read never reached the service")


async def cancelled_once_asked(emulator, read):
    """Cancels `read` once its GET has reached the service."""
    await service_got_the_read(emulator)
    read.cancel()
    with pytest.raises(asyncio.CancelledError):
        await read


@pytest.fixture
def stored(emulator, bucket):
    data = random.Random(11).randbytes(SIZE)
    emulator.put_object(bucket, "obj", data)
    return bucket, data


async def read_all(stream, length=1179648, read_once=True):
    pieces, offset = [], 0
    while (piece := await stream.read(offset, length, read_once)) is not None:
        pieces.append(piece)
        offset += len(piece)
    return b"".join(pieces)


# ---- Reading ----

@pytest.mark.parametrize("length, read_once", [(1179648, True), (65536, True), (SIZE, False)])
async def test_a_pass_of_reads_gives_the_object(aclient, stored, length, read_once):
    bucket, data = stored
    stream = await aclient.get_object(bucket, "obj")
    assert await read_all(stream, length, read_once) == data
    assert (await stream.size(), await stream.crc64()) == (SIZE, crc64(data))


@pytest.mark.parametrize("offset, length, expected", [
    (0, None, slice(0, 1179648)), (SIZE, 10, None), (SIZE + 5, 10, None), (7, 0, None),
    (SIZE - 3, 100, slice(SIZE - 3, SIZE)),
])
async def test_reads_at_an_offset(aclient, stored, offset, length, expected):
    bucket, data = stored
    stream = await aclient.get_object(bucket, "obj")
    got = await (stream.read(offset) if length is None else stream.read(offset, length, False))
    if expected is None:
        assert got is None
    elif length is None:
        assert 0 < len(got) <= 1179648 and got == data[:len(got)]
    else:
        assert got == data[expected]


async def test_reads_gathered_on_one_stream_each_get_their_own_offset(aclient, stored):
    bucket, data = stored
    stream = await aclient.get_object(bucket, "obj")
    offsets = [2_000_000, 5, 1_000_000, 3_000_000]
    got = await asyncio.gather(*[stream.read(at, 1000, False) for at in offsets])
    assert got == [data[at:at + 1000] for at in offsets]


# A stream opened without etag, size or preload starts its first fetch when
# it is first asked for anything, rather than waiting for a fetch nobody
# started.
@pytest.mark.parametrize("first", ["read", "etag", "size", "crc64", "fetch_etag_size_err"])
async def test_a_stream_without_facts_fetches_when_first_asked(aclient, stored, first):
    bucket, data = stored
    stream = await aclient.get_object(bucket, "obj")
    answer = await asyncio.wait_for(getattr(stream, first)(), LIMIT)
    if first == "read":
        assert answer and answer == data[:len(answer)]
    elif first == "etag":
        assert answer.startswith('"')
    else:
        assert answer == {"size": SIZE, "crc64": crc64(data), "fetch_etag_size_err": None}[first]
    assert await stream.read(10, 5, False) == data[10:15]


async def test_close_twice_and_read_after_close(yorv, aclient, stored):
    bucket, _ = stored
    stream = await aclient.get_object(bucket, "obj")
    assert stream.is_closed() is False
    assert await stream.close() is None
    assert await stream.close() is None
    assert stream.is_closed() is True
    with pytest.raises(yorv.YorvException, match="read on closed object fetcher"):
        await stream.read()
    # The facts learned before stay readable.
    assert (stream.bucket, stream.key) == (bucket, "obj")


async def test_a_close_ends_a_read_waiting_to_learn_the_object_with_an_error(
        yorv, aclient, emulator, stored):
    """Closed while its read waits for the first answer, a stream opened
    without etag and size fails that read: the object's end (None) would
    tell the caller the object holds nothing more."""
    bucket, _ = stored
    emulator.inject(operation="GetObject", head_delay=LIMIT * 2)
    stream = await aclient.get_object(bucket, "obj")
    read = asyncio.ensure_future(stream.read(0, 100, False))
    await service_got_the_read(emulator)
    await stream.close()
    with pytest.raises(yorv.YorvException):
        await asyncio.wait_for(read, LIMIT)


# Closed while its first answer is awaited (by a read or by a fact), a
# stream opened without etag and size learned nothing: its facts are the
# unknown ones, without a lookup error, since the object was never found
# wanting. The pending read fails as a read of a closed stream.
@pytest.mark.parametrize("pending", ["read", "etag", "size", "fetch_etag_size_err"])
async def test_a_stream_closed_before_its_first_answer_reports_no_lookup_error(
        yorv, aclient, emulator, stored, pending):
    bucket, _ = stored
    emulator.inject(operation="GetObject", head_delay=LIMIT * 2)
    stream = await aclient.get_object(bucket, "obj")
    waiting = asyncio.ensure_future(
        stream.read(0, 100, False) if pending == "read" else getattr(stream, pending)())
    await service_got_the_read(emulator)
    await stream.close()
    if pending == "read":
        with pytest.raises(yorv.YorvException, match="read on closed object fetcher"):
            await asyncio.wait_for(waiting, LIMIT)
    else:
        await asyncio.wait_for(waiting, LIMIT)
    facts = [await stream.etag(), await stream.size(), await stream.crc64(),
             await stream.fetch_etag_size_err()]
    assert facts == ["", -1, 0, None]


async def test_cancelling_a_read_leaves_the_stream_usable(aclient, emulator, stored):
    bucket, data = stored
    emulator.inject(operation="GetObject", head_delay=30)
    stream = await aclient.get_object(bucket, "obj")
    await cancelled_once_asked(emulator, stream.read(0, 1000, False))
    emulator.clear_faults()
    assert await stream.read(0, 1000, False) == data[:1000]
    assert await read_all(stream) == data


# A read whose bytes never reached its caller: cancelled after it took the
# rest of the first part, while it waited for the next one; or ended, its
# result never taken (as when the task awaiting it is cancelled after the
# read ended and before the task ran on: asyncio then raises CancelledError
# in it and the bytes are gone). Asked again at its offset, it still reads
# the same verified pass, so bytes altered in a later answer fail the pass
# instead of reaching the caller, and unaltered ones give the object.
@pytest.mark.parametrize("lost", ["cancelled", "dropped"])
@pytest.mark.parametrize("altered", [False, True])
async def test_a_read_asked_again_after_its_bytes_were_lost_keeps_the_pass_verified(
        yorv, aclient, emulator, stored, altered, lost):
    bucket, data = stored
    stream = await opened_stream(aclient, bucket)
    pieces = [await stream.read(0, 65536, False)]
    if lost == "cancelled":
        emulator.clear_requests()
        emulator.inject(operation="GetObject", head_delay=30)
        await cancelled_once_asked(emulator, stream.read(65536, 2 << 20, False))
        emulator.clear_faults()
    else:
        await asyncio.wait([stream.read(65536, 2 << 20, False)])
    if altered:
        emulator.inject(operation="GetObject", body_corrupt_at=1000, times=None)
    offset = 65536
    try:
        while (piece := await stream.read(offset, 65536, False)) is not None:
            pieces.append(piece)
            offset += len(piece)
    except yorv.YorvException as error:
        assert altered and "mismatched crc64" in str(error)
        return
    assert not altered, "altered bytes passed as the object's"
    assert b"".join(pieces) == data


# ---- Large reads ----

# A large read is copied off the loop into a bytes object made at the call
# (known size up to 1 MiB) or once its bytes have arrived; a read of one
# chunk whose bytes had arrived at the call is copied on the loop. Each way
# gives the object's bytes.
@pytest.mark.parametrize("opened, reads", [
    ("facts", [(0, SIZE)]),
    ("facts", [(0, 1 << 20), (1 << 20, 1 << 20)]),
    ("facts", [(1_000_000, 10 * SIZE)]),
    ("facts", [(SIZE - 10, 2 << 20), (SIZE, 2 << 20)]),
    ("bare", [(0, 2 << 20), (5, SIZE)]),
    # One part for the whole object, fetched from the open: the later reads
    # may find their bytes arrived.
    ("preload", [(0, 10), (10, 2 << 20), (10 + (2 << 20), SIZE)]),
])
async def test_large_reads_give_the_object(aclient, stored, opened, reads):
    bucket, data = stored
    stream = await opened_stream(aclient, bucket, opened)
    for offset, length in reads:
        assert await stream.read(offset, length, False) == (data[offset:offset + length] or None)


async def opened_stream(aclient, bucket, opened="facts"):
    if opened == "bare":
        return await aclient.get_object(bucket, "obj")
    if opened == "preload":
        return await aclient.get_object(bucket, "obj", preload=True, fixed_part_size=True,
                                        read_part_size=4 << 20)
    etag = (await aclient.head_object(bucket, "obj")).etag
    return await aclient.get_object(bucket, "obj", etag, SIZE)


@pytest.fixture
def traced():
    """The bytes Python has allocated and not freed, as a function."""
    tracemalloc.start()
    yield lambda: tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()


# A large read lets go of its bytes object however it ends without giving
# it: cancelled while it waits, refused, failed part-way (a part refused
# after the first one's bytes arrived, or bytes that do not match the
# object's CRC-64), or its stream closed under it. A read of known size up to
# 1 MiB has made it at the call; a larger one makes it once its bytes have
# arrived.
@pytest.mark.parametrize("length, ending", [
    (1 << 20, "cancel"), (1 << 20, "close"), (1 << 20, "refused"),
    (SIZE, "cancel"), (SIZE, "close"), (SIZE, "refused"), (SIZE, "part_refused"),
    (SIZE, "corrupt"),
])
async def test_a_large_read_ended_early_lets_go_of_its_bytes(yorv, aclient, emulator, stored,
                                                            traced, length, ending):
    bucket, data = stored
    stream = await opened_stream(aclient, bucket)
    if ending in ("cancel", "close"):
        emulator.inject(operation="GetObject", head_delay=30)
    elif ending == "refused":
        emulator.inject(operation="GetObject", status=403, times=None)
    elif ending == "part_refused":
        emulator.inject(operation="GetObject", skip=1, status=403, times=None)
    else:
        emulator.inject(operation="GetObject", body_corrupt_at=SIZE // 2, times=None)
    before = traced()
    read = stream.read(0, length, False)
    if length <= 1 << 20:
        assert traced() - before >= length
    if ending == "cancel":
        await cancelled_once_asked(emulator, read)
    elif ending == "close":
        await service_got_the_read(emulator)
        await stream.close()
        with pytest.raises(yorv.YorvException):
            await read
    else:
        with pytest.raises(yorv.YorvException):
            await read
    del read
    await eventually(lambda: traced() - before < length // 2, "the read kept its bytes object")
    emulator.clear_faults()
    if ending != "close":
        assert await stream.read(0, length, False) == data[:length]


# Cancelled from the moment the service answers, one more loop turn later
# each time, a read is still receiving, or copying off the loop, or waiting
# for the loop, or done: it either gives its bytes or is cancelled, and
# keeps nothing.
@pytest.mark.parametrize("length", [1 << 20, SIZE])
async def test_large_reads_cancelled_around_their_copy_keep_nothing(aclient, emulator, stored,
                                                                   traced, length):
    bucket, data = stored
    before = traced()
    for turns in range(6):
        emulator.clear_requests()
        stream = await opened_stream(aclient, bucket)
        read = stream.read(0, length, False)
        deadline = time.monotonic() + LIMIT
        while not any(r.operation == "GetObject" and r.status for r in emulator.requests()):
            assert time.monotonic() < deadline, "the service never answered the read"
            await asyncio.sleep(0)
        for _ in range(turns):
            await asyncio.sleep(0)
        read.cancel()
        try:
            assert await read == data[:length]
        except asyncio.CancelledError:
            pass
        del read
        await stream.close()
    await eventually(lambda: traced() - before < length // 2, "a read kept its bytes object")


# Default-length reads may hand out whole the buffers the answers were
# received into: what a read gave never changes afterwards, with several
# streams read at once on the loop.
async def test_bytes_read_stay_as_read(aclient, emulator, bucket):
    objects = {f"obj{index}": random.Random(index).randbytes(2 * 1024 * 1024 + index * 777)
               for index in range(4)}
    for key, data in objects.items():
        emulator.put_object(bucket, key, data)

    async def read(key):
        stream = await aclient.get_object(bucket, key)
        pieces = []
        offset = 0
        while (piece := await stream.read(offset)) is not None:
            assert type(piece) is bytes
            pieces.append((offset, piece))
            offset += len(piece)
        await stream.close()
        return pieces

    for _ in range(2):
        results = await asyncio.gather(*(read(key) for key in objects))
        for key, pieces in zip(objects, results):
            for offset, piece in pieces:
                assert piece == objects[key][offset:offset + len(piece)], (key, offset)
            assert sum(len(piece) for _, piece in pieces) == len(objects[key])


# ---- Writing ----

async def test_a_written_stream_holds_its_bytes_and_refuses_more_once_closed(
        yorv, aclient, emulator, bucket):
    stream = await aclient.put_object(bucket, "w", content_type="text/plain")
    assert await stream.write(b"abc") == 3
    assert await stream.write(b"") == 0
    assert await stream.flush(False) is None
    assert await stream.flush(flush_to_remote=False) is None
    assert await stream.write(b"def") == 3
    assert await stream.close() is None
    assert stream.is_closed() is True
    assert emulator.get_object(bucket, "w") == b"abcdef"
    assert await stream.close() is None
    for call, message in [(lambda: stream.write(b"x"), "write on closed object writer"),
                          (lambda: stream.flush(True), "flush on closed object writer"),
                          (lambda: stream.abort(), "abort on closed object writer")]:
        with pytest.raises(yorv.YorvException, match=message):
            await call()
    assert stream.content_type == "text/plain"


@pytest.mark.parametrize("call", [
    lambda s: s.write(bytearray(b"x")), lambda s: s.write(memoryview(b"x")),
    lambda s: s.write("x"), lambda s: s.flush(), lambda s: s.flush(1), lambda s: s.flush(None),
    lambda s: s.close(1), lambda s: s.is_closed(1),
])
async def test_argument_errors_of_a_write_stream_raise_at_the_call(aclient, bucket, call):
    stream = await aclient.put_object(bucket, "w")
    with pytest.raises(TypeError):
        call(stream)
    assert await stream.write(b"ok") == 2


async def test_an_aborted_stream_refuses_writes_and_stays_open(yorv, aclient, bucket):
    stream = await aclient.put_object(bucket, "w")
    await stream.write(b"abc")
    assert await stream.abort() is None
    assert stream.is_closed() is False
    with pytest.raises(yorv.YorvException, match="user abort"):
        await stream.write(b"x")
    assert await stream.abort() is None


async def test_flush_to_remote_commits_what_was_written(aclient, emulator, bucket):
    stream = await aclient.put_object(bucket, "f")
    await stream.write(b"first")
    await stream.flush(True)
    assert emulator.get_object(bucket, "f") == b"first"
    await stream.write(b"-second")
    await stream.close()
    assert emulator.get_object(bucket, "f") == b"first-second"


# A close that failed is no success later: the second close reports the
# first one's error, in both forms.
@pytest.mark.parametrize("form", ["sync", "async"])
def test_a_second_close_reports_the_first_closes_failure(yorv, emulator, bucket, form):
    emulator.inject(method="PUT", key="c", status=403, times=None)
    if form == "sync":
        client = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, max_retry_count=0)
        stream = client.put_object(bucket, "c")
        stream.write(b"abc")
        closes = [lambda: stream.close(), lambda: stream.close()]
    else:
        client = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK, max_retry_count=0)

        async def open_and_write():
            opened = await client.put_object(bucket, "c")
            await opened.write(b"abc")
            return opened

        stream = asyncio.run(open_and_write())
        closes = [lambda: asyncio.run(_called(stream.close)) for _ in range(2)]
    errors = []
    for close in closes:
        with pytest.raises(yorv.YorvException) as raised:
            close()
        errors.append(raised.value.args[0].message)
    assert errors[0] == errors[1] and "403" in errors[0]
    assert stream.is_closed()
    assert not emulator.has_object(bucket, "c")


async def _called(method):
    return await method()


def open_multipart(emulator, bucket, key, client, form):
    """A write stream whose multipart upload exists: parts of 64 KiB, three written."""
    data = b"m" * (3 * 65536 + 10)
    if form == "sync":
        stream = client.put_object(bucket, key, write_part_size=65536)
        stream.write(data)
    else:
        async def opened():
            made = await client.put_object(bucket, key, write_part_size=65536)
            await made.write(data)
            return made
        stream = asyncio.run(opened())
    deadline = time.monotonic() + LIMIT
    while not any(r.operation == "UploadPart" for r in emulator.requests()):
        assert time.monotonic() < deadline, "no part was uploaded"
        time.sleep(0.01)
    return stream


# An abort the service refuses is reported; one it no longer needs (404)
# is not. In both forms.
@pytest.mark.parametrize("form", ["sync", "async"])
@pytest.mark.parametrize("status, refused", [(403, True), (404, False)])
def test_an_abort_reports_a_refusal_of_the_service(yorv, emulator, bucket, form, status, refused):
    cls = yorv.YorvClient if form == "sync" else yorv.YorvAsyncClient
    client = cls(REGION, emulator.endpoint, AK, SK, max_retry_count=0)
    stream = open_multipart(emulator, bucket, "a", client, form)
    emulator.inject(operation="AbortMultipartUpload", status=status)

    def abort():
        return stream.abort() if form == "sync" else asyncio.run(_called(stream.abort))

    if refused:
        with pytest.raises(yorv.YorvException) as raised:
            abort()
        assert raised.value.args[0].status_code == status
    else:
        assert abort() is None
    # Aborted either way; a second abort has nothing more to say.
    assert abort() is None


# A write cancelled while it waits for the stream takes none of its bytes:
# the stream goes on without them. (One cancelled while its bytes go into
# the parts fails the stream: the core's tests cover it.)
async def test_a_write_cancelled_before_it_took_its_bytes_leaves_no_trace(aclient, emulator,
                                                                           bucket):
    stream = await aclient.put_object(bucket, "x")
    await stream.write(b"first-")
    emulator.inject(operation="CompleteMultipartUpload", head_delay=30)
    flush = stream.flush(True)
    await eventually(lambda: any(r.operation == "CompleteMultipartUpload"
                                 for r in emulator.requests()),
                     "the flush never reached the service")
    write = stream.write(b"dropped")
    await asyncio.sleep(0)
    write.cancel()
    with pytest.raises(asyncio.CancelledError):
        await write
    emulator.clear_faults()
    await flush
    assert await stream.write(b"second") == 6
    await stream.close()
    assert emulator.get_object(bucket, "x") == b"first-second"


async def took_its_bytes(stream, data):
    """A task writing `data` to `stream`, once its write took the bytes."""
    async def write_some():
        return await stream.write(data)

    async def write_nothing():
        return await stream.write(b"")

    writing = asyncio.create_task(write_some())
    # One turn of the loop: the task asks for its write and awaits it.
    await asyncio.sleep(0)
    # An empty write waits for the turn of the one before it: once it has
    # returned, the first write took its bytes.
    written = []
    behind = threading.Thread(target=lambda: written.append(asyncio.run(write_nothing())))
    behind.start()
    behind.join()
    assert written == [0]
    return writing


# A write cancelled after it took its bytes cannot give them back: the
# stream fails, and the close that follows raises instead of committing
# bytes whose write the caller saw cancelled.
async def test_a_write_cancelled_after_it_took_its_bytes_fails_the_stream(yorv, aclient, emulator,
                                                                          bucket):
    stream = await aclient.put_object(bucket, "x")
    writing = await took_its_bytes(stream, b"x" * 10)
    writing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await writing
    with pytest.raises(yorv.YorvException):
        await stream.close()
    assert not emulator.has_object(bucket, "x")


# Unless a close was asked first: that close may be committing the bytes
# already, and failing the stream under it would report a failed close of
# a committed object.
async def test_a_close_asked_before_the_cancel_of_a_write_commits_its_bytes(aclient, emulator,
                                                                           bucket):
    stream = await aclient.put_object(bucket, "x")
    writing = await took_its_bytes(stream, b"x" * 10)
    closing = stream.close()
    writing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await writing
    await closing
    assert emulator.get_object(bucket, "x") == b"x" * 10
