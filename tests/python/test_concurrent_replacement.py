"""Calls that read an object and then write from it, racing a writer that
replaces it meanwhile: the call fails, and the writer's bytes stay whole."""

from __future__ import annotations

import threading
import time

import pytest

# Generous: only catches a hang.
LIMIT = 60
SMALL = 1000
# Above the default copy part size: copied part by part.
LARGE = (8 << 20) + 4096
OTHER_BUCKET = "lu-other"


def pattern(size: int, seed: int) -> bytes:
    return bytes((seed + i) % 251 for i in range(256)) * (size // 256) + bytes([seed]) * (size % 256)


class HeldAnswer:
    """Holds the answers of one operation of the backend's face (the request
    itself is carried out) until released."""

    def __init__(self, backend, operation: str) -> None:
        self.backend = backend
        self.operation = operation
        if backend.name == "inhouse":
            backend.emulator.inject_inhouse(operation=operation, head_delay=LIMIT, times=None)
        else:
            backend.emulator.inject(operation=operation, head_delay=LIMIT, times=None)

    def _requests(self):
        emulator = self.backend.emulator
        return emulator.inhouse_requests() if self.backend.name == "inhouse" else emulator.requests()

    def wait_carried_out(self) -> None:
        # The answer's status is logged once the request was carried out,
        # before its head is held.
        deadline = time.monotonic() + LIMIT
        while not any(r.operation == self.operation and r.raw.get("status") is not None
                      for r in self._requests()):
            assert time.monotonic() < deadline, f"no {self.operation} was carried out"
            time.sleep(0.01)

    def release(self) -> None:
        emulator = self.backend.emulator
        if self.backend.name == "inhouse":
            emulator.clear_inhouse_faults()
        else:
            emulator.clear_faults()


def run_in_thread(yorv, call):
    """Starts the call; the returned function waits for it and gives its
    outcome: "done" or the module's error."""
    outcome = []

    def run() -> None:
        try:
            call()
            outcome.append("done")
        except yorv.YorvException as error:
            outcome.append(error)

    thread = threading.Thread(target=run)
    thread.start()

    def join():
        thread.join(LIMIT)
        assert not thread.is_alive()
        return outcome[0]
    return join


@pytest.fixture
def conditional_backend(backend):
    if not backend.conditional_writes:
        pytest.skip("the backend takes no conditional write")
    backend.prepare()
    return backend


# A rename that copies: the source it deletes must still be the one it
# copied, else the rewritten source is lost while both calls succeeded.
@pytest.mark.parametrize("size, last_copy_step", [
    (SMALL, "CopyObject"),
    (LARGE, "CompleteMultipartUpload"),
], ids=["one-copy", "part-by-part"])
def test_a_rename_whose_source_is_rewritten_after_its_copy_keeps_the_new_source(
        yorv, conditional_backend, size, last_copy_step):
    backend = conditional_backend
    before, rewritten = pattern(size, 1), pattern(SMALL + 7, 2)
    backend.put_stored("r/src", before)
    # The in-house service renames by copy and delete within a bucket (and
    # copies only there); the public one renames on its own within one.
    target = backend.bucket if backend.name == "inhouse" else OTHER_BUCKET
    backend.put_stored("marker", b"", bucket=target)
    client = backend.client(yorv)
    try:
        # The in-house rename copies the whole object in one request.
        held = HeldAnswer(backend, "CopyObject" if backend.name == "inhouse" else last_copy_step)
        join = run_in_thread(yorv, lambda: client.rename(
            target, "r/dst", "r/src", src_bucket=backend.bucket))
        try:
            held.wait_carried_out()
            backend.put_stored("r/src", rewritten)
        finally:
            held.release()
        assert isinstance(join(), yorv.YorvException)
        assert backend.stored("r/src") == rewritten
        assert backend.stored_in("r/dst", target) == before
    finally:
        client.close()


# A copy part by part takes every part from the version it started on: a
# source rewritten once the upload is made fails the copy, and the target
# gets no mix of the two.
def test_a_copy_part_by_part_whose_source_is_rewritten_fails_and_writes_nothing(
        yorv, conditional_backend):
    backend = conditional_backend
    before, rewritten = pattern(LARGE, 3), pattern(LARGE, 4)
    backend.put_stored("c/src", before)
    client = backend.client(yorv)
    try:
        held = HeldAnswer(backend, "CreateMultipartUpload")
        join = run_in_thread(yorv, lambda: client.copy(backend.bucket, "c/dst", "c/src"))
        try:
            held.wait_carried_out()
            backend.put_stored("c/src", rewritten)
        finally:
            held.release()
        assert isinstance(join(), yorv.YorvException)
        assert backend.stored("c/dst") is None
        assert backend.stored("c/src") == rewritten
        assert backend.known_uploads() == []
    finally:
        client.close()


# An append stream continues the object whose etag it was given: when
# another writer replaced that object by one of the same length, the
# stream's first append must not land on the newcomer's bytes.
@pytest.mark.parametrize("bucket_type", ["fns", "hns"])
def test_an_append_stream_whose_object_was_replaced_leaves_the_new_object_whole(
        yorv, client, emulator, bucket_type):
    bucket = f"lu-{bucket_type}"
    emulator.create_bucket(bucket, headers={"x-yorv-bucket-type": bucket_type})
    appendable = {"x-emulator-appendable": "true"} if bucket_type == "fns" else {}
    emulator.put_object(bucket, "a/log", b"S" * 10, appendable)
    head = client.head_object(bucket, "a/log")
    stream = client.append_object(bucket, "a/log", head.etag, head.size, head.crc64)
    emulator.put_object(bucket, "a/log", b"Z" * 10, appendable)
    with pytest.raises(yorv.YorvException) as caught:
        stream.write(b"A" * 100)
        stream.close()
    # Refused for the object it continues, not found torn afterwards.
    assert "PreconditionFailed" in str(caught.value)
    assert emulator.get_object(bucket, "a/log") == b"Z" * 10
