"""Ctrl-C during the synchronous calls that wait on the service, on each
backend (the in-house one found through discovery): the call raises
KeyboardInterrupt at once; an object ends up whole or absent, never with a
hole; a read stream either goes on with the right bytes or fails clearly;
a listing goes on without losing or repeating keys; the client closes."""

from __future__ import annotations

import json
import textwrap
import time
from dataclasses import dataclass, field
from typing import Callable

import pytest

from backend_faces import Face, face  # noqa: F401 (a fixture)
from gated_proxy import GatedProxy
from test_interrupted_calls import child_script, interrupt_child
from test_processes import PROCESS_LIMIT

DATA = bytes(range(256)) * 4096 * 3 + b"tail"
LISTED = [f"d/{i}" for i in range(7)]
FOLDER = [f"f/{i}" for i in range(5)]
CHILD_PRELUDE = """
import json, sys
import yorvnativeclient
client = yorvnativeclient.YorvClient(**json.loads(sys.argv[1]))
bucket = sys.argv[2]
DATA = bytes(range(256)) * 4096 * 3 + b"tail"
FOLDER = [f"f/{i}" for i in range(5)]

def refused(error):
    print("refused", error.args[0].status_code, error.args[0].message.split(";")[0], flush=True)
"""


@dataclass
class Case:
    """Code run before the call, the call (interrupted while the face holds
    the answer of the backend's operation for it), and code run once the
    face answers again, which prints what `check` looks at."""
    name: str
    # The operation held on each backend the case runs on.
    operations: dict[str, str]
    before: str
    call: str
    after: str
    check: Callable
    # Requests of the operation answered before the ones held, on the
    # backends that send more than one.
    answered_first: dict[str, int] = field(default_factory=dict)
    setup: Callable = field(default=lambda face: None)
    # Client options of the child besides its backend's.
    options: dict = field(default_factory=dict)
    # How the answer is held: its head, by default.
    fault: dict = field(default_factory=lambda: {"head_delay": PROCESS_LIMIT * 2})


def stored_source(face: Face) -> None:
    face.store("src", DATA)


def listed_keys(face: Face) -> None:
    for key in LISTED:
        face.store(key, b"x")


def folder_keys(face: Face) -> None:
    for key in FOLDER:
        face.store(key, key.encode() * 100)


def read_on_rightly_or_fail(face, lines):
    assert lines == ["whole"] or (len(lines) == 1 and lines[0].startswith("refused")), lines


def put_landed_whole_or_not(face, lines):
    stored = face.whole_or_absent("k", DATA)
    assert lines == [f"size {len(DATA)}" if stored else "missing"]


def closed_again_whole_or_refused(written: bytes) -> Callable:
    def check(face, lines):
        stored = face.whole_or_absent("k", written)
        # A second close commits the object whole, or refuses clearly (the
        # abandoned request may still have landed: its outcome is unknown).
        assert lines in (["closed again"],) or (
            len(lines) == 1 and lines[0].startswith("refused")), lines
        assert stored or lines != ["closed again"]
    return check


def flushed_then_whole_or_refused(face, lines):
    # What the flush stored, or all of it once the stream closed; a refusal
    # may leave the flushed bytes, never a part of the rest.
    assert lines == ["closed again"] or (len(lines) == 1 and lines[0].startswith("refused")), lines
    stored = face.stored("k")
    assert stored == DATA[:10000] if lines == ["closed again"] else stored in (
        None, DATA[:5000], DATA[:10000]), None if stored is None else len(stored)


def write_refused_and_nothing_committed(face, lines):
    assert len(lines) == 1 and lines[0].startswith("refused"), lines
    assert face.stored("k") is None
    # The abandoned stream's upload is aborted.
    deadline = time.monotonic() + PROCESS_LIMIT
    while face.backend.known_uploads():
        assert time.monotonic() < deadline, face.backend.known_uploads()
        time.sleep(0.05)


def listed_each_key_once(face, lines):
    assert lines == [" ".join(LISTED)]


def copied_whole_or_not(face, lines):
    assert lines == []
    face.whole_or_absent("dst", DATA)
    assert face.stored("src") == DATA


