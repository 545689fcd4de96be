"""Tests of the storage-service emulator that the client tests rely on."""

from __future__ import annotations

import hashlib
import http.client
import json
import os
import socket
from pathlib import Path

import aiohttp
import pytest
from emulator_wire import call

from tests.emulator import crc64 as crc64_module
from tests.emulator.config import parse_seed, pattern_bytes
from tests.emulator.control import Emulator
from tests.emulator.routing import Scope, resolve


# A bit-at-a-time CRC-64/XZ: slow and obviously right, the reference for the
# table-driven code under test.
def reference_crc64(data: bytes) -> int:
    crc = (1 << 64) - 1
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xC96C5795D7870F42 if crc & 1 else crc >> 1
    return crc ^ ((1 << 64) - 1)


def send_get(emulator: Emulator, path: str, bucket: str) -> http.client.HTTPConnection:
    connection = http.client.HTTPConnection("127.0.0.1", emulator.port, timeout=30)
    connection.request("GET", path, headers={"Host": emulator.bucket_host(bucket)})
    return connection


def open_response(emulator: Emulator, path: str,
                  bucket: str) -> tuple[http.client.HTTPConnection, http.client.HTTPResponse]:
    connection = send_get(emulator, path, bucket)
    return connection, connection.getresponse()


# Routing.

@pytest.mark.parametrize("host, path, base, expected", [
    ("bkt.localhost:1234", "/dir/file.txt", "localhost", (Scope.OBJECT, "bkt", "dir/file.txt")),
    ("bkt.localhost:1234", "/", "localhost", (Scope.BUCKET, "bkt", None)),
    ("bkt.localhost", "/a%20b%2Fc?x=1", "localhost", (Scope.OBJECT, "bkt", "a b/c")),
    ("bkt.localhost:1", "/_emulator/faults", "localhost",
     (Scope.OBJECT, "bkt", "_emulator/faults")),
    ("localhost:1234", "/", "localhost", (Scope.SERVICE, None, None)),
    ("localhost:1234", "/_emulator/faults", "localhost", (Scope.ADMIN, None, None)),
    ("localhost:1234", "/bkt", "localhost", (Scope.BUCKET, "bkt", None)),
    ("localhost:1234", "/bkt/", "localhost", (Scope.BUCKET, "bkt", None)),
    ("127.0.0.1:1234", "/bkt/k/e/y", "localhost", (Scope.OBJECT, "bkt", "k/e/y")),
    ("[::1]:1234", "/", "localhost", (Scope.SERVICE, None, None)),
    (None, "/", "localhost", (Scope.SERVICE, None, None)),
    ("store.example.test", "/", "store.example.test", (Scope.SERVICE, None, None)),
    ("store.example.test", "/", "example.test", (Scope.BUCKET, "store", None)),
    ("b1.store.example.test:80", "/k", "store.example.test", (Scope.OBJECT, "b1", "k")),
    ("b1.other.test", "/k", "localhost", (Scope.OBJECT, "b1", "k")),
])
def test_resolve_finds_bucket_and_key_from_host_and_path(host, path, base, expected):
    target = resolve(host, path, base)
    assert (target.scope, target.bucket, target.key) == expected


def test_virtual_host_and_path_style_address_the_same_objects(emulator):
    assert call(emulator, "PUT", "/", bucket="photos").status == 200
    assert call(emulator, "PUT", "/cat.jpg", bucket="photos", body=b"meow").status == 200

    assert call(emulator, "GET", "/photos/cat.jpg").body == b"meow"
    listing = json.loads(call(emulator, "GET", "/").body)
    assert [bucket["Name"] for bucket in listing["Buckets"]] == ["photos"]
    # The bucket host does not expose the admin API: that path is a key there.
    assert call(emulator, "GET", "/_emulator/requests", bucket="photos").error()["Code"] == \
        "NoSuchKey"


# Object operations.

