"""YorvClient on the Drell backend (cloud_type="drell", static keys) against
the emulator's Drell face: a bucket is a namespace "INSTANCE#SPACE", a key a
file path of that space, folders are the space's own."""

from __future__ import annotations

import json
import os
import random
import threading
import time
import urllib.parse
from typing import Iterator

import pytest

from tests.emulator.control import Emulator
from tests.emulator.crc64 import crc64

AK = "AKDRELLPYTHON"
SK = "SKDRELLPYTHONSECRET"
BUCKET = "i1#s1"
OTHER_SPACE = "i1#s2"
OTHER_INSTANCE = "i2#s1"


@pytest.fixture(scope="module")
def drell_process() -> Iterator[Emulator]:
    with Emulator("--drell", "--ak", AK, "--sk", SK, "--space", BUCKET, "--space", OTHER_SPACE,
                  "--space", OTHER_INSTANCE) as emulator:
        yield emulator


@pytest.fixture
def drell(drell_process: Emulator) -> Emulator:
    drell_process.reset()
    return drell_process


@pytest.fixture
def client(yorv, drell):
    made = yorv.YorvClient("north-1", drell.endpoint, AK, SK, cloud_type="drell")
    yield made
    made.close()


def file_path(namespace: str, key: str) -> str:
    instance, _, space = namespace.partition("#")
    return "files/" + "/".join(urllib.parse.quote(part, safe="") for part in (instance, space)) + \
        "/" + urllib.parse.quote(key, safe="/")


def put(drell: Emulator, key: str, data: bytes, namespace: str = BUCKET) -> None:
    answer = drell.admin("PUT", file_path(namespace, key), data,
                         {"Content-Type": "application/octet-stream"})
    assert answer.status == 200, answer.body


def stored(drell: Emulator, key: str, namespace: str = BUCKET) -> bytes | None:
    answer = drell.admin("GET", file_path(namespace, key))
    return answer.body if answer.status == 200 else None


def read_all(stream, length=1 << 20) -> bytes:
    pieces = []
    offset = 0
    while (piece := stream.read(offset, length, False)) is not None:
        pieces.append(piece)
        offset += len(piece)
    return b"".join(pieces)


def test_reads_are_byte_exact_whole_and_from_any_offset(client, drell):
    data = random.Random(11).randbytes(3 * 1024 * 1024 + 123)
    put(drell, "data/blob.bin", data)
    stream = client.get_object(BUCKET, "data/blob.bin")
    assert read_all(stream) == data
    assert stream.crc64() == crc64(data)
    assert stream.size() == len(data)
    stream.close()
    seeking = client.get_object(BUCKET, "data/blob.bin")
    assert seeking.read(len(data) - 100, 1000) == data[-100:]
    assert seeking.read(12345, 10) == data[12345:12355]
    head = client.head_object(BUCKET, "data/blob.bin")
    assert (head.bucket, head.key, head.size, head.crc64) == (BUCKET, "data/blob.bin",
                                                              len(data), crc64(data))


def test_names_reach_exactly_their_own_file(client, drell):
    names = ["with space/x", "hash#key", "what?q=1", "100%", "../up", "dot/..", "ü/ñ"]
    for index, name in enumerate(names):
        put(drell, name, f"content {index}".encode())
    put(drell, "up", b"not this one")
    for index, name in enumerate(names):
        assert read_all(client.get_object(BUCKET, name)) == f"content {index}".encode(), name


def test_write_streams_round_trip_single_and_multipart(client, drell):
    small = client.put_object(BUCKET, "w/small.txt")
    small.write(b"hello ")
    small.write(b"drell")
    small.close()
    assert stored(drell, "w/small.txt") == b"hello drell"

    part = 5 * 1024 * 1024
    data = random.Random(3).randbytes(3 * part + 4567)
    big = client.put_object(BUCKET, "w/big.bin", write_part_size=part)
    for start in range(0, len(data), 1 << 20):
        big.write(data[start:start + (1 << 20)])
    big.close()
    assert stored(drell, "w/big.bin") == data
    assert client.head_object(BUCKET, "w/big.bin").crc64 == crc64(data)
    operations = [request.operation for request in drell.requests()]
    assert operations.count("UploadPart") == 4
    assert "CompleteMultipartUpload" in operations

    client.put_object_directly(BUCKET, "w/direct.json", "application/json", data=b"{}")
    assert stored(drell, "w/direct.json") == b"{}"


