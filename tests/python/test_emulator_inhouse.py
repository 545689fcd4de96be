"""The emulator's in-house face and its discovery stand-ins, driven with
hand-signed requests: what the client tests rely on."""

from __future__ import annotations

import http.client
import json
import time
import urllib.error
import urllib.request
from typing import Iterator

import pytest
from emulator_wire import damaged_listing

from tests.emulator.inhouse_control import InhouseEmulator
from tests.emulator.inhouse_signature import signature, string_to_sign

AK, SK, TOKEN = "INAK", "INSK", "INTOKEN"


@pytest.fixture(scope="module")
def inhouse_process() -> Iterator[InhouseEmulator]:
    with InhouseEmulator("--ak", AK, "--sk", SK, faces=2) as emulator:
        yield emulator


@pytest.fixture
def inhouse(inhouse_process: InhouseEmulator) -> InhouseEmulator:
    inhouse_process.reset()
    inhouse_process.create_bucket("bkt")
    return inhouse_process


def _get(url: str, headers: dict[str, str] | None = None) -> tuple[int, dict[str, str], bytes]:
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def test_objects_round_trip_with_their_checksums(inhouse: InhouseEmulator) -> None:
    stored = inhouse.signed_request("PUT", "bkt", "a/b c", body=b"hello", ak=AK, sk=SK,
                                    headers={"x-yorv-meta-colour": "red"})
    assert stored.status == 200
    assert stored.headers["x-yorv-hash-crc64ecma"] == inhouse.put_object("bkt", "x", b"hello")["crc64"]
    got = inhouse.signed_request("GET", "bkt", "a/b c", ak=AK, sk=SK, headers={"Range": "bytes=1-3"})
    assert (got.status, got.body, got.headers["Content-Range"]) == (206, b"ell", "bytes 1-3/5")
    # Stored as sent (urllib capitalises names), read in any case.
    assert {k.lower(): v for k, v in got.headers.items()}["x-yorv-meta-colour"] == "red"
    listed = inhouse.signed_request("GET", "bkt", query=[("list-type", "2"), ("fetch-meta", "true")],
                                    ak=AK, sk=SK)
    page = json.loads(listed.body)
    assert page["success"] == 0
    [entry] = [o for o in page["payload"]["objects"] if o["key"] == "a/b c"]
    assert [(m["key"].lower(), m["value"]) for m in entry["userMeta"]] == [
        ("x-yorv-meta-colour", "red")]
    # Listing times are HTTP dates.
    assert entry["lastModified"].endswith(" GMT")


@pytest.mark.parametrize("case", ["wrong secret", "expired", "unsigned", "malformed", "token missing"])
def test_signature_refusals(inhouse: InhouseEmulator, case: str) -> None:
    if case == "token missing":
        inhouse.configure_auth(credentials=[{"access_key": AK, "secret_key": SK,
                                             "security_token": TOKEN}])
    kwargs: dict = {"ak": AK, "sk": SK}
    headers: dict[str, str] = {}
    if case == "wrong secret":
        kwargs["sk"] = "WRONG"
    elif case == "expired":
        kwargs["expiration"] = int(time.time()) - 5
    elif case == "unsigned":
        kwargs = {}
    elif case == "malformed":
        kwargs = {}
        headers["X-Yorv-Signature"] = "YORV-HMAC-SHA256 nonsense"
    answer = inhouse.signed_request("PUT", "bkt", "k", body=b"x", headers=headers, **kwargs)
    assert answer.status == 403
    error = json.loads(answer.body)["error"]
    assert error["code"] == 403 and error["request_id"] == answer.headers["x-yorv-request-id"]
    assert not inhouse.has_object("bkt", "k")


def test_bucket_key_clients_sign_with_the_bucket(inhouse: InhouseEmulator) -> None:
    answer = inhouse.signed_request("PUT", "bkt", "k", body=b"x", ak="bkt", sk=AK)
    assert answer.status == 200
    assert inhouse.signed_request("PUT", "bkt", "k", body=b"x", ak="bkt", sk=SK).status == 403


