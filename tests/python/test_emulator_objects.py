"""HeadBucket, HeadObject, GetObject and PutObject as the client reads them:
the headers of each answer, conditional reads, and the checks of uploads."""

from __future__ import annotations

import base64
import hashlib
import json
from datetime import datetime, timedelta
from email.utils import format_datetime, parsedate_to_datetime

import pytest
from emulator_wire import call

from tests.emulator.crc64 import crc64_python

DATA = b"conditional content"


def md5_base64(data: bytes) -> str:
    return base64.b64encode(hashlib.md5(data).digest()).decode()


# HeadBucket.

def test_head_bucket_reports_the_attributes_given_at_creation(emulator):
    created = call(emulator, "PUT", "/", bucket="typed", headers={
        "x-yorv-bucket-type": "hns", "x-yorv-storage-class": "IA",
        "x-yorv-az-redundancy": "multi-az", "x-yorv-project-name": "proj", "x-yorv-acl": "private"})
    assert created.status == 200
    emulator.create_bucket("plain")
    emulator.configure_auth(region="test-region-9")
    expected = {
        "typed": ("hns", "IA", "multi-az", "proj"),
        "plain": ("fns", "STANDARD", "single-az", "default"),
    }
    for bucket, (kind, storage_class, az, project) in expected.items():
        head = call(emulator, "HEAD", "/", bucket=bucket)
        assert head.status == 200 and head.body == b""
        assert (head.headers["x-yorv-bucket-type"], head.headers["x-yorv-storage-class"],
                head.headers["x-yorv-az-redundancy"], head.headers["x-yorv-project-name"],
                head.headers["x-yorv-bucket-region"]) == (kind, storage_class, az, project,
                                                          "test-region-9")


@pytest.mark.parametrize("header, value", [
    ("x-yorv-bucket-type", "HNS"),
    ("x-yorv-storage-class", "standard"),
    ("x-yorv-az-redundancy", "triple-az"),
    ("x-yorv-acl", "public"),
])
def test_create_bucket_refuses_unknown_enumeration_texts(emulator, header, value):
    reply = call(emulator, "PUT", "/", bucket="refused", headers={header: value})
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidArgument")
    assert call(emulator, "HEAD", "/", bucket="refused").status == 404


def test_admin_bucket_creation_sets_the_bucket_type(emulator):
    emulator.create_bucket("tree", headers={"x-yorv-bucket-type": "hns"})
    assert call(emulator, "HEAD", "/", bucket="tree").headers["x-yorv-bucket-type"] == "hns"


@pytest.mark.parametrize("method, path, bucket_exists, status, ec", [
    ("HEAD", "/missing", True, 404, "0017-00000003"),
    ("HEAD", "/missing", False, 404, "0006-00000001"),
    ("HEAD", "/", False, 404, "0006-00000001"),
    ("GET", "/missing", True, 404, "0017-00000003"),
])
def test_not_found_answers_carry_the_ec_in_a_header(emulator, method, path, bucket_exists,
                                                   status, ec):
    # The EC tells a missing key from a missing bucket; a HEAD answer has only the header.
    if bucket_exists:
        emulator.create_bucket("bkt")
    reply = call(emulator, method, path, bucket="bkt")
    assert (reply.status, reply.headers["x-yorv-ec"]) == (status, ec)
    if method == "HEAD":
        assert reply.body == b""
    else:
        assert reply.error()["EC"] == ec


# HeadObject and GetObject headers.

def test_object_answers_describe_the_object(emulator):
    data = b"x" * 1000
    emulator.create_bucket("bkt")
    put = call(emulator, "PUT", "/obj", bucket="bkt", body=data, headers={
        "x-yorv-storage-class": "IA", "x-yorv-website-redirect-location": "/elsewhere",
        "x-yorv-server-side-encryption": "kms",
        "x-yorv-server-side-encryption-kms-key-id": "key-1", "x-yorv-tagging": "a=1&b=2",
        "x-yorv-meta-Name%20Part": "v%E4%B8%AD", "Content-Disposition": "attachment",
        "Expires": "Tue, 02 Jan 2024 03:04:05 GMT"})
    assert put.status == 200
    assert (put.headers["x-yorv-server-side-encryption"],
            put.headers["x-yorv-server-side-encryption-kms-key-id"]) == ("kms", "key-1")
    for method in ("HEAD", "GET"):
        reply = call(emulator, method, "/obj", bucket="bkt")
        headers = reply.headers
        assert headers["x-yorv-hash-crc64ecma"] == str(crc64_python(data))
        assert headers["Content-Length"] == "1000"
        assert headers["ETag"] == f'"{hashlib.md5(data).hexdigest()}"'
        assert headers["x-yorv-storage-class"] == "IA"
        assert headers["x-yorv-website-redirect-location"] == "/elsewhere"
        assert headers["x-yorv-server-side-encryption"] == "kms"
        assert headers["x-yorv-server-side-encryption-kms-key-id"] == "key-1"
        assert headers["x-yorv-tagging-count"] == "2"
        assert headers["x-yorv-object-type"] == "Normal"
        # Metadata names come back lower-case, values exactly as sent (still encoded).
        assert ("x-yorv-meta-name%20part", "v%E4%B8%AD") in headers.items()
        assert headers["Content-Disposition"] == "attachment"
        assert headers["Expires"] == "Tue, 02 Jan 2024 03:04:05 GMT"
        assert headers["Content-Type"] == "application/octet-stream"
        assert "x-yorv-acl" not in headers
        nanoseconds = int(headers["x-yorv-last-modified-ns"])
        assert 0 <= nanoseconds < 10**9
        assert parsedate_to_datetime(headers["Last-Modified"]).tzinfo is not None


