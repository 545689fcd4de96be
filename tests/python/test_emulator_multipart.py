"""Multipart uploads: parts and part copies, completion (listed or all), abort, listing."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re
from urllib.parse import quote

import pytest
from emulator_wire import call, compact, md5_base64

from tests.emulator.crc64 import crc64_python

PARTS = [os.urandom(1000), os.urandom(1), os.urandom(70_000)]
SOURCE = bytes(range(256)) * 40


def create(emulator, key: str = "obj", bucket: str = "b", headers: dict | None = None) -> str:
    reply = call(emulator, "POST", f"/{key}?uploads", bucket=bucket, headers=headers)
    return reply.json()["UploadId"]


def put_part(emulator, upload: str, number: int, data: bytes, key: str = "obj",
             headers: dict | None = None):
    return call(emulator, "PUT", f"/{key}?partNumber={number}&uploadId={upload}", bucket="b",
                body=data, headers=headers)


def copy_part(emulator, upload: str, number: int, headers: dict, key: str = "obj"):
    return call(emulator, "PUT", f"/{key}?partNumber={number}&uploadId={upload}", bucket="b",
                headers={"x-yorv-copy-source": "b/source", **headers})


def complete(emulator, upload: str, parts: list[tuple[int, str]] | None, key: str = "obj",
             headers: dict | None = None, raw: bytes | None = None):
    body = raw if raw is not None else (
        b"" if parts is None else compact({"Parts": [{"PartNumber": number, "ETag": etag}
                                                    for number, etag in parts]}))
    return call(emulator, "POST", f"/{key}?uploadId={upload}", bucket="b", body=body,
                headers=headers)


@pytest.fixture
def upload(emulator):
    emulator.put_object("b", "source", SOURCE)
    return create(emulator)


def test_parts_and_a_part_copy_make_one_object(emulator, upload):
    etags = []
    for number, data in enumerate(PARTS, start=1):
        reply = put_part(emulator, upload, number, data)
        assert reply.status == 200
        assert reply.headers["ETag"] == f'"{hashlib.md5(data).hexdigest()}"'
        assert reply.headers["x-yorv-hash-crc64ecma"] == str(crc64_python(data))
        etags.append(reply.headers["ETag"])
    copied = copy_part(emulator, upload, 4, {"x-yorv-copy-source-range": "bytes=100-4099"})
    copy_etag = copied.json()["ETag"]
    assert copy_etag == f'"{hashlib.md5(SOURCE[100:4100]).hexdigest()}"'
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", copied.json()["LastModified"])
    expected = b"".join(PARTS) + SOURCE[100:4100]

    reply = complete(emulator, upload, [(1, etags[0]), (2, etags[1]), (3, etags[2]),
                                        (4, copy_etag)])
    answer = reply.json()
    digests = b"".join(hashlib.md5(part).digest() for part in (*PARTS, SOURCE[100:4100]))
    etag = f'"{hashlib.md5(digests).hexdigest()}-4"'
    assert (answer["Bucket"], answer["Key"], answer["ETag"]) == ("b", "obj", etag)
    assert answer["Location"].endswith("/obj")
    assert [(part["PartNumber"], part["Size"]) for part in answer["CompletedParts"]] == \
        [(1, 1000), (2, 1), (3, 70_000), (4, 4000)]
    assert reply.headers["x-yorv-hash-crc64ecma"] == str(crc64_python(expected))

    got = call(emulator, "GET", "/obj", bucket="b")
    assert got.body == expected
    assert (got.headers["ETag"], got.headers["x-yorv-hash-crc64ecma"]) == \
        (etag, str(crc64_python(expected)))
    assert (got.headers["x-yorv-object-type"], got.headers["x-yorv-mp-parts-count"]) == \
        ("Multipart", "4")
    assert call(emulator, "GET", "/?uploads", bucket="b").json()["Uploads"] == []


def test_complete_all_takes_every_uploaded_part(emulator, upload):
    put_part(emulator, upload, 3, b"three")
    put_part(emulator, upload, 1, b"one-")
    put_part(emulator, upload, 1, b"first-")  # a part uploaded again replaces the earlier
    reply = complete(emulator, upload, None, headers={"x-yorv-complete-all": "yes"})
    assert [part["PartNumber"] for part in reply.json()["CompletedParts"]] == [1, 3]
    assert emulator.get_object("b", "obj") == b"first-three"
    assert reply.headers["x-yorv-hash-crc64ecma"] == str(crc64_python(b"first-three"))


@pytest.mark.parametrize("case, status, code", [
    ("unsorted", 400, "InvalidPartOrder"),
    ("duplicate", 400, "InvalidPartOrder"),
    ("wrong etag", 400, "InvalidPart"),
    ("not uploaded", 400, "InvalidPart"),
    ("no parts", 400, "MalformedJSON"),
    ("not json", 400, "MalformedJSON"),
    ("part number text", 400, "MalformedJSON"),
    ("all with a body", 400, "InvalidRequest"),
    ("all spelt true", 400, "InvalidArgument"),
    ("unknown upload", 404, "NoSuchUpload"),
    ("forbidden overwrite", 409, "FileAlreadyExists"),
    ("stale if-match", 412, "PreconditionFailed"),
])
def test_refused_completions_leave_the_upload_open(emulator, upload, case, status, code):
    first = put_part(emulator, upload, 1, b"1").headers["ETag"]
    second = put_part(emulator, upload, 2, b"2").headers["ETag"]
    emulator.put_object("b", "obj", b"old")
    listed = [(1, first), (2, second)]
    arguments = {
        "unsorted": ([(2, second), (1, first)], {}, None),
        "duplicate": ([(1, first), (1, first), (2, second)], {}, None),
        "wrong etag": ([(1, second), (2, second)], {}, None),
        "not uploaded": ([(1, first), (3, second)], {}, None),
        "no parts": ([], {}, None),
        "not json": (None, {}, b"<Parts/>"),
        "part number text": (None, {}, b'{"Parts":[{"PartNumber":"1","ETag":"x"}]}'),
        "all with a body": (listed, {"x-yorv-complete-all": "yes"}, None),
        "all spelt true": (None, {"x-yorv-complete-all": "true"}, None),
        "unknown upload": (listed, {}, None),
        "forbidden overwrite": (listed, {"x-yorv-forbid-overwrite": "true"}, None),
        "stale if-match": (listed, {"x-yorv-if-match": '"stale"'}, None),
    }
    parts, headers, raw = arguments[case]
    target = "0000" if case == "unknown upload" else upload
    reply = complete(emulator, target, parts, headers=headers, raw=raw)
    assert (reply.status, reply.error()["Code"]) == (status, code)
    assert emulator.get_object("b", "obj") == b"old"
    assert complete(emulator, upload, listed).status == 200
    assert emulator.get_object("b", "obj") == b"12"


def test_complete_all_needs_a_part(emulator, upload):
    reply = complete(emulator, upload, None, headers={"x-yorv-complete-all": "yes"})
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidRequest")


@pytest.mark.parametrize("query, headers, status, code", [
    ("partNumber=0&uploadId={upload}", {}, 400, "InvalidArgument"),
    ("partNumber=10001&uploadId={upload}", {}, 400, "InvalidArgument"),
    ("partNumber=x&uploadId={upload}", {}, 400, "InvalidArgument"),
    ("uploadId={upload}", {}, 400, "InvalidArgument"),
    ("partNumber=1&uploadId=unknown", {}, 404, "NoSuchUpload"),
    ("partNumber=1&uploadId={upload}", {"Content-MD5": md5_base64(b"other")}, 400, "BadDigest"),
])
def test_refused_parts(emulator, upload, query, headers, status, code):
    reply = call(emulator, "PUT", f"/obj?{query.format(upload=upload)}", bucket="b",
                 body=b"data", headers=headers)
    assert (reply.status, reply.error()["Code"]) == (status, code)
    reply = complete(emulator, upload, None, headers={"x-yorv-complete-all": "yes"})
    assert reply.error()["Code"] == "InvalidRequest"  # no part was stored


def test_an_upload_belongs_to_its_key(emulator, upload):
    reply = put_part(emulator, upload, 1, b"x", key="other")
    assert (reply.status, reply.error()["Code"]) == (404, "NoSuchUpload")


@pytest.mark.parametrize("headers, status, data", [
    ({}, 200, SOURCE),
    ({"x-yorv-copy-source-range": "bytes=0-0"}, 200, SOURCE[:1]),
    ({"x-yorv-copy-source-range": f"bytes=0-{len(SOURCE) - 1}"}, 200, SOURCE),
    ({"x-yorv-copy-source-range": f"bytes=0-{len(SOURCE)}"}, 400, None),
    ({"x-yorv-copy-source-range": "bytes=5-4"}, 400, None),
    ({"x-yorv-copy-source-range": "bytes=5-"}, 400, None),
    ({"x-yorv-copy-source-range": "0-4"}, 400, None),
    ({"x-yorv-copy-source-if-match": '"other"'}, 412, None),
    ({"x-yorv-copy-source-if-none-match": "*"}, 412, None),
])
def test_part_copy_ranges_and_conditions(emulator, upload, headers, status, data):
    reply = copy_part(emulator, upload, 1, headers)
    assert reply.status == status
    if data is None:
        return
    assert reply.headers["x-yorv-hash-crc64ecma"] == str(crc64_python(data))
    complete(emulator, upload, [(1, reply.json()["ETag"])])
    assert emulator.get_object("b", "obj") == data


@pytest.mark.parametrize("source, code", [
    ("b/missing", "NoSuchKey"), ("/b/source", "InvalidArgument"), ("nobucket/x", "NoSuchBucket"),
])
def test_part_copy_sources_that_fail(emulator, upload, source, code):
    reply = call(emulator, "PUT", f"/obj?partNumber=1&uploadId={upload}", bucket="b",
                 headers={"x-yorv-copy-source": source})
    assert reply.error()["Code"] == code


def test_part_copy_of_a_version(emulator):
    emulator.create_bucket("b", versioning=True)
    first = emulator.put_object("b", "source", b"first")["version_id"]
    emulator.put_object("b", "source", b"second")
    upload = create(emulator)
    reply = call(emulator, "PUT", f"/obj?partNumber=1&uploadId={upload}", bucket="b",
                 headers={"x-yorv-copy-source": f"b/source?versionId={first}"})
    assert reply.headers["x-yorv-copy-source-version-id"] == first
    complete(emulator, upload, [(1, reply.json()["ETag"])])
    assert emulator.get_object("b", "obj") == b"first"


def test_abort_discards_the_upload(emulator, upload):
    put_part(emulator, upload, 1, b"x")
    assert call(emulator, "DELETE", f"/obj?uploadId={upload}", bucket="b").status == 204
    for reply in (call(emulator, "DELETE", f"/obj?uploadId={upload}", bucket="b"),
                  put_part(emulator, upload, 2, b"y"),
                  complete(emulator, upload, None, headers={"x-yorv-complete-all": "yes"})):
        assert (reply.status, reply.error()["Code"]) == (404, "NoSuchUpload")
    assert not emulator.has_object("b", "obj")


def test_create_answers_and_checks(emulator):
    emulator.put_object("b", "taken", b"x")
    reply = call(emulator, "POST", "/dir/a%20b?uploads&encoding-type=url", bucket="b",
                 headers={"x-yorv-server-side-encryption": "kms"})
    answer = reply.json()
    assert (answer["Bucket"], answer["Key"], answer["EncodingType"]) == ("b", "dir/a%20b", "url")
    assert reply.headers["x-yorv-server-side-encryption"] == "kms"
    for path, headers, code in [
            ("/k?uploads", {"x-yorv-storage-class": "cold"}, "InvalidArgument"),
            ("/taken?uploads", {"x-yorv-forbid-overwrite": "true"}, "FileAlreadyExists"),
            ("/k?uploads", {"x-yorv-tagging": "a=1&a=2"}, "InvalidTag")]:
        assert call(emulator, "POST", path, bucket="b", headers=headers).error()["Code"] == code


def test_completed_object_keeps_what_create_was_given(emulator):
    emulator.create_bucket("b")
    upload = create(emulator, headers={"Content-Type": "text/csv", "x-yorv-meta-Origin": "mp",
                                       "x-yorv-storage-class": "IA", "x-yorv-tagging": "t=1"})
    etag = put_part(emulator, upload, 1, b"a,b").headers["ETag"]
    complete(emulator, upload, [(1, etag)])
    head = call(emulator, "HEAD", "/obj", bucket="b").headers
    assert (head["Content-Type"], head["x-yorv-meta-origin"], head["x-yorv-storage-class"],
            head["x-yorv-tagging-count"]) == ("text/csv", "mp", "IA", "1")


KEY = base64.b64encode(bytes(range(32))).decode()
CUSTOMER_KEY = {"x-yorv-server-side-encryption-customer-algorithm": "AES256",
                "x-yorv-server-side-encryption-customer-key": KEY,
                "x-yorv-server-side-encryption-customer-key-md5": md5_base64(bytes(range(32)))}


def test_customer_key_upload_needs_the_key_with_every_part(emulator):
    emulator.create_bucket("b")
    upload = create(emulator, headers=CUSTOMER_KEY)
    assert put_part(emulator, upload, 1, b"x").status == 400
    reply = put_part(emulator, upload, 1, b"x", headers=CUSTOMER_KEY)
    assert reply.status == 200
    assert reply.headers["x-yorv-server-side-encryption-customer-algorithm"] == "AES256"
    complete(emulator, upload, [(1, reply.headers["ETag"])], headers=CUSTOMER_KEY)
    assert call(emulator, "GET", "/obj", bucket="b", headers=CUSTOMER_KEY).body == b"x"


def test_completion_with_a_callback_answers_the_callback(emulator, upload):
    etag = put_part(emulator, upload, 1, b"x").headers["ETag"]
    reply = complete(emulator, upload, [(1, etag)],
                     headers={"x-yorv-callback": "eyJ1cmwiOiJ4In0=", "x-yorv-callback-var": "v"})
    assert reply.status == 200
    assert json.loads(reply.body) == {"Bucket": "b", "Key": "obj",
                                      "ETag": reply.headers["ETag"],
                                      "Callback": "eyJ1cmwiOiJ4In0=", "CallbackVar": "v"}
    assert reply.headers["Location"].endswith("/obj")


def test_reading_parts(emulator, upload):
    etags = [put_part(emulator, upload, number, data).headers["ETag"]
             for number, data in enumerate(PARTS, start=1)]
    uploaded = call(emulator, "GET", f"/obj?partNumber=2&uploadId={upload}", bucket="b")
    assert (uploaded.status, uploaded.body) == (200, PARTS[1])
    missing = call(emulator, "GET", f"/obj?partNumber=9&uploadId={upload}", bucket="b")
    assert (missing.status, missing.error()["Code"]) == (404, "NoSuchPart")
    complete(emulator, upload, list(enumerate(etags, start=1)))
    total = sum(map(len, PARTS))
    part = call(emulator, "GET", "/obj?partNumber=3", bucket="b")
    assert (part.status, part.body) == (206, PARTS[2])
    assert part.headers["Content-Range"] == f"bytes 1001-{total - 1}/{total}"
    head = call(emulator, "HEAD", "/obj?partNumber=1", bucket="b")
    assert head.headers["Content-Length"] == "1000"
    beyond = call(emulator, "GET", "/obj?partNumber=4", bucket="b")
    assert (beyond.status, beyond.error()["Code"]) == (416, "InvalidPartNumber")
    plain = call(emulator, "GET", "/source?partNumber=1", bucket="b")
    assert (plain.status, plain.body) == (200, SOURCE)


# Listing uploads.

UPLOAD_KEYS = ["a", "b/1", "b/1", "b/2", "c/x/y", "d"]


@pytest.fixture
def open_uploads(emulator):
    emulator.create_bucket("b")
    return [(key, create(emulator, key=quote(key))) for key in UPLOAD_KEYS]


def uploads_page(emulator, query: str = "") -> dict:
    return call(emulator, "GET", f"/?uploads{query}", bucket="b").json()


def test_list_uploads_in_key_then_age_order(open_uploads, emulator):
    page = uploads_page(emulator)
    assert [(item["Key"], item["UploadId"]) for item in page["Uploads"]] == open_uploads
    first = page["Uploads"][0]
    assert (first["Owner"], first["StorageClass"]) == ({"ID": "emulator-owner"}, "STANDARD")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", first["Initiated"])
    assert (page["Bucket"], page["IsTruncated"], page["MaxUploads"]) == ("b", False, 1000)


@pytest.mark.parametrize("query, keys, prefixes", [
    ("&prefix=b/", ["b/1", "b/1", "b/2"], []),
    ("&delimiter=/", ["a", "d"], ["b/", "c/"]),
    ("&prefix=c/&delimiter=/", [], ["c/x/"]),
    ("&key-marker=b/1", ["b/2", "c/x/y", "d"], []),
])
def test_list_uploads_selection(open_uploads, emulator, query, keys, prefixes):
    page = uploads_page(emulator, query)
    assert [item["Key"] for item in page["Uploads"]] == keys
    assert [item["Prefix"] for item in page["CommonPrefixes"]] == prefixes


def _entries(page: dict) -> list[tuple[str, str]]:
    return ([(item["Key"], item["UploadId"]) for item in page["Uploads"]]
            + [(item["Prefix"], "") for item in page["CommonPrefixes"]])


@pytest.mark.parametrize("delimiter", ["", "/"])
@pytest.mark.parametrize("limit", [1, 2, 4])
def test_upload_pages_join_up(open_uploads, emulator, delimiter, limit):
    whole = _entries(uploads_page(emulator, f"&delimiter={delimiter}"))
    seen: list[tuple[str, str]] = []
    query = f"&delimiter={delimiter}&max-uploads={limit}"
    for _ in range(len(UPLOAD_KEYS) + 1):
        page = uploads_page(emulator, query)
        assert len(page["Uploads"]) + len(page["CommonPrefixes"]) <= limit
        seen += _entries(page)
        if not page["IsTruncated"]:
            break
        query = (f"&delimiter={delimiter}&max-uploads={limit}"
                 f"&key-marker={quote(page['NextKeyMarker'], safe='')}")
        if page["NextUploadIdMarker"]:
            query += f"&upload-id-marker={page['NextUploadIdMarker']}"
    assert sorted(seen) == sorted(whole)
    assert len(set(seen)) == len(seen)