def test_put_get_head_delete_round_trip(emulator):
    emulator.create_bucket("bkt")
    data = os.urandom(3 * 1024 * 1024 + 17)  # several 1 MiB response slices
    put = call(emulator, "PUT", "/dir/obj", bucket="bkt", body=data, headers={
        "Content-Type": "text/plain", "x-yorv-meta-Owner": "alice",
        "Cache-Control": "no-cache"})
    etag = f'"{hashlib.md5(data).hexdigest()}"'
    crc = str(crc64_module.crc64_python(data))
    assert put.status == 200
    assert (put.headers["ETag"], put.headers["x-yorv-hash-crc64ecma"]) == (etag, crc)

    got = call(emulator, "GET", "/dir/obj", bucket="bkt")
    assert got.status == 200 and got.body == data
    head = call(emulator, "HEAD", "/dir/obj", bucket="bkt")
    assert head.status == 200 and head.body == b""
    for reply in (got, head):
        assert reply.headers["ETag"] == etag
        assert reply.headers["x-yorv-hash-crc64ecma"] == crc
        assert reply.headers["Content-Length"] == str(len(data))
        assert reply.headers["Content-Type"] == "text/plain"
        assert reply.headers["Cache-Control"] == "no-cache"
        assert reply.headers["x-yorv-meta-owner"] == "alice"
        assert reply.headers["Last-Modified"].endswith(" GMT")

    assert call(emulator, "DELETE", "/dir/obj", bucket="bkt").status == 204
    assert not emulator.has_object("bkt", "dir/obj")
    assert call(emulator, "GET", "/dir/obj", bucket="bkt").status == 404


def test_overwrite_replaces_content_and_checksums(emulator):
    emulator.put_object("bkt", "k", b"first version")
    put = call(emulator, "PUT", "/k", bucket="bkt", body=b"second")
    got = call(emulator, "GET", "/k", bucket="bkt")
    assert got.body == b"second"
    assert got.headers["ETag"] == put.headers["ETag"] == f'"{hashlib.md5(b"second").hexdigest()}"'


def test_error_answers_carry_the_service_body_and_ids(emulator):
    emulator.create_bucket("bkt")
    first = call(emulator, "GET", "/missing", bucket="bkt")
    second = call(emulator, "GET", "/missing", bucket="bkt")
    body = first.error()
    assert first.status == 404
    assert {name: body[name] for name in ("Code", "Resource", "Key")} == {
        "Code": "NoSuchKey", "Resource": "bkt/missing", "Key": "missing"}
    assert set(body) >= {"Code", "Message", "HostId", "Resource", "EC", "Key"}
    assert all(isinstance(value, str) for value in body.values())
    assert body["RequestId"] == first.headers["x-yorv-request-id"]
    assert first.headers["x-yorv-request-id"] != second.headers["x-yorv-request-id"]
    assert first.headers["x-yorv-id-2"]


@pytest.mark.parametrize("method, path, bucket, body, status, code", [
    ("PUT", "/k", "nobucket", b"x", 404, "NoSuchBucket"),
    ("GET", "/k", "nobucket", None, 404, "NoSuchBucket"),
    ("PUT", "/", "bkt", None, 409, "BucketAlreadyOwnedByYou"),
    ("DELETE", "/", "bkt", None, 409, "BucketNotEmpty"),
    ("PUT", "/", "Bad_Name", None, 400, "InvalidBucketName"),
    # A subresource nobody implements must not fall through to a plain GET.
    ("GET", "/k?uploads", "bkt", None, 501, "NotImplemented"),
    ("POST", "/k", "bkt", b"", 501, "NotImplemented"),
])
def test_refused_requests(emulator, method, path, bucket, body, status, code):
    emulator.put_object("bkt", "k", b"content")
    reply = call(emulator, method, path, bucket=bucket, body=body)
    assert (reply.status, reply.error()["Code"]) == (status, code)
    assert emulator.get_object("bkt", "k") == b"content"