def test_appends_to_an_existing_file_are_refused(yorv, client, drell):
    put(drell, "w/log", b"first")
    head = client.head_object(BUCKET, "w/log")
    stream = client.append_object(BUCKET, "w/log", head.etag, head.size, head.crc64)
    with pytest.raises(yorv.YorvException, match="not supported for drell client"):
        stream.write(b"more")
        stream.close()
    assert stored(drell, "w/log") == b"first"


# Drell has no appends: a stream that flushed to the service goes on by
# writing its file anew with what it stored first.
@pytest.mark.parametrize("before, steps", [
    (None, ["flush", 1]),
    (b"old content", ["flush", 1]),
    (None, [10, "flush", 5]),
    (b"old content", [10, "flush", "flush", 5, "flush"]),
    (None, [5 * 1024 * 1024 + 3, "flush", 7]),
    (None, [5 * 1024 * 1024 + 3, "flush", 5 * 1024 * 1024, "flush", 11]),
], ids=["empty-flush-new", "empty-flush-over-old", "short", "flush-twice", "past-a-part",
        "two-parts-flushed"])
def test_a_write_stream_goes_on_after_a_flush(client, drell, before, steps):
    if before is not None:
        put(drell, "w/flushed", before)
    stream = client.put_object(BUCKET, "w/flushed", write_part_size=5 * 1024 * 1024)
    written = b""
    for step in steps:
        if step == "flush":
            stream.flush(True)
            if written:
                assert stored(drell, "w/flushed") == written
        else:
            data = random.Random(step).randbytes(step)
            stream.write(data)
            written += data
    stream.close()
    assert stored(drell, "w/flushed") == written
    assert client.head_object(BUCKET, "w/flushed").crc64 == crc64(written)


def test_listings_of_files_and_folders(client, drell):
    keys = ["a/1", "a/2", "a/b/3", "c/4", "top"]
    for key in keys:
        put(drell, key, key.encode())
    everything = [obj.key for page, _ in client.list_objects(BUCKET) for obj in page.contents]
    assert everything == keys
    pages = list(client.list_objects(BUCKET, max_keys=2))
    assert [len(page.contents) for page, _ in pages] == [2, 2, 1]
    page, _ = next(client.list_objects(BUCKET, delimiter="/"))
    assert [obj.key for obj in page.contents] == ["top"]
    assert page.common_prefixes == ["a/", "c/"]
    assert page.contents[0].bucket == BUCKET
    walked = [(prefix, [obj.key for obj in result.contents], result.common_prefixes)
              for prefix, result in client.walk(BUCKET, "a/")]
    assert walked == [("a/", ["a/1", "a/2"], ["a/b/"]), ("a/b/", ["a/b/3"], [])]


@pytest.mark.parametrize("call", ["copy", "rename"])
def test_a_copy_or_rename_of_a_missing_file_names_it(yorv, client, drell, call):
    # Its lookup is a head, whose 404 has no body to say what is missing.
    with pytest.raises(yorv.YorvException) as caught:
        getattr(client, call)(BUCKET, "to", "missing")
    record = caught.value.args[0]
    assert record.status_code == 404
    assert record.message == f'the specified key does not exist: key "missing" in bucket "{BUCKET}"'


def test_lookup_mkdir_touch_and_delete(yorv, client, drell):
    put(drell, "d/f", b"data")
    inode = client.lookup(BUCKET, "d/f")
    assert (inode.key, inode.size, inode.is_file) == ("d/f", 4, True)
    folder = client.lookup(BUCKET, "d")
    assert folder is not None and folder.is_file is False
    assert client.lookup(BUCKET, "missing") is None
    client.mkdir(BUCKET, "x/y")
    assert client.lookup(BUCKET, "x/y").is_file is False
    client.touch(BUCKET, "x/empty", "text/plain")
    assert stored(drell, "x/empty") == b""
    client.delete(BUCKET, "d/f")
    assert stored(drell, "d/f") is None