def test_response_overrides_replace_headers_of_a_get(emulator):
    emulator.put_object("bkt", "k", DATA, headers={"Content-Type": "text/plain"})
    overrides = {
        "response-content-type": ("Content-Type", "image/png"),
        "response-cache-control": ("Cache-Control", "max-age=5"),
        "response-content-disposition": ("Content-Disposition", 'attachment; filename="a b"'),
        "response-content-encoding": ("Content-Encoding", "identity"),
        "response-content-language": ("Content-Language", "fr"),
        "response-expires": ("Expires", "Tue, 02 Jan 2024 03:04:05 GMT"),
    }
    query = "&".join(f"{name}={value.replace(' ', '%20').replace(';', '%3B')}"
                     for name, (_, value) in overrides.items())
    reply = call(emulator, "GET", f"/k?{query}", bucket="bkt")
    assert (reply.status, reply.body) == (200, DATA)
    for header, value in overrides.values():
        assert reply.headers[header] == value
    assert call(emulator, "HEAD", "/k", bucket="bkt").headers["Content-Type"] == "text/plain"


# Conditional reads.

def _conditions(emulator) -> dict[str, str]:
    head = call(emulator, "HEAD", "/k", bucket="bkt")
    modified = parsedate_to_datetime(head.headers["Last-Modified"])
    return {"etag": head.headers["ETag"], "now": format_datetime(modified, usegmt=True),
            "before": format_datetime(modified - timedelta(seconds=1), usegmt=True),
            "later": format_datetime(modified + timedelta(days=1), usegmt=True)}


@pytest.mark.parametrize("headers, status", [
    ({"If-Match": "{etag}"}, 200),
    ({"If-Match": "{bare_etag}"}, 200),
    ({"If-Match": '"other", {etag}'}, 200),
    ({"If-Match": "*"}, 200),
    ({"If-Match": '"other"'}, 412),
    ({"If-None-Match": "{etag}"}, 304),
    ({"If-None-Match": "W/{etag}"}, 304),
    ({"If-None-Match": "*"}, 304),
    ({"If-None-Match": '"other"'}, 200),
    ({"If-Modified-Since": "{now}"}, 304),
    ({"If-Modified-Since": "{later}"}, 304),
    ({"If-Modified-Since": "{before}"}, 200),
    ({"If-Modified-Since": "not a date"}, 200),
    ({"If-Unmodified-Since": "{now}"}, 200),
    ({"If-Unmodified-Since": "{before}"}, 412),
    # If-Match decides alone when present; so does If-None-Match.
    ({"If-Match": "{etag}", "If-Unmodified-Since": "{before}"}, 200),
    ({"If-None-Match": '"other"', "If-Modified-Since": "{later}"}, 200),
    ({"If-Match": '"other"', "If-None-Match": "{etag}"}, 412),
])
@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_conditional_reads(emulator, method, headers, status):
    emulator.put_object("bkt", "k", DATA)
    values = _conditions(emulator)
    values["bare_etag"] = values["etag"].strip('"')
    sent = {name: value.format(**values) for name, value in headers.items()}
    reply = call(emulator, method, "/k", bucket="bkt", headers=sent)
    assert reply.status == status
    if status == 200:
        assert reply.body == (DATA if method == "GET" else b"")
        return
    assert "x-yorv-hash-crc64ecma" not in reply.headers  # no object data in a refusal
    if status == 304:
        assert reply.body == b""
        assert reply.headers["ETag"] == values["etag"]
    elif method == "GET":
        assert reply.error()["Code"] == "PreconditionFailed"


def test_conditions_and_range_together(emulator):
    emulator.put_object("bkt", "k", DATA)
    etag = _conditions(emulator)["etag"]
    reply = call(emulator, "GET", "/k", bucket="bkt",
                 headers={"If-Match": etag, "Range": "bytes=0-3"})
    assert (reply.status, reply.body) == (206, DATA[:4])
    assert reply.headers["Content-Range"] == f"bytes 0-3/{len(DATA)}"