def renamed_without_loss(face, lines):
    assert lines == []
    # Under one of the names at least (a rename made of a copy and a
    # delete may leave both), never a part of it.
    assert face.whole_or_absent("dst", DATA) or face.whole_or_absent("src", DATA)


def deleted_or_whole(face, lines):
    assert lines == []
    face.whole_or_absent("src", DATA)


def folder_copied_again_whole(face, lines):
    assert lines == ["copied again"]
    for key in FOLDER:
        assert face.stored(key) == key.encode() * 100
        assert face.stored("g/" + key[2:]) == key.encode() * 100


def folder_renamed_without_loss(face, lines):
    # Each key under one of the names at least; a second rename moves the
    # rest, or refuses clearly.
    assert lines == ["renamed again"] or (
        len(lines) == 1 and lines[0].startswith("refused")), lines
    for key in FOLDER:
        moved = face.whole_or_absent("g/" + key[2:], key.encode() * 100)
        assert face.whole_or_absent(key, key.encode() * 100) or moved, key
        assert moved or lines != ["renamed again"], key


def folder_deleted_again(face, lines):
    # A second delete ends the work, or finds the folder gone.
    assert lines == ["deleted again"] or lines[0].startswith("refused 404 "), lines
    assert [key for key in FOLDER if face.stored(key) is not None] == []


READ_ON = """
try:
    got, offset = [], 0
    while (piece := stream.read(offset, 1 << 20, False)):
        got.append(piece)
        offset += len(piece)
    print("whole" if b"".join(got) == DATA else f"wrong bytes {offset}", flush=True)
except yorvnativeclient.YorvException as error:
    refused(error)
"""

CLOSE_AGAIN = """
try:
    stream.close()
    print("closed again", flush=True)
except yorvnativeclient.YorvException as error:
    refused(error)
"""

WRITE_ON_AND_CLOSE = """
try:
    stream.write(b"c" * 1000)
    stream.close()
    print("closed", flush=True)
except yorvnativeclient.YorvException as error:
    refused(error)
"""

WRITE_REST_AND_CLOSE = """
try:
    stream.write(DATA[5000:10000])
    stream.close()
    print("closed again", flush=True)
except yorvnativeclient.YorvException as error:
    refused(error)
"""

# All the keys of the listing, each once, whether the interrupted next took
# its page or not.
LIST_REST = """
keys = [o.key for o in first[AT].contents]
for page in stream:
    keys.extend(o.key for o in page[AT].contents)
print(" ".join(keys), flush=True)
"""

RENAME_AGAIN = """
try:
    client.rename(bucket, "g/", "f/", recursive=True)
    print("renamed again", flush=True)
except yorvnativeclient.YorvException as error:
    refused(error)
"""

DELETE_AGAIN = """
try:
    {call}
    print("deleted again", flush=True)
except yorvnativeclient.YorvException as error:
    refused(error)
"""

LOOKUP_K = """
found = client.lookup(bucket, "k")
print(f"size {found.size}" if found else "missing", flush=True)
"""

EVERY = ("public", "inhouse", "drell")
# An answer whose body stops after its first bytes, for twice the limit.
STALLED_BODY = {"body_chunk_delay": PROCESS_LIMIT * 2, "body_chunk_size": 1000}


def each(value, **others) -> dict:
    """`value` for every backend, but those named in `others`."""
    return {name: others.get(name, value) for name in EVERY}