def test_folder_delete_and_rename(yorv, client, drell):
    for key in ["f/1", "f/2", "f/g/3", "keep"]:
        put(drell, key, key.encode())
    with pytest.raises(yorv.YorvException, match="cannot delete not empty folder"):
        client.delete_folder(BUCKET, "f")
    # Within one space a folder rename is the service's own, which the
    # backend refuses for the parent creation that every Python rename
    # asks for: nothing moves. Between spaces it is a copy and delete.
    with pytest.raises(yorv.YorvException,
                       match="rename_folder::recursive_mkdir is not supported for drell client"):
        client.rename(BUCKET, "moved/", "f/", recursive=True)
    assert stored(drell, "f/g/3") == b"f/g/3" and stored(drell, "moved/g/3") is None
    client.delete_folder(BUCKET, "f", recursive=True)
    assert stored(drell, "f/g/3") is None and stored(drell, "f/1") is None
    assert stored(drell, "keep") == b"keep"


def test_folder_delete(yorv, client, drell):
    for key in ["f/1", "f/g/3", "keep"]:
        put(drell, key, key.encode())
    client.delete_folder(BUCKET, "f", recursive=True)
    assert stored(drell, "f/1") is None and stored(drell, "f/g/3") is None
    assert stored(drell, "keep") == b"keep"
    assert client.lookup(BUCKET, "f") is None


def test_copy_within_an_instance_and_its_refusal_across_instances(yorv, client, drell):
    put(drell, "src.txt", b"copy me")
    client.copy(OTHER_SPACE, "copied.txt", "src.txt", src_bucket=BUCKET)
    assert stored(drell, "copied.txt", OTHER_SPACE) == b"copy me"
    client.rename(BUCKET, "renamed.txt", "src.txt")
    assert stored(drell, "renamed.txt") == b"copy me"
    assert stored(drell, "src.txt") is None
    with pytest.raises(yorv.YorvException) as caught:
        client.copy(OTHER_INSTANCE, "x.txt", "renamed.txt", src_bucket=BUCKET)
    assert caught.value.args[0].message == \
        "copy_object::src_instance_id must be same as instance_id"
    assert stored(drell, "x.txt", OTHER_INSTANCE) is None


def test_folder_copies_and_renames_through_the_copy_engine(yorv, drell):
    # With a small part size the large file is copied part by part, which
    # the service does only within one space.
    part = 4096
    files = {"a.txt": b"small", "sub/big.bin": random.Random(7).randbytes(3 * part + 17),
             "sub/deeper/c": b""}
    for key, data in files.items():
        put(drell, "src/" + key, data)
    client = yorv.YorvClient("north-1", drell.endpoint, AK, SK, cloud_type="drell",
                             part_size=part)
    try:
        client.copy(BUCKET, "copied/", "src/", recursive=True)
        for key, data in files.items():
            assert stored(drell, "copied/" + key) == data, key
            assert stored(drell, "src/" + key) == data, key
        with pytest.raises(yorv.YorvException,
                           match="upload_part_copy::src_bucket must be same as bucket"):
            client.copy(OTHER_SPACE, "big/", "src/sub/", src_bucket=BUCKET, recursive=True)
        client.delete(BUCKET, "src/sub/big.bin")
        del files["sub/big.bin"]
        # Small files go between the spaces of an instance by single copies.
        client.rename(OTHER_SPACE, "landed/", "src/", src_bucket=BUCKET, recursive=True)
        for key, data in files.items():
            assert stored(drell, "landed/" + key, OTHER_SPACE) == data, key
            assert stored(drell, "src/" + key) is None, key
        with pytest.raises(yorv.YorvException,
                           match="copy_object::src_instance_id must be same as instance_id"):
            client.copy(OTHER_INSTANCE, "x/", "landed/", src_bucket=OTHER_SPACE, recursive=True)
        assert stored(drell, "x/a.txt", OTHER_INSTANCE) is None
    finally:
        client.close()


