"""Object tagging: read, replace (JSON body with Content-MD5) and delete a tag set."""

from __future__ import annotations

import pytest
from emulator_wire import call, compact, md5_base64


def put_tags(emulator, tags: list[tuple[str, str]] | None, path: str = "/k",
             raw: bytes | None = None, md5: str | None = "auto"):
    body = raw if raw is not None else compact(
        {"TagSet": {"Tags": [{"Key": key, "Value": value} for key, value in tags]}
         if tags else {}})
    headers = {} if md5 is None else {"Content-MD5": md5_base64(body) if md5 == "auto" else md5}
    return call(emulator, "PUT", f"{path}?tagging" if "?" not in path else path + "&tagging",
                bucket="b", body=body, headers=headers)


def get_tags(emulator, path: str = "/k") -> list[tuple[str, str]]:
    reply = call(emulator, "GET", f"{path}?tagging" if "?" not in path else path + "&tagging",
                 bucket="b")
    return [(tag["Key"], tag["Value"]) for tag in reply.json()["TagSet"]["Tags"]]


def test_tags_round_trip_in_order(emulator):
    stored = emulator.put_object("b", "k", b"x", headers={"x-yorv-tagging": "from=put"})
    assert get_tags(emulator) == [("from", "put")]
    tags = [("z", "1"), ("a", 'quote " and ü'), ("empty", "")]
    reply = put_tags(emulator, tags)
    assert (reply.status, reply.body) == (200, b"")
    assert get_tags(emulator) == tags
    head = call(emulator, "HEAD", "/k", bucket="b").headers
    assert (head["x-yorv-tagging-count"], head["ETag"]) == ("3", stored["etag"])
    assert call(emulator, "DELETE", "/k?tagging", bucket="b").status == 204
    assert get_tags(emulator) == []
    assert "x-yorv-tagging-count" not in call(emulator, "HEAD", "/k", bucket="b").headers


def test_an_empty_tag_set_clears_the_tags(emulator):
    emulator.put_object("b", "k", b"x", headers={"x-yorv-tagging": "a=1"})
    assert put_tags(emulator, []).status == 200
    assert get_tags(emulator) == []


@pytest.mark.parametrize("md5, status, code", [
    (None, 400, "InvalidRequest"),
    (md5_base64(b"other"), 400, "BadDigest"),
])
def test_content_md5_is_required_and_checked(emulator, md5, status, code):
    emulator.put_object("b", "k", b"x", headers={"x-yorv-tagging": "a=1"})
    reply = put_tags(emulator, [("b", "2")], md5=md5)
    assert (reply.status, reply.error()["Code"]) == (status, code)
    assert get_tags(emulator) == [("a", "1")]


@pytest.mark.parametrize("raw, code", [
    (b"", "MalformedJSON"),
    (b'{"Tags": []}', "MalformedJSON"),
    (b'{"TagSet": {"Tags": [{"Key": "a"}]}}', "MalformedJSON"),
    (b'{"TagSet": {"Tags": [{"Key": "a", "Value": 1}]}}', "MalformedJSON"),
    (b'{"TagSet": {"Tags": {"Key": "a", "Value": "b"}}}', "MalformedJSON"),
    (b'{"TagSet": {}, "TagSet": {}}', "MalformedJSON"),
    (compact({"TagSet": {"Tags": [{"Key": f"k{n}", "Value": ""} for n in range(11)]}}),
     "InvalidTag"),
    (compact({"TagSet": {"Tags": [{"Key": "a", "Value": "1"}, {"Key": "a", "Value": "2"}]}}),
     "InvalidTag"),
    (compact({"TagSet": {"Tags": [{"Key": "", "Value": "1"}]}}), "InvalidTag"),
    (compact({"TagSet": {"Tags": [{"Key": "k" * 129, "Value": "1"}]}}), "InvalidTag"),
    (compact({"TagSet": {"Tags": [{"Key": "k", "Value": "v" * 257}]}}), "InvalidTag"),
])
def test_refused_tag_sets(emulator, raw, code):
    emulator.put_object("b", "k", b"x", headers={"x-yorv-tagging": "a=1"})
    reply = put_tags(emulator, None, raw=raw)
    assert (reply.status, reply.error()["Code"]) == (400, code)
    assert get_tags(emulator) == [("a", "1")]


@pytest.mark.parametrize("method", ["GET", "PUT", "DELETE"])
def test_tagging_of_a_missing_object(emulator, method):
    emulator.create_bucket("b")
    reply = (put_tags(emulator, [("a", "1")], path="/missing") if method == "PUT"
             else call(emulator, method, "/missing?tagging", bucket="b"))
    assert (reply.status, reply.error()["Code"]) == (404, "NoSuchKey")


def test_tags_of_one_version(emulator):
    emulator.create_bucket("b", versioning=True)
    old = emulator.put_object("b", "k", b"old", headers={"x-yorv-tagging": "v=old"})["version_id"]
    emulator.put_object("b", "k", b"new", headers={"x-yorv-tagging": "v=new"})
    reply = put_tags(emulator, [("v", "changed")], path=f"/k?versionId={old}")
    assert reply.headers["x-yorv-version-id"] == old
    assert get_tags(emulator, f"/k?versionId={old}") == [("v", "changed")]
    assert get_tags(emulator) == [("v", "new")]
    assert call(emulator, "GET", "/k?tagging", bucket="b").headers["x-yorv-version-id"] != old


@pytest.mark.parametrize("header", ["a=1&a=2", "a", "=1"])
def test_refused_tagging_headers_on_upload(emulator, header):
    emulator.create_bucket("b")
    reply = call(emulator, "PUT", "/k", bucket="b", body=b"x", headers={"x-yorv-tagging": header})
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidTag")