# PutObject.

@pytest.mark.parametrize("headers, status, code", [
    ({"Content-MD5": md5_base64(DATA)}, 200, None),
    ({"Content-MD5": md5_base64(b"other")}, 400, "BadDigest"),
    ({"Content-MD5": "not base64!"}, 400, "InvalidDigest"),
    ({"Content-MD5": base64.b64encode(b"short").decode()}, 400, "InvalidDigest"),
    ({"x-yorv-content-sha256": hashlib.sha256(DATA).hexdigest()}, 200, None),
    ({"x-yorv-content-sha256": "UNSIGNED-PAYLOAD"}, 200, None),
    ({"x-yorv-content-sha256": hashlib.sha256(b"other").hexdigest()}, 400, "BadDigest"),
    ({"x-yorv-content-sha256": "abc"}, 400, "InvalidDigest"),
    ({"x-yorv-storage-class": "COLD_ARCHIVE"}, 200, None),
    ({"x-yorv-storage-class": "cold"}, 400, "InvalidArgument"),
    ({"x-yorv-acl": "bucket-owner-entrusted"}, 200, None),
    ({"x-yorv-acl": "everyone"}, 400, "InvalidArgument"),
    ({"x-yorv-server-side-encryption": "AES256"}, 200, None),
    ({"x-yorv-server-side-encryption": "KMS"}, 400, "InvalidArgument"),
])
def test_upload_header_checks(emulator, headers, status, code):
    emulator.create_bucket("bkt")
    reply = call(emulator, "PUT", "/k", bucket="bkt", body=DATA, headers=headers)
    assert reply.status == status
    if code is None:
        assert emulator.get_object("bkt", "k") == DATA
        assert reply.headers["x-yorv-hash-crc64ecma"] == str(crc64_python(DATA))
    else:
        assert reply.error()["Code"] == code
        assert not emulator.has_object("bkt", "k")
        assert emulator.requests()[-1].body_size == len(DATA)  # read, then refused


def test_chunked_upload_without_length(emulator):
    emulator.create_bucket("bkt")
    pieces = [b"first-", b"second-", b"x" * 100_000]
    reply = call(emulator, "PUT", "/k", bucket="bkt", body=iter(pieces), chunked=True)
    assert reply.status == 200
    assert emulator.get_object("bkt", "k") == b"".join(pieces)
    assert emulator.requests()[-1].header("Transfer-Encoding") == "chunked"


def test_upload_with_expect_continue(emulator):
    emulator.create_bucket("bkt")
    data = b"y" * 70_000
    reply = call(emulator, "PUT", "/k", bucket="bkt", body=data,
                 headers={"Expect": "100-continue"})
    assert reply.status == 200
    assert emulator.get_object("bkt", "k") == data


KEY = base64.b64encode(bytes(range(32))).decode()
KEY_MD5 = md5_base64(bytes(range(32)))
OTHER_KEY = base64.b64encode(bytes(32)).decode()


def _customer_key(key: str = KEY, md5: str = KEY_MD5, algorithm: str = "AES256") -> dict:
    return {"x-yorv-server-side-encryption-customer-algorithm": algorithm,
            "x-yorv-server-side-encryption-customer-key": key,
            "x-yorv-server-side-encryption-customer-key-md5": md5}


@pytest.mark.parametrize("headers", [
    _customer_key(algorithm="AES128"),
    _customer_key(md5=md5_base64(b"other")),
    _customer_key(key=base64.b64encode(b"short").decode(), md5=md5_base64(b"short")),
    {**_customer_key(), "x-yorv-server-side-encryption": "AES256"},
])
def test_customer_key_uploads_are_checked(emulator, headers):
    emulator.create_bucket("bkt")
    reply = call(emulator, "PUT", "/k", bucket="bkt", body=DATA, headers=headers)
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidArgument")


def test_customer_key_object_is_read_only_with_its_key(emulator):
    emulator.create_bucket("bkt")
    put = call(emulator, "PUT", "/k", bucket="bkt", body=DATA, headers=_customer_key())
    assert put.status == 200
    assert put.headers["x-yorv-server-side-encryption-customer-key-md5"] == KEY_MD5
    assert put.headers["x-yorv-server-side-encryption-customer-algorithm"] == "AES256"
    other = _customer_key(OTHER_KEY, md5_base64(bytes(32)))
    for method in ("GET", "HEAD"):
        assert call(emulator, method, "/k", bucket="bkt").status == 400
        assert call(emulator, method, "/k", bucket="bkt", headers=other).status == 403
        right = call(emulator, method, "/k", bucket="bkt", headers=_customer_key())
        assert right.status == 200
        assert right.headers["x-yorv-server-side-encryption-customer-key-md5"] == KEY_MD5


