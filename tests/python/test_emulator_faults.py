"""Faults that shape a served answer: missing or altered headers, a corrupted
body byte, and an error document inside a success status."""

from __future__ import annotations

import http.client
import json
from collections import Counter

import pytest
from emulator_wire import call, damaged_listing

from tests.emulator.crc64 import crc64_python

DATA = bytes(range(256)) * 10


def test_dropped_and_set_headers_change_only_the_head(emulator):
    emulator.put_object("b", "k", DATA)
    emulator.inject(operation="GetObject", drop_headers=["x-yorv-hash-crc64ecma"],
                    set_headers={"ETag": '"forged"'})
    changed = call(emulator, "GET", "/k", bucket="b")
    assert changed.status == 200 and changed.body == DATA
    assert "x-yorv-hash-crc64ecma" not in changed.headers
    assert changed.headers["ETag"] == '"forged"'
    assert changed.headers["x-yorv-request-id"]
    again = call(emulator, "GET", "/k", bucket="b")
    assert again.headers["x-yorv-hash-crc64ecma"] == str(crc64_python(DATA))


def test_a_wrong_checksum_on_an_upload_answer(emulator):
    emulator.create_bucket("b")
    emulator.inject(method="PUT", set_headers={"x-yorv-hash-crc64ecma": "12345"})
    reply = call(emulator, "PUT", "/k", bucket="b", body=DATA)
    assert (reply.status, reply.headers["x-yorv-hash-crc64ecma"]) == (200, "12345")
    assert emulator.get_object("b", "k") == DATA  # the upload itself happened


@pytest.mark.parametrize("position", [0, 1000, len(DATA) - 1])
def test_corrupted_body_byte(emulator, position):
    emulator.put_object("b", "k", DATA)
    emulator.inject(method="GET", body_corrupt_at=position, body_chunk_size=100)
    reply = call(emulator, "GET", "/k", bucket="b")
    assert reply.status == 200 and len(reply.body) == len(DATA)
    assert [index for index in range(len(DATA)) if reply.body[index] != DATA[index]] == \
        [position]
    assert reply.body[position] == DATA[position] ^ 0xFF
    assert reply.headers["x-yorv-hash-crc64ecma"] == str(crc64_python(DATA))


def test_embedded_error_in_a_copy_answer(emulator):
    emulator.put_object("b", "src", DATA)
    emulator.inject(operation="CopyObject", status=200, embedded_error=True,
                    code="InternalError", message="copy failed", ec="0005-00000001")
    reply = call(emulator, "PUT", "/dst", bucket="b", headers={"x-yorv-copy-source": "b/src"})
    assert reply.status == 200
    body = json.loads(reply.body)
    assert "ETag" not in body
    assert (body["Code"], body["Message"], body["EC"]) == \
        ("InternalError", "copy failed", "0005-00000001")
    assert not emulator.has_object("b", "dst")


def test_embedded_error_in_a_callback_completion(emulator):
    emulator.create_bucket("b")
    upload = json.loads(call(emulator, "POST", "/k?uploads", bucket="b").body)["UploadId"]
    emulator.inject(operation="CompleteMultipartUpload", status=203, embedded_error=True)
    reply = call(emulator, "POST", f"/k?uploadId={upload}", bucket="b",
                 headers={"x-yorv-complete-all": "yes", "x-yorv-callback": "cb"})
    assert (reply.status, json.loads(reply.body)["Code"]) == (203, "InternalError")
    listing = json.loads(call(emulator, "GET", "/?uploads", bucket="b").body)
    assert [item["UploadId"] for item in listing["Uploads"]] == [upload]


def test_an_answer_lost_after_the_commit(emulator):
    emulator.create_bucket("b")
    upload = json.loads(call(emulator, "POST", "/k?uploads", bucket="b").body)["UploadId"]
    call(emulator, "PUT", f"/k?partNumber=1&uploadId={upload}", bucket="b", body=DATA)
    emulator.inject(operation="CompleteMultipartUpload", status=503, after_commit=True)
    complete = {"x-yorv-complete-all": "yes"}
    reply = call(emulator, "POST", f"/k?uploadId={upload}", bucket="b", headers=complete)
    assert reply.status == 503
    # The object was committed all the same; a retry finds the upload gone.
    assert emulator.has_object("b", "k")
    retry = call(emulator, "POST", f"/k?uploadId={upload}", bucket="b", headers=complete)
    assert (retry.status, json.loads(retry.body)["Code"]) == (404, "NoSuchUpload")