# A listing page that reports a file outside the folder listed (an answer
# for another prefix) fails the folder's copy or move before any entry of
# that page is acted on: nothing outside the folder is copied or deleted.
@pytest.mark.parametrize("call", ["copy", "rename"])
def test_a_folder_listing_that_strays_outside_the_folder_touches_nothing(yorv, client, drell,
                                                                        call):
    for key in ("d/a", "elsewhere/x"):
        put(drell, key, key.encode())
    drell.inject(operation="ListFiles", json_set={"Files": [
        {"FilePath": "d/a", "Size": 3}, {"FilePath": "elsewhere/x", "Size": 11}]})
    with pytest.raises(yorv.YorvException,
                       match='reported the object "elsewhere/x", which does not lie under it'):
        getattr(client, call)(OTHER_SPACE, "dst/", "d/", src_bucket=BUCKET, recursive=True)
    assert stored(drell, "elsewhere/x") == b"elsewhere/x"
    assert stored(drell, "d/a") == b"d/a"
    assert stored(drell, "dst/elsewhere/x", OTHER_SPACE) is None
    assert stored(drell, "dst/a", OTHER_SPACE) is None


def folders_and_files(client, namespace: str, folder: str) -> dict[str, bool]:
    """Everything a walk finds below `folder`, by name relative to it: True
    for a file, False for a folder."""
    found = {}
    for _, page in client.walk(namespace, folder):
        found.update({prefix[len(folder):]: False for prefix in page.common_prefixes})
        found.update({obj.key[len(folder):]: True for obj in page.contents})
    return found


@pytest.mark.parametrize("call", ["copy", "rename"])
def test_a_folder_copied_or_moved_between_spaces_keeps_its_empty_folders(client, drell, call):
    # Drell's folders are entries of their own that a listing gives only as
    # common prefixes: they go along, and a moved folder leaves none behind.
    put(drell, "src/sub/x", b"x")
    put(drell, "src/y", b"y")
    client.mkdir(BUCKET, "src/empty/deeper", create_parents=True)
    source = folders_and_files(client, BUCKET, "src/")
    assert source == {"sub/": False, "sub/x": True, "y": True, "empty/": False,
                      "empty/deeper/": False}

    getattr(client, call)(OTHER_SPACE, "dst", "src", src_bucket=BUCKET, recursive=True)
    assert folders_and_files(client, OTHER_SPACE, "dst/") == source
    assert stored(drell, "dst/sub/x", OTHER_SPACE) == b"x"
    if call == "rename":
        assert client.lookup(BUCKET, "src") is None
    else:
        assert folders_and_files(client, BUCKET, "src/") == source


def test_service_errors_and_namespace_errors(yorv, client, drell):
    with pytest.raises(yorv.YorvException) as caught:
        client.head_object(BUCKET, "missing")
    assert caught.value.args[0].status_code == 404
    with pytest.raises(yorv.YorvException) as caught:
        client.head_object("no-hash", "key")
    assert caught.value.args[0].message == "invalid namespace"
    with pytest.raises(yorv.YorvException, match="create_bucket not supported for drell client"):
        client.create_bucket("i1#new")


def test_wrong_keys_are_refused_without_showing_them(yorv, drell):
    wrong = yorv.YorvClient("north-1", drell.endpoint, AK, "not-the-secret", cloud_type="drell")
    try:
        with pytest.raises(yorv.YorvException) as caught:
            wrong.head_object(BUCKET, "anything")
        record = caught.value.args[0]
        assert record.status_code == 403
        assert "not-the-secret" not in str(record) and "not-the-secret" not in repr(wrong)
    finally:
        wrong.close()


# A call whose answer was lost (the connection closed instead), or that
# was answered with a CRC-64 other than its bytes', did its work: the
# client looks at the file before it reports, and succeeds.
def rename_lost(client, drell):
    put(drell, "lost/a", b"renamed once")
    client.rename(BUCKET, "lost/b", "lost/a")
    return stored(drell, "lost/b") == b"renamed once" and stored(drell, "lost/a") is None


def put_lost(client, drell):
    client.put_object_directly(BUCKET, "lost/put", data=b"put once")
    return stored(drell, "lost/put") == b"put once"