CASES = [
    Case("stream read", each("GetObject", drell="GetFile"),
         'stream = client.get_object(bucket, "src")', "stream.read(0, 100, False)", READ_ON,
         read_on_rightly_or_fail, setup=stored_source),
    Case("stream read across parts", each("GetObject", drell="GetFile"),
         'stream = client.get_object(bucket, "src")', "stream.read(0, len(DATA), False)",
         READ_ON, read_on_rightly_or_fail, answered_first=each(1), setup=stored_source),
    Case("stream read in a stalled body", each("GetObject", drell="GetFile"),
         'stream = client.get_object(bucket, "src")', "stream.read(0, len(DATA), False)",
         READ_ON, read_on_rightly_or_fail, setup=stored_source, fault=STALLED_BODY),
    Case("default-length read", each("GetObject", drell="GetFile"),
         'stream = client.get_object(bucket, "src")', "stream.read()",
         READ_ON, read_on_rightly_or_fail, setup=stored_source),
    Case("flush to the service", each("CompleteMultipartUpload"),
         'stream = client.put_object(bucket, "k", write_part_size=1 << 20)\n'
         'stream.write(DATA[:5000])',
         "stream.flush(True)", WRITE_REST_AND_CLOSE, flushed_then_whole_or_refused),
    Case("close after a flush", each("PutObject", drell="PutFile"),
         'stream = client.put_object(bucket, "k", write_part_size=1 << 20)\n'
         'stream.write(DATA[:5000])\nstream.flush(True)\nstream.write(DATA[5000:10000])',
         "stream.close()", CLOSE_AGAIN, flushed_then_whole_or_refused),
    Case("write of a write stream", each("UploadPart"),
         'stream = client.put_object(bucket, "k", write_part_size=1 << 20)\n'
         'stream.write(b"a" * 1000)',
         'stream.write(b"b" * (256 << 20))', WRITE_ON_AND_CLOSE,
         write_refused_and_nothing_committed,
         options={"max_upload_part_tasks": 1, "shared_upload_part_tasks": 1}),
    Case("put_object_directly", each("PutObject", drell="PutFile"), "",
         'client.put_object_directly(bucket, "k", data=DATA)', LOOKUP_K,
         put_landed_whole_or_not),
    # Drell sends a refused put no more.
    Case("put_object_directly waiting to try again",
         {"public": "PutObject", "inhouse": "PutObject"}, "",
         'client.put_object_directly(bucket, "k", data=DATA)', LOOKUP_K,
         put_landed_whole_or_not, fault={"status": 503, "retry_after": PROCESS_LIMIT * 2}),
    Case("close of a single-request write", each("PutObject", drell="PutFile"),
         'stream = client.put_object(bucket, "k")\nstream.write(DATA[:1000])',
         "stream.close()", CLOSE_AGAIN, closed_again_whole_or_refused(DATA[:1000])),
    Case("close of a multipart write", each("CompleteMultipartUpload"),
         'stream = client.put_object(bucket, "k", write_part_size=1 << 20)\nstream.write(DATA)',
         "stream.close()", CLOSE_AGAIN, closed_again_whole_or_refused(DATA)),
    Case("listing next", each("ListObjectsType2", drell="ListFiles"),
         'AT = 0\nstream = client.list_objects(bucket, "", max_keys=2)\nfirst = next(stream)',
         "next(stream)", LIST_REST, listed_each_key_once, answered_first=each(1),
         setup=listed_keys),
    Case("walk next", each("ListObjectsType2", drell="ListFiles"),
         'AT = 1\nstream = client.walk(bucket, "", max_keys=2)\nfirst = next(stream)',
         "next(stream)", LIST_REST, listed_each_key_once, answered_first=each(1),
         setup=listed_keys),
    Case("copy", each("CopyObject", drell="CopyFile"), "", 'client.copy(bucket, "dst", "src")',
         "", copied_whole_or_not, setup=stored_source),
    Case("rename", each("RenameObject", inhouse="CopyObject", drell="RenameFile"), "",
         'client.rename(bucket, "dst", "src")', "", renamed_without_loss, setup=stored_source),
    Case("rename, its delete", {"inhouse": "DeleteObject"}, "",
         'client.rename(bucket, "dst", "src")', "", renamed_without_loss, setup=stored_source),
    Case("delete_object", each("DeleteObject", drell="DeleteFile"), "",
         'client.delete_object(bucket, "src")', "", deleted_or_whole, setup=stored_source),
    Case("delete", each("DeleteObject", drell="DeleteFile"), "",
         'client.delete(bucket, "src")', "", deleted_or_whole, setup=stored_source),
    Case("folder copy", each("CopyObject", drell="CopyFile"), "",
         'client.copy(bucket, "g/", "f/", recursive=True)',
         'client.copy(bucket, "g/", "f/", recursive=True)\nprint("copied again", flush=True)',
         folder_copied_again_whole, answered_first=each(2), setup=folder_keys),
    Case("folder rename", {"public": "CopyObject", "inhouse": "CopyObject"}, "",
         'client.rename(bucket, "g/", "f/", recursive=True)', RENAME_AGAIN,
         folder_renamed_without_loss, answered_first={"inhouse": 2}, setup=folder_keys),
    Case("folder rename, its deletes", {"inhouse": "DeleteObject"}, "",
         'client.rename(bucket, "g/", "f/", recursive=True)', RENAME_AGAIN,
         folder_renamed_without_loss, answered_first={"inhouse": 2}, setup=folder_keys),
    Case("folder delete",
         each("DeleteObject", public="DeleteMultiObjects", drell="DeleteFolder"), "",
         'client.delete(bucket, "f/", recursive=True)',
         DELETE_AGAIN.format(call='client.delete(bucket, "f/", recursive=True)'),
         folder_deleted_again, answered_first={"inhouse": 2}, setup=folder_keys),
    Case("delete_folder",
         each("DeleteObject", public="DeleteMultiObjects", drell="DeleteFolder"), "",
         'client.delete_folder(bucket, "f/", recursive=True)',
         DELETE_AGAIN.format(call='client.delete_folder(bucket, "f/", recursive=True)'),
         folder_deleted_again, answered_first={"inhouse": 2}, setup=folder_keys),
]