def test_a_dropped_answer_follows_work_that_was_done(emulator):
    emulator.create_bucket("gone")
    emulator.inject(operation="DeleteBucket", drop_answer=True)
    with pytest.raises(http.client.RemoteDisconnected):
        call(emulator, "DELETE", "/", bucket="gone")
    (record,) = [r for r in emulator.requests() if r.operation == "DeleteBucket"]
    assert (record.status, record.answer_dropped) == (204, True)
    # The bucket is gone: a second try is told so.
    again = call(emulator, "DELETE", "/", bucket="gone")
    assert (again.status, again.error()["Code"]) == (404, "NoSuchBucket")


@pytest.mark.parametrize("document", [
    {"after_commit": True},
    {"status": 200, "embedded_error": True, "after_commit": True},
    {"embedded_error": True},
    {"status": 503, "embedded_error": True},
    {"status": 204},
    {"drop_headers": "x-yorv-hash-crc64ecma"},
    {"drop_headers": [1]},
    {"set_headers": {"a": 1}},
    {"body_corrupt_at": -1},
    {"body_corrupt_at": "0"},
    {"embedded_error": "yes", "status": 200},
    {"drop_answer": 1},
    {"drop_answer": False},
    {"body_cut_share": 1},
    {"body_short_share": -0.1},
    {"body_short_share": True},
    {"body_short_before": ['"IsTruncated"']},
    {"body_short_share": 0.5, "body_short_before": '"IsTruncated"'},
    {"json_set": {}},
    {"json_set": ["UploadId"]},
])
def test_malformed_shaping_faults_are_refused(emulator, document):
    answer = emulator.admin("POST", "faults", json.dumps(document).encode())
    assert answer.status == 400
    assert emulator.faults() == []


# ---- Faults at random ----

@pytest.mark.parametrize("settings", [
    {"rate": 2}, {"rate": "0.1"}, {"rate": 0.1, "kinds": []}, {"rate": 0.1, "kinds": ["boom"]},
    {"rate": 0.1, "seed": 1.5}, {"rate": 0.1, "bucket": 7}, {"rate": 0.1, "every": 2},
])
def test_random_fault_settings_are_checked(emulator, settings):
    answer = emulator.admin("POST", "chaos", json.dumps(settings).encode(),
                            {"Content-Type": "application/json"})
    assert answer.status == 400, settings


def statuses_under_chaos(emulator, seed):
    emulator.start_chaos(rate=0.5, seed=seed, kinds=["error"], bucket="b")
    statuses = [call(emulator, "HEAD", "/k", bucket="b").status for _ in range(200)]
    return statuses, emulator.stop_chaos()


def test_random_faults_hit_a_share_of_the_matching_requests_reproducibly(emulator):
    emulator.put_object("b", "k", DATA)
    emulator.put_object("other", "k", DATA)
    statuses, described = statuses_under_chaos(emulator, 3)
    faulted = [status for status in statuses if status != 200]
    assert 60 <= len(faulted) <= 140
    assert set(faulted) <= {500, 502, 503, 429}
    assert described["hits"] == {"error": len(faulted)}
    # The same seed draws the same faults for the same requests.
    again, _ = statuses_under_chaos(emulator, 3)
    assert again == statuses
    # Requests that do not match, and admin requests, are never faulted.
    emulator.start_chaos(rate=1, seed=3, kinds=["error"], bucket="b")
    assert call(emulator, "HEAD", "/k", bucket="other").status == 200
    assert emulator.get_object("b", "k") == DATA
    assert emulator.stop_chaos()["hits"] == {}
    assert call(emulator, "HEAD", "/k", bucket="b").status == 200