def stream_lost(client, drell):
    stream = client.put_object(BUCKET, "lost/stream")
    stream.write(b"streamed once")
    stream.close()
    return stored(drell, "lost/stream") == b"streamed once"


def delete_lost(client, drell):
    put(drell, "lost/gone", b"deleted once")
    client.delete_object(BUCKET, "lost/gone")
    return stored(drell, "lost/gone") is None


@pytest.mark.parametrize("operation, fault, call", [
    ("RenameFile", {"drop_answer": True}, rename_lost),
    ("DeleteFile", {"drop_answer": True}, delete_lost),
    ("DeleteFile", {"status": 502, "after_commit": True}, delete_lost),
    ("PutFile", {"drop_answer": True}, put_lost),
    ("PutFile", {"set_headers": {"x-drell-file-hash-crc64-ecma": "1"}}, put_lost),
    ("PutFile", {"set_headers": {"x-drell-file-hash-crc64-ecma": "1"}}, stream_lost),
])
def test_calls_whose_answer_was_lost_or_wrong_look_at_the_file(client, drell, operation, fault,
                                                               call):
    drell.inject(operation=operation, **fault)
    assert call(client, drell)
    assert [r.operation for r in drell.requests()].count(operation) == 1


def test_a_delete_refused_before_it_did_anything_fails_and_the_file_stays(yorv, client, drell):
    put(drell, "kept", b"still here")
    drell.inject(operation="DeleteFile", status=500)
    with pytest.raises(yorv.YorvException) as caught:
        client.delete_object(BUCKET, "kept")
    assert caught.value.args[0].status_code == 500
    assert stored(drell, "kept") == b"still here"


# A stream that fails aborts its upload; an abort answered 429 or 503 (the
# Drell SDK hands those back at once) is sent again, and no upload stays
# open.
@pytest.mark.parametrize("status", [429, 503])
def test_an_abort_answered_that_nothing_was_done_is_sent_again(yorv, client, drell, status):
    drell.inject(operation="UploadPart", status=404, times=None)
    drell.inject(operation="AbortMultipartUpload", status=status)
    stream = client.put_object(BUCKET, "w/aborted", write_part_size=1 << 20)
    with pytest.raises(yorv.YorvException, match="upload part"):
        stream.write(b"x" * (3 << 20))
        stream.close()
    # The stream may end its upload in the background: wait for it to end.
    deadline = time.monotonic() + 30
    while json.loads(drell.admin("GET", "uploads").body)["uploads"] and \
            time.monotonic() < deadline:
        time.sleep(0.05)
    assert json.loads(drell.admin("GET", "uploads").body)["uploads"] == []
    assert [r.status for r in drell.requests() if r.operation == "AbortMultipartUpload"] == [
        status, 200]


# A copy is not sent again once it went out: when its answer is lost, or
# failed after the work was done, the destination tells. One that did not
# happen goes out again.
COPY_ANSWERS = {"lost": {"drop_answer": True},
                "lost_after_commit": {"status": 502, "after_commit": True},
                "not_done": {"status": 500}}


@pytest.mark.parametrize("answer", COPY_ANSWERS.values(), ids=COPY_ANSWERS)
@pytest.mark.parametrize("over", [False, True], ids=["new", "over_another"])
def test_a_copy_whose_answer_went_wrong(yorv, client, drell, answer, over):
    put(drell, "src.txt", b"copy me")
    if over:
        put(drell, "copied.txt", b"older bytes")
    drell.inject(operation="CopyFile", **answer)
    client.copy(BUCKET, "copied.txt", "src.txt")
    assert stored(drell, "copied.txt") == b"copy me"


# The CRC-64 a copy part by part is checked against comes from a head of
# the source; a damaged answer to that head is found out by another look
# at the source, and the copy stands.
def test_a_copy_part_by_part_past_a_wrong_checksum_of_the_source(yorv, drell):
    part = 4096
    data = random.Random(3).randbytes(3 * part + 5)
    put(drell, "big.bin", data)
    client = yorv.YorvClient("north-1", drell.endpoint, AK, SK, cloud_type="drell",
                             part_size=part)
    try:
        drell.inject(operation="HeadFile", key="big.bin",
                     set_headers={"x-drell-file-hash-crc64-ecma": "12345"})
        client.copy(BUCKET, "copied.bin", "big.bin")
        assert stored(drell, "copied.bin") == data
    finally:
        client.close()