def interrupt(face: Face, case: Case) -> list[str]:
    """Runs `case` in a child whose call waits on a held answer and
    interrupts it (see `interrupt_child`)."""
    operation = case.operations[face.name]
    answered = case.answered_first.get(face.name, 0)
    face.hold(operation=operation, skip=answered, times=None, **case.fault)
    options = {**face.options, **case.options}
    return interrupt_child([child_script(case, CHILD_PRELUDE), json.dumps(options), face.bucket],
                           face.env, lambda: face.wait_for(operation, answered + 1), face.release)


# Played on the public backend in test_interrupted_calls.py and
# test_processes.py.
ON_PUBLIC_ELSEWHERE = {"write of a write stream", "put_object_directly",
                       "close of a single-request write", "close of a multipart write",
                       "listing next", "walk next", "copy", "rename"}


def cases_on(names: tuple[str, ...]) -> list:
    """(backend, case) of each case on each of `names` it runs on."""
    return [pytest.param(name, case, id=f"{name}-{case.name}")
            for name in names for case in CASES if name in case.operations
            and not (name == "public" and case.name in ON_PUBLIC_ELSEWHERE)]


@pytest.mark.parametrize("started_backend,case", cases_on(EVERY), indirect=["started_backend"])
def test_an_interrupted_call_leaves_whole_objects_and_a_usable_client(face, case):
    case.setup(face)
    lines = interrupt(face, case)
    case.check(face, lines)


# ---- The same calls through the asynchronous client, their tasks cancelled ----

ASYNC_PRELUDE = """
import asyncio, json, sys
import yorvnativeclient
bucket = sys.argv[2]
DATA = bytes(range(256)) * 4096 * 3 + b"tail"

def refused(error):
    print("refused", error.args[0].status_code, error.args[0].message.split(";")[0], flush=True)
"""

ASYNC_READ_ON = """
try:
    got, offset = [], 0
    while (piece := await stream.read(offset, 1 << 20, False)):
        got.append(piece)
        offset += len(piece)
    print("whole" if b"".join(got) == DATA else f"wrong bytes {offset}", flush=True)
except yorvnativeclient.YorvException as error:
    refused(error)
"""

ASYNC_CLOSE_AGAIN = """
try:
    await stream.close()
    print("closed again", flush=True)
except yorvnativeclient.YorvException as error:
    refused(error)
"""

ASYNC_WRITE_ON_AND_CLOSE = """
try:
    await stream.write(b"c" * 1000)
    await stream.close()
    print("closed", flush=True)
except yorvnativeclient.YorvException as error:
    refused(error)
"""

