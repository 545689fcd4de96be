"""Object listing (list-type=2): selection, roll-up, paging and the entries' members."""

from __future__ import annotations

import hashlib
import re
from urllib.parse import quote

import pytest
from emulator_wire import call

from tests.emulator.crc64 import crc64_python

KEYS = ["a", "b/1", "b/2", "b/c/3", "c", "d/4", "d/5/6", "e"]


@pytest.fixture
def listed(emulator):
    for key in KEYS:
        emulator.put_object("b", key, key.encode())
    return emulator


def page(emulator, query: str, bucket: str = "b") -> dict:
    return call(emulator, "GET", f"/?list-type=2&fetch-owner=true{query}", bucket=bucket).json()


def entries(listing: dict) -> tuple[list[str], list[str]]:
    return ([entry["Key"] for entry in listing["Contents"]],
            [entry["Prefix"] for entry in listing["CommonPrefixes"]])


@pytest.mark.parametrize("query, keys, prefixes, truncated", [
    ("", KEYS, [], False),
    ("&prefix=b/", ["b/1", "b/2", "b/c/3"], [], False),
    ("&delimiter=/", ["a", "c", "e"], ["b/", "d/"], False),
    ("&prefix=b/&delimiter=/", ["b/1", "b/2"], ["b/c/"], False),
    ("&prefix=d&delimiter=/", [], ["d/"], False),
    ("&start-after=b/2", ["b/c/3", "c", "d/4", "d/5/6", "e"], [], False),
    ("&start-after=b/2&delimiter=/", ["c", "e"], ["b/", "d/"], False),
    ("&max-keys=3", ["a", "b/1", "b/2"], [], True),
    ("&max-keys=3&delimiter=/", ["a", "c"], ["b/"], True),
    ("&max-keys=0", [], [], False),
    ("&max-keys=8", KEYS, [], False),
    ("&prefix=zz", [], [], False),
    ("&delimiter=5", ["a", "b/1", "b/2", "b/c/3", "c", "d/4", "e"], ["d/5"], False),
])
def test_selection_and_roll_up(listed, query, keys, prefixes, truncated):
    listing = page(listed, query)
    assert entries(listing) == (keys, prefixes)
    assert listing["IsTruncated"] is truncated
    assert listing["KeyCount"] == len(keys) + len(prefixes)
    assert ("NextContinuationToken" in listing) is truncated
    assert listing["Name"] == "b"


@pytest.mark.parametrize("delimiter", ["", "/"])
@pytest.mark.parametrize("limit", [1, 2, 3])
def test_pages_join_up_to_the_whole_listing(listed, delimiter, limit):
    whole = entries(page(listed, f"&delimiter={delimiter}"))
    keys: list[str] = []
    prefixes: list[str] = []
    token = None
    for _ in range(len(KEYS) + 1):
        query = f"&delimiter={delimiter}&max-keys={limit}"
        if token:
            query += f"&continuation-token={quote(token, safe='')}"
        listing = page(listed, query)
        assert listing.get("ContinuationToken") == token
        assert listing["KeyCount"] <= limit
        got = entries(listing)
        keys += got[0]
        prefixes += got[1]
        if not listing["IsTruncated"]:
            break
        token = listing["NextContinuationToken"]
    assert (keys, prefixes) == whole


def test_continuation_token_wins_over_start_after(listed):
    first = page(listed, "&max-keys=2")
    token = quote(first["NextContinuationToken"], safe="")
    second = page(listed, f"&max-keys=2&start-after=d/4&continuation-token={token}")
    assert entries(second)[0] == ["b/2", "b/c/3"]
    assert second["StartAfter"] == "d/4"


@pytest.mark.parametrize("query", [
    "&continuation-token=garbage", "&max-keys=-1", "&max-keys=ten", "&encoding-type=base64",
])
def test_malformed_listings_are_refused(listed, query):
    reply = call(listed, "GET", f"/?list-type=2{query}", bucket="b")
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidArgument")


def test_max_keys_above_the_limit_lists_a_thousand(emulator):
    emulator.create_bucket("many")
    for index in range(1001):
        emulator.put_object("many", f"k{index:04d}", b"")
    listing = page(emulator, "&max-keys=5000", bucket="many")
    assert (listing["MaxKeys"], listing["KeyCount"], listing["IsTruncated"]) == (1000, 1000, True)
    rest = page(emulator, "&continuation-token="
                + quote(listing["NextContinuationToken"], safe=""), bucket="many")
    assert entries(rest)[0] == ["k1000"]


def test_entries_describe_their_objects(emulator):
    emulator.put_object("b", "dir/file", b"content", headers={
        "x-yorv-storage-class": "IA", "x-yorv-meta-Colour": "red%20dark",
        "x-yorv-meta-size": "1"})
    call(emulator, "POST", "/log?append&offset=0", bucket="b", body=b"x")
    listing = page(emulator, "&fetch-meta=true")
    first, second = listing["Contents"]
    assert first == {
        "Key": "dir/file", "LastModified": first["LastModified"],
        "ETag": f'"{hashlib.md5(b"content").hexdigest()}"', "Size": 7,
        "Owner": {"ID": "emulator-owner"}, "StorageClass": "IA",
        "HashCrc64ecma": str(crc64_python(b"content")),
        "UserMeta": [{"Key": "x-yorv-meta-colour", "Value": "red%20dark"},
                     {"Key": "x-yorv-meta-size", "Value": "1"}],
        "Type": "Normal"}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", first["LastModified"])
    assert (second["Key"], second["Type"], second["StorageClass"], second["UserMeta"]) == \
        ("log", "Appendable", "STANDARD", [])


def test_owner_and_metadata_only_when_asked(emulator):
    emulator.put_object("b", "k", b"x", headers={"x-yorv-meta-a": "1"})
    listing = call(emulator, "GET", "/?list-type=2", bucket="b").json()
    assert "Owner" not in listing["Contents"][0] and "UserMeta" not in listing["Contents"][0]


def test_url_encoding_of_names(emulator):
    emulator.put_object("b", "dir/a b+ü", b"x")
    emulator.put_object("b", "dir x/y", b"x")
    listing = page(emulator, "&encoding-type=url&delimiter=/&prefix=dir")
    assert listing["EncodingType"] == "url"
    assert entries(listing) == ([], ["dir%20x/", "dir/"])
    listing = page(emulator, "&encoding-type=url&prefix=dir/")
    assert entries(listing)[0] == [quote("dir/a b+ü", safe="/")]
    plain = page(emulator, "&prefix=dir/")
    assert entries(plain)[0] == ["dir/a b+ü"]


def test_listing_a_missing_bucket(emulator):
    reply = call(emulator, "GET", "/?list-type=2", bucket="nothing")
    assert (reply.status, reply.error()["Code"]) == (404, "NoSuchBucket")


def test_other_list_types_are_refused(listed):
    reply = call(listed, "GET", "/?list-type=1", bucket="b")
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidArgument")