def test_multipart_with_a_plain_text_part_list(inhouse: InhouseEmulator) -> None:
    created = inhouse.signed_request("POST", "bkt", "big", query=[("uploads", "")], ak=AK, sk=SK)
    upload_id = json.loads(created.body)["payload"]["uploadID"]
    etags = []
    for number, data in ((1, b"a" * 10), (2, b"b" * 5)):
        part = inhouse.signed_request("PUT", "bkt", "big", body=data, ak=AK, sk=SK,
                                      query=[("uploadID", upload_id), ("partNumber", str(number))])
        assert part.status == 200
        etags.append(part.headers["X-Yorv-ETag"])
    document = f"1:{etags[0]},2:{etags[1]}".encode()
    done = inhouse.signed_request("POST", "bkt", "big", body=document, ak=AK, sk=SK,
                                  query=[("uploadID", upload_id)])
    assert done.status == 200 and done.headers["ETag"].endswith('-2"')
    assert inhouse.get_object("bkt", "big") == b"a" * 10 + b"b" * 5
    wrong = inhouse.signed_request("POST", "bkt", "big", body=b"1:nope", ak=AK, sk=SK,
                                   query=[("uploadID", upload_id)])
    assert wrong.status == 404, "the upload is gone once completed"


def test_faults_by_port_and_closed_faces(inhouse: InhouseEmulator) -> None:
    first, second = inhouse.faces
    inhouse.inject_inhouse(port=first, status=503, retry_after=1)
    failed = inhouse.signed_request("HEAD", "bkt", "k", ak=AK, sk=SK, face=0)
    assert (failed.status, failed.headers.get("Retry-After")) == (503, "1")
    inhouse.put_object("bkt", "k", b"x")
    assert inhouse.signed_request("HEAD", "bkt", "k", ak=AK, sk=SK, face=1).status == 200
    assert [(r.port, r.status) for r in inhouse.inhouse_requests()] == [(first, 503), (second, 200)]
    inhouse.set_face(second, up=False)
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(inhouse.face_endpoint(1), timeout=5)
    inhouse.reset()
    inhouse.create_bucket("bkt")
    assert inhouse.signed_request("HEAD", "bkt", "k", ak=AK, sk=SK, face=1).status == 404


# A fault may name query values, such as one part of an upload: only the
# request that carries them meets it.
def test_faults_match_query_values(inhouse: InhouseEmulator) -> None:
    inhouse.put_object("bkt", "k", b"x")
    inhouse.inject_inhouse(query_values={"partNumber": "7"}, status=503)
    served = [inhouse.signed_request("HEAD", "bkt", "k", query=[("partNumber", number)],
                                     ak=AK, sk=SK).status for number in ("6", "7", "7")]
    assert served == [200, 503, 200]


def test_random_faults_speak_the_inhouse_wire_on_every_face(inhouse: InhouseEmulator) -> None:
    inhouse.put_object("bkt", "k", b"hello")
    # The public face's random faults do not reach the in-house faces.
    inhouse.start_chaos(rate=1, seed=2)
    assert inhouse.signed_request("GET", "bkt", "k", ak=AK, sk=SK).body == b"hello"
    inhouse.stop_chaos()
    inhouse.start_inhouse_chaos(rate=1, seed=2, kinds=["error"])
    for face in (0, 1):
        failed = inhouse.signed_request("HEAD", "bkt", "k", ak=AK, sk=SK, face=face)
        assert failed.status in (500, 502, 503, 429)
        failed = inhouse.signed_request("GET", "bkt", "k", ak=AK, sk=SK, face=face)
        error = json.loads(failed.body)["error"]
        assert error["code"] == failed.status
        assert error["request_id"] == failed.headers["x-yorv-request-id"]
    # Body faults fall only on reads (of a body longer than the span their
    # offsets are drawn from).
    large = bytes(range(256)) * 8192
    inhouse.put_object("bkt", "large", large)
    inhouse.start_inhouse_chaos(rate=1, seed=2, kinds=["corrupt"])
    assert inhouse.signed_request("HEAD", "bkt", "large", ak=AK, sk=SK).status == 200
    damaged = inhouse.signed_request("GET", "bkt", "large", ak=AK, sk=SK)
    assert len(damaged.body) == len(large)
    assert sum(1 for a, b in zip(damaged.body, large) if a != b) == 1
    assert inhouse.stop_inhouse_chaos()["hits"] == {"corrupt": 1}
    assert [r.fault for r in inhouse.inhouse_requests()][-2:] == [None, "chaos:corrupt"]
    assert inhouse.signed_request("GET", "bkt", "k", ak=AK, sk=SK).body == b"hello"