# A part copy that fails aborts the upload, and a part still in flight then
# meets "no such upload": the failure reported is the part's that aborted
# the copy, not the one the abort itself caused.
def test_a_copy_part_by_part_reports_the_part_that_failed(yorv, drell):
    part = 4096
    put(drell, "big.bin", random.Random(5).randbytes(3 * part + 5))
    drell.inject(operation="UploadPartCopy", query_values={"partNumber": "1"}, status=404,
                 code="NoSuchUpload", message="The upload is gone.", head_delay=600)
    drell.inject(operation="UploadPartCopy", query_values={"partNumber": "2"}, status=400,
                 code="InvalidArgument", message="Part two refused.")
    client = yorv.YorvClient("north-1", drell.endpoint, AK, SK, cloud_type="drell",
                             part_size=part)
    failures: list[BaseException] = []

    def copy() -> None:
        try:
            client.copy(BUCKET, "copied.bin", "big.bin")
        except yorv.YorvException as failure:
            failures.append(failure)

    copying = threading.Thread(target=copy)
    copying.start()
    try:
        # Part one's answer is held until the abort has gone out.
        while not any(r.operation == "AbortMultipartUpload" for r in drell.requests()):
            assert copying.is_alive()
            time.sleep(0.02)
    finally:
        drell.clear_faults()
        # Bounded only to catch a hang.
        copying.join(60)
        client.close()
    assert len(failures) == 1
    assert failures[0].args[0].message == "Part two refused."
    assert stored(drell, "copied.bin") is None
    assert json.loads(drell.admin("GET", "uploads").body)["uploads"] == []


# A folder delete is sent once: a repeat of one that took effect would meet
# "no folder". When its answer is lost the folder tells.
@pytest.mark.parametrize("answer", [COPY_ANSWERS[name] for name in ("lost", "lost_after_commit")],
                         ids=["lost", "lost_after_commit"])
def test_a_folder_delete_whose_answer_was_lost(yorv, client, drell, answer):
    for key in ("d/a", "d/sub/b"):
        put(drell, key, b"x")
    drell.inject(operation="DeleteFolder", **answer)
    client.delete_folder(BUCKET, "d", recursive=True)
    assert stored(drell, "d/a") is None and stored(drell, "d/sub/b") is None


def test_a_folder_delete_that_failed_before_the_work_fails(yorv, client, drell):
    put(drell, "d/a", b"x")
    drell.inject(operation="DeleteFolder", status=500)
    with pytest.raises(yorv.YorvException, match="Injected fault"):
        client.delete_folder(BUCKET, "d", recursive=True)
    assert stored(drell, "d/a") == b"x"


# A lost copy answer of an empty file, whose CRC-64 is 0, or of one whose
# CRC-64 the job was not told (a folder copy's walk): the destination
# still tells.
@pytest.mark.parametrize("depth", [None, 3], ids=["listed", "walked"])
def test_a_folder_copy_past_lost_copy_answers(yorv, client, drell, depth):
    files = {"src/empty": b"", "src/sub/b": b"bytes"}
    for key, data in files.items():
        put(drell, key, data)
        drell.inject(operation="CopyFile", key=key, drop_answer=True)
    client.copy(BUCKET, "dst", "src", recursive=True, max_depth=depth)
    for key, data in files.items():
        assert stored(drell, "dst" + key[3:]) == data, key


def open_sockets() -> int:
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{name}").startswith("socket:")
        except OSError:
            pass  # closed meanwhile
    return count


# Requests that must not be resent go out on a connection of their own,
# which is closed once they end: a long run of copies keeps no pile of
# idle connections (each one a descriptor) behind.
def test_requests_on_fresh_connections_leave_none_open(yorv, client, drell):
    put(drell, "src.txt", b"copy me")
    client.copy(BUCKET, "copy-0", "src.txt")
    before = open_sockets()
    for number in range(200):
        client.copy(BUCKET, f"copy-{number}", "src.txt")
    assert open_sockets() - before < 20
