"""File status (GET ?stat) and setting object metadata (POST ?metadata)."""

from __future__ import annotations

import hashlib
import json
import zlib
from datetime import datetime, timezone
from email.utils import parsedate_to_datetime

import pytest
from emulator_wire import call

from tests.emulator.crc64 import crc64_python

DATA = b"status of a file"


def test_file_status_describes_the_object(emulator):
    emulator.put_object("b", "dir/f", DATA)
    reply = call(emulator, "GET", "/dir/f?stat", bucket="b")
    status = reply.json()
    assert set(status) == {"Key", "Size", "LastModified", "CRC32", "CRC64", "ETag", "Type"}
    assert (status["Key"], status["Size"], status["Type"]) == ("dir/f", len(DATA), "Normal")
    assert status["CRC64"] == str(crc64_python(DATA))
    assert status["CRC32"] == str(zlib.crc32(DATA))
    assert status["ETag"] == f'"{hashlib.md5(DATA).hexdigest()}"'
    head = call(emulator, "HEAD", "/dir/f", bucket="b").headers
    listed = datetime.strptime(status["LastModified"], "%Y-%m-%dT%H:%M:%S.%fZ")
    assert listed.replace(tzinfo=timezone.utc, microsecond=0) == \
        parsedate_to_datetime(head["Last-Modified"])
    assert listed.microsecond // 1000 == int(head["x-yorv-last-modified-ns"]) // 1_000_000


def test_file_status_of_an_appendable_object(emulator):
    emulator.create_bucket("b")
    call(emulator, "POST", "/log?append&offset=0", bucket="b", body=b"abc")
    assert call(emulator, "GET", "/log?stat", bucket="b").json()["Type"] == "Appendable"


@pytest.mark.parametrize("bucket_exists, code", [(True, "NoSuchKey"), (False, "NoSuchBucket")])
def test_file_status_of_what_is_missing(emulator, bucket_exists, code):
    if bucket_exists:
        emulator.create_bucket("b")
    reply = call(emulator, "GET", "/nothing?stat", bucket="b")
    assert (reply.status, reply.error()["Code"]) == (404, code)


BEFORE = {"Content-Type": "text/plain", "Cache-Control": "no-cache",
          "x-yorv-meta-a": "1", "x-yorv-meta-b": "2"}


@pytest.mark.parametrize("headers, content_type, cache_control, meta", [
    ({"Content-Type": "image/png", "x-yorv-meta-c": "3"},
     "image/png", None, {"x-yorv-meta-c": "3"}),
    ({"x-yorv-metadata-directive": "REPLACE", "x-yorv-meta-a": "9"},
     "application/octet-stream", None, {"x-yorv-meta-a": "9"}),
    ({"x-yorv-metadata-directive": "REPLACE_NEW", "Content-Type": "image/png",
      "x-yorv-meta-a": "9"},
     "image/png", "no-cache", {"x-yorv-meta-a": "9", "x-yorv-meta-b": "2"}),
])
def test_set_object_meta(emulator, headers, content_type, cache_control, meta):
    stored = emulator.put_object("b", "k", DATA, headers=BEFORE)
    reply = call(emulator, "POST", "/k?metadata", bucket="b", headers=headers)
    assert (reply.status, reply.body) == (200, b"")
    head = call(emulator, "HEAD", "/k", bucket="b").headers
    assert (head["Content-Type"], head.get("Cache-Control")) == (content_type, cache_control)
    assert {name: value for name, value in head.items() if name.startswith("x-yorv-meta-")} \
        == meta
    assert head["ETag"] == stored["etag"]
    assert emulator.get_object("b", "k") == DATA


@pytest.mark.parametrize("path, headers, status, code", [
    ("/k?metadata", {"x-yorv-metadata-directive": "COPY"}, 400, "InvalidArgument"),
    ("/missing?metadata", {}, 404, "NoSuchKey"),
    ("/k?metadata&versionId=nope", {}, 404, "NoSuchVersion"),
])
def test_refused_metadata_changes(emulator, path, headers, status, code):
    emulator.put_object("b", "k", DATA, headers=BEFORE)
    reply = call(emulator, "POST", path, bucket="b", headers=headers)
    assert (reply.status, reply.error()["Code"]) == (status, code)
    assert call(emulator, "HEAD", "/k", bucket="b").headers["x-yorv-meta-a"] == "1"


def test_set_meta_of_one_version(emulator):
    emulator.create_bucket("v", versioning=True)
    old = emulator.put_object("v", "k", b"old")["version_id"]
    emulator.put_object("v", "k", b"new")
    reply = call(emulator, "POST", f"/k?metadata&versionId={old}", bucket="v",
                 headers={"x-yorv-meta-x": "old"})
    assert reply.status == 200
    assert call(emulator, "HEAD", f"/k?versionId={old}", bucket="v").headers["x-yorv-meta-x"] \
        == "old"
    assert "x-yorv-meta-x" not in call(emulator, "HEAD", "/k", bucket="v").headers
    assert json.loads(call(emulator, "GET", "/k?stat", bucket="v").body)["Size"] == 3


@pytest.mark.parametrize("asked, answered", [
    ("dir/f", "dir/f"),        # the key itself
    ("dir", "dir/f"),          # a folder of a flat bucket: the first key below it
    ("dir/", "dir/f"),
    ("d", "dir/f"),            # whatever begins with it: the client decides
])
def test_file_status_of_a_key_with_nothing_stored_at_it(emulator, asked, answered):
    emulator.put_object("b", "dir/f", DATA)
    emulator.put_object("b", "dir/g", DATA)
    status = call(emulator, "GET", f"/{asked}?stat", bucket="b").json()
    assert (status["Key"], status["Size"]) == (answered, len(DATA))


def test_a_folder_of_a_hierarchical_bucket_is_headed_by_its_name(emulator):
    emulator.create_bucket("h", headers={"x-yorv-bucket-type": "hns"})
    assert call(emulator, "PUT", "/p/q/r.bin", bucket="h", body=DATA).status == 200
    for path in ("/p/q", "/p/q/", "/p"):
        head = call(emulator, "HEAD", path, bucket="h")
        assert (head.status, head.headers["x-yorv-directory"]) == (200, "true"), path
    assert "x-yorv-directory" not in call(emulator, "HEAD", "/p/q/r.bin", bucket="h").headers
    assert call(emulator, "HEAD", "/p/none", bucket="h").status == 404
    # A GET of the bare name is no read of a folder.
    assert call(emulator, "GET", "/p/q", bucket="h").status == 404
