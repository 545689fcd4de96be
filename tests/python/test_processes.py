"""A client across processes: pickled into spawned workers, inherited by
forked ones, and a process that ends or is interrupted while it waits."""

from __future__ import annotations

import asyncio
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import process_workers
from conftest import AK, REGION, SK

# Generous: these limits only catch hangs.
PROCESS_LIMIT = 60


def wait_for_request(emulator, operation: str, part: int | None = None) -> None:
    """Waits until a request of `operation` (of part number `part`, when
    given) reached the emulator."""
    deadline = time.monotonic() + PROCESS_LIMIT
    while not any(r.operation == operation
                  and (part is None or r.query_value("partNumber") == str(part))
                  for r in emulator.requests()):
        assert time.monotonic() < deadline, f"no {operation} request {part or ''} arrived"
        time.sleep(0.05)


def interrupted(child, emulator, ready: str, operation: str) -> list[str]:
    """Interrupts `child` once it printed `ready` and its call reached the
    emulator with `operation`; the lines it printed, once it ended well."""
    try:
        assert child.stdout.readline().strip() == ready
        wait_for_request(emulator, operation)
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    return stdout.splitlines()


def test_spawned_workers_rebuild_the_client_from_its_pickle(client, emulator, bucket):
    emulator.put_object(bucket, "k", b"12345")
    context = multiprocessing.get_context("spawn")
    with context.Pool(2) as pool:
        sizes = pool.starmap(process_workers.head_size, [(client, bucket, "k")] * 4)
    assert sizes == [5] * 4


@pytest.mark.parametrize("global_runtime", [False, True])
def test_forked_workers_rebuild_their_core(yorv, emulator, bucket, global_runtime):
    made = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, use_global_runtime=global_runtime)
    emulator.put_object(bucket, "k", b"12345")
    # Used before the fork: its runtime threads exist only here.
    assert made.head_object(bucket, "k").size == 5
    process_workers.INHERITED["client"] = made
    context = multiprocessing.get_context("fork")
    try:
        with context.Pool(2) as pool:
            results = [pool.apply_async(process_workers.inherited_put_and_head,
                                        (bucket, f"child{i}", b"x" * i)) for i in range(4)]
            sizes = [result.get(PROCESS_LIMIT) for result in results]
    finally:
        process_workers.INHERITED.clear()
    assert sizes == [0, 1, 2, 3]
    # The parent's client is untouched by its children.
    assert made.head_object(bucket, "child3").size == 3
    made.close()


def test_a_stream_opened_before_the_fork_fails_clearly(client, emulator, bucket):
    emulator.put_object(bucket, "k", b"12345")
    stream, = client.batch_get_objects([(bucket, "k", "e", 5, None)])
    process_workers.INHERITED["stream"] = stream
    context = multiprocessing.get_context("fork")
    try:
        with context.Pool(1) as pool:
            message = pool.apply_async(process_workers.read_inherited_stream).get(PROCESS_LIMIT)
    finally:
        process_workers.INHERITED.clear()
    assert "opened before this process was forked" in message


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_workers_read_through_their_client(client, emulator, bucket, method):
    contents = {f"w/{i}": bytes([i]) * (20_000 * i + 7) for i in range(4)}
    for key, data in contents.items():
        emulator.put_object(bucket, key, data)
    # The parent has used its client (and its runtime) before the workers start.
    assert process_workers.read_whole(client, bucket, "w/0") == contents["w/0"]
    context = multiprocessing.get_context(method)
    with context.Pool(2) as pool:
        got = pool.starmap(process_workers.read_whole,
                           [(client, bucket, key) for key in contents])
    assert got == list(contents.values())


