"""YorvAsyncClient: construction, attributes, pickling and close, and the
rules every awaitable follows: what a call returns, what it raises itself,
where its outcome goes, cancellation, and loops that are gone."""

from __future__ import annotations

import asyncio
import contextvars
import copy
import gc
import multiprocessing
import pickle
import threading
import time
import weakref

import pytest

import process_workers
from conftest import AK, REGION, SK

# Generous: only catches a hang.
LIMIT = 60


def wait_until(condition, what):
    deadline = time.monotonic() + LIMIT
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


async def eventually(condition, what):
    deadline = time.monotonic() + LIMIT
    while not condition():
        assert time.monotonic() < deadline, what
        await asyncio.sleep(0.01)


def requests_of(emulator, operation):
    return [r for r in emulator.requests() if r.operation == operation]


# ---- Construction, attributes, pickling ----

def test_the_options_are_those_of_the_synchronous_client(yorv, emulator):
    options = dict(part_size=1 << 20, connection_timeout=0, request_timeout=-5,
                   user_agent_conf=("app", "2.1"), cloud_type="Drell", security_token=None)
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK, **options)
    twin = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, **options)
    assert made.__getnewargs__() == twin.__getnewargs__()
    assert (made.connection_timeout, made.request_timeout) == (0, -5)
    assert made.cloud_type == "Drell"
    with pytest.raises(AttributeError):
        made.region = "other"
    twin.close()


@pytest.mark.parametrize("options, error", [
    (dict(region=None), TypeError),
    (dict(part_size=2**63), OverflowError),
    (dict(user_agent_conf=("a", "b", "c")), ValueError),
    (dict(user_agent_conf=["a", "b"]), TypeError),
    (dict(endpoint="http://x", service_name=""), "YorvException"),
])
def test_construction_refusals(yorv, options, error):
    expected = yorv.YorvException if error == "YorvException" else error
    with pytest.raises(expected):
        yorv.YorvAsyncClient(**options)


async def test_pickles_and_copies_into_an_independent_client(yorv, aclient, emulator, bucket):
    emulator.put_object(bucket, "k", b"12345")
    for made in (pickle.loads(pickle.dumps(aclient)), copy.deepcopy(aclient)):
        assert isinstance(made, yorv.YorvAsyncClient) and made is not aclient
        assert made.__getnewargs__() == aclient.__getnewargs__()
        assert (await made.head_object(bucket, "k")).size == 5
        await made.close()
    # Closing the copies leaves the original working.
    assert (await aclient.head_object(bucket, "k")).size == 5


def test_spawned_workers_rebuild_the_async_client_from_its_pickle(yorv, emulator, bucket):
    emulator.put_object(bucket, "k", b"12345")
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    context = multiprocessing.get_context("spawn")
    with context.Pool(2) as pool:
        sizes = pool.starmap(process_workers.async_head_size, [(made, bucket, "k")] * 4)
    assert sizes == [5] * 4


# ---- What a call returns and raises ----

async def test_a_call_returns_a_future_of_the_running_loop(aclient, emulator, bucket):
    emulator.put_object(bucket, "k", b"abc")
    future = aclient.head_object(bucket, "k")
    assert isinstance(future, asyncio.Future)
    assert future.get_loop() is asyncio.get_running_loop()
    found = await future
    assert found.size == 3
    # A future may be awaited again.
    assert await future is found


def test_without_a_running_loop_a_call_raises_and_starts_nothing(yorv, emulator, bucket):
    emulator.put_object(bucket, "k", b"abc")
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    emulator.clear_requests()
    # Argument errors come first, then the missing loop.
    with pytest.raises(TypeError, match="key"):
        made.head_object(bucket, None)
    with pytest.raises(RuntimeError):
        made.head_object(bucket, "k")
    with pytest.raises(RuntimeError):
        made.close()
    assert emulator.requests() == []

    async def use():
        return (await made.head_object(bucket, "k")).size

    # The refused close left the client open.
    assert asyncio.run(use()) == 3


async def test_an_awaitable_never_awaited_still_does_its_work(aclient, emulator, bucket):
    aclient.put_object_directly(bucket, "dropped", data=b"xyz")
    await eventually(lambda: emulator.has_object(bucket, "dropped"), "the put never happened")
    assert emulator.get_object(bucket, "dropped") == b"xyz"