def test_random_body_faults_fall_only_on_gets(emulator):
    emulator.put_object("b", "k", DATA)
    emulator.start_chaos(rate=1, seed=1, kinds=["corrupt"])
    assert call(emulator, "HEAD", "/k", bucket="b").status == 200
    got = call(emulator, "GET", "/k", bucket="b")
    assert got.status == 200 and len(got.body) == len(DATA)
    assert sum(1 for a, b in zip(got.body, DATA) if a != b) <= 1
    logged = [request.fault for request in emulator.requests()]
    assert logged == [None, "chaos:corrupt"]


def listing_of(emulator, keys):
    for key in keys:
        emulator.put_object("b", key, b"x")
    return call(emulator, "GET", "/?list-type=2&max-keys=2", bucket="b").body


@pytest.mark.parametrize("share, before, ends_with", [
    (0.0, [], b""),
    (0.5, ['"IsTruncated"'], b'"Delimiter":"",'),
    (0.5, [',"IsTruncated"'], b'"Delimiter":""'),
    (0.99, ['{"Key"'], b'"Normal"},'),  # the second entry's start: after the first's comma
    (0.0, ['not there'], b""),
])
def test_a_short_body_is_framed_as_whole(emulator, share, before, ends_with):
    whole = listing_of(emulator, ["a", "b", "c"])
    emulator.inject(operation="ListObjectsType2", body_short_share=share,
                    body_short_before=before)
    reply = call(emulator, "GET", "/?list-type=2&max-keys=2", bucket="b")
    assert reply.status == 200
    assert whole.startswith(reply.body) and len(reply.body) < len(whole)
    assert reply.body.endswith(ends_with)
    assert int(reply.headers["Content-Length"]) == len(reply.body)


def test_json_members_are_replaced_in_a_whole_answer(emulator):
    whole = json.loads(listing_of(emulator, ["a", "b", "c"]))
    emulator.inject(operation="ListObjectsType2",
                    json_set={"IsTruncated": False, "Contents": [], "Extra": None})
    reply = call(emulator, "GET", "/?list-type=2&max-keys=2", bucket="b")
    assert reply.status == 200
    assert int(reply.headers["Content-Length"]) == len(reply.body)
    changed = json.loads(reply.body)
    assert changed == {**whole, "IsTruncated": False, "Contents": [], "Extra": None}


def test_a_cut_share_closes_the_connection_inside_the_body(emulator):
    whole = listing_of(emulator, ["a", "b", "c"])
    emulator.inject(operation="ListObjectsType2", body_cut_share=0.5)
    with pytest.raises(http.client.IncompleteRead) as cut:
        call(emulator, "GET", "/?list-type=2&max-keys=2", bucket="b")
    assert cut.value.partial == whole[:len(whole) // 2]


def test_random_listing_faults_fall_only_on_listings_and_only_when_asked(emulator):
    whole = listing_of(emulator, ["a", "b", "c"])
    # Not asked for: the default kinds never shape a listing's body.
    emulator.start_chaos(rate=1, seed=4, kinds=["cut", "corrupt"])
    assert call(emulator, "GET", "/?list-type=2&max-keys=2", bucket="b").body == whole
    emulator.start_chaos(rate=1, seed=4, kinds=["list_short", "list_cut"])
    assert call(emulator, "GET", "/a", bucket="b").body == b"x"
    seen = Counter(damaged_listing(whole, lambda: call(emulator, "GET", "/?list-type=2&max-keys=2",
                                                       bucket="b"))
                   for _ in range(30))
    cut, short = seen["list_cut"], seen["list_short"]
    assert emulator.stop_chaos()["hits"] == {"list_cut": cut, "list_short": short}
    assert cut and short


def test_an_upload_whose_creation_answer_was_lost_is_not_announced(emulator):
    emulator.create_bucket("b")
    emulator.inject(operation="CreateMultipartUpload", drop_answer=True)
    with pytest.raises((ConnectionError, http.client.HTTPException)):
        call(emulator, "POST", "/k?uploads", bucket="b")
    created = call(emulator, "POST", "/k?uploads", bucket="b").json()
    uploads = sorted(emulator.uploads(), key=lambda upload: upload["announced"])
    assert [(u["bucket"], u["key"], u["announced"]) for u in uploads] == \
        [("b", "k", False), ("b", "k", True)]
    assert uploads[1]["upload_id"] == created["UploadId"]
