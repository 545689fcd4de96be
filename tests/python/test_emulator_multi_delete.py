"""Multi-object delete: the JSON body, its Content-MD5, and the Deleted/Error answer."""

from __future__ import annotations

import pytest
from emulator_wire import call, compact, md5_base64


def delete(emulator, document: object, bucket: str = "b", query: str = "",
           md5: str | None = "auto", raw: bytes | None = None):
    body = raw if raw is not None else compact(document)
    headers = {} if md5 is None else {"Content-MD5": md5_base64(body) if md5 == "auto" else md5}
    return call(emulator, "POST", f"/?delete{query}", bucket=bucket, body=body, headers=headers)


def keys_left(emulator, bucket: str = "b") -> list[str]:
    listing = call(emulator, "GET", "/?list-type=2", bucket=bucket).json()
    return [entry["Key"] for entry in listing["Contents"]]


def test_deletes_the_listed_keys(emulator):
    for key in ("a", "b", "c"):
        emulator.put_object("b", key, b"x")
    reply = delete(emulator, {"Objects": [{"Key": "a"}, {"Key": "missing"}, {"Key": "c"}],
                              "Quiet": False})
    assert reply.json() == {"Deleted": [{"Key": "a"}, {"Key": "missing"}, {"Key": "c"}],
                            "Error": []}
    assert keys_left(emulator) == ["b"]


def test_quiet_lists_only_failures(emulator):
    emulator.put_object("b", "a", b"x")
    reply = delete(emulator, {"Objects": [{"Key": "a"}, {"Key": "k" * 1025}], "Quiet": True})
    assert reply.json() == {"Deleted": [], "Error": [{
        "Key": "k" * 1025, "VersionId": "", "Code": "KeyTooLongError",
        "Message": "Your key is too long."}]}
    assert keys_left(emulator) == []


@pytest.mark.parametrize("md5, status, code", [
    (None, 400, "InvalidRequest"),
    (md5_base64(b"another body"), 400, "BadDigest"),
    ("not base64", 400, "InvalidDigest"),
])
def test_content_md5_is_required_and_checked(emulator, md5, status, code):
    emulator.put_object("b", "a", b"x")
    reply = delete(emulator, {"Objects": [{"Key": "a"}], "Quiet": False}, md5=md5)
    assert (reply.status, reply.error()["Code"]) == (status, code)
    assert keys_left(emulator) == ["a"]


@pytest.mark.parametrize("raw", [
    b"",
    b"not json",
    b'{"Objects": [{"Key": "a"}], "Objects": [{"Key": "a"}]}',
    b'{"Objects": [{"Key": "a", "Key": "b"}]}',
    b'{"Objects": []}',
    b'{"Quiet": true}',
    b'{"Objects": null}',
    b'{"Objects": [{"Key": 1}]}',
    b'{"Objects": [{"Key": ""}]}',
    b'{"Objects": ["a"]}',
    b'{"Objects": [{"Key": "a"}], "Quiet": "false"}',
    b'{"Objects": [{"Key": "a", "VersionId": 7}]}',
    b'[{"Key": "a"}]',
    b'{"Objects": [{"Key": "a"}]} trailing',
])
def test_malformed_bodies_are_refused(emulator, raw):
    emulator.put_object("b", "a", b"x")
    reply = delete(emulator, None, raw=raw)
    assert (reply.status, reply.error()["Code"]) == (400, "MalformedJSON")
    assert keys_left(emulator) == ["a"]


def test_at_most_a_thousand_keys(emulator):
    emulator.create_bucket("b")
    reply = delete(emulator, {"Objects": [{"Key": f"k{n}"} for n in range(1001)]})
    assert (reply.status, reply.error()["Code"]) == (400, "MalformedJSON")
    assert delete(emulator, {"Objects": [{"Key": f"k{n}"} for n in range(1000)]}).status == 200


def test_folders_of_a_hierarchical_bucket(emulator):
    emulator.create_bucket("t", headers={"x-yorv-bucket-type": "hns"})
    emulator.put_object("t", "full/x", b"x")
    emulator.put_object("t", "empty/", b"")
    document = {"Objects": [{"Key": "full/"}, {"Key": "empty/"}], "Quiet": False}
    reply = delete(emulator, document, bucket="t")
    body = reply.json()
    assert body["Deleted"] == [{"Key": "empty/"}]
    assert [(item["Key"], item["Code"]) for item in body["Error"]] == \
        [("full/", "DirectoryNotEmpty")]
    assert keys_left(emulator, "t") == ["full/", "full/x"]
    recursive = delete(emulator, document, bucket="t", query="&recursive=true&skipTrash=true")
    assert recursive.json()["Error"] == []
    assert keys_left(emulator, "t") == []


def test_versions_and_delete_markers(emulator):
    emulator.create_bucket("v", versioning=True)
    old = emulator.put_object("v", "k", b"old")["version_id"]
    emulator.put_object("v", "k", b"new")
    reply = delete(emulator, {"Objects": [{"Key": "k", "VersionId": old}, {"Key": "k"}],
                              "Quiet": False}, bucket="v")
    first, second = reply.json()["Deleted"]
    assert first == {"Key": "k", "VersionId": old}
    assert (second["Key"], second["DeleteMarker"]) == ("k", True)
    assert second["DeleteMarkerVersionId"]
    assert call(emulator, "GET", "/k", bucket="v").status == 404


def test_multi_delete_on_a_missing_bucket(emulator):
    reply = delete(emulator, {"Objects": [{"Key": "a"}]}, bucket="nothing")
    assert (reply.status, reply.error()["Code"]) == (404, "NoSuchBucket")