async def test_a_failure_is_raised_through_the_future(yorv, aclient, bucket):
    future = aclient.head_object(bucket, "missing")
    with pytest.raises(yorv.YorvException) as raised:
        await future
    assert raised.value.args[0].status_code == 404


async def test_many_awaitables_on_one_client_at_once(aclient, emulator, bucket):
    for i in range(40):
        emulator.put_object(bucket, f"k{i}", b"x" * i)
    heads = await asyncio.gather(*[aclient.head_object(bucket, f"k{i % 40}") for i in range(400)])
    assert [head.size for head in heads] == [i % 40 for i in range(400)]


class LoopWithoutReaders(asyncio.SelectorEventLoop):
    """A loop that watches no file descriptors for others (as some loops
    do): the calls wake it with call_soon_threadsafe."""

    def add_reader(self, *args):
        raise NotImplementedError


@pytest.mark.parametrize("make_loop", [asyncio.new_event_loop, LoopWithoutReaders],
                         ids=["readers", "no-readers"])
def test_outcomes_that_arrive_together_are_spread_over_turns_of_the_loop(yorv, emulator, bucket,
                                                                        make_loop):
    # Each delivery wakes a task whose step runs in the next turn: a burst
    # delivered at once would make that one turn hold the loop.
    emulator.put_object(bucket, "k", b"abc")
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    count = 64

    async def burst():
        loop = asyncio.get_running_loop()
        turn = [0]
        running = [True]

        def count_turn():
            turn[0] += 1
            if running[0]:
                loop.call_soon(count_turn)

        futures = [made.head_object(bucket, "k") for _ in range(count)]
        delivered_in = []
        for future in futures:
            future.add_done_callback(lambda _: delivered_in.append(turn[0]))
        # The loop is held until every request was answered, so that the
        # outcomes pile up for it.
        wait_until(lambda: len(requests_of(emulator, "HeadObject")) >= count,
                   "the heads never came")
        loop.call_soon(count_turn)
        heads = await asyncio.gather(*futures)
        running[0] = False
        return [head.size for head in heads], delivered_in

    loop = make_loop()
    try:
        sizes, delivered_in = loop.run_until_complete(burst())
    finally:
        loop.close()
    assert sizes == [3] * count
    per_turn = [delivered_in.count(seen) for seen in set(delivered_in)]
    assert max(per_turn) <= 4, per_turn


def test_loops_of_several_threads_share_one_client(yorv, emulator, bucket):
    emulator.put_object(bucket, "k", b"abcd")
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    sizes = []

    def thread_main():
        async def heads():
            return [o.size for o in await asyncio.gather(
                *[made.head_object(bucket, "k") for _ in range(20)])]
        sizes.append(asyncio.run(heads()))

    threads = [threading.Thread(target=thread_main) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LIMIT)
    assert sizes == [[4] * 20] * 4


async def test_releasing_the_client_leaves_its_pending_awaitables_to_finish(yorv, emulator,
                                                                           bucket):
    emulator.put_object(bucket, "k", b"abc")
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    futures = [made.head_object(bucket, "k") for _ in range(10)]
    del made
    gc.collect()
    assert [found.size for found in await asyncio.gather(*futures)] == [3] * 10



async def test_closing_from_another_loop_leaves_a_pending_call_to_deliver(yorv, emulator, bucket):
    emulator.put_object(bucket, "k", b"abc")
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    emulator.inject(operation="HeadObject", head_delay=60)
    pending = made.head_object(bucket, "k")
    await eventually(lambda: requests_of(emulator, "HeadObject"), "the head never arrived")
    closes = []

    def close_twice():
        async def run():
            return [await made.close(), await made.close()]
        closes.append(asyncio.run(run()))

    closer = threading.Thread(target=close_twice)
    closer.start()
    await eventually(lambda: not closer.is_alive(), "the close never ended")
    assert closes == [[None, None]]
    assert not pending.done()
    emulator.clear_faults()
    assert (await pending).size == 3


# ---- Where the outcome goes ----

VAR = contextvars.ContextVar("VAR", default="unset")


class RecordingFuture(asyncio.Future):
    """Records the context variable seen when its outcome is set."""

    seen: list = []

    def set_result(self, result):
        RecordingFuture.seen.append(("result", VAR.get()))
        super().set_result(result)

    def set_exception(self, exception):
        RecordingFuture.seen.append(("exception", VAR.get()))
        super().set_exception(exception)


class RecordingLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return RecordingFuture(loop=self)


class RecordingLoopWithoutReaders(RecordingLoop):
    def add_reader(self, *args):
        raise NotImplementedError


def test_the_outcome_is_set_in_the_context_copied_at_call_time(yorv, emulator, bucket):
    emulator.put_object(bucket, "k", b"abc")
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    RecordingFuture.seen = []

    async def main():
        VAR.set("at the first call")
        found = made.head_object(bucket, "k")
        VAR.set("at the second call")
        missing = made.head_object(bucket, "missing")
        VAR.set("while awaiting")
        assert (await found).size == 3
        with pytest.raises(yorv.YorvException):
            await missing
        assert VAR.get() == "while awaiting"

    loop = RecordingLoop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    assert sorted(RecordingFuture.seen) == [("exception", "at the second call"),
                                            ("result", "at the first call")]


def closed_before_its_wake_up(loop, emulator):
    """Closes `loop`: a loop with readers while the answer is still on its
    way; one without once the answer came and its wake-up waits in the
    loop's queue, which the close drops."""
    if isinstance(loop, (LoopWithoutReaders, RecordingLoopWithoutReaders)):
        emulator.clear_faults()
        wait_until(lambda: len(loop._ready) > 0, "the loop was never woken")
    loop.close()


@pytest.mark.parametrize("make_loop", [RecordingLoop, RecordingLoopWithoutReaders],
                         ids=["readers", "no-readers"])
def test_a_loop_closed_before_delivery_gets_no_call_and_nothing_is_printed(
        yorv, emulator, bucket, capfd, make_loop):
    emulator.put_object(bucket, "k", b"abc")
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    emulator.inject(operation="HeadObject", head_delay=30)
    RecordingFuture.seen = []
    loop = make_loop()

    async def start():
        return made.head_object(bucket, "k")

    future = loop.run_until_complete(start())
    gone = weakref.ref(future)
    del future
    wait_until(lambda: requests_of(emulator, "HeadObject"), "the head never arrived")
    closed_before_its_wake_up(loop, emulator)
    # The work ends, and its outcome and future are dropped without a call
    # on the closed loop.
    emulator.clear_faults()
    wait_until(lambda: gone() is None, "the call kept its future")
    assert RecordingFuture.seen == []
    assert capfd.readouterr().err == ""
    # The client serves other loops as before.
    assert asyncio.run(_size_of(made, bucket, "k")) == 3


@pytest.mark.parametrize("make_loop", [asyncio.new_event_loop, LoopWithoutReaders],
                         ids=["readers", "no-readers"])
def test_a_page_taken_for_a_closed_loop_comes_back_to_the_next_loop(yorv, emulator, bucket,
                                                                    make_loop):
    """A next() left running when its loop closed takes the listing's page
    as it comes. That page goes back to the listing at once: a next() of
    another loop, whose thread sleeps in its selector, must not wait for the
    main thread to run Python before it can end the listing with it."""
    emulator.put_object(bucket, "k", b"abc")
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    emulator.inject(operation="ListObjectsType2", head_delay=30)
    first = make_loop()

    async def open_and_ask():
        stream = await made.list_objects(bucket)
        return stream, stream.next()

    stream, pending = first.run_until_complete(open_and_ask())
    del pending
    wait_until(lambda: requests_of(emulator, "ListObjectsType2"), "the listing never asked")
    closed_before_its_wake_up(first, emulator)

    async def the_rest():
        later = asyncio.ensure_future(stream.next())
        await asyncio.sleep(0)
        # The answer comes once this loop's next() waits as well.
        emulator.clear_faults()
        page = await asyncio.wait_for(later, 60)
        keys = [] if page is None else [o.key for o in page[0].contents]
        async for result, _ in stream:
            keys += [o.key for o in result.contents]
        return keys

    assert asyncio.run(the_rest()) == ["k"]


@pytest.mark.parametrize("make_loop", [asyncio.new_event_loop, LoopWithoutReaders],
                         ids=["readers", "no-readers"])