def test_a_stream_with_bytes_read_ahead_fails_in_the_forked_child(client, emulator, bucket):
    data = bytes(range(256)) * 1000
    emulator.put_object(bucket, "k", data)
    stream = client.get_object(bucket, "k")
    # A short read leaves the rest of its chunk with the stream.
    assert stream.read(0, 4096) == data[:4096]
    process_workers.INHERITED.update(client=client, stream=stream)
    context = multiprocessing.get_context("fork")
    try:
        with context.Pool(1) as pool:
            message, read = pool.apply_async(process_workers.inherited_stream_then_new_one,
                                             (bucket, "k")).get(PROCESS_LIMIT)
    finally:
        process_workers.INHERITED.clear()
    assert message.startswith("read stream was opened before this process was forked")
    assert read == data
    # The parent's stream goes on where it was.
    assert stream.read(4096, 4096) == data[4096:8192]


CHILD_PRELUDE = f"""
import sys, threading
import yorvnativeclient
client = yorvnativeclient.YorvClient({REGION!r}, sys.argv[1], {AK!r}, {SK!r})
bucket = sys.argv[2]
"""


def test_a_listing_opened_before_the_fork_fails_clearly(client, emulator, bucket):
    emulator.put_object(bucket, "k", b"12345")
    process_workers.INHERITED["listing"] = client.list_objects(bucket)
    context = multiprocessing.get_context("fork")
    try:
        with context.Pool(1) as pool:
            message = pool.apply_async(process_workers.next_of_inherited_listing).get(
                PROCESS_LIMIT)
    finally:
        process_workers.INHERITED.clear()
    assert message.startswith("ListStream was opened before this process was forked")