ASYNC_LIST_REST = """
keys = [o.key for o in first[AT].contents]
async for page in stream:
    keys.extend(o.key for o in page[AT].contents)
print(" ".join(keys), flush=True)
"""

ASYNC_LOOKUP_K = """
found = await client.lookup(bucket, "k")
print(f"size {found.size}" if found else "missing", flush=True)
"""

ASYNC_RENAME_AGAIN = """
try:
    await client.rename(bucket, "g/", "f/", recursive=True)
    print("renamed again", flush=True)
except yorvnativeclient.YorvException as error:
    refused(error)
"""

ASYNC_DELETE_AGAIN = """
try:
    await {call}
    print("deleted again", flush=True)
except yorvnativeclient.YorvException as error:
    refused(error)
"""

ASYNC_CASES = [
    Case("stream read", each("GetObject", drell="GetFile"),
         'stream = await client.get_object(bucket, "src")', "stream.read(0, 100, False)",
         ASYNC_READ_ON, read_on_rightly_or_fail, setup=stored_source),
    Case("stream read in a stalled body", each("GetObject", drell="GetFile"),
         'stream = await client.get_object(bucket, "src")', "stream.read(0, len(DATA), False)",
         ASYNC_READ_ON, read_on_rightly_or_fail, setup=stored_source, fault=STALLED_BODY),
    Case("write of a write stream", each("UploadPart"),
         'stream = await client.put_object(bucket, "k", write_part_size=1 << 20)\n'
         'await stream.write(b"a" * 1000)',
         'stream.write(b"b" * (256 << 20))', ASYNC_WRITE_ON_AND_CLOSE,
         write_refused_and_nothing_committed,
         options={"max_upload_part_tasks": 1, "shared_upload_part_tasks": 1}),
    Case("put_object_directly", each("PutObject", drell="PutFile"), "",
         'client.put_object_directly(bucket, "k", data=DATA)', ASYNC_LOOKUP_K,
         put_landed_whole_or_not),
    Case("close of a single-request write", each("PutObject", drell="PutFile"),
         'stream = await client.put_object(bucket, "k")\nawait stream.write(DATA[:1000])',
         "stream.close()", ASYNC_CLOSE_AGAIN, closed_again_whole_or_refused(DATA[:1000])),
    Case("close of a multipart write", each("CompleteMultipartUpload"),
         'stream = await client.put_object(bucket, "k", write_part_size=1 << 20)\n'
         'await stream.write(DATA)',
         "stream.close()", ASYNC_CLOSE_AGAIN, closed_again_whole_or_refused(DATA)),
    Case("listing next", each("ListObjectsType2", drell="ListFiles"),
         'AT = 0\nstream = await client.list_objects(bucket, "", max_keys=2)\n'
         'first = await stream.__anext__()',
         "stream.__anext__()", ASYNC_LIST_REST, listed_each_key_once, answered_first=each(1),
         setup=listed_keys),
    Case("walk next", each("ListObjectsType2", drell="ListFiles"),
         'AT = 1\nstream = await client.walk(bucket, "", max_keys=2)\n'
         'first = await stream.__anext__()',
         "stream.__anext__()", ASYNC_LIST_REST, listed_each_key_once, answered_first=each(1),
         setup=listed_keys),
    Case("copy", each("CopyObject", drell="CopyFile"), "", 'client.copy(bucket, "dst", "src")',
         "", copied_whole_or_not, setup=stored_source),
    Case("rename", each("RenameObject", inhouse="CopyObject", drell="RenameFile"), "",
         'client.rename(bucket, "dst", "src")', "", renamed_without_loss, setup=stored_source),
    Case("delete", each("DeleteObject", drell="DeleteFile"), "",
         'client.delete(bucket, "src")', "", deleted_or_whole, setup=stored_source),
    Case("folder copy", each("CopyObject", drell="CopyFile"), "",
         'client.copy(bucket, "g/", "f/", recursive=True)',
         'await client.copy(bucket, "g/", "f/", recursive=True)\n'
         'print("copied again", flush=True)',
         folder_copied_again_whole, answered_first=each(2), setup=folder_keys),
    Case("folder rename", {"public": "CopyObject", "inhouse": "CopyObject"}, "",
         'client.rename(bucket, "g/", "f/", recursive=True)', ASYNC_RENAME_AGAIN,
         folder_renamed_without_loss, answered_first={"inhouse": 2}, setup=folder_keys),
    Case("folder delete",
         each("DeleteObject", public="DeleteMultiObjects", drell="DeleteFolder"), "",
         'client.delete(bucket, "f/", recursive=True)',
         ASYNC_DELETE_AGAIN.format(call='client.delete(bucket, "f/", recursive=True)'),
         folder_deleted_again, answered_first={"inhouse": 2}, setup=folder_keys),
]


