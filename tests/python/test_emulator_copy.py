"""Server-side copy (the copy-source header, directives, conditions) and rename."""

from __future__ import annotations

import base64
import hashlib
import json
from datetime import datetime, timedelta, timezone
from email.utils import format_datetime

import pytest
from emulator_wire import call, md5_base64

from tests.emulator.crc64 import crc64_python

DATA = b"source bytes " * 100
SOURCE_HEADERS = {"Content-Type": "text/plain", "Cache-Control": "no-cache",
                  "x-yorv-meta-colour": "red", "x-yorv-tagging": "a=1",
                  "x-yorv-storage-class": "IA"}


@pytest.fixture
def source(emulator):
    emulator.create_bucket("dst")
    return emulator.put_object("src", "dir/a b+c.txt", DATA, headers=SOURCE_HEADERS)


def copy(emulator, key: str, source_text: str, headers: dict | None = None, bucket="dst"):
    return call(emulator, "PUT", f"/{key}", bucket=bucket,
                headers={"x-yorv-copy-source": source_text, **(headers or {})})


def test_copy_shares_the_bytes_and_answers_json(source, emulator):
    reply = copy(emulator, "copied", "src/dir/a%20b%2Bc.txt")
    body = reply.json()
    assert body["ETag"] == source["etag"] == f'"{hashlib.md5(DATA).hexdigest()}"'
    moment = datetime.strptime(body["LastModified"], "%Y-%m-%dT%H:%M:%S.%fZ")
    assert abs(moment.replace(tzinfo=timezone.utc) - datetime.now(timezone.utc)) < \
        timedelta(minutes=5)
    assert reply.headers["x-yorv-hash-crc64ecma"] == str(crc64_python(DATA))
    got = call(emulator, "GET", "/copied", bucket="dst")
    assert got.body == DATA
    assert got.headers["x-yorv-hash-crc64ecma"] == str(crc64_python(DATA))


@pytest.mark.parametrize("source_text, why", [
    ("/src/dir/a%20b%2Bc.txt", "leading slash"),
    ("src/dir/a b+c.txt", "key not encoded"),
    ("src/dir/a%2", "broken escape"),
    ("src", "no key"),
    ("src/", "empty key"),
    ("/dir/a%20b%2Bc.txt", "no bucket"),
    ("src/dir/a%20b%2Bc.txt?version=1", "another query"),
    ("src/dir/a%20b%2Bc.txt?versionId=", "empty version"),
    ("src/%FF", "not UTF-8"),
])
def test_copy_source_forms_that_are_refused(source, emulator, source_text, why):
    reply = copy(emulator, "copied", source_text)
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidArgument"), why
    assert not emulator.has_object("dst", "copied")


@pytest.mark.parametrize("source_text, status, code", [
    ("src/missing", 404, "NoSuchKey"),
    ("nobucket/dir/a%20b%2Bc.txt", 404, "NoSuchBucket"),
    ("src/dir/a%20b%2Bc.txt?versionId=123", 404, "NoSuchVersion"),
])
def test_copy_from_what_does_not_exist(source, emulator, source_text, status, code):
    reply = copy(emulator, "copied", source_text)
    assert (reply.status, reply.error()["Code"]) == (status, code)