def test_random_listing_faults_shorten_or_cut_inhouse_listings(inhouse: InhouseEmulator) -> None:
    for key in ("a", "b", "c"):
        inhouse.put_object("bkt", key, b"x")
    query = [("list-type", "2"), ("max-keys", "2")]
    whole = inhouse.signed_request("GET", "bkt", query=query, ak=AK, sk=SK).body
    for kind in ("list_short", "list_cut"):
        inhouse.start_inhouse_chaos(rate=1, seed=3, kinds=[kind])
        assert inhouse.signed_request("GET", "bkt", "a", ak=AK, sk=SK).body == b"x"
        for _ in range(10):
            assert damaged_listing(whole, lambda: inhouse.signed_request(
                "GET", "bkt", query=query, ak=AK, sk=SK)) == kind
        assert inhouse.stop_inhouse_chaos()["hits"] == {kind: 10}


def test_an_upload_whose_start_answer_was_lost_is_not_announced(inhouse: InhouseEmulator) -> None:
    inhouse.inject_inhouse(operation="CreateMultipartUpload", status=502, after_commit=True)
    assert inhouse.signed_request("POST", "bkt", "big", query=[("uploads", "")], ak=AK,
                                  sk=SK).status == 502
    created = inhouse.signed_request("POST", "bkt", "big", query=[("uploads", "")], ak=AK, sk=SK)
    upload_id = json.loads(created.body)["payload"]["uploadID"]
    assert sorted((u["upload_id"] == upload_id, u["announced"]) for u in inhouse.uploads()) == [
        (False, False), (True, True)]


def test_discovery_agent_renews_by_hash(inhouse: InhouseEmulator) -> None:
    inhouse.register_service("svc", inhouse.faces, weights=[3, None])
    url = f"http://127.0.0.1:{inhouse.agent_port}/v1/lookup/name?name=svc"
    status, headers, body = _get(url)
    assert status == 200
    assert json.loads(body) == [{"Host": "127.0.0.1", "Port": inhouse.faces[0], "Tags": {"weight": "3"}},
                                {"Host": "127.0.0.1", "Port": inhouse.faces[1], "Tags": {}}]
    result_hash = headers["X-Consul-Result-Hash"]
    assert _get(url, {"X-Consul-Result-Hash": result_hash})[0] == 304
    inhouse.register_service("svc", inhouse.faces[:1])
    assert _get(url, {"X-Consul-Result-Hash": result_hash})[0] == 200
    inhouse.register_service("down", [], status=503, body="busy")
    assert _get(url.replace("svc", "down"))[:3:2] == (503, b"busy")
    # The naming service is registered under its own name.
    vexo = json.loads(_get(url.replace("svc", "yorv.access.vexo"))[2])
    assert vexo[0]["Port"] == inhouse.naming_port


def test_naming_service_answers_per_bucket(inhouse: InhouseEmulator) -> None:
    url = f"http://127.0.0.1:{inhouse.naming_port}/vexo/GetQUIBInfo?bucket=bkt&idc=dc1"
    assert _get(url)[0] == 404
    inhouse.set_naming("bkt", quib="svc.a", update_time=7)
    status, _, body = _get(url, {"x-yorv-remote-quib": "caller"})
    assert status == 200
    assert json.loads(body)["quib_info"]["quib"][0]["quib"] == "svc.a"
    inhouse.set_naming("bkt", status=500)
    assert _get(url)[0] == 500
    logged = inhouse.naming_requests()
    assert ["x-yorv-remote-quib", "caller"] in [[k.lower(), v] for k, v in logged[1]["headers"]]


