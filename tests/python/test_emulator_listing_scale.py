"""Listings at scale: generated keys served from the bucket's sorted index, nested
prefixes rolled up at every level, metadata of generated entries, and the index
following every change of the bucket."""

from __future__ import annotations

import time
from urllib.parse import quote

import pytest
from emulator_wire import call

MILLION = 1_000_000


def page(emulator, bucket: str, query: str) -> dict:
    return call(emulator, "GET", f"/?list-type=2{query}", bucket=bucket).json()


def keys(listing: dict) -> list[str]:
    return [entry["Key"] for entry in listing["Contents"]]


def prefixes(listing: dict) -> list[str]:
    return [entry["Prefix"] for entry in listing["CommonPrefixes"]]


def test_a_million_generated_keys_page_like_any_other(emulator):
    answer = emulator.generate_objects("big", "k/", MILLION)
    assert answer == {"count": MILLION, "first": "k/000000", "last": "k/999999"}
    started = time.monotonic()
    first = page(emulator, "big", "")
    assert keys(first)[:2] == ["k/000000", "k/000001"] and len(keys(first)) == 1000
    token = quote(first["NextContinuationToken"], safe="")
    second = page(emulator, "big", f"&continuation-token={token}")
    assert keys(second)[0] == "k/001000"
    middle = page(emulator, "big", "&start-after=k/499999&max-keys=2")
    assert keys(middle) == ["k/500000", "k/500001"]
    last = page(emulator, "big", "&start-after=k/999998")
    assert (keys(last), last["IsTruncated"]) == (["k/999999"], False)
    # One roll-up over the million keys is one entry, found without a walk
    # through them.
    rolled = page(emulator, "big", "&delimiter=/")
    assert (keys(rolled), prefixes(rolled), rolled["IsTruncated"]) == ([], ["k/"], False)
    # Served from the index: no sort of the bucket per page. Far below what a
    # sort of a million keys per page would take, even on a loaded machine.
    assert time.monotonic() - started < 20


def test_generated_keys_interleave_with_stored_ones(emulator):
    emulator.put_object("mix", "a/05", b"x")
    emulator.generate_objects("mix", "a/", 3, width=2, start=4)
    emulator.generate_objects("mix", "a/", 2, width=2)
    assert keys(page(emulator, "mix", "")) == ["a/00", "a/01", "a/04", "a/05", "a/06"]
    # Like a put, a generated object replaces what was stored at its key.
    assert emulator.get_object("mix", "a/05") == b""
    assert call(emulator, "HEAD", "/a/00", bucket="mix").status == 200


def test_nested_prefixes_roll_up_at_every_level(emulator):
    for prefix in ("t/a/", "t/a/x/", "t/b/", "t/b/y/z/"):
        emulator.generate_objects("tree", prefix, 3)
    assert prefixes(page(emulator, "tree", "&delimiter=/")) == ["t/"]
    level = page(emulator, "tree", "&delimiter=/&prefix=t/")
    assert (keys(level), prefixes(level)) == ([], ["t/a/", "t/b/"])
    level = page(emulator, "tree", "&delimiter=/&prefix=t/a/")
    assert (keys(level), prefixes(level)) == (["t/a/0", "t/a/1", "t/a/2"], ["t/a/x/"])
    level = page(emulator, "tree", "&delimiter=/&prefix=t/b/y/")
    assert (keys(level), prefixes(level)) == ([], ["t/b/y/z/"])
    # Paging one entry at a time visits each once, a common prefix included.
    seen, token = [], None
    while True:
        query = "&delimiter=/&prefix=t/a/&max-keys=1"
        if token is not None:
            query += "&continuation-token=" + quote(token, safe="")
        listing = page(emulator, "tree", query)
        seen += keys(listing) + prefixes(listing)
        if not listing["IsTruncated"]:
            break
        token = listing["NextContinuationToken"]
    assert seen == ["t/a/0", "t/a/1", "t/a/2", "t/a/x/"]


def test_generated_entries_carry_their_metadata_when_asked(emulator):
    emulator.generate_objects("meta", "m", 2, size=5, metadata={"team": "blue"})
    listing = page(emulator, "meta", "&fetch-meta=true")
    for entry in listing["Contents"]:
        assert entry["Size"] == 5
        assert entry["UserMeta"] == [{"Key": "x-yorv-meta-team", "Value": "blue"}]
    assert emulator.get_object("meta", "m0") == bytes(range(5))


def test_the_index_follows_deletes_and_overwrites(emulator):
    emulator.generate_objects("d", "k", 5)
    assert call(emulator, "DELETE", "/k2", bucket="d").status == 204
    emulator.put_object("d", "k3", b"new")
    emulator.put_object("d", "k10", b"new")
    assert keys(page(emulator, "d", "")) == ["k0", "k1", "k10", "k3", "k4"]


@pytest.mark.parametrize("plan, message", [
    ({"count": -1}, "count"),
    ({"count": 1, "width": 0}, "width"),
    ({"count": 1, "colour": "red"}, "unknown"),
    ({"count": 1, "metadata": {"a": 1}}, "metadata"),
])
def test_malformed_generation_is_refused(emulator, plan, message):
    import json
    answer = emulator.admin("POST", "generate/g", json.dumps(plan).encode(),
                            {"Content-Type": "application/json"})
    assert answer.status == 400 and message in answer.json()["error"]