@pytest.mark.parametrize("headers, content_type, meta, tags", [
    ({}, "text/plain", {"x-yorv-meta-colour": "red"}, "1"),
    ({"x-yorv-metadata-directive": "COPY", "Content-Type": "image/png",
      "x-yorv-meta-size": "big"}, "text/plain", {"x-yorv-meta-colour": "red"}, "1"),
    ({"x-yorv-metadata-directive": "REPLACE", "Content-Type": "image/png",
      "x-yorv-meta-size": "big"}, "image/png", {"x-yorv-meta-size": "big"}, "1"),
    ({"x-yorv-metadata-directive": "REPLACE_NEW", "Content-Type": "image/png",
      "x-yorv-meta-size": "big"}, "image/png",
     {"x-yorv-meta-colour": "red", "x-yorv-meta-size": "big"}, "1"),
    ({"x-yorv-tagging-directive": "REPLACE", "x-yorv-tagging": "x=1&y=2"},
     "text/plain", {"x-yorv-meta-colour": "red"}, "2"),
    ({"x-yorv-tagging-directive": "REPLACE"}, "text/plain", {"x-yorv-meta-colour": "red"},
     None),
])
def test_copy_directives(source, emulator, headers, content_type, meta, tags):
    assert copy(emulator, "copied", "src/dir/a%20b%2Bc.txt", headers).status == 200
    head = call(emulator, "HEAD", "/copied", bucket="dst").headers
    assert head["Content-Type"] == content_type
    assert {name: value for name, value in head.items() if name.startswith("x-yorv-meta-")} \
        == meta
    assert head.get("x-yorv-tagging-count") == tags
    assert head["x-yorv-storage-class"] == "IA"  # kept unless the request names one


@pytest.mark.parametrize("directive", ["copy", "MOVE"])
def test_unknown_directive_texts_are_refused(source, emulator, directive):
    reply = copy(emulator, "copied", "src/dir/a%20b%2Bc.txt",
                 {"x-yorv-metadata-directive": directive})
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidArgument")


def _dates(offset: timedelta) -> str:
    return format_datetime(datetime.now(timezone.utc) + offset, usegmt=True)


@pytest.mark.parametrize("condition, value, status", [
    ("match", "{etag}", 200),
    ("match", '"other"', 412),
    ("none-match", "{etag}", 412),
    ("none-match", '"other"', 200),
    ("modified-since", "{past}", 200),
    ("modified-since", "{future}", 412),
    ("unmodified-since", "{future}", 200),
    ("unmodified-since", "{past}", 412),
])
def test_copy_source_conditions(source, emulator, condition, value, status):
    values = {"etag": source["etag"], "past": _dates(-timedelta(days=1)),
              "future": _dates(timedelta(days=1))}
    reply = copy(emulator, "copied", "src/dir/a%20b%2Bc.txt",
                 {f"x-yorv-copy-source-if-{condition}": value.format(**values)})
    assert reply.status == status
    assert emulator.has_object("dst", "copied") == (status == 200)


@pytest.mark.parametrize("headers, status", [
    ({"x-yorv-forbid-overwrite": "true"}, 409),
    ({"x-yorv-if-match": '"other"'}, 412),
    ({"If-None-Match": "*"}, 412),
    ({}, 200),
])
def test_copy_target_conditions(source, emulator, headers, status):
    emulator.put_object("dst", "copied", b"old")
    reply = copy(emulator, "copied", "src/dir/a%20b%2Bc.txt", headers)
    assert reply.status == status
    assert emulator.get_object("dst", "copied") == (DATA if status == 200 else b"old")


def test_copy_onto_itself_needs_a_change(source, emulator):
    path = "/dir/a%20b%2Bc.txt"
    same = "src/dir/a%20b%2Bc.txt"
    reply = call(emulator, "PUT", path, bucket="src", headers={"x-yorv-copy-source": same})
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidRequest")
    reply = call(emulator, "PUT", path, bucket="src", headers={
        "x-yorv-copy-source": same, "x-yorv-metadata-directive": "REPLACE",
        "Content-Type": "image/png"})
    assert reply.status == 200
    assert call(emulator, "HEAD", path, bucket="src").headers["Content-Type"] == "image/png"


def test_copy_of_a_version_names_it(emulator):
    emulator.create_bucket("v", versioning=True)
    first = emulator.put_object("v", "k", b"one")["version_id"]
    emulator.put_object("v", "k", b"two")
    reply = copy(emulator, "k2", f"v/k?versionId={first}", bucket="v")
    assert reply.headers["x-yorv-copy-source-version-id"] == first
    assert reply.headers["x-yorv-version-id"] not in ("", first)
    assert emulator.get_object("v", "k2") == b"one"