# A conditional put whose body is still arriving when another put replaces
# (or creates) the object: its condition holds for the object it replaces at
# the end, not for the one there when its head came in.
@pytest.mark.parametrize("before, condition, refusal", [
    (b"old", "x-yorv-if-match", 412),
    (None, "x-yorv-forbid-overwrite", 409),
], ids=["if-match", "forbid-overwrite"])
def test_a_put_condition_holds_for_the_object_its_body_replaces(
        inhouse: InhouseEmulator, before, condition, refusal) -> None:
    if before is not None:
        stored = inhouse.signed_request("PUT", "bkt", "k", body=before, ak=AK, sk=SK)
        condition_value = stored.headers["ETag"]
    else:
        condition_value = "true"
    body = b"slow body"
    headers = inhouse.signed_headers("PUT", "bkt", "k",
                                     headers={condition: condition_value,
                                              "Content-Length": str(len(body))},
                                     ak=AK, sk=SK)
    slow = http.client.HTTPConnection("127.0.0.1", inhouse.faces[0], timeout=30)
    try:
        slow.putrequest("PUT", "/bkt/k", skip_accept_encoding=True)
        for name, value in headers.items():
            slow.putheader(name, value)
        slow.endheaders(body[:-1])
        # The face has the slow put once it logged it: it checked the
        # condition then, and waits for the body's last byte.
        deadline = time.monotonic() + 30
        while not any(r.operation == "PutObject" and r.raw.get("status") is None
                      for r in inhouse.inhouse_requests()):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert inhouse.signed_request("PUT", "bkt", "k", body=b"meanwhile", ak=AK,
                                      sk=SK).status == 200
        slow.send(body[-1:])
        assert slow.getresponse().status == refusal
    finally:
        slow.close()
    assert inhouse.signed_request("GET", "bkt", "k", ak=AK, sk=SK).body == b"meanwhile"


# The object "obj" as a test row needs it, and the condition header the row
# holds a write to: the stored etag, another one, an etag of an absent
# object, or forbid-overwrite.
def _write_condition(inhouse: InhouseEmulator, held_to: str) -> dict[str, str]:
    if held_to != "absent":
        inhouse.signed_request("PUT", "bkt", "obj", body=b"before", ak=AK, sk=SK)
    if held_to == "forbid overwrite":
        return {"x-yorv-forbid-overwrite": "true"}
    etag = {"stored": inhouse.signed_request("HEAD", "bkt", "obj", ak=AK, sk=SK).headers.get("ETag"),
            "other": '"0123456789abcdef0123456789abcdef"', "absent": '"0123456789abcdef"'}[held_to]
    return {"x-yorv-if-match": etag}


# A completion held to an etag replaces only that object: the upload stays
# open for a caller that learns of the refusal.
@pytest.mark.parametrize("held_to, status", [("stored", 200), ("other", 412), ("absent", 412),
                                             ("forbid overwrite", 409)])
def test_a_completion_holds_its_if_match(inhouse: InhouseEmulator, held_to, status) -> None:
    condition = _write_condition(inhouse, held_to)
    created = inhouse.signed_request("POST", "bkt", "obj", query=[("uploads", "")], ak=AK, sk=SK)
    upload_id = json.loads(created.body)["payload"]["uploadID"]
    part = inhouse.signed_request("PUT", "bkt", "obj", body=b"after", ak=AK, sk=SK,
                                  query=[("uploadID", upload_id), ("partNumber", "1")])
    document = f"1:{part.headers['X-Yorv-ETag']}".encode()
    done = inhouse.signed_request("POST", "bkt", "obj", body=document, ak=AK, sk=SK,
                                  headers=condition,
                                  query=[("uploadID", upload_id)])
    assert done.status == status
    if status == 200:
        assert inhouse.get_object("bkt", "obj") == b"after"
    else:
        assert inhouse.has_object("bkt", "obj") == (held_to != "absent")
        assert any(upload["upload_id"] == upload_id for upload in inhouse.uploads())