def test_bucket_lifecycle(emulator):
    assert call(emulator, "HEAD", "/", bucket="life").status == 404
    assert call(emulator, "PUT", "/", bucket="life").status == 200
    assert call(emulator, "HEAD", "/", bucket="life").status == 200
    assert call(emulator, "DELETE", "/", bucket="life").status == 204
    assert call(emulator, "HEAD", "/", bucket="life").status == 404


# Ranges.

SIZE = 100


@pytest.mark.parametrize("range_header, status, first, last", [
    ("bytes=0-9", 206, 0, 9),
    ("bytes=10-", 206, 10, 99),
    ("bytes=-5", 206, 95, 99),
    ("bytes=-1000", 206, 0, 99),
    ("bytes=95-200", 206, 95, 99),
    ("bytes=99-99", 206, 99, 99),
    # Ignored as HTTP allows: the whole object.
    ("bytes=5-2", 200, 0, 99),
    ("bytes=0-1,3-4", 200, 0, 99),
    ("items=0-1", 200, 0, 99),
])
def test_ranges(emulator, range_header, status, first, last):
    data = pattern_bytes(SIZE)
    emulator.put_object("bkt", "k", data)
    reply = call(emulator, "GET", "/k", bucket="bkt", headers={"Range": range_header})
    assert reply.status == status
    assert reply.body == data[first:last + 1]
    assert reply.headers["Content-Length"] == str(last - first + 1)
    # The checksum always describes the whole object.
    assert reply.headers["x-yorv-hash-crc64ecma"] == str(reference_crc64(data))
    expected_range = f"bytes {first}-{last}/{SIZE}" if status == 206 else None
    assert reply.headers["Content-Range"] == expected_range


@pytest.mark.parametrize("size, range_header", [
    (SIZE, f"bytes={SIZE}-"),
    (SIZE, f"bytes={SIZE}-{SIZE + 10}"),
    (SIZE, "bytes=-0"),
    (0, "bytes=0-"),
    (0, "bytes=-1"),
])
def test_unsatisfiable_ranges(emulator, size, range_header):
    emulator.put_object("bkt", "k", pattern_bytes(size))
    reply = call(emulator, "GET", "/k", bucket="bkt", headers={"Range": range_header})
    assert reply.status == 416
    assert reply.error()["Code"] == "InvalidRange"
    assert reply.headers["Content-Range"] == f"bytes */{size}"


# CRC-64.

def test_crc64_check_value():
    assert crc64_module.crc64_python(b"123456789") == 0x995DC9BBDF1939FA
    assert crc64_module.crc64(b"123456789") == 0x995DC9BBDF1939FA
    assert crc64_module.crc64_python(b"") == 0


@pytest.mark.parametrize("size", [1, 127, 128, 129, 255, 256, 1000, 4096 + 77])
def test_crc64_matches_reference_across_block_boundaries(size):
    data = os.urandom(size)
    assert crc64_module.crc64_python(data) == reference_crc64(data)
    assert crc64_module.crc64_python(memoryview(bytearray(data))) == reference_crc64(data)


def test_crc64_chains_and_accumulates_uneven_chunks():
    data = os.urandom(3 * (1 << 20) + 1000)
    expected = crc64_module.crc64_python(data)
    assert crc64_module.crc64_python(data[777:], crc64_module.crc64_python(data[:777])) == expected
    assert crc64_module.crc64_python(data[:129]) == reference_crc64(data[:129])
    accumulator = crc64_module.Crc64()
    position = 0
    for size in (1, 5000, 1 << 20, 3, (1 << 20) + 4097, 130):
        accumulator.update(data[position:position + size])
        position += size
    accumulator.update(data[position:])
    assert accumulator.value == expected


@pytest.mark.skipif(crc64_module.crc64_isal is None, reason="ISA-L not loadable")
def test_crc64_native_path_agrees_with_python():
    data = os.urandom(200_003)
    assert crc64_module.crc64_isal(data) == crc64_module.crc64_python(data)
    assert crc64_module.crc64_isal(data[1000:], crc64_module.crc64_isal(data[:1000])) == \
        crc64_module.crc64_python(data)


# Faults.