@pytest.mark.parametrize("headers, exists, status", [
    ({"x-yorv-forbid-overwrite": "true"}, True, 409),
    ({"x-yorv-forbid-overwrite": "true"}, False, 200),
    ({"x-yorv-forbid-overwrite": "false"}, True, 200),
    ({"If-None-Match": "*"}, True, 412),
    ({"If-None-Match": "*"}, False, 200),
    ({"x-yorv-if-match": "{etag}"}, True, 200),
    ({"x-yorv-if-match": '"other"'}, True, 412),
    ({"x-yorv-if-match": "{etag}"}, False, 412),
])
def test_conditional_uploads(emulator, headers, exists, status):
    emulator.create_bucket("bkt")
    etag = emulator.put_object("bkt", "k", b"old")["etag"] if exists else '"none"'
    sent = {name: value.format(etag=etag) for name, value in headers.items()}
    reply = call(emulator, "PUT", "/k", bucket="bkt", body=b"new", headers=sent)
    assert reply.status == status
    expected = b"new" if status == 200 else b"old" if exists else None
    assert (emulator.get_object("bkt", "k") if emulator.has_object("bkt", "k") else None) == \
        expected


def test_last_modified_moves_with_each_upload(emulator):
    emulator.create_bucket("bkt")
    stamps = []
    for body in (b"a", b"b"):
        call(emulator, "PUT", "/k", bucket="bkt", body=body)
        head = call(emulator, "HEAD", "/k", bucket="bkt").headers
        seconds = parsedate_to_datetime(head["Last-Modified"]).timestamp()
        stamps.append(int(seconds) * 10**9 + int(head["x-yorv-last-modified-ns"]))
    assert stamps[0] < stamps[1]
    assert abs(stamps[1] / 10**9 - datetime.now().timestamp()) < 3600


def test_admin_upload_keeps_service_headers(emulator):
    emulator.put_object("bkt", "k", DATA, headers={"x-yorv-storage-class": "ARCHIVE",
                                                   **_customer_key()})
    assert call(emulator, "HEAD", "/k", bucket="bkt").status == 400  # the key is required
    head = call(emulator, "HEAD", "/k", bucket="bkt", headers=_customer_key())
    assert head.headers["x-yorv-storage-class"] == "ARCHIVE"
    refused = emulator.admin("PUT", "objects/bkt/bad", DATA, {"x-yorv-acl": "everyone"})
    assert refused.status == 400
    assert not emulator.has_object("bkt", "bad")


# Callbacks and versions of uploads.

def test_put_with_a_callback_answers_the_callback(emulator):
    emulator.create_bucket("bkt")
    reply = call(emulator, "PUT", "/k", bucket="bkt", body=DATA,
                 headers={"x-yorv-callback": "cb", "x-yorv-callback-var": "var"})
    assert reply.status == 200
    assert json.loads(reply.body) == {"Bucket": "bkt", "Key": "k", "ETag": reply.headers["ETag"],
                                      "Callback": "cb", "CallbackVar": "var"}
    assert call(emulator, "PUT", "/k", bucket="bkt", body=DATA).body == b""


def test_uploads_to_a_versioned_bucket_name_their_version(emulator):
    emulator.create_bucket("ver", versioning=True)
    first = call(emulator, "PUT", "/k", bucket="ver", body=b"1").headers["x-yorv-version-id"]
    second = call(emulator, "PUT", "/k", bucket="ver", body=b"2").headers["x-yorv-version-id"]
    assert first and second and first != second
    head = call(emulator, "HEAD", "/k", bucket="ver")
    assert head.headers["x-yorv-version-id"] == second
    assert call(emulator, "GET", f"/k?versionId={first}", bucket="ver").body == b"1"
    deleted = call(emulator, "DELETE", "/k", bucket="ver")
    assert deleted.headers["x-yorv-delete-marker"] == "true"
    assert call(emulator, "GET", f"/k?versionId={second}", bucket="ver").body == b"2"


@pytest.mark.parametrize("headers, status", [
    ({"x-yorv-if-match": "{etag}"}, 204),
    ({"x-yorv-if-match": '"other"'}, 412),
])
def test_conditional_delete(emulator, headers, status):
    etag = emulator.put_object("bkt", "k", DATA)["etag"]
    sent = {name: value.format(etag=etag) for name, value in headers.items()}
    assert call(emulator, "DELETE", "/k", bucket="bkt", headers=sent).status == status
    assert emulator.has_object("bkt", "k") == (status != 204)


@pytest.mark.parametrize("query", ["partNumber=0", "partNumber=x", "versionId="])
def test_malformed_read_selectors(emulator, query):
    emulator.put_object("bkt", "k", DATA)
    reply = call(emulator, "GET", f"/k?{query}", bucket="bkt")
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidArgument")
