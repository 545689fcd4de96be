"""Uploads whose first attempt is cut or refused by the network or a front
end, on each backend. The public backend sends the request again with the
whole body: the object holds exactly the bytes written and the CRC-64 the
service reports for them. The in-house and Drell backends do not send a
request again once its body started going out; there the call either
succeeds with the whole object or fails clearly and leaves nothing."""

from __future__ import annotations

import pytest

from tests.emulator.crc64 import crc64_python
from upload_fault_proxy import UploadFaultProxy

DATA = bytes(range(251)) * 1200 + b"end"  # about 300 KB, not a multiple of 64 KiB
PART = 256 * 1024

# One fault of the proxy's each, for a body of `length` bytes; each case's
# upload is met by it once.
def faults_for(length: int) -> dict[str, tuple[str, int]]:
    return {
        "cut at the first body byte": ("cut", 0),
        "cut inside the body": ("cut", 70000),
        "cut before the last byte": ("cut", length - 1),
        "refused before the body": ("refuse", 503),
    }


FAULTS = faults_for(len(DATA))
PART_FAULTS = faults_for(PART)


def proxied_client(yorv, backend, proxy, **options):
    region, ak, sk = backend.credentials
    return yorv.YorvClient(region, proxy.endpoint, ak, sk, **backend.options(), **options)


def whole_or_failed(yorv, backend, fault, key: str, data: bytes, upload, **options) -> None:
    """Runs `upload(client)` through a proxy that meets it with `fault`: the
    object then holds `data` and its CRC-64, or, on a backend that does not
    send a started body again, the upload failed and the object holds
    nothing. `options` go to the client."""
    with UploadFaultProxy(backend.endpoint, [fault]) as proxy:
        client = proxied_client(yorv, backend, proxy, **options)
        try:
            try:
                upload(client)
            except yorv.YorvException:
                if backend.name == "public":
                    raise
                assert proxy.met == [fault]
                assert backend.stored(key) is None
                return
            assert proxy.met == [fault]
            assert backend.stored(key) == data
            assert client.head_object(backend.bucket, key).crc64 == crc64_python(data)
        finally:
            client.close()


@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
def test_a_put_sent_again_stores_every_byte_once(yorv, backend, fault):
    backend.prepare()
    whole_or_failed(yorv, backend, fault, "put", DATA,
                    lambda client: client.put_object_directly(backend.bucket, "put", data=DATA))


@pytest.mark.parametrize("fault", PART_FAULTS.values(), ids=PART_FAULTS.keys())
def test_a_write_stream_part_sent_again_keeps_every_byte(yorv, backend, fault):
    backend.prepare()
    data = DATA * 2  # three parts: the fault meets the first

    def write(client) -> None:
        writer = client.put_object(backend.bucket, "parts", write_part_size=PART)
        for start in range(0, len(data), 100000):
            writer.write(data[start:start + 100000])
        writer.close()

    whole_or_failed(yorv, backend, fault, "parts", data, write)


@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
def test_an_append_sent_again_continues_the_object_once(yorv, backend, fault):
    if backend.name == "drell":
        pytest.skip("Drell has no appends")
    backend.prepare()
    before = b"first line\n"
    backend.make_appendable("log")
    plain = backend.client(yorv)
    try:
        writer = plain.append_object(backend.bucket, "log", "", 0, 0)
        writer.write(before)
        writer.close()
        head = plain.head_object(backend.bucket, "log")
    finally:
        plain.close()
    with UploadFaultProxy(backend.endpoint, [fault]) as proxy:
        client = proxied_client(yorv, backend, proxy)
        try:
            writer = client.append_object(backend.bucket, "log", head.etag, head.size, head.crc64)
            writer.write(DATA)
            try:
                writer.close()
            except yorv.YorvException as error:
                if backend.name == "public":
                    raise
                # The append was not sent again: it landed whole or not at all.
                assert backend.stored("log") in (before, before + DATA), error
                return
            assert proxy.met == [fault]
            assert backend.stored("log") == before + DATA
            assert client.head_object(backend.bucket, "log").crc64 == crc64_python(before + DATA)
        finally:
            client.close()


def test_a_refused_expectation_sends_the_whole_body_once_more(yorv, emulator, bucket):
    # The public face asks to continue for larger bodies; a front end that
    # refuses the expectation gets the request again, body and all.
    with UploadFaultProxy(emulator.endpoint, [("expectation_failed", 0)]) as proxy:
        client = yorv.YorvClient("demo-region", proxy.endpoint, "AKTESTEXAMPLE",
                                 "SKTESTEXAMPLESECRET")
        try:
            client.put_object_directly(bucket, "expected", data=DATA)
            assert proxy.met == [("expectation_failed", 0)]
            assert emulator.get_object(bucket, "expected") == DATA
        finally:
            client.close()


def test_a_put_that_times_out_in_its_body_is_whole_or_failed(yorv, backend):
    # The attempt's body stalls a few bytes in, until the request timeout
    # ends it; what goes out again is the whole body.
    backend.prepare()
    data = DATA * 4
    whole_or_failed(yorv, backend, ("stall", 1000), "stalled", data,
                    lambda client: client.put_object_directly(backend.bucket, "stalled", data=data),
                    request_timeout=2000)