@pytest.mark.parametrize("fault, status, code, extra_headers", [
    ({"status": 503, "retry_after": 3}, 503, "ServiceUnavailable", {"Retry-After": "3"}),
    ({"status": 429, "retry_after": 1}, 429, "TooManyRequests", {"Retry-After": "1"}),
    ({"status": 500}, 500, "InternalError", {}),
    ({"status": 408}, 408, "RequestTimeout", {}),
    ({"status": 403, "code": "SignatureDoesNotMatch", "ec": "0002-00000001",
      "headers": {"x-extra": "yes"}},
     403, "SignatureDoesNotMatch", {"x-yorv-ec": "0002-00000001", "x-extra": "yes"}),
])
def test_status_faults_answer_with_error_body_then_expire(emulator, fault, status, code,
                                                          extra_headers):
    emulator.create_bucket("bkt")
    emulator.inject(method="PUT", times=2, **fault)
    for _ in range(2):
        reply = call(emulator, "PUT", "/k", bucket="bkt", body=b"payload")
        assert reply.status == status
        assert reply.error()["Code"] == code
        assert reply.error()["EC"] == fault.get("ec", "")
        assert {name: reply.headers[name] for name in extra_headers} == extra_headers
        assert reply.headers["x-yorv-request-id"]
        assert not emulator.has_object("bkt", "k")  # the failed request did nothing
    assert call(emulator, "PUT", "/k", bucket="bkt", body=b"payload").status == 200
    assert emulator.faults() == []


def test_status_fault_on_large_upload_reads_the_body_before_answering(emulator):
    emulator.create_bucket("bkt")
    emulator.inject(status=500)
    data = os.urandom(16 << 20)
    reply = call(emulator, "PUT", "/big", bucket="bkt", body=data)
    assert reply.status == 500
    assert emulator.requests()[0].body_size == len(data)


@pytest.mark.parametrize("match, hits", [
    ({}, [True, True, True, True]),
    ({"method": "get"}, [True, False, True, False]),
    ({"key": "a"}, [True, True, False, False]),
    ({"key_prefix": "dir/"}, [False, False, True, True]),
    ({"bucket": "other"}, [False, False, False, False]),
    ({"operation": "HeadObject"}, [False, True, False, True]),
    ({"path": "/dir/b"}, [False, False, True, True]),
    ({"query": "partNumber"}, [False, False, False, True]),
    ({"query_values": {"partNumber": "1"}}, [False, False, False, True]),
    ({"query_values": {"partNumber": "2"}}, [False, False, False, False]),
])
def test_faults_match_on_request_facts(emulator, match, hits):
    emulator.put_object("bkt", "a", b"x")
    emulator.put_object("bkt", "dir/b", b"y")
    emulator.inject(status=500, times=None, **match)
    requests = [("GET", "/a"), ("HEAD", "/a"), ("GET", "/dir/b"), ("HEAD", "/dir/b?partNumber=1")]
    statuses = [call(emulator, method, path, bucket="bkt").status for method, path in requests]
    assert statuses == [500 if hit else 200 for hit in hits]


def test_fault_skip_and_times_count_only_matching_requests(emulator):
    emulator.put_object("bkt", "k", b"x")
    emulator.inject(method="GET", status=503, skip=1, times=2)
    statuses = []
    for _ in range(5):
        statuses.append(call(emulator, "HEAD", "/k", bucket="bkt").status)
        statuses.append(call(emulator, "GET", "/k", bucket="bkt").status)
    assert statuses == [200, 200, 200, 503, 200, 503, 200, 200, 200, 200]


def test_faults_apply_in_order_and_clear(emulator):
    emulator.put_object("bkt", "k", b"x")
    emulator.inject(status=500)
    second = emulator.inject(status=503, times=None)
    assert [call(emulator, "GET", "/k", bucket="bkt").status for _ in range(3)] == [500, 503, 503]
    assert [(fault["id"], fault["hits"]) for fault in emulator.faults()] == [(second, 2)]
    emulator.clear_faults()
    assert call(emulator, "GET", "/k", bucket="bkt").status == 200


