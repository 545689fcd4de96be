"""The emulator's Drell face on the wire: its check of signed requests, its
OAuth token endpoint and bearer check, its records and CRC-64 headers.

Requests are signed here by a small signer of our own, written from the
signing rules and not from the emulator's code, so a rule that one of the
two gets wrong makes these tests fail.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import threading
import time
from datetime import datetime, timedelta, timezone
from typing import Callable, Iterator, Optional
from urllib.parse import quote

import pytest
from emulator_wire import Reply, call, damaged_listing

from tests.emulator.control import Emulator
from tests.emulator.crc64 import crc64

AK = "AKDRELLWIRE"
SK = "SKDRELL/wire+secret="
REGION = "north-1"
REFRESH = "rt-wire-0"


def _hmac(key: bytes, text: str) -> bytes:
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def sign(method: str, path: str, query: list[tuple[str, str]], headers: dict[str, str],
         port: int, secret: str = SK, when: Optional[datetime] = None,
         extra_signed: tuple[str, ...] = ()) -> dict[str, str]:
    """The headers of a signed request: Host, x-date and Authorization added.

    Every "x-drell-" header given is signed; `extra_signed` names more."""
    when = when or datetime.now(timezone.utc)
    stamp = when.strftime("%Y%m%dT%H%M%SZ")
    out = {"Host": f"localhost:{port}", "x-date": stamp, **headers}
    lowered = {name.lower(): value for name, value in out.items()}
    signed = sorted(name for name in lowered
                    if name in ("host", "x-date") or name.startswith("x-drell-")
                    or name in extra_signed)
    canonical_query = "&".join(
        f"{quote(k, safe='-_.~')}={quote(v, safe='-_.~')}" for k, v in sorted(query))
    header_lines = "".join(f"{name}:{' '.join(lowered[name].split())}\n" for name in signed)
    canonical = "\n".join([method, path, canonical_query, header_lines, ";".join(signed),
                           hashlib.sha256(b"UNSIGNED-PAYLOAD").hexdigest()])
    scope = f"{stamp[:8]}/{REGION}/yorv/request"
    to_sign = "\n".join(["HMAC-SHA256", stamp, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = secret.encode()
    for step in (stamp[:8], REGION, "yorv", "request"):
        key = _hmac(key, step)
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    out["Authorization"] = (f"HMAC-SHA256 Credential={AK}/{scope}, "
                            f"SignedHeaders={';'.join(signed)}, Signature={signature}")
    return out


def target(path: str, query: list[tuple[str, str]]) -> str:
    if not query:
        return path
    return path + "?" + "&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in query)


@pytest.fixture(scope="module")
def drell_process() -> Iterator[Emulator]:
    with Emulator("--drell", "--ak", AK, "--sk", SK, "--space", "i1#s1") as emulator:
        yield emulator


@pytest.fixture
def drell(drell_process: Emulator) -> Emulator:
    drell_process.reset()
    answer = drell_process.admin("PUT", "files/i1/s1/dir/a%20b.txt", b"hello drell",
                                 {"Content-Type": "text/plain", "x-drell-meta-k": "v"})
    assert answer.status == 200
    return drell_process


FILE = "/v1/instances/i1/spaces/s1/files/dir/a%20b.txt"
LISTING = "/v1/instances/i1/spaces/s1/files"


def test_a_correctly_signed_request_is_served(drell):
    headers = sign("GET", FILE, [], {"x-drell-trace": "t 1"}, drell.port)
    reply = call(drell, "GET", FILE, headers=headers)
    assert (reply.status, reply.body) == (200, b"hello drell")
    assert reply.headers["x-drell-file-hash-crc64-ecma"] == str(crc64(b"hello drell"))
    assert reply.headers["x-drell-file-size"] == "11"
    assert reply.headers["x-drell-meta-k"] == "v"
    query = [("prefix", "dir/"), ("limit", "5"), ("delimiter", "/")]
    listing = call(drell, "GET", target(LISTING, query),
                   headers=sign("GET", LISTING, query, {}, drell.port))
    assert listing.status == 200, listing.body
    document = listing.json()
    assert document["Files"][0]["FilePath"] == "dir/a b.txt"
    assert document["Files"][0]["HashCrc64Ecma"] == crc64(b"hello drell")
    assert (document["Prefix"], document["MaxKeys"], document["IsTruncated"]) == ("dir/", 5,
                                                                                False)
    assert drell.requests()[-1].auth == {"error": None}



def _resign(**changes) -> Callable[[int], tuple[str, str, dict[str, str]]]:
    def make(port: int) -> tuple[str, str, dict[str, str]]:
        method = changes.get("method", "GET")
        path = changes.get("path", FILE)
        headers = sign(changes.get("signed_method", method), changes.get("signed_path", path),
                       changes.get("signed_query", []), changes.get("headers", {}), port,
                       secret=changes.get("secret", SK), when=changes.get("when"),
                       extra_signed=changes.get("extra_signed", ()))
        headers.update(changes.get("after", {}))
        for name in changes.get("drop", ()):
            headers.pop(name)
        return method, target(path, changes.get("query", [])), headers
    return make


@pytest.mark.parametrize("make, code", [
    (_resign(method="HEAD", signed_method="GET"), "SignatureDoesNotMatch"),
    (_resign(signed_path="/v1/instances/i1/spaces/s1/files/dir%2Fa%20b.txt"),
     "SignatureDoesNotMatch"),
    (_resign(query=[("limit", "1")]), "SignatureDoesNotMatch"),
    (_resign(headers={"x-drell-trace": "a"}, after={"x-drell-trace": "b"}),
     "SignatureDoesNotMatch"),
    (_resign(after={"x-drell-unsigned": "1"}), "SignatureDoesNotMatch"),
    (_resign(after={"Host": "elsewhere:1"}), "SignatureDoesNotMatch"),
    (_resign(secret="not-the-secret"), "SignatureDoesNotMatch"),
    (_resign(when=datetime.now(timezone.utc) - timedelta(minutes=20)), "RequestTimeTooSkewed"),
    (_resign(drop=("x-date",)), "AuthorizationMalformed"),
    (_resign(after={"Authorization": "HMAC-SHA256 Credential=x"}), "AuthorizationMalformed"),
    (_resign(after={"Authorization": "Bearer at-made-up"}), "InvalidToken"),
], ids=["method", "path-encoding", "unsigned-query", "header-value", "unsigned-drell-header",
        "host", "secret", "stale-date", "no-date", "malformed", "bearer-without-oauth"])
def test_tampered_requests_are_refused(drell, make, code):
    method, path, headers = make(drell.port)
    reply = call(drell, method, path, headers=headers)
    assert reply.status in (401, 403), reply.body
    if method != "HEAD":
        assert reply.error()["Error"]["Code"] == code
    assert drell.requests()[-1].auth == {"error": code}


SPACE = "/v1/instances/i1/spaces/s1/files/"


# The signature covers the file path as the caller named it, encoded the one
# canonical way; the request line may escape it otherwise (a URL parser leaves
# "+" and "=" as they are), so neither a lenient nor a literal reading holds.
@pytest.mark.parametrize("sent, signed, served", [
    ("a+b=c", "a%2Bb%3Dc", True),
    ("a%2Bb%3Dc", "a%2Bb%3Dc", True),
    ("a%2Bb%3Dc", "a+b=c", False),
    ("t%7Ex", "t~x", True),
    ("t%7Ex", "t%7Ex", False),
    ("a%2bb%3dc", "a%2bb%3dc", False),
    ("%E6%97%A5%20x", "%E6%97%A5%20x", True),
], ids=["reserved-sent-raw", "reserved-sent-encoded", "reserved-signed-raw",
        "unreserved-sent-encoded", "unreserved-signed-encoded", "lower-case-escapes",
        "non-ascii"])
def test_the_signed_path_is_the_canonical_encoding_of_the_decoded_path(drell, sent, signed,
                                                                        served):
    for key in ("a+b=c", "t~x", "日 x"):
        answer = drell.admin("PUT", "files/i1/s1/" + quote(key, safe=""), key.encode())
        assert answer.status == 200
    headers = sign("GET", SPACE + signed, [], {}, drell.port)
    reply = call(drell, "GET", SPACE + sent, headers=headers)
    if served:
        assert reply.status == 200, reply.body
        assert drell.requests()[-1].auth == {"error": None}
    else:
        assert reply.status == 403, reply.body
        assert reply.error()["Error"]["Code"] == "SignatureDoesNotMatch"


# The clock that judges x-date can be moved, as a service's clock may be
# off; a reset puts it back.
@pytest.mark.parametrize("offset, age, served", [
    (0, 0, True),
    (2000, 0, False),
    (-2000, 0, False),
    (600, 0, True),
    (2000, 2000, True),
    (-2000, -2000, True),
    (1200, -600, False),
])
def test_clock_offset_moves_the_judged_time(drell, offset, age, served):
    auth = drell.admin("PUT", "auth", json.dumps({"clock_offset": offset}).encode(),
                       {"Content-Type": "application/json"})
    assert auth.status == 200 and auth.json()["clock_offset"] == offset
    when = datetime.now(timezone.utc) + timedelta(seconds=age)
    reply = call(drell, "GET", FILE, headers=sign("GET", FILE, [], {}, drell.port, when=when))
    if served:
        assert reply.status == 200, reply.body
    else:
        assert reply.status == 403
        assert reply.error()["Error"]["Code"] == "RequestTimeTooSkewed"
    drell.reset()
    assert json.loads(drell.admin("GET", "auth").body)["clock_offset"] == 0


@pytest.mark.parametrize("offset", ["1", True, None])
def test_clock_offset_must_be_seconds(drell, offset):
    answer = drell.admin("PUT", "auth", json.dumps({"clock_offset": offset,
                                                    "access_key": None}).encode(),
                         {"Content-Type": "application/json"})
    assert answer.status == 400
    # Nothing of a refused document is applied.
    assert json.loads(drell.admin("GET", "auth").body)["access_key"] == AK


def test_requests_without_credentials_are_refused(drell):
    reply = call(drell, "GET", FILE)
    assert reply.status == 401
    assert reply.error()["Error"]["Code"] == "MissingAuthentication"


def token_request(drell: Emulator, document: object) -> Reply:
    return call(drell, "POST", "/v2/oauth/token", body=json.dumps(document).encode(),
                headers={"Content-Type": "application/json"})


def oauth(drell: Emulator, **settings) -> dict:
    answer = drell.admin("PUT", "oauth", json.dumps(settings).encode(),
                         {"Content-Type": "application/json"})
    assert answer.status == 200, answer.body
    return answer.json()


def bearer_get(drell: Emulator, token: str) -> Reply:
    return call(drell, "GET", FILE, headers={"Authorization": f"Bearer {token}"})


def test_token_endpoint_rotates_refresh_tokens_and_bearers_are_checked(drell):
    oauth(drell, refresh_token=REFRESH, lifetime=600, rotate=True)
    first = token_request(drell, {"grant_type": "refresh_token", "refresh_token": REFRESH})
    tokens = first.json()
    assert tokens["expires_in"] == 600 and tokens["token_type"] == "Bearer"
    assert tokens["refresh_token"] != REFRESH
    assert bearer_get(drell, tokens["access_token"]).status == 200
    assert drell.requests()[-1].operation == "GetFile"

    reused = token_request(drell, {"grant_type": "refresh_token", "refresh_token": REFRESH})
    assert (reused.status, reused.error()) == (400, {"error": "invalid_grant"})
    second = token_request(drell, {"grant_type": "refresh_token",
                                   "refresh_token": tokens["refresh_token"]})
    assert second.status == 200

    refused = bearer_get(drell, "at-made-up")
    assert (refused.status, refused.error()["Error"]["Code"]) == (401, "InvalidToken")
    oauth(drell, expire_access_tokens=True)
    expired = bearer_get(drell, second.json()["access_token"])
    assert (expired.status, expired.error()["Error"]["Code"]) == (401, "TokenExpired")
    state = oauth(drell)
    assert (state["token_requests"], state["refreshes"]) == (3, 2)
    assert state["used_refresh_tokens"] == [REFRESH, REFRESH, tokens["refresh_token"]]


@pytest.mark.parametrize("document", [
    {"grant_type": "password", "refresh_token": REFRESH},
    {"grant_type": "refresh_token"},
    {"grant_type": "refresh_token", "refresh_token": REFRESH, "extra": 1},
    ["refresh_token", REFRESH],
])
def test_malformed_token_requests_are_refused(drell, document):
    oauth(drell, refresh_token=REFRESH)
    reply = token_request(drell, document)
    assert (reply.status, reply.error()) == (400, {"error": "invalid_request"})
    assert oauth(drell)["refresh_tokens"] == [REFRESH]


def test_token_failures_on_demand_without_rotation_and_without_lifetime(drell):
    oauth(drell, refresh_token=REFRESH, rotate=False, lifetime=None,
          fail=[{"status": 503, "body": {"error": "busy"}}, {"status": 401}])
    assert token_request(drell, {"grant_type": "refresh_token",
                                 "refresh_token": REFRESH}).status == 503
    assert token_request(drell, {"grant_type": "refresh_token",
                                 "refresh_token": REFRESH}).status == 401
    for _ in range(2):
        answer = token_request(drell, {"grant_type": "refresh_token", "refresh_token": REFRESH})
        tokens = answer.json()
        assert tokens["refresh_token"] == REFRESH and "expires_in" not in tokens
        assert bearer_get(drell, tokens["access_token"]).status == 200
    assert [r.operation for r in drell.requests()].count("OAuthToken") == 4


def test_faults_match_drell_operations_and_are_logged(drell):
    drell.inject(operation="GetFile", status=503, times=1)
    headers = sign("GET", FILE, [], {}, drell.port)
    first = call(drell, "GET", FILE, headers=headers)
    assert first.status == 503
    second = call(drell, "GET", FILE, headers=sign("GET", FILE, [], {}, drell.port))
    assert (second.status, second.body) == (200, b"hello drell")
    logged = drell.requests()
    assert [(r.operation, r.status) for r in logged] == [("GetFile", 503), ("GetFile", 200)]
    assert logged[0].raw.get("fault") is not None
    assert logged[0].header("x-drell-request-id") is None
    assert first.headers["x-drell-request-id"] != second.headers["x-drell-request-id"]


# A fault may name query values, such as one part of an upload: only the
# request that carries them meets it.
def test_faults_match_query_values(drell):
    drell.inject(path=LISTING, query_values={"limit": "7"}, status=503)
    served = []
    for limit in ("6", "7", "7"):
        query = [("limit", limit)]
        served.append(call(drell, "GET", target(LISTING, query),
                           headers=sign("GET", LISTING, query, {}, drell.port)).status)
    assert served == [200, 503, 200]


def test_clearing_the_faults_releases_a_held_answer(drell):
    drell.inject(operation="GetFile", head_delay=600)
    replies: list[Reply] = []
    waiting = threading.Thread(
        target=lambda: replies.append(call(drell, "GET", FILE,
                                           headers=sign("GET", FILE, [], {}, drell.port))))
    waiting.start()
    while not any(r.operation == "GetFile" and r.raw.get("fault") for r in drell.requests()):
        assert waiting.is_alive()
        time.sleep(0.02)
    drell.clear_faults()
    # Bounded only to catch a hang: the call itself would wait 30 s.
    waiting.join(60)
    assert [(reply.status, reply.body) for reply in replies] == [(200, b"hello drell")]


# ---- Faults at random, in the Drell wire ----

def signed_call(drell, method: str, path: str, body: Optional[bytes] = None):
    return call(drell, method, path, body=body, headers=sign(method, path, [], {}, drell.port))


def test_random_faults_speak_the_drell_wire(drell):
    drell.start_chaos(rate=1, seed=5, kinds=["error"])
    failed = signed_call(drell, "GET", FILE)
    assert failed.status in (500, 502, 503, 429)
    assert json.loads(failed.body)["Error"]["RequestId"] == failed.headers["x-drell-request-id"]
    # A wrong CRC-64: in the header of a read, and in an upload's answer,
    # header and JSON telling the same number.
    drell.start_chaos(rate=1, seed=5, kinds=["wrong_checksum"])
    got = signed_call(drell, "GET", FILE)
    assert got.body == b"hello drell"
    assert int(got.headers["x-drell-file-hash-crc64-ecma"]) != crc64(b"hello drell")
    put = signed_call(drell, "POST", "/v1/instances/i1/spaces/s1/files/new", b"new")
    stated = json.loads(put.body)["HashCrc64Ecma"]
    assert stated == int(put.headers["x-drell-file-hash-crc64-ecma"]) != crc64(b"new")
    assert drell.admin("GET", "files/i1/s1/new").body == b"new"
    # Body faults fall only on reads of a file (one longer than the span
    # their offsets are drawn from).
    large = bytes(range(256)) * 8192
    assert drell.admin("PUT", "files/i1/s1/large", large).status == 200
    drell.start_chaos(rate=1, seed=1, kinds=["corrupt"])
    path = "/v1/instances/i1/spaces/s1/files/large"
    assert signed_call(drell, "HEAD", path).status == 200
    damaged = signed_call(drell, "GET", path)
    assert len(damaged.body) == len(large)
    assert sum(1 for a, b in zip(damaged.body, large) if a != b) == 1
    assert drell.stop_chaos()["hits"] == {"corrupt": 1}
    assert [r.raw.get("fault") for r in drell.requests()][-2:] == [None, "chaos:corrupt"]


def test_random_listing_faults_shorten_or_cut_drell_listings(drell):
    query = [("limit", "1")]
    listing = target(LISTING, query)
    whole = call(drell, "GET", listing, headers=sign("GET", LISTING, query, {}, drell.port)).body
    for kind in ("list_short", "list_cut"):
        drell.start_chaos(rate=1, seed=3, kinds=[kind])
        assert signed_call(drell, "GET", FILE).body == b"hello drell"
        for _ in range(10):
            assert damaged_listing(whole, lambda: call(
                drell, "GET", listing, headers=sign("GET", LISTING, query, {}, drell.port))) == kind
        assert drell.stop_chaos()["hits"] == {kind: 10}


def test_an_upload_whose_start_answer_was_lost_is_not_announced(drell):
    start = "/v1/instances/i1/spaces/s1/files/big:initiateMultipart"

    def start_upload() -> Reply:
        # The signer encodes the action's ':' as any byte outside the unreserved set.
        signed = sign("POST", start.replace(":", "%3A"), [], {}, drell.port)
        return call(drell, "POST", start, body=b"{}", headers=signed)

    drell.inject(operation="InitiateMultipartUpload", status=502, after_commit=True)
    assert start_upload().status == 502
    upload_id = json.loads(start_upload().body)["UploadId"]
    uploads = json.loads(drell.admin("GET", "uploads").body)["uploads"]
    assert sorted((u["upload_id"] == upload_id, u["announced"], u["path"], u["namespace"])
                  for u in uploads) == [(False, False, "big", "i1#s1"),
                                        (True, True, "big", "i1#s1")]
