"""Ranged GETs as read streams use them, and the faults that make a ranged
answer wrong: the whole object for a range, a range from another offset, a
short body, a cut connection."""

from __future__ import annotations

import http.client

import pytest
from emulator_wire import call

from tests.emulator.crc64 import crc64_python

DATA = bytes((i * 7 + i // 251) % 256 for i in range(5000))
CRC = str(crc64_python(DATA))


@pytest.mark.parametrize("range_header, first, last", [
    ("bytes=0-99", 0, 99),
    ("bytes=100-", 100, 4999),
    ("bytes=-300", 4700, 4999),
    ("bytes=4096-8191", 4096, 4999),  # a block-aligned range past the end is clamped
    ("bytes=4999-4999", 4999, 4999),
])
def test_ranged_get_answers_206_with_the_whole_objects_crc(emulator, range_header, first, last):
    emulator.put_object("b", "k", DATA)
    reply = call(emulator, "GET", "/k", bucket="b", headers={"Range": range_header})
    assert reply.status == 206
    assert reply.headers["Content-Range"] == f"bytes {first}-{last}/{len(DATA)}"
    assert reply.body == DATA[first:last + 1]
    assert reply.headers["x-yorv-hash-crc64ecma"] == CRC


def test_range_past_the_end_is_416_and_if_match_412(emulator):
    emulator.put_object("b", "k", DATA)
    assert call(emulator, "GET", "/k", bucket="b", headers={"Range": "bytes=5000-"}).status == 416
    etag = call(emulator, "HEAD", "/k", bucket="b").headers["ETag"]
    ok = call(emulator, "GET", "/k", bucket="b", headers={"If-Match": etag, "Range": "bytes=1-2"})
    assert ok.status == 206
    emulator.put_object("b", "k", DATA + b"changed")  # a new version between two reads
    stale = call(emulator, "GET", "/k", bucket="b", headers={"If-Match": etag, "Range": "bytes=1-2"})
    assert stale.status == 412


@pytest.mark.parametrize("fault, status, content_range, body", [
    ({"range_ignored": True}, 200, None, DATA),
    ({"range_shift": 7}, 206, "bytes 1007-2006/5000", DATA[1007:2007]),
    ({"range_shift": -1000}, 206, "bytes 0-999/5000", DATA[0:1000]),
    ({"body_short_after": 10}, 206, "bytes 1000-1009/5000", DATA[1000:1010]),
])
def test_range_faults(emulator, fault, status, content_range, body):
    emulator.put_object("b", "k", DATA)
    emulator.inject(method="GET", key="k", **fault)
    reply = call(emulator, "GET", "/k", bucket="b", headers={"Range": "bytes=1000-1999"})
    assert reply.status == status
    assert reply.headers.get("Content-Range") == content_range
    assert int(reply.headers["Content-Length"]) == len(body)
    assert reply.body == body
    # Used up: the next answer is right again.
    again = call(emulator, "GET", "/k", bucket="b", headers={"Range": "bytes=1000-1999"})
    assert (again.status, again.body) == (206, DATA[1000:2000])


def test_range_fault_leaves_whole_object_gets_alone(emulator):
    emulator.put_object("b", "k", DATA)
    emulator.inject(method="GET", range_shift=5)
    reply = call(emulator, "GET", "/k", bucket="b")
    assert (reply.status, reply.body) == (200, DATA)


def test_cut_connection_mid_ranged_body(emulator):
    emulator.put_object("b", "k", DATA)
    emulator.inject(method="GET", body_cut_after=100)
    with pytest.raises(http.client.IncompleteRead):
        call(emulator, "GET", "/k", bucket="b", headers={"Range": "bytes=0-999"})


@pytest.mark.parametrize("bad", [{"range_ignored": 1}, {"range_shift": "7"},
                                 {"body_short_after": -1}])
def test_bad_range_faults_are_refused(emulator, bad):
    with pytest.raises(Exception):
        emulator.inject(**bad)