def async_child_script(case: Case) -> str:
    body = textwrap.dedent(case.before) + f"""
print("ready", flush=True)

async def call():
    return await {case.call}

task = asyncio.ensure_future(call())
await loop.run_in_executor(None, sys.stdin.readline)
task.cancel()
try:
    await task
    print("returned", flush=True)
except asyncio.CancelledError:
    print("cancelled", flush=True)
await loop.run_in_executor(None, sys.stdin.readline)
""" + textwrap.dedent(case.after) + """
await client.close()
print("client closed", flush=True)
"""
    return ASYNC_PRELUDE + """
async def main():
    loop = asyncio.get_running_loop()
    client = yorvnativeclient.YorvAsyncClient(**json.loads(sys.argv[1]))
""" + textwrap.indent(body, "    ") + """
asyncio.run(main())
"""


def cancel(face: Face, case: Case) -> list[str]:
    """Runs `case` in a child whose task waits on a held answer, cancels the
    task, and lets the face answer again only once the child reported the
    cancel; the lines the child printed after that."""
    operation = case.operations[face.name]
    answered = case.answered_first.get(face.name, 0)
    face.hold(operation=operation, skip=answered, times=None, **case.fault)
    options = {**face.options, **case.options}
    return interrupt_child([async_child_script(case), json.dumps(options), face.bucket],
                           face.env, lambda: face.wait_for(operation, answered + 1),
                           face.release, interrupt=ask_to_cancel, reported="cancelled")


def ask_to_cancel(child) -> None:
    child.stdin.write("cancel\n")
    child.stdin.flush()


@pytest.mark.parametrize("started_backend,case", [
    pytest.param(name, case, id=f"{name}-{case.name}")
    for name in ("inhouse", "drell") for case in ASYNC_CASES if name in case.operations],
    indirect=["started_backend"])
def test_a_cancelled_task_leaves_whole_objects_and_a_usable_client(face, case):
    case.setup(face)
    lines = cancel(face, case)
    case.check(face, lines)


# ---- Discovery held ----

@pytest.mark.parametrize("held", ["agent", "naming service"])
@pytest.mark.parametrize("started_backend", ["inhouse"], indirect=True)
def test_a_call_interrupted_while_it_discovers_its_service_is_made_again(face, held):
    """The first call of an in-house client looks its service up (the agent,
    then the naming service found through it); Ctrl-C while that lookup
    waits ends the call, and the next call looks up and succeeds."""
    face.store("src", DATA)
    emulator = face.backend.emulator
    upstream = emulator.agent_port if held == "agent" else emulator.naming_port
    with GatedProxy(upstream) as proxy:
        if held == "agent":
            face.env["CONSUL_HTTP_PORT"] = str(proxy.port)
        else:
            emulator.register_service("yorv.access.vexo", [proxy.port])
        case = Case("head", {}, "", 'client.head_object(bucket, "src")',
                    'print("size", client.head_object(bucket, "src").size, flush=True)',
                    lambda face, lines: None)

        def asked() -> None:
            deadline = time.monotonic() + PROCESS_LIMIT
            while proxy.accepted == 0:
                assert time.monotonic() < deadline, f"the {held} was not asked"
                time.sleep(0.05)

        lines = interrupt_child([child_script(case, CHILD_PRELUDE), json.dumps(face.options),
                                 face.bucket], face.env, asked, proxy.open)
    assert lines == [f"size {len(DATA)}"]
