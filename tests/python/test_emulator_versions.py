"""Versions: reading and deleting one version, delete markers, and the version listing."""

from __future__ import annotations

from urllib.parse import quote

import pytest
from emulator_wire import call

from tests.emulator.crc64 import crc64_python


@pytest.fixture
def history(emulator):
    """Key "k" with versions one, two and a delete marker on top; "j" with one version."""
    emulator.create_bucket("v", versioning=True)
    ids = [emulator.put_object("v", "k", data)["version_id"] for data in (b"one", b"two")]
    deleted = call(emulator, "DELETE", "/k", bucket="v")
    ids.append(deleted.headers["x-yorv-version-id"])
    assert deleted.headers["x-yorv-delete-marker"] == "true"
    ids.append(emulator.put_object("v", "j", b"jay")["version_id"])
    return emulator, ids


def test_versions_are_read_by_id(history):
    emulator, (one, two, marker, _) = history
    for version, data in ((one, b"one"), (two, b"two")):
        reply = call(emulator, "GET", f"/k?versionId={version}", bucket="v")
        assert (reply.status, reply.body) == (200, data)
        assert reply.headers["x-yorv-version-id"] == version
        assert reply.headers["x-yorv-hash-crc64ecma"] == str(crc64_python(data))
    current = call(emulator, "GET", "/k", bucket="v")
    assert (current.status, current.headers["x-yorv-delete-marker"]) == (404, "true")
    on_marker = call(emulator, "HEAD", f"/k?versionId={marker}", bucket="v")
    assert (on_marker.status, on_marker.headers["x-yorv-delete-marker"]) == (405, "true")
    missing = call(emulator, "GET", "/k?versionId=nope", bucket="v")
    assert (missing.status, missing.error()["Code"]) == (404, "NoSuchVersion")


def test_deleting_versions(history):
    emulator, (one, two, marker, _) = history
    removed = call(emulator, "DELETE", f"/k?versionId={marker}", bucket="v")
    assert (removed.status, removed.headers["x-yorv-version-id"],
            removed.headers["x-yorv-delete-marker"]) == (204, marker, "true")
    assert call(emulator, "GET", "/k", bucket="v").body == b"two"  # the marker was current
    call(emulator, "DELETE", f"/k?versionId={two}", bucket="v")
    assert call(emulator, "GET", "/k", bucket="v").body == b"one"
    assert "x-yorv-delete-marker" not in \
        call(emulator, "DELETE", f"/k?versionId={one}", bucket="v").headers
    assert call(emulator, "GET", "/k", bucket="v").status == 404


def test_unversioned_objects_are_version_null(emulator):
    emulator.put_object("plain", "k", b"data")
    assert call(emulator, "GET", "/k?versionId=null", bucket="plain").body == b"data"
    assert "x-yorv-version-id" not in call(emulator, "HEAD", "/k", bucket="plain").headers
    listing = call(emulator, "GET", "/?versions", bucket="plain").json()
    assert [(item["Key"], item["VersionId"], item["IsLatest"]) for item in listing["Versions"]] \
        == [("k", "null", True)]
    assert call(emulator, "DELETE", "/k?versionId=null", bucket="plain").status == 204
    assert not emulator.has_object("plain", "k")


def test_version_listing_shows_every_version_newest_first(history):
    emulator, (one, two, marker, jay) = history
    listing = call(emulator, "GET", "/?versions&fetch-meta=true", bucket="v").json()
    assert [(item["Key"], item["VersionId"], item["IsLatest"]) for item in listing["Versions"]] \
        == [("j", jay, True), ("k", two, False), ("k", one, False)]
    assert [(item["Key"], item["VersionId"], item["IsLatest"])
            for item in listing["DeleteMarkers"]] == [("k", marker, True)]
    version = listing["Versions"][1]
    assert (version["Size"], version["HashCrc64ecma"], version["StorageClass"],
            version["Owner"], version["UserMeta"], version["Type"]) == \
        (3, str(crc64_python(b"two")), "STANDARD", {"ID": "emulator-owner"}, [], "Normal")
    assert set(listing["DeleteMarkers"][0]) == {"Key", "LastModified", "IsLatest", "Owner",
                                                "VersionId"}
    assert (listing["Name"], listing["IsTruncated"], listing["MaxKeys"]) == ("v", False, 1000)


@pytest.mark.parametrize("limit", [1, 2, 3])
def test_version_pages_join_up(history, limit):
    emulator = history[0]
    emulator.put_object("v", "dir/a", b"a")
    emulator.put_object("v", "dir/b", b"b")

    def entries(page: dict) -> list[tuple[str, str]]:
        return sorted([(item["Key"], item["VersionId"])
                       for item in page["Versions"] + page["DeleteMarkers"]]
                      + [(item["Prefix"], "") for item in page["CommonPrefixes"]])

    whole = entries(call(emulator, "GET", "/?versions&delimiter=/", bucket="v").json())
    seen: list[tuple[str, str]] = []
    query = f"&delimiter=/&max-keys={limit}"
    for _ in range(10):
        page = call(emulator, "GET", f"/?versions{query}", bucket="v").json()
        seen += entries(page)
        if not page["IsTruncated"]:
            break
        query = (f"&delimiter=/&max-keys={limit}"
                 f"&key-marker={quote(page['NextKeyMarker'], safe='')}")
        if page["NextVersionIdMarker"]:
            query += f"&version-id-marker={page['NextVersionIdMarker']}"
    assert sorted(seen) == whole
    assert ("dir/", "") in whole


@pytest.mark.parametrize("query", ["&version-id-marker=x", "&key-marker=k&version-id-marker=x",
                                   "&max-keys=-2"])
def test_bad_version_markers(history, query):
    reply = call(history[0], "GET", f"/?versions{query}", bucket="v")
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidArgument")


def test_version_listing_by_prefix(history):
    emulator = history[0]
    listing = call(emulator, "GET", "/?versions&prefix=j", bucket="v").json()
    assert [item["Key"] for item in listing["Versions"]] == ["j"]
    assert listing["DeleteMarkers"] == []