@pytest.mark.parametrize("document", [
    {"status": 500, "colour": "red"},
    {"method": "GET"},
    {"status": "500"},
    {"status": 200},
    {"status": 500, "times": 0},
    {"head_delay": -1},
    {"body_cut_after": True},
    {"body_cut_after": -1},
    {"body_chunk_delay": 1, "body_chunk_size": 0},
    {"status": 500, "skip": -1},
    {"status": 503, "headers": {"Retry-After": 5}},
    {"status": 500, "query_values": {"partNumber": 3}},
    {"status": 500, "query_values": None},
    [{"status": 500}, "not a fault"],
])
def test_malformed_faults_are_refused(emulator, document):
    answer = emulator.admin("POST", "faults", json.dumps(document).encode())
    assert answer.status == 400
    assert emulator.faults() == []


def test_slow_head_delays_the_answer(emulator):
    emulator.put_object("bkt", "k", b"late")
    emulator.inject(head_delay=5)
    waiting = send_get(emulator, "/k", "bkt")
    waiting.sock.settimeout(0.2)
    with pytest.raises(socket.timeout):
        waiting.getresponse()
    waiting.close()
    emulator.clear_faults()
    emulator.inject(head_delay=0.3)
    connection, response = open_response(emulator, "/k", "bkt")
    assert (response.status, response.read()) == (200, b"late")
    connection.close()


def test_slow_body_pauses_between_chunks(emulator):
    data = pattern_bytes(64)
    emulator.put_object("bkt", "k", data)
    emulator.inject(body_chunk_delay=5, body_chunk_size=16)
    connection, response = open_response(emulator, "/k", "bkt")
    assert response.status == 200
    assert response.read(16) == data[:16]
    connection.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        response.read(17)
    connection.close()


def test_slow_body_still_delivers_everything(emulator):
    data = pattern_bytes(40_000)
    emulator.put_object("bkt", "k", data)
    emulator.inject(body_chunk_delay=0.01, body_chunk_size=8192)
    reply = call(emulator, "GET", "/k", bucket="bkt")
    assert reply.body == data


@pytest.mark.parametrize("cut_after", [0, 1, 1000, (1 << 20) + 5])
def test_body_cut_closes_connection_after_exact_byte_count(emulator, cut_after):
    data = pattern_bytes(3 << 20)
    emulator.put_object("bkt", "k", data)
    emulator.inject(method="GET", body_cut_after=cut_after)
    connection, response = open_response(emulator, "/k", "bkt")
    assert response.headers["Content-Length"] == str(len(data))
    with pytest.raises(http.client.IncompleteRead) as raised:
        response.read()
    assert raised.value.partial == data[:cut_after]
    connection.close()
    assert call(emulator, "GET", "/k", bucket="bkt").body == data


def test_body_cut_beyond_the_body_leaves_it_whole(emulator):
    emulator.put_object("bkt", "k", b"short")
    emulator.inject(body_cut_after=5)
    assert call(emulator, "GET", "/k", bucket="bkt").body == b"short"


def test_body_faults_apply_to_error_bodies_too(emulator):
    emulator.inject(status=503, body_cut_after=10)
    connection, response = open_response(emulator, "/k", "bkt")
    assert response.status == 503
    with pytest.raises(http.client.IncompleteRead) as raised:
        response.read()
    assert raised.value.partial == b'{"Code": "'
    connection.close()


async def test_cut_body_is_a_payload_error_for_an_async_client(emulator):
    data = pattern_bytes(1 << 20)
    emulator.put_object("bkt", "k", data)
    emulator.inject(body_cut_after=4096)
    received = bytearray()
    async with aiohttp.ClientSession() as session:
        async with session.get(f"{emulator.address}/k",
                               headers={"Host": emulator.bucket_host("bkt")}) as response:
            assert response.status == 200
            with pytest.raises(aiohttp.ClientPayloadError):
                async for chunk in response.content.iter_any():
                    received += chunk
    assert bytes(received) == data[:4096]


# Request log and reset.

