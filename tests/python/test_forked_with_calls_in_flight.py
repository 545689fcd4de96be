"""A process forked (by os.fork() or multiprocessing's "fork" start method)
while other threads wait on a read, a write stream's part and a listing
held by the backend's face: the child uses a client of its own and the
inherited one, touches none of the parent's requests or uploads, and exits
promptly, whether it closes its clients or not; the parent's calls finish
right once the face answers."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys

import pytest

from backend_faces import Face, face  # noqa: F401 (a fixture)
from test_processes import PROCESS_LIMIT

DATA = bytes(range(256)) * 4096 * 3 + b"tail"
LISTED = [f"d/{i}" for i in range(7)]

# The parent's three waiting calls; then, on "fork", a child that works
# through a client of its own (and leaves, closing its clients or not),
# and on "go" the outcome of the parent's calls.
SCRIPT = """
import json, multiprocessing, os, signal, sys, threading
import yorvnativeclient
options = json.loads(sys.argv[1])
bucket, start, ending = sys.argv[2:5]
limit = int(sys.argv[5])
client = yorvnativeclient.YorvClient(**options)
DATA = bytes(range(256)) * 4096 * 3 + b"tail"
outcome = {}
reader = client.get_object(bucket, "r")
writer = client.put_object(bucket, "w", write_part_size=1 << 20)
listing = client.list_objects(bucket, "d/", max_keys=2)
first = next(listing)

def read():
    got, offset = [], 0
    while (piece := reader.read(offset, 1 << 20, False)):
        got.append(piece)
        offset += len(piece)
    outcome["read"] = b"".join(got) == DATA

def write():
    writer.write(DATA)
    writer.close()
    outcome["write"] = "closed"

def list_rest():
    keys = [o.key for o in first[0].contents]
    for page, _ in listing:
        keys.extend(o.key for o in page.contents)
    outcome["list"] = keys

threads = [threading.Thread(target=call) for call in (read, write, list_rest)]
for thread in threads:
    thread.start()
print("ready", flush=True)
sys.stdin.readline()

def child():
    # A child whose exit hangs is ended by the alarm (and fails).
    signal.alarm(limit)
    own = yorvnativeclient.YorvClient(**options)
    own.put_object_directly(bucket, "child", data=b"c" * 10)
    seen = [own.head_object(bucket, "child").size,
            own.get_object(bucket, "child").read(0, 10, False).decode()]
    stream = own.put_object(bucket, "child-stream", write_part_size=1 << 20)
    stream.write(b"s" * ((2 << 20) + 5))
    stream.close()
    seen.append(own.head_object(bucket, "child-stream").size)
    # The inherited client builds connections of its own here.
    seen.append(client.head_object(bucket, "child").size)
    inherited = client.put_object(bucket, "child-stream", write_part_size=1 << 20)
    inherited.write(b"i" * ((2 << 20) + 7))
    inherited.close()
    seen.append(client.get_object(bucket, "child-stream").read(0, 3 << 20, False).count(b"i"))
    print(seen, flush=True)
    if ending == "closes":
        own.close()
        client.close()

if start == "os.fork":
    pid = os.fork()
    if pid == 0:
        try:
            child()
        finally:
            sys.stdout.flush()
        # The interpreter's own exit, its exit handlers and finalizers.
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
else:
    process = multiprocessing.get_context("fork").Process(target=child)
    process.start()
    process.join()
    code = process.exitcode
print("child exit", code, flush=True)
sys.stdin.readline()
for thread in threads:
    thread.join()
print(json.dumps(sorted(outcome.items())), flush=True)
client.close()
"""


@pytest.mark.parametrize("ending", ["closes", "leaves open"])
@pytest.mark.parametrize("start", ["os.fork", "multiprocessing"])
def test_a_child_forked_while_calls_wait_leaves_them_to_the_parent(face, start, ending):
    face.store("r", DATA)
    for key in LISTED:
        face.store(key, b"x")
    read_op = "GetFile" if face.name == "drell" else "GetObject"
    list_op = "ListFiles" if face.name == "drell" else "ListObjectsType2"
    face.hold(operation=read_op, key="r", head_delay=PROCESS_LIMIT * 2, times=None)
    face.hold(operation="UploadPart", key="w", head_delay=PROCESS_LIMIT * 2, times=None)
    face.hold(operation=list_op, skip=1, head_delay=PROCESS_LIMIT * 2, times=None)
    child = subprocess.Popen(
        [sys.executable, "-c", SCRIPT, json.dumps(face.options), face.bucket, start, ending,
         str(PROCESS_LIMIT // 2)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=face.env)
    try:
        assert child.stdout.readline().strip() == "ready"
        face.wait_for(read_op)
        face.wait_for("UploadPart")
        face.wait_for(list_op, 2)
        held = len(face.requests())
        child.stdin.write("fork\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == str(
            [10, "c" * 10, (2 << 20) + 5, 10, (2 << 20) + 7])
        assert child.stdout.readline().strip() == "child exit 0"
        during_child = face.requests()
        face.release()
        stdout, stderr = child.communicate("go\n", timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    assert json.loads(stdout) == [["list", LISTED], ["read", True], ["write", "closed"]]
    assert face.stored("w") == DATA
    # The child's requests name its own keys only, and none of the parent's
    # held requests was given up while the child lived.
    childs = [(r.operation, r.key) for r in during_child[held:]]
    assert ("UploadPart", "child-stream") in childs
    assert all(key in ("child", "child-stream") for _, key in childs), childs
    assert not any(r.raw.get("client_gone") for r in during_child[:held])


# A loop on another thread awaits a held read and a held head of an
# asynchronous client; on "fork", a child runs awaitables of its own client
# or of the inherited one, and on "go" the parent's awaitables resolve.
ASYNC_SCRIPT = """
import asyncio, json, os, signal, sys, threading
import yorvnativeclient
options = json.loads(sys.argv[1])
bucket, which = sys.argv[2:4]
limit = int(sys.argv[4])
DATA = bytes(range(256)) * 4096 * 3 + b"tail"
aclient = yorvnativeclient.YorvAsyncClient(**options)
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()