# An upload's start carries the same conditions as its completion: one held
# to an etag the object does not have is refused before any part goes up.
@pytest.mark.parametrize("held_to, status", [("stored", 200), ("other", 412), ("absent", 412),
                                             ("forbid overwrite", 409)])
def test_an_upload_start_holds_its_conditions(inhouse: InhouseEmulator, held_to, status) -> None:
    condition = _write_condition(inhouse, held_to)
    created = inhouse.signed_request("POST", "bkt", "obj", query=[("uploads", "")], ak=AK, sk=SK,
                                     headers=condition)
    assert created.status == status
    assert len(inhouse.uploads()) == (1 if status == 200 else 0)


def _held_at_last_byte(inhouse: InhouseEmulator, method: str, key: str, operation: str,
                       body: bytes, query: list[tuple[str, str]]) -> http.client.HTTPConnection:
    """A signed request sent but for its body's last byte, once the face has it."""
    headers = inhouse.signed_headers(method, "bkt", key, query=query,
                                     headers={"Content-Length": str(len(body))}, ak=AK, sk=SK)
    held = http.client.HTTPConnection("127.0.0.1", inhouse.faces[0], timeout=30)
    held.putrequest(method, f"/bkt/{key}?" + "&".join(f"{k}={v}" for k, v in query),
                    skip_accept_encoding=True)
    for name, value in headers.items():
        held.putheader(name, value)
    held.endheaders(body[:-1])
    deadline = time.monotonic() + 30
    while not any(r.operation == operation and r.raw.get("status") is None
                  for r in inhouse.inhouse_requests()):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    return held


# A completion whose part list is still arriving when its upload ends (a
# repeat racing the first, or an abort) finds the upload gone: 404, as a
# completion sent after the end would, and the object stays as it was.
@pytest.mark.parametrize("ended_by", ["POST", "DELETE"], ids=["completed", "aborted"])
def test_a_completion_finds_its_upload_ended_while_its_body_came(
        inhouse: InhouseEmulator, ended_by: str) -> None:
    created = inhouse.signed_request("POST", "bkt", "obj", query=[("uploads", "")], ak=AK, sk=SK)
    upload_id = json.loads(created.body)["payload"]["uploadID"]
    part = inhouse.signed_request("PUT", "bkt", "obj", body=b"part", ak=AK, sk=SK,
                                  query=[("uploadID", upload_id), ("partNumber", "1")])
    document = f"1:{part.headers['X-Yorv-ETag']}".encode()
    query = [("uploadID", upload_id)]
    held = _held_at_last_byte(inhouse, "POST", "obj", "CompleteMultipartUpload", document, query)
    try:
        ended = inhouse.signed_request(ended_by, "bkt", "obj", query=query, ak=AK, sk=SK,
                                       body=document if ended_by == "POST" else b"")
        assert ended.status in (200, 204)
        held.send(document[-1:])
        assert held.getresponse().status == 404
    finally:
        held.close()
    assert inhouse.has_object("bkt", "obj") == (ended_by == "POST")


# A delete that names a version and carries an etag is held to that
# version's etag, not to the latest one's: the version it would remove.
@pytest.mark.parametrize("held_to, status", [("named", 204), ("latest", 412)])
def test_a_versioned_delete_holds_its_if_match_to_the_version_named(
        inhouse: InhouseEmulator, held_to, status) -> None:
    inhouse.create_bucket("kept", versioning=True)
    older = inhouse.signed_request("PUT", "kept", "k", body=b"older", ak=AK, sk=SK)
    latest = inhouse.signed_request("PUT", "kept", "k", body=b"latest", ak=AK, sk=SK)
    older_version = older.headers["x-yorv-version-id"]
    etag = {"named": older, "latest": latest}[held_to].headers["ETag"]
    deleted = inhouse.signed_request("DELETE", "kept", "k", query=[("versionId", older_version)],
                                     headers={"x-yorv-if-match": etag}, ak=AK, sk=SK)
    assert deleted.status == status
    named = inhouse.signed_request("GET", "kept", "k", query=[("versionId", older_version)],
                                   ak=AK, sk=SK)
    assert (named.status, named.body if status == 412 else None) == (
        (404, None) if status == 204 else (200, b"older"))
    assert inhouse.signed_request("GET", "kept", "k", ak=AK, sk=SK).body == b"latest"