def test_request_log_records_what_was_sent(emulator):
    emulator.create_bucket("bkt")
    fault = emulator.inject(method="GET", status=500)
    call(emulator, "PUT", "/dir/k%20v?acl-free=1&x=2", bucket="bkt", body=b"12345",
         headers={"X-Custom-Header": "Value 1", "x-yorv-meta-a": "b"})
    call(emulator, "GET", "/dir/k%20v", bucket="bkt")
    emulator.faults()  # admin traffic is not logged
    put, get = emulator.requests()
    assert (put.method, put.bucket, put.key, put.path, put.raw_path) == (
        "PUT", "bkt", "dir/k v", "/dir/k v", "/dir/k%20v")
    assert put.query == [["acl-free", "1"], ["x", "2"]]
    assert put.header("x-custom-header") == "Value 1"
    assert ["X-Custom-Header", "Value 1"] in put.headers  # names as sent
    assert put.header("host") == emulator.bucket_host("bkt")
    assert (put.operation, put.status, put.body_size, put.fault) == ("PutObject", 200, 5, None)
    assert (get.operation, get.status, get.fault) == ("GetObject", 500, fault)
    assert put.request_id != get.request_id
    assert put.seq < get.seq
    emulator.clear_requests()
    assert emulator.requests() == []


def test_reset_forgets_objects_faults_and_log(emulator):
    call(emulator, "PUT", "/", bucket="tmp")
    emulator.put_object("bkt", "k", b"x")
    emulator.inject(status=500, times=None)
    emulator.reset()
    assert emulator.faults() == [] and emulator.requests() == []
    assert json.loads(call(emulator, "GET", "/").body)["Buckets"] == []
    assert call(emulator, "GET", "/k", bucket="bkt").status == 404


# Start-up options.

@pytest.mark.parametrize("text, bucket, key, size, source", [
    ("b/k=10", "b", "k", 10, None),
    ("b/dir/k=2KiB", "b", "dir/k", 2048, None),
    ("b/k=3M", "b", "k", 3 << 20, None),
    ("b/k=1GiB", "b", "k", 1 << 30, None),
    ("b/k=@/tmp/file", "b", "k", None, Path("/tmp/file")),
    ("b/a=b=7", "b", "a=b", 7, None),
])
def test_seed_specs(text, bucket, key, size, source):
    seed = parse_seed(text)
    assert (seed.bucket, seed.key, seed.size, seed.source) == (bucket, key, size, source)


@pytest.mark.parametrize("text", ["k=10", "b/=10", "/k=10", "b/k=", "b/k=ten", "b/k=10TB"])
def test_bad_seed_specs(text):
    with pytest.raises(ValueError):
        parse_seed(text)


def test_pattern_bytes_is_offset_modulo_251():
    data = pattern_bytes(1000)
    assert all(data[i] == i % 251 for i in range(1000))
    assert pattern_bytes(10, offset=500) == data[500:510]


def test_seeded_objects_exist_at_start_and_survive_reset(tmp_path):
    source = tmp_path / "hello.txt"
    source.write_bytes(b"hello world")
    with Emulator("--seed-object", "demo/gen.bin=300", "--seed-object",
                  f"demo/hello.txt=@{source}", "--bucket", "empty") as emulator:
        emulator.put_object("demo", "extra", b"x")
        call(emulator, "DELETE", "/gen.bin", bucket="demo")
        emulator.reset()
        assert call(emulator, "GET", "/gen.bin", bucket="demo").body == pattern_bytes(300)
        assert call(emulator, "GET", "/hello.txt", bucket="demo").body == b"hello world"
        assert call(emulator, "HEAD", "/", bucket="empty").status == 200
        assert not emulator.has_object("demo", "extra")


def test_bad_command_line_fails_start():
    with pytest.raises(RuntimeError, match="emulator failed to start"):
        Emulator("--seed-object", "nonsense")


def test_emulator_stops_when_its_stdin_closes():
    emulator = Emulator()
    emulator.stop()
    assert emulator.exit_code == 0