def test_a_write_left_running_when_its_loop_closed_fails_the_stream(yorv, emulator, bucket,
                                                                    make_loop):
    """A write left running when its loop closed takes its bytes with
    nobody told: as after a cancel, the stream fails rather than let a close
    asked from another loop commit them."""
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    emulator.inject(operation="CompleteMultipartUpload", head_delay=30)
    first = make_loop()

    async def write_behind_a_flush():
        stream = await made.put_object(bucket, "x")
        await stream.write(b"first-")
        flushing = stream.flush(True)
        await eventually(lambda: requests_of(emulator, "CompleteMultipartUpload"),
                         "the flush never reached the service")
        return stream, flushing, stream.write(b"lost")

    stream, *pending = first.run_until_complete(write_behind_a_flush())
    del pending
    closed_before_its_wake_up(first, emulator)
    # The flush ends, and the write behind it takes its bytes.
    emulator.clear_faults()

    async def the_rest():
        # An empty write waits for the one before it, and fails once the
        # stream has.
        deadline = time.monotonic() + LIMIT
        while True:
            try:
                await stream.write(b"")
            except yorv.YorvException:
                break
            assert time.monotonic() < deadline, "the stream kept the write's bytes"
            await asyncio.sleep(0.01)
        with pytest.raises(yorv.YorvException):
            await stream.close()

    asyncio.run(the_rest())
    # What the flush committed stays; the write's bytes never follow it.
    assert emulator.get_object(bucket, "x") == b"first-"


@pytest.mark.parametrize("make_loop", [asyncio.new_event_loop, LoopWithoutReaders],
                         ids=["readers", "no-readers"])
def test_a_closed_loop_that_served_calls_is_let_go(yorv, emulator, bucket, make_loop):
    """The client keeps nothing of a loop once it is closed: programs that
    make a loop per run would otherwise keep every one of them."""
    emulator.put_object(bucket, "k", b"abc")
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    gone = []
    for _ in range(3):
        loop = make_loop()
        try:
            assert loop.run_until_complete(_size_of(made, bucket, "k")) == 3
        finally:
            loop.close()
        gone.append(weakref.ref(loop))
        del loop
    gc.collect()
    assert [ref() for ref in gone] == [None] * 3
    # A loop alive at the same address later is served as any other.
    assert asyncio.run(_size_of(made, bucket, "k")) == 3


async def _size_of(made, bucket, key):
    return (await made.head_object(bucket, key)).size


# ---- Cancellation ----

async def assert_abandoned(emulator, operation):
    """Every request of `operation` that reached the service was given up by
    the client, none waits for its answer."""
    await eventually(lambda: all(r.raw.get("client_gone") for r in requests_of(emulator, operation)),
                     f"a {operation} request was left running")


async def test_cancelling_before_the_work_ran(aclient, emulator, bucket):
    emulator.put_object(bucket, "k", b"abc")
    emulator.inject(operation="HeadObject", head_delay=30, times=None)
    future = aclient.head_object(bucket, "k")
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    await assert_abandoned(emulator, "HeadObject")
    emulator.clear_faults()
    assert (await aclient.head_object(bucket, "k")).size == 3


async def test_cancelling_while_waiting_on_the_network_abandons_the_request(
        aclient, emulator, bucket):
    emulator.put_object(bucket, "k", b"abc")
    emulator.inject(operation="HeadObject", head_delay=30)
    task = asyncio.ensure_future(aclient.head_object(bucket, "k"))
    await eventually(lambda: requests_of(emulator, "HeadObject"), "the head never arrived")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await eventually(lambda: requests_of(emulator, "HeadObject")[0].raw.get("client_gone"),
                     "the request was left running")


async def test_a_timeout_cancels_the_work_as_well(aclient, emulator, bucket):
    emulator.put_object(bucket, "k", b"abc")
    emulator.inject(operation="HeadObject", head_delay=30)
    future = aclient.head_object(bucket, "k")
    await eventually(lambda: requests_of(emulator, "HeadObject"), "the head never arrived")
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(future, 0.01)
    await eventually(lambda: requests_of(emulator, "HeadObject")[0].raw.get("client_gone"),
                     "the request was left running")


async def test_a_cancelled_close_leaves_the_client_closed_and_a_later_close_resolves(aclient):
    closing = aclient.close()
    closing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await closing
    assert await aclient.close() is None
    assert await aclient.close() is None
