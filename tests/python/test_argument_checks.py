"""Argument checks every method makes before any work exists, in the
synchronous and the asynchronous form: what is refused, with which error,
naming which argument, and that nothing reached the service."""

from __future__ import annotations

import asyncio
import subprocess
import sys

import pytest

from conftest import AK, REGION, SK

B = "py-bucket"
FORMS = ["sync", "async"]

# (call on a client, error type, text the message names)
CLIENT_REFUSALS = [
    # Negative lengths and sizes.
    (lambda c: c.get_object(B, "k", size=-1), ValueError, "size"),
    (lambda c: c.batch_get_objects([(B, "k", None, -1, None)]), ValueError, "objects"),
    (lambda c: c.append_object(B, "k", "etag", -1, 0), ValueError, "size"),
    # Worker counts the listing would divide by.
    (lambda c: c.list_objects(B, distributed_info=(0, 0, 1, 0)), ValueError, "distributed_info"),
    (lambda c: c.list_objects_from_local_files(["f"], distributed_info=(1, 0, -2, 0)),
     ValueError, "distributed_info"),
    # Worker indexes outside their counts, which would keep no entry.
    (lambda c: c.list_objects(B, distributed_info=(2, 2, 1, 0)), ValueError, "distributed_info"),
    (lambda c: c.list_objects(B, distributed_info=(1, 0, 3, 3)), ValueError, "distributed_info"),
    (lambda c: c.list_objects_from_local_files(["f"], distributed_info=(2, -1, 1, 0)),
     ValueError, "distributed_info"),
    (lambda c: c.list_objects_from_local_files(["f"], distributed_info=(1, 0, 2, -1)),
     ValueError, "distributed_info"),
    # Types, None and ranges.
    (lambda c: c.head_object(B, None), TypeError, "key"),
    (lambda c: c.head_object(B), TypeError, "key"),
    (lambda c: c.head_object(B, "k", "extra"), TypeError, "head_object"),
    (lambda c: c.head_object(B, key="k", bogus=1), TypeError, "bogus"),
    (lambda c: c.list_objects(B, prefix=None), TypeError, "prefix"),
    (lambda c: c.list_objects(B, distributed_info=[1, 0, 1, 0]), TypeError, "distributed_info"),
    (lambda c: c.list_objects_from_local_files("files"), TypeError, "local_files"),
    (lambda c: c.list_objects_from_local_files(["a", 1]), TypeError, "local_files"),
    (lambda c: c.get_object(B, "k", preload=None), TypeError, "preload"),
    (lambda c: c.get_object(B, "k", crc64=-1), OverflowError, "crc64"),
    (lambda c: c.copy(B, "k", "s", max_depth=2**63), OverflowError, "max_depth"),
    (lambda c: c.batch_get_objects("k"), TypeError, "objects"),
    (lambda c: c.batch_get_objects([[B, "k", None, None, None]]), TypeError, "objects"),
    (lambda c: c.put_object_directly(B, "k", data=bytearray(b"x")), TypeError, "data"),
    (lambda c: c.delete(B, "k", recursive=None), TypeError, "recursive"),
    (lambda c: c.walk(B), TypeError, "prefix"),
]

# Tuples of the wrong length: ValueError in the asynchronous form, TypeError
# in the synchronous one.
WRONG_LENGTHS = [
    (lambda c: c.list_objects(B, distributed_info=(1, 0, 1)), "distributed_info"),
    (lambda c: c.batch_get_objects([(B, "k", None, None)]), "objects"),
]


def client_of(yorv, emulator, form):
    cls = yorv.YorvClient if form == "sync" else yorv.YorvAsyncClient
    return cls(REGION, emulator.endpoint, AK, SK)


def refused(form, call, error, named):
    """Makes `call` where its form is meant to run and checks the refusal."""
    def attempt():
        with pytest.raises(error, match=named):
            call()

    if form == "sync":
        attempt()
    else:
        async def inside_a_loop():
            attempt()
        asyncio.run(inside_a_loop())


@pytest.mark.parametrize("form", FORMS)
def test_client_arguments_are_refused_at_the_call(yorv, emulator, bucket, form):
    made = client_of(yorv, emulator, form)
    emulator.clear_requests()
    for call, error, named in CLIENT_REFUSALS:
        refused(form, lambda: call(made), error, named)
    for call, named in WRONG_LENGTHS:
        refused(form, lambda: call(made), ValueError if form == "async" else TypeError, named)
    assert emulator.requests() == []


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("offset, length, named", [(0, -1, "length"), (-1, 10, "offset")])
def test_negative_read_offsets_and_lengths_are_refused(yorv, emulator, bucket, form, offset,
                                                       length, named):
    emulator.put_object(bucket, "k", b"abc")
    made = client_of(yorv, emulator, form)
    if form == "sync":
        stream = made.get_object(bucket, "k")
    else:
        async def opened():
            return await made.get_object(bucket, "k")
        stream = asyncio.run(opened())
    refused(form, lambda: stream.read(offset, length), ValueError, named)


# A child that runs out of memory converting an argument list: the C++
# allocation fails inside the call, which must raise MemoryError in both
# forms, not end the process. Its address space is capped a little above
# what it has mapped, and the list names one long text many times, so
# Python holds a few megabytes while the conversion asks for gigabytes.
OUT_OF_MEMORY_CHILD = r"""
import asyncio, resource, sys
import yorvnativeclient as y

endpoint, ak, sk, region = sys.argv[1:5]
sync_client = y.YorvClient(region, endpoint, ak, sk)
async_client = y.YorvAsyncClient(region, endpoint, ak, sk)
files = ["x" * (1 << 20)] * 8192
big = "x" * (1 << 30)
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped + (512 << 20), resource.RLIM_INFINITY))

try:
    sync_client.list_objects_from_local_files(files)
except MemoryError:
    print("sync MemoryError")

async def main():
    try:
        await async_client.list_objects_from_local_files(files)
    except MemoryError:
        print("async MemoryError")

asyncio.run(main())

# Constructors copy their texts too.
for name, make in [("client", lambda: y.YorvClient(big, endpoint, ak, sk)),
                   ("value", lambda: y.YorvObject("b", big, 1, "e", 0)),
                   ("error", lambda: y.YorvError(big))]:
    try:
        make()
    except MemoryError:
        print(name, "MemoryError")
del files, big
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
sync_client.close()
print("done")
"""


def test_running_out_of_memory_in_a_call_raises_memory_error(yorv, emulator):
    result = subprocess.run(
        [sys.executable, "-c", OUT_OF_MEMORY_CHILD, emulator.endpoint, AK, SK, REGION],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr + result.stdout
    assert result.stdout.split("\n")[:6] == [
        "sync MemoryError", "async MemoryError", "client MemoryError", "value MemoryError",
        "error MemoryError", "done"]