@pytest.mark.parametrize("closed_in", ["parent", "child"])
def test_a_closed_client_stays_closed_in_a_forked_child(emulator, bucket, closed_in):
    """A forked child builds a core of its own for an open client, never
    for one closed before the fork or by the child itself."""
    emulator.put_object(bucket, "k", b"12345")
    child = run_child("""
        import os
        client.head_object(bucket, "k")
        if sys.argv[3] == "parent":
            client.close()
        pid = os.fork()
        if pid == 0:
            if sys.argv[3] == "child":
                client.close()
            try:
                outcome = f"size {client.head_object(bucket, 'k').size}"
            except yorvnativeclient.YorvException as error:
                outcome = str(error)
            print(outcome, flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        """, emulator.endpoint, bucket, closed_in)
    try:
        stdout, stderr = child.communicate(timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    assert "client is closed" in stdout

# A test run started in the background (`cmd &` in a script) hands its
# children SIGINT ignored, and Python then installs no KeyboardInterrupt.
INTERRUPTIBLE = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
"""


def run_child(script: str, *args: str, interruptible: bool = False,
              before_import: str = "") -> subprocess.Popen:
    """Runs `before_import`, CHILD_PRELUDE and then `script` in a new
    interpreter."""
    source = (textwrap.dedent(before_import) + CHILD_PRELUDE
              + (INTERRUPTIBLE if interruptible else "") + textwrap.dedent(script))
    return subprocess.Popen([sys.executable, "-c", source, *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ))


def exit_once_waiting(child: subprocess.Popen, emulator, operation: str) -> None:
    """Lets a child that printed "ready" and waits on `operation` end its
    main thread, and checks that it exits cleanly."""
    try:
        assert child.stdout.readline().strip() == "ready"
        wait_for_request(emulator, operation)
        _, stderr = child.communicate("exit\n", timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr


def test_exit_with_open_clients_streams_and_a_waiting_thread(emulator, bucket):
    emulator.put_object(bucket, "k", b"12345")
    emulator.inject(operation="HeadObject", head_delay=PROCESS_LIMIT * 2)
    child = run_child("""
        streams = client.batch_get_objects([(bucket, "k", None, None, None)] * 3,
                                           fetch_etag_size=False)
        global_client = yorvnativeclient.YorvClient(sys.argv[3], sys.argv[1], "a", "b",
                                                    use_global_runtime=True)
        threading.Thread(target=client.head_object, args=(bucket, "k"), daemon=True).start()
        print("ready", flush=True)
        sys.stdin.readline()
        """, emulator.endpoint, bucket, REGION)
    # Ends the child's main thread while the other one waits on the network.
    exit_once_waiting(child, emulator, "HeadObject")


def test_lent_read_buffers_go_with_the_last_client_and_exit_stays_clean(emulator, bucket):
    """Default-length reads of a large object lend the HTTP clients bytes
    objects to receive into: they are let go of when the last client
    closes, and a process that exits while such reads are under way ends
    cleanly."""
    emulator.put_object(bucket, "big", bytes(range(256)) * (24 * 1024))
    child = run_child("""
        import tracemalloc
        tracemalloc.start()
        stream = client.get_object(bucket, "big")
        offset = 0
        while (piece := stream.read(offset)) is not None:
            offset += len(piece)
        stream.close()
        held = tracemalloc.get_traced_memory()[0]
        client.close()
        print(offset, held - tracemalloc.get_traced_memory()[0], flush=True)
        tracemalloc.stop()
        # Leaves with a second client's read ahead still receiving.
        other = yorvnativeclient.YorvClient(sys.argv[3], sys.argv[1], sys.argv[4], sys.argv[5])
        print(len(other.get_object(bucket, "big").read()), flush=True)
        """, emulator.endpoint, bucket, REGION, AK, SK)
    try:
        stdout, stderr = child.communicate(timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    size, let_go, first = (int(word) for word in stdout.split())
    assert size == 6 * 1024 * 1024 and first > 0
    # The box holds up to 64 buffers of 1 MiB.
    assert let_go >= 32 * 1024 * 1024


def test_a_stream_that_outlives_its_client_lends_no_buffers(emulator, bucket):
    """Nothing lets go of the lent receive buffers once the last client is
    gone: a stream read after that must not fill the box again."""
    emulator.put_object(bucket, "big", bytes(range(256)) * (24 * 1024))
    child = run_child("""
        import gc
        import tracemalloc
        stream = client.get_object(bucket, "big")
        del client
        gc.collect()
        tracemalloc.start()
        offset = 0
        while (piece := stream.read(offset)) is not None:
            offset += len(piece)
        stream.close()
        del stream, piece
        gc.collect()
        print(offset, tracemalloc.get_traced_memory()[0], flush=True)
        """, emulator.endpoint, bucket, REGION, AK, SK)
    try:
        stdout, stderr = child.communicate(timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    size, held = (int(word) for word in stdout.split())
    assert size == 6 * 1024 * 1024
    # The box would hold up to 64 buffers of 1 MiB.
    assert held < 8 * 1024 * 1024


def test_kept_bytes_are_let_go_with_the_lock_after_a_sub_interpreter(emulator, bucket):
    """A process that has made a sub-interpreter has the interpreter's own
    check of the lock answer yes on every thread from then on. The bytes a
    write stream kept are still let go of by a thread that holds the lock,
    never by the runtime thread that sent them."""
    pytest.importorskip("_xxsubinterpreters")
    child = run_child("""
        import time
        import _xxsubinterpreters as interpreters
        interpreters.destroy(interpreters.create())
        dropped_on = []

        class Piece(bytes):
            def __del__(self):
                dropped_on.append(threading.get_ident())

        stream = client.put_object(bucket, "kept", write_part_size=1 << 20)
        stream.write(Piece(b"k" * (3 << 20)))
        stream.close()
        deadline = time.monotonic() + 60
        while not dropped_on and time.monotonic() < deadline:
            pass
        print(dropped_on == [threading.get_ident()], flush=True)
        """, emulator.endpoint, bucket)
    try:
        stdout, stderr = child.communicate(timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    assert stdout.split() == ["True"]
    assert emulator.get_object(bucket, "kept") == b"k" * (3 << 20)


def test_keyboard_interrupt_reaches_a_blocked_call(emulator, bucket):
    emulator.put_object(bucket, "k", b"12345")
    emulator.inject(operation="HeadObject", head_delay=PROCESS_LIMIT * 2)
    child = run_child("""
        import time
        print("calling", flush=True)
        started = time.monotonic()
        try:
            client.head_object(bucket, "k")
        except KeyboardInterrupt:
            print(f"interrupted after {time.monotonic() - started:.1f}", flush=True)
        # The client still serves calls after the abandoned one.
        print("size", client.head_object(bucket, "k").size, flush=True)
        client.close()
        """, emulator.endpoint, bucket, interruptible=True)
    lines = interrupted(child, emulator, "calling", "HeadObject")
    assert lines[0].startswith("interrupted after ")
    assert lines[1] == "size 5"


def test_keyboard_interrupt_reaches_a_blocked_read(client, emulator, bucket):
    data = bytes(range(256)) * 400
    emulator.put_object(bucket, "k", data)
    etag = client.head_object(bucket, "k").etag
    emulator.inject(operation="GetObject", head_delay=PROCESS_LIMIT * 2)
    child = run_child("""
        import time
        stream = client.get_object(bucket, "k", etag=sys.argv[3], size=int(sys.argv[4]))
        print("reading", flush=True)
        started = time.monotonic()
        try:
            stream.read(0, 100, False)
        except KeyboardInterrupt:
            print(f"interrupted after {time.monotonic() - started:.1f}", flush=True)
        # The abandoned read holds nothing up: its stream closes, and the
        # client serves a new stream of the same object.
        stream.close()
        print("closed", stream.is_closed(), flush=True)
        again = client.get_object(bucket, "k")
        print("read", len(again.read(0, 10**6, False)), flush=True)
        client.close()
        """, emulator.endpoint, bucket, etag, str(len(data)), interruptible=True)
    lines = interrupted(child, emulator, "reading", "GetObject")
    assert lines[0].startswith("interrupted after ")
    assert lines[1:] == ["closed True", f"read {len(data)}"]


def test_keyboard_interrupt_during_a_write_fails_the_stream(emulator, bucket):
    # No part is answered before the test ends: one write larger than the
    # pipeline holds (about 100 MiB of parts queued, 100 MiB staged and two
    # parts in flight) waits to hand its parts over.
    emulator.inject(operation="UploadPart", head_delay=PROCESS_LIMIT * 2, times=None)
    child = run_child("""
        client.close()
        client = yorvnativeclient.YorvClient(sys.argv[3], sys.argv[1], sys.argv[4], sys.argv[5],
                                             max_upload_part_tasks=1, shared_upload_part_tasks=1)
        stream = client.put_object(bucket, "k", write_part_size=1 << 20)
        stream.write(b"a" * 1000)
        data = b"b" * (256 << 20)
        print("writing", flush=True)
        try:
            stream.write(data)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        # Bytes accepted before the interrupted write were in the part it
        # was filling: the stream must not commit the object without them.
        try:
            stream.close()
            print("closed", flush=True)
        except Exception as error:
            print("refused", type(error).__name__, error, flush=True)
        client.close()
        """, emulator.endpoint, bucket, REGION, AK, SK, interruptible=True)
    lines = interrupted(child, emulator, "writing", "UploadPart")
    assert lines[0] == "interrupted"
    assert lines[1].startswith("refused ") and "was abandoned" in lines[1], lines[1]
    assert not emulator.has_object(bucket, "k")
    wait_for_request(emulator, "AbortMultipartUpload")
    assert not any(r.operation == "CompleteMultipartUpload" for r in emulator.requests())


def test_a_write_interrupted_after_it_took_its_bytes_fails_the_stream(emulator, bucket):
    # Part 1 is held, so a write larger than the pipeline holds waits to
    # hand its parts over. The signal handler blocks until the last full
    # part reached the emulator (the write then took all its bytes) and
    # only then raises: the write reports failure, so the stream must not
    # commit what it took.
    emulator.inject(operation="UploadPart", head_delay=PROCESS_LIMIT * 2, times=None)
    child = run_child("""
        import signal

        def late_timeout(signum, frame):
            print("in handler", flush=True)
            sys.stdin.readline()
            raise TimeoutError("gave up")

        signal.signal(signal.SIGUSR1, late_timeout)
        client.close()
        client = yorvnativeclient.YorvClient(sys.argv[3], sys.argv[1], sys.argv[4], sys.argv[5],
                                             max_upload_part_tasks=1, shared_upload_part_tasks=1)
        stream = client.put_object(bucket, "k", write_part_size=1 << 20)
        print("writing", flush=True)
        try:
            stream.write(b"a" * ((256 << 20) + 1))
            print("written", flush=True)
        except TimeoutError:
            print("interrupted", flush=True)
        try:
            stream.close()
            print("closed", flush=True)
        except Exception as error:
            print("refused", type(error).__name__, flush=True)
        client.close()
        """, emulator.endpoint, bucket, REGION, AK, SK)
    try:
        assert child.stdout.readline().strip() == "writing"
        wait_for_request(emulator, "UploadPart", part=1)
        child.send_signal(signal.SIGUSR1)
        assert child.stdout.readline().strip() == "in handler"
        emulator.clear_faults()
        wait_for_request(emulator, "UploadPart", part=256)
        stdout, stderr = child.communicate("raise\n", timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    lines = stdout.splitlines()
    assert lines[0] == "interrupted"
    assert lines[1] == "refused YorvException", lines
    assert not emulator.has_object(bucket, "k")
    assert not any(r.operation == "CompleteMultipartUpload" for r in emulator.requests())


def test_exit_with_a_read_in_progress(emulator, bucket):
    emulator.put_object(bucket, "k", b"x" * 300_000)
    emulator.inject(operation="GetObject", head_delay=PROCESS_LIMIT * 2)
    child = run_child("""
        stream = client.get_object(bucket, "k")
        read_ahead = client.get_object(bucket, "k", preload=True)
        threading.Thread(target=stream.read, daemon=True).start()
        print("ready", flush=True)
        sys.stdin.readline()
        """, emulator.endpoint, bucket)
    # Ends the child's main thread while the other one waits in read.
    exit_once_waiting(child, emulator, "GetObject")


# Six threads that keep going in and out of the module's waits on one
# stream, all of them started once the snippet has run.
BUSY_READERS = """
        stream = client.get_object(bucket, "k")
        calls = [0] * 6

        def keep_calling(slot):
            while True:
                stream.read((calls[slot] * 4096) % (1 << 20), 4096)
                stream.is_closed()
                calls[slot] += 1

        for slot in range(len(calls)):
            threading.Thread(target=keep_calling, args=(slot,), daemon=True).start()
        while not all(calls):
            pass
        """


def test_exit_while_threads_keep_calling_in(emulator, bucket):
    """Threads that go in and out of the module's waits while the main
    thread ends: none of them may take the interpreter lock back once the
    exit has begun (the interpreter would end it mid-call and the process
    would abort)."""
    emulator.put_object(bucket, "k", bytes(range(256)) * 4096)
    child = run_child(BUSY_READERS + """
        print("ready", flush=True)
        sys.stdin.readline()
        """, emulator.endpoint, bucket)
    try:
        assert child.stdout.readline().strip() == "ready"
        _, stderr = child.communicate("exit\n", timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr


def test_children_forked_while_threads_keep_calling_in_exit(emulator, bucket):
    """A thread waiting to take the interpreter lock back when another one
    forks does not exist in the child: the child's exit must not wait for
    it."""
    emulator.put_object(bucket, "k", bytes(range(256)) * 4096)
    child = run_child(BUSY_READERS + """
        import os, signal
        for _ in range(60):
            pid = os.fork()
            if pid == 0:
                # A child that hangs in its exit is ended by the alarm.
                signal.alarm(int(sys.argv[3]))
                sys.exit(0)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
        print("done", flush=True)
        """, emulator.endpoint, bucket, str(PROCESS_LIMIT // 2))
    try:
        stdout, stderr = child.communicate(timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    assert stdout.strip() == "done"


def test_an_exit_handler_registered_before_the_import_may_wait_for_calls(emulator, bucket):
    """atexit runs its handlers newest first: one registered before the
    module was imported runs after the module's own, and a thread it waits
    for must still be able to call the module."""
    emulator.put_object(bucket, "k", b"12345")
    child = run_child("""
        ready, go, finished = threading.Event(), threading.Event(), threading.Event()

        def worker():
            client.head_object(bucket, "k")
            ready.set()
            go.wait()
            client.head_object(bucket, "k")
            finished.set()

        threading.Thread(target=worker, daemon=True).start()
        ready.wait()
        """, emulator.endpoint, bucket, before_import="""
        import atexit

        def at_exit():
            go.set()
            finished.wait()

        atexit.register(at_exit)
        """)
    try:
        _, stderr = child.communicate(timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr


# ---- The asynchronous client across processes ----

ASYNC_PRELUDE = """
import asyncio
aclient = yorvnativeclient.YorvAsyncClient(client.region, client.endpoint, client.ak, client.sk)
"""


def test_a_forked_child_runs_awaitables_of_an_async_client_used_before(yorv, emulator, bucket):
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    emulator.put_object(bucket, "k", b"12345")

    async def head():
        return (await made.head_object(bucket, "k")).size

    # The parent's awaitables ran (their runtime's threads exist only here).
    assert asyncio.run(head()) == 5
    process_workers.INHERITED["client"] = made
    context = multiprocessing.get_context("fork")
    try:
        with context.Pool(2) as pool:
            sizes = [pool.apply_async(process_workers.inherited_async_head, (bucket, "k"))
                     for _ in range(2)]
            assert [result.get(PROCESS_LIMIT) for result in sizes] == [5, 5]
    finally:
        process_workers.INHERITED.clear()
    assert asyncio.run(head()) == 5


def test_exit_with_awaitables_pending(emulator, bucket):
    emulator.put_object(bucket, "k", b"12345")
    emulator.inject(operation="HeadObject", head_delay=PROCESS_LIMIT * 2)
    child = run_child(ASYNC_PRELUDE + textwrap.dedent("""
        async def main():
            pending = [aclient.head_object(bucket, "k") for _ in range(5)]
            stream = await aclient.get_object(bucket, "k")
            pending.append(stream.read())
            print("ready", flush=True)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
            # Leaves with the awaitables unresolved and the loop running.
            sys.exit(0)
        asyncio.run(main())
        """), emulator.endpoint, bucket)
    exit_once_waiting(child, emulator, "HeadObject")


def test_keyboard_interrupt_ends_asyncio_run_promptly(emulator, bucket):
    emulator.put_object(bucket, "k", b"12345")
    emulator.inject(operation="HeadObject", head_delay=PROCESS_LIMIT * 2)
    child = run_child(ASYNC_PRELUDE + textwrap.dedent("""
        import time
        async def main():
            print("awaiting", flush=True)
            await aclient.head_object(bucket, "k")
        started = time.monotonic()
        try:
            asyncio.run(main())
        except KeyboardInterrupt:
            print(f"interrupted after {time.monotonic() - started:.1f}", flush=True)
        """), emulator.endpoint, bucket, interruptible=True)
    assert interrupted(child, emulator, "awaiting", "HeadObject")[0].startswith("interrupted after ")
    # The abandoned head was not left waiting for its answer.
    deadline = time.monotonic() + PROCESS_LIMIT
    while not all(r.raw.get("client_gone") for r in emulator.requests()
                  if r.operation == "HeadObject"):
        assert time.monotonic() < deadline, "the head was left running"
        time.sleep(0.05)


def test_a_child_forked_while_calls_wait_leaves_them_to_the_parent(emulator, bucket):
    """A fork while a write and a read wait on held requests on other
    threads: the child works through a new client and the inherited one,
    refuses the inherited write stream, and the parent's calls finish
    whole once the emulator answers."""
    data = bytes(range(256)) * 4096 * 3
    emulator.put_object(bucket, "r", data)
    emulator.inject(operation="UploadPart", key="w", head_delay=PROCESS_LIMIT * 2, times=None)
    emulator.inject(operation="GetObject", key="r", head_delay=PROCESS_LIMIT * 2, times=None)
    child = run_child("""
        import os
        data = bytes(range(256)) * 4096 * 3
        outcome = {}
        writer = client.put_object(bucket, "w", write_part_size=1 << 20)

        def write():
            writer.write(data)
            writer.close()
            outcome["write"] = "closed"

        def read():
            outcome["read"] = client.get_object(bucket, "r").read(0, len(data), False) == data

        threads = [threading.Thread(target=write), threading.Thread(target=read)]
        for thread in threads:
            thread.start()
        print("ready", flush=True)
        sys.stdin.readline()
        pid = os.fork()
        if pid == 0:
            seen = []
            own = yorvnativeclient.YorvClient(sys.argv[3], sys.argv[1], sys.argv[4], sys.argv[5])
            own.put_object_directly(bucket, "child", data=b"c" * 10)
            seen.append(own.head_object(bucket, "child").size)
            seen.append(client.head_object(bucket, "child").size)
            seen.append(client.get_object(bucket, "child").read(0, 10, False).decode())
            try:
                writer.write(b"x")
                seen.append("written")
            except yorvnativeclient.YorvException as error:
                seen.append(error.args[0].message.split(";")[0])
            own.close()
            client.close()
            print(seen, flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child exit", os.waitstatus_to_exitcode(status), flush=True)
        sys.stdin.readline()
        for thread in threads:
            thread.join()
        print(sorted(outcome.items()), flush=True)
        client.close()
        """, emulator.endpoint, bucket, REGION, AK, SK)
    try:
        assert child.stdout.readline().strip() == "ready"
        wait_for_request(emulator, "UploadPart")
        wait_for_request(emulator, "GetObject")
        child.stdin.write("fork\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == str(
            [10, 10, "c" * 10, "write stream was opened before this process was forked"])
        assert child.stdout.readline().strip() == "child exit 0"
        emulator.clear_faults()
        stdout, stderr = child.communicate("go\n", timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    assert stdout.strip() == str([("read", True), ("write", "closed")])
    assert emulator.get_object(bucket, "w") == data


def test_exit_with_open_write_streams_and_waiting_listings_commits_nothing(emulator, bucket):
    """The main thread ends with write streams open (one of them waiting to
    hand over its parts) and a listing and a walk waiting for pages: the
    process exits cleanly and no stream's object appears."""
    for i in range(7):
        emulator.put_object(bucket, f"d/{i}", b"x")
    emulator.inject(operation="ListObjectsType2", head_delay=PROCESS_LIMIT * 2, skip=1,
                    times=None)
    emulator.inject(operation="UploadPart", key="held", head_delay=PROCESS_LIMIT * 2, times=None)
    child = run_child(ASYNC_PRELUDE + textwrap.dedent("""
        single = client.put_object(bucket, "single")
        single.write(b"s" * 1000)
        multipart = client.put_object(bucket, "multipart", write_part_size=1 << 20)
        multipart.write(b"m" * ((3 << 20) + 1))
        held = client.put_object(bucket, "held", write_part_size=1 << 20)
        threading.Thread(target=held.write, args=(b"h" * ((3 << 20) + 1),), daemon=True).start()
        listing = client.list_objects(bucket, "", max_keys=2)
        next(listing)
        threading.Thread(target=list, args=(listing,), daemon=True).start()
        threading.Thread(target=list, args=(client.walk(bucket, "", max_keys=2),),
                         daemon=True).start()

        async def open_async_stream():
            stream = await aclient.put_object(bucket, "async")
            await stream.write(b"a" * 1000)
            return stream

        kept = asyncio.run(open_async_stream())
        print("ready", flush=True)
        sys.stdin.readline()
        """), emulator.endpoint, bucket)
    try:
        assert child.stdout.readline().strip() == "ready"
        wait_for_request(emulator, "UploadPart")
        # The listing's first page, its held second one and the walk's first.
        deadline = time.monotonic() + PROCESS_LIMIT
        while sum(r.operation == "ListObjectsType2" for r in emulator.requests()) < 3:
            assert time.monotonic() < deadline, "the listings did not start"
            time.sleep(0.05)
        _, stderr = child.communicate("exit\n", timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    emulator.clear_faults()
    assert not any(r.operation in ("PutObject", "CompleteMultipartUpload")
                   for r in emulator.requests())
    assert not any(emulator.has_object(bucket, key)
                   for key in ("single", "multipart", "held", "async"))