# A completion lists its parts in strictly ascending order; any other list
# is refused and leaves the upload open, with no object made.
@pytest.mark.parametrize("order", [(2, 1), (1, 1, 2), (1, 3, 2)],
                         ids=["descending", "repeated", "unsorted"])
def test_a_completion_out_of_part_order_is_refused(inhouse: InhouseEmulator, order) -> None:
    created = inhouse.signed_request("POST", "bkt", "obj", query=[("uploads", "")], ak=AK, sk=SK)
    upload_id = json.loads(created.body)["payload"]["uploadID"]
    etags = {}
    for number in sorted(set(order)):
        part = inhouse.signed_request("PUT", "bkt", "obj", body=b"part %d" % number, ak=AK, sk=SK,
                                      query=[("uploadID", upload_id), ("partNumber", str(number))])
        etags[number] = part.headers["X-Yorv-ETag"]
    document = ",".join(f"{number}:{etags[number]}" for number in order).encode()
    done = inhouse.signed_request("POST", "bkt", "obj", body=document, ak=AK, sk=SK,
                                  query=[("uploadID", upload_id)])
    assert done.status == 400
    assert not inhouse.has_object("bkt", "obj")
    assert any(upload["upload_id"] == upload_id for upload in inhouse.uploads())
    in_order = ",".join(f"{number}:{etags[number]}" for number in sorted(etags)).encode()
    assert inhouse.signed_request("POST", "bkt", "obj", body=in_order, ak=AK, sk=SK,
                                  query=[("uploadID", upload_id)]).status == 200


def _copy_signature(source: str) -> str:
    expires = int(time.time()) + 3600
    text = string_to_sign("POST", source, (), (), expires)
    date = time.strftime("%Y%m%d", time.gmtime())
    return (f"YORV-HMAC-SHA256 expiration={expires},signame=,signature={signature(SK, text)},"
            f"credentials={AK}/{date}//yorv/sig_request")


# The copy source is the bucket and the key encoded once ("/" kept), then the
# whole text encoded again: a value encoded only once must not pass for it.
@pytest.mark.parametrize("source_key, sent, copied", [
    ("a b?", "%2Fbkt%2Fa%2520b%253F", True),
    ("a b?", "%2Fbkt%2Fa%20b%3F", False),
    ("100%", "%2Fbkt%2F100%2525", True),
    ("100%", "%2Fbkt%2F100%25", False),
    ("日", "%2Fbkt%2F%25E6%2597%25A5", True),
    ("日", "%2Fbkt%2F%E6%97%A5", False),
], ids=["reserved", "reserved-encoded-once", "percent", "percent-encoded-once", "utf-8",
        "utf-8-encoded-once"])
def test_a_copy_source_is_read_encoded_twice(inhouse: InhouseEmulator, source_key, sent,
                                             copied) -> None:
    inhouse.put_object("bkt", source_key, b"source")
    headers = {"x-yorv-copy-source": sent, "X-Yorv-Copy-Signature": _copy_signature(sent)}
    answer = inhouse.signed_request("POST", "bkt", "copy", query=[("copyobject", "")],
                                    headers=headers, ak=AK, sk=SK)
    if copied:
        assert answer.status == 200, answer.body
        assert inhouse.get_object("bkt", "copy") == b"source"
    else:
        assert answer.status == 400, answer.body
        assert not inhouse.has_object("bkt", "copy")
