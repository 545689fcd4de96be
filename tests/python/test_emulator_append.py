"""Appends (flat buckets) and modifies (hierarchical buckets): writes at the
object's end, with offset checks, conditions and the whole object's CRC-64."""

from __future__ import annotations

import hashlib

import pytest
from emulator_wire import call, md5_base64

from tests.emulator.crc64 import crc64_python

HNS = {"x-yorv-bucket-type": "hns"}


def append(emulator, key: str, offset: int, body: bytes, bucket: str = "flat",
           headers: dict | None = None):
    return call(emulator, "POST", f"/{key}?append&offset={offset}", bucket=bucket, body=body,
                headers=headers)


def modify(emulator, key: str, offset: int, body: bytes, bucket: str = "tree",
           headers: dict | None = None):
    return call(emulator, "POST", f"/{key}?modify&offset={offset}", bucket=bucket, body=body,
                headers=headers)


@pytest.fixture
def buckets(emulator):
    emulator.create_bucket("flat")
    emulator.create_bucket("tree", headers=HNS)
    return emulator


def test_appends_grow_an_appendable_object(buckets):
    pieces = [b"first ", b"", b"second " * 1000, b"third"]
    offset = 0
    for piece in pieces:
        reply = append(buckets, "log", offset, piece,
                       headers={"Content-Type": "text/plain", "x-yorv-meta-Who": "w"})
        offset += len(piece)
        whole = b"".join(pieces)[:offset]
        assert reply.status == 200
        assert reply.headers["x-yorv-next-append-offset"] == str(offset)
        assert reply.headers["x-yorv-hash-crc64ecma"] == str(crc64_python(whole))
        assert reply.headers["ETag"] == f'"{hashlib.md5(whole).hexdigest()}"'
    head = call(buckets, "HEAD", "/log", bucket="flat")
    assert head.headers["x-yorv-object-type"] == "Appendable"
    assert head.headers["x-yorv-next-append-offset"] == str(offset)
    assert (head.headers["Content-Type"], head.headers["x-yorv-meta-who"]) == ("text/plain", "w")
    assert call(buckets, "GET", "/log", bucket="flat").body == b"".join(pieces)


@pytest.mark.parametrize("setup, offset, headers, status, code, next_offset", [
    ("appendable", 3, {}, 409, "PositionNotEqualToLength", "5"),
    ("appendable", 0, {}, 409, "PositionNotEqualToLength", "5"),
    ("none", 4, {}, 409, "PositionNotEqualToLength", "0"),
    ("normal", 5, {}, 409, "ObjectNotAppendable", None),
    ("appendable", 5, {"x-yorv-if-match": '"other"'}, 412, "PreconditionFailed", None),
    ("appendable", 5, {"If-None-Match": "*"}, 412, "PreconditionFailed", None),
    ("appendable", 5, {"Content-MD5": md5_base64(b"not the body")}, 400, "BadDigest", None),
    ("appendable", 5, {"x-yorv-storage-class": "FROZEN"}, 400, "InvalidArgument", None),
])
def test_refused_appends_change_nothing(buckets, setup, offset, headers, status, code,
                                        next_offset):
    if setup == "appendable":
        assert append(buckets, "k", 0, b"12345").status == 200
    elif setup == "normal":
        buckets.put_object("flat", "k", b"12345")
    before = buckets.get_object("flat", "k") if setup != "none" else None
    reply = append(buckets, "k", offset, b"more", headers=headers)
    assert (reply.status, reply.error()["Code"]) == (status, code)
    assert reply.headers.get("x-yorv-next-append-offset") == next_offset
    assert (buckets.get_object("flat", "k") if setup != "none" else None) == before


@pytest.mark.parametrize("query", ["?append", "?append&offset=-1", "?append&offset=x"])
def test_append_needs_an_offset(buckets, query):
    reply = call(buckets, "POST", f"/k{query}", bucket="flat", body=b"x")
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidArgument")


def test_append_with_the_right_etag_condition(buckets):
    etag = append(buckets, "k", 0, b"ab").headers["ETag"]
    assert append(buckets, "k", 2, b"cd", headers={"x-yorv-if-match": etag}).status == 200
    assert buckets.get_object("flat", "k") == b"abcd"


def test_each_road_belongs_to_its_kind_of_bucket(buckets):
    # An append on a hierarchical bucket, or a modify on a flat one, is the
    # client taking the wrong road.
    buckets.put_object("tree", "k", b"")
    buckets.put_object("flat", "k", b"")
    for reply in (append(buckets, "k", 0, b"x", bucket="tree"),
                  modify(buckets, "k", 0, b"x", bucket="flat")):
        assert (reply.status, reply.error()["Code"]) == (400, "InvalidRequest")
    assert buckets.get_object("tree", "k") == buckets.get_object("flat", "k") == b""


def test_modify_writes_at_the_end_of_an_existing_object(buckets):
    etag = buckets.put_object("tree", "dir/f", b"")["etag"]
    first = modify(buckets, "dir/f", 0, b"hello ", headers={"x-yorv-if-match": etag})
    assert first.status == 200
    assert first.headers["x-yorv-next-modify-offset"] == "6"
    second = modify(buckets, "dir/f", 6, b"world")
    assert second.headers["x-yorv-next-modify-offset"] == "11"
    assert second.headers["x-yorv-hash-crc64ecma"] == str(crc64_python(b"hello world"))
    assert buckets.get_object("tree", "dir/f") == b"hello world"
    head = call(buckets, "HEAD", "/dir/f", bucket="tree")
    assert head.headers["x-yorv-object-type"] == "Normal"
    assert head.headers["ETag"] == second.headers["ETag"]


@pytest.mark.parametrize("setup, offset, headers, status, code, ec, next_offset", [
    (None, 0, {}, 404, "NoSuchKey", "0017-00000003", None),
    (b"12345", 0, {}, 409, "PositionNotEqualToLength", "", "5"),
    (b"12345", 6, {}, 409, "PositionNotEqualToLength", "", "5"),
    (b"", 0, {"x-yorv-if-match": '"stale"'}, 412, "PreconditionFailed", "", None),
])
def test_refused_modifies_change_nothing(buckets, setup, offset, headers, status, code, ec,
                                         next_offset):
    if setup is not None:
        buckets.put_object("tree", "k", setup)
    reply = modify(buckets, "k", offset, b"new", headers=headers)
    assert (reply.status, reply.error()["Code"], reply.error()["EC"]) == (status, code, ec)
    assert reply.headers.get("x-yorv-next-modify-offset") == next_offset
    assert (buckets.get_object("tree", "k") if setup is not None else None) == setup


def test_modify_of_a_folder_is_refused(buckets):
    buckets.put_object("tree", "dir/f", b"")
    reply = modify(buckets, "dir/", 0, b"x")
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidArgument")