async def waiting():
    stream = await aclient.get_object(bucket, "r")
    head, data = await asyncio.gather(aclient.head_object(bucket, "h"),
                                      stream.read(0, 100, False))
    return head.size, data == DATA[:100]

future = asyncio.run_coroutine_threadsafe(waiting(), loop)
print("ready", flush=True)
sys.stdin.readline()

async def child():
    made = aclient if which == "inherited" else yorvnativeclient.YorvAsyncClient(**options)
    await made.put_object_directly(bucket, "child", data=b"c" * 10)
    stream = await made.get_object(bucket, "child")
    return (await made.head_object(bucket, "child")).size, (await stream.read()).decode()

pid = os.fork()
if pid == 0:
    signal.alarm(limit)
    print(list(asyncio.run(child())), flush=True)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print("child exit", os.waitstatus_to_exitcode(status), flush=True)
sys.stdin.readline()
print(list(future.result(limit)), flush=True)
"""


@pytest.mark.parametrize("which", ["own", "inherited"])
def test_a_child_forked_while_awaitables_wait_leaves_them_to_the_parent(face, which):
    face.store("r", DATA)
    face.store("h", b"h" * 7)
    read_op, head_op = ("GetFile", "HeadFile") if face.name == "drell" else (
        "GetObject", "HeadObject")
    face.hold(operation=read_op, key="r", head_delay=PROCESS_LIMIT * 2, times=None)
    face.hold(operation=head_op, key="h", head_delay=PROCESS_LIMIT * 2, times=None)
    child = subprocess.Popen(
        [sys.executable, "-c", ASYNC_SCRIPT, json.dumps(face.options), face.bucket, which,
         str(PROCESS_LIMIT // 2)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=face.env)
    try:
        assert child.stdout.readline().strip() == "ready"
        face.wait_for(read_op)
        face.wait_for(head_op)
        held = len(face.requests())
        child.stdin.write("fork\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == str([10, "c" * 10])
        assert child.stdout.readline().strip() == "child exit 0"
        during_child = face.requests()
        face.release()
        stdout, stderr = child.communicate("go\n", timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    assert stdout.strip() == str([7, True])
    assert all(r.key == "child" for r in during_child[held:]), [
        (r.operation, r.key) for r in during_child[held:]]
    assert not any(r.raw.get("client_gone") for r in during_child[:held])


# A thread other than the main one forks (as multiprocessing does when a
# thread starts a process): the child's only thread is its main thread from
# then on, and Ctrl-C reaches a call it waits in.
FROM_A_THREAD = """
import json, os, signal, sys, threading
import yorvnativeclient
options = json.loads(sys.argv[1])
bucket = sys.argv[2]
limit = int(sys.argv[3])
client = yorvnativeclient.YorvClient(**options)
client.head_object(bucket, "r")

def fork():
    pid = os.fork()
    if pid == 0:
        # A child the interrupt does not reach is ended by the alarm.
        signal.alarm(limit)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        for made in (client, yorvnativeclient.YorvClient(**options)):
            made.put_object_directly(bucket, "child", data=b"c" * 10)
            print("ready", os.getpid(), flush=True)
            try:
                made.head_object(bucket, "held")
                print("returned", flush=True)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
        # The thread's end is not the process's: the child leaves as
        # multiprocessing's do.
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("child exit", os.waitstatus_to_exitcode(status), flush=True)

thread = threading.Thread(target=fork)
thread.start()
thread.join()
"""


def test_ctrl_c_reaches_a_call_of_a_child_forked_by_another_thread(face):
    face.store("r", b"r" * 5)
    face.store("held", b"h")
    head_op = "HeadFile" if face.name == "drell" else "HeadObject"
    face.hold(operation=head_op, key="held", head_delay=PROCESS_LIMIT * 2, times=None)
    child = subprocess.Popen(
        [sys.executable, "-c", FROM_A_THREAD, json.dumps(face.options), face.bucket,
         str(PROCESS_LIMIT // 2)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=face.env)
    try:
        # Through the inherited client, then through one of the child's own.
        for held in (1, 2):
            ready, pid = child.stdout.readline().split()
            assert ready == "ready"
            face.wait_for(head_op, held, key="held")
            os.kill(int(pid), signal.SIGINT)
            # Held for twice the limit: an interrupt the call does not see
            # leaves the child to its alarm.
            assert child.stdout.readline().strip() == "interrupted"
        stdout, stderr = child.communicate(timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    assert stdout.splitlines() == ["child exit 0"]
    assert face.stored("child") == b"c" * 10