KEY = base64.b64encode(bytes(range(32))).decode()
KEY_MD5 = md5_base64(bytes(range(32)))


def test_customer_key_source_is_opened_with_the_copy_source_key(emulator):
    emulator.put_object("src", "secret", DATA, headers={
        "x-yorv-server-side-encryption-customer-algorithm": "AES256",
        "x-yorv-server-side-encryption-customer-key": KEY,
        "x-yorv-server-side-encryption-customer-key-md5": KEY_MD5})
    assert copy(emulator, "plain", "src/secret", bucket="src").status == 400
    reply = copy(emulator, "plain", "src/secret", bucket="src", headers={
        "x-yorv-copy-source-server-side-encryption-customer-algorithm": "AES256",
        "x-yorv-copy-source-server-side-encryption-customer-key": KEY,
        "x-yorv-copy-source-server-side-encryption-customer-key-md5": KEY_MD5})
    assert reply.status == 200
    # The copy was not given a key of its own: it reads without one.
    assert call(emulator, "GET", "/plain", bucket="src").body == DATA


def test_copy_of_a_multipart_object_is_one_part(emulator):
    emulator.create_bucket("b")
    upload = json.loads(call(emulator, "POST", "/mp?uploads", bucket="b").body)["UploadId"]
    etags = [call(emulator, "PUT", f"/mp?partNumber={n}&uploadId={upload}", bucket="b",
                  body=DATA).headers["ETag"] for n in (1, 2)]
    body = json.dumps({"Parts": [{"PartNumber": n, "ETag": etag}
                                 for n, etag in zip((1, 2), etags)]}).encode()
    assert call(emulator, "POST", f"/mp?uploadId={upload}", bucket="b", body=body).status == 200
    reply = copy(emulator, "single", "b/mp", bucket="b")
    assert reply.json()["ETag"] == f'"{hashlib.md5(DATA * 2).hexdigest()}"'
    assert call(emulator, "HEAD", "/single", bucket="b").headers["x-yorv-object-type"] == "Normal"


# Rename.

def test_rename_moves_the_object(emulator):
    stored = emulator.put_object("b", "old", DATA, headers={"x-yorv-meta-m": "1"})
    reply = call(emulator, "PUT", "/old?rename&name=new%2Fplace", bucket="b")
    assert (reply.status, reply.body) == (200, b"")
    assert not emulator.has_object("b", "old")
    head = call(emulator, "HEAD", "/new/place", bucket="b").headers
    assert (head["ETag"], head["x-yorv-meta-m"]) == (stored["etag"], "1")


@pytest.mark.parametrize("query, headers, status, code", [
    ("?rename&name=taken", {"x-yorv-forbid-overwrite": "true"}, 409, "FileAlreadyExists"),
    ("?rename&name=old", {}, 400, "InvalidArgument"),
    ("?rename", {}, 400, "InvalidArgument"),
    ("?rename&name=", {}, 400, "InvalidArgument"),
])
def test_refused_renames(emulator, query, headers, status, code):
    emulator.put_object("b", "old", b"o")
    emulator.put_object("b", "taken", b"t")
    reply = call(emulator, "PUT", f"/old{query}", bucket="b", headers=headers)
    assert (reply.status, reply.error()["Code"]) == (status, code)
    assert (emulator.get_object("b", "old"), emulator.get_object("b", "taken")) == (b"o", b"t")


def test_rename_replaces_a_target_unless_forbidden(emulator):
    emulator.put_object("b", "old", b"o")
    emulator.put_object("b", "taken", b"t")
    assert call(emulator, "PUT", "/old?rename&name=taken", bucket="b").status == 200
    assert emulator.get_object("b", "taken") == b"o"


def test_rename_of_a_missing_key(emulator):
    emulator.create_bucket("b")
    reply = call(emulator, "PUT", "/nothing?rename&name=x", bucket="b")
    assert (reply.status, reply.headers["x-yorv-ec"]) == (404, "0017-00000003")
