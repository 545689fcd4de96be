"""The emulator's check of signed requests, header form and pre-signed URLs.

The requests are signed here by a small signer of our own, written from the
signing rules and not from the emulator's code, so the two cross-check each
other: a rule that one of them gets wrong makes these tests fail.
"""

from __future__ import annotations

import hashlib
import hmac
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from typing import Callable, Optional

import pytest
from emulator_wire import Reply, call

from tests.emulator import signature
from tests.emulator.control import Emulator

AK = "AKTEST0001"
SK = "secret/Key+with=odd~chars"
TOKEN = "token-abc/123"
REGION = "test-region-1"
EMPTY_BODY_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


# A minimal signer.

def pct(text: str, safe: str = "") -> str:
    """Every UTF-8 byte but A-Z a-z 0-9 - _ . ~ and `safe` as %XX (upper-case hex)."""
    out = []
    for byte in text.encode():
        char = chr(byte)
        if byte < 128 and (char.isalnum() or char in "-_.~" or char in safe):
            out.append(char)
        else:
            out.append(f"%{byte:02X}")
    return "".join(out)


def hmac_sha256(key: bytes, text: str) -> bytes:
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


@dataclass
class Signed:
    """A request ready to send, with what the signer computed on the way."""

    method: str
    target: str  # path and query
    headers: dict[str, str]
    canonical_request: str = ""
    string_to_sign: str = ""
    signature: str = ""


@dataclass
class Signer:
    access_key: str = AK
    secret_key: str = SK
    token: str = ""
    region: str = REGION
    age: float = 0  # seconds before the moment of signing ...
    when: Optional[datetime] = None  # ... unless a fixed time is given

    def _scope(self) -> tuple[str, str]:
        when = self.when or datetime.now(timezone.utc) - timedelta(seconds=self.age)
        long_date = when.strftime("%Y%m%dT%H%M%SZ")
        return long_date, f"{long_date[:8]}/{self.region}/yorv/request"

    def _sign(self, long_date: str, scope: str, canonical: str) -> tuple[str, str]:
        to_sign = "\n".join(["YORV4-HMAC-SHA256", long_date, scope,
                             hashlib.sha256(canonical.encode()).hexdigest()])
        key = self.secret_key.encode()
        for step in (long_date[:8], self.region, "yorv", "request"):
            key = hmac_sha256(key, step)
        return to_sign, hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()

    @staticmethod
    def _canonical(method: str, key: str, query: dict[str, str], signed: list[tuple[str, str]],
                   payload_hash: str) -> str:
        lines = "".join(f"{name}:{value}\n" for name, value in signed)
        names = ";".join(name for name, _ in signed)
        canonical_query = "&".join(f"{pct(name)}={pct(value)}"
                                   for name, value in sorted(query.items()))
        return "\n".join([method, "/" + pct(key, "/"), canonical_query, lines, names,
                          payload_hash])

    @staticmethod
    def _target(key: str, query: dict[str, str]) -> str:
        path = "/" + pct(key, "/")
        return path + ("?" + "&".join(f"{pct(n)}={pct(v)}" for n, v in query.items())
                       if query else "")

    def sign(self, method: str, host: str, key: str = "", query: Optional[dict[str, str]] = None,
             headers: Optional[dict[str, str]] = None) -> Signed:
        """The header form: Authorization, x-yorv-date and the token header."""
        query = dict(query or {})
        long_date, scope = self._scope()
        headers = {"Host": host, **(headers or {}), "x-yorv-date": long_date}
        if self.token:
            headers["x-yorv-security-token"] = self.token
        signed = sorted((name.lower(), value.strip()) for name, value in headers.items()
                        if name.lower() in ("host", "content-type")
                        or name.lower().startswith("x-yorv-"))
        canonical = self._canonical(method, key, query, signed, EMPTY_BODY_HASH)
        to_sign, sig = self._sign(long_date, scope, canonical)
        headers["Authorization"] = (
            f"YORV4-HMAC-SHA256 Credential={self.access_key}/{scope}, "
            f"SignedHeaders={';'.join(name for name, _ in signed)}, Signature={sig}")
        return Signed(method, self._target(key, query), headers, canonical, to_sign, sig)

    def presign(self, method: str, host: str, key: str = "", expires: int = 3600,
                query: Optional[dict[str, str]] = None,
                headers: Optional[dict[str, str]] = None, sign_all: bool = False) -> Signed:
        """The query form; the returned headers are those the URL's holder must send."""
        long_date, scope = self._scope()
        headers = {**(headers or {}), "Host": host}
        signed = sorted((name.lower(), value.strip()) for name, value in headers.items()
                        if sign_all or name.lower() in ("host", "content-type")
                        or name.lower().startswith("x-yorv-"))
        payload_hash = next((value for name, value in signed
                             if name == "x-yorv-content-sha256" and value), "UNSIGNED-PAYLOAD")
        query = {**(query or {}), "X-Yorv-Algorithm": "YORV4-HMAC-SHA256",
                 "X-Yorv-Credential": f"{self.access_key}/{scope}", "X-Yorv-Date": long_date,
                 "X-Yorv-Expires": str(expires),
                 "X-Yorv-SignedHeaders": ";".join(name for name, _ in signed)}
        if self.token:
            query["X-Yorv-Security-Token"] = self.token
        canonical = self._canonical(method, key, query, signed, payload_hash)
        to_sign, sig = self._sign(long_date, scope, canonical)
        query["X-Yorv-Signature"] = sig
        return Signed(method, self._target(key, query), headers, canonical, to_sign, sig)


def send(emulator: Emulator, signed: Signed, body: Optional[bytes] = None) -> Reply:
    return call(emulator, signed.method, signed.target, body=body, headers=signed.headers)


@pytest.fixture
def signing(emulator: Emulator) -> Emulator:
    """The session's emulator, checking signatures for AK (no token) in REGION."""
    emulator.configure_auth(credentials=[{"access_key": AK, "secret_key": SK}], region=REGION)
    emulator.put_object("bkt", "k", b"object data")
    return emulator


# The pieces of the canonical request, against the rules' own examples.

@pytest.mark.parametrize("text, safe, encoded", [
    ("a b/c.txt", "/", "a%20b/c.txt"),
    ("dir/x+y~z", "/", "dir/x%2By~z"),
    ("a/b~c d", "", "a%2Fb~c%20d"),
    ("a/b~c d", "/", "a/b~c%20d"),
    ("\t\n", "", "%09%0A"),
    ("\u4e2d", "", "%E4%B8%AD"),
    ("AZaz09-_.~", "", "AZaz09-_.~"),
    ("!*'();:@&=+$,?#[]%", "", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%3F%23%5B%5D%25"),
])
def test_emulator_encoding_agrees_with_the_rules(text, safe, encoded):
    assert pct(text, safe) == encoded
    assert signature.encode(text, safe) == encoded


@pytest.mark.parametrize("raw_path, expected", [
    ("/", "/"),
    ("", "/"),
    ("/a%20b/c.txt", "/a%20b/c.txt"),
    ("/dir/x%2By~z", "/dir/x%2By~z"),
    ("/dir/x+y%7Ez", "/dir/x%2By~z"),  # decoded, then encoded the one canonical way
    ("/%E4%B8%AD", "/%E4%B8%AD"),
    ("/%ff", "/%FF"),  # not UTF-8: the bytes still count
])
def test_canonical_path(raw_path, expected):
    assert signature.canonical_path(raw_path) == expected


@pytest.mark.parametrize("raw_query, expected", [
    ("b=&a=x%20y", "a=x%20y&b="),
    ("uploads", "uploads="),
    ("", ""),
    ("x=1&&y=2", "x=1&y=2"),
    ("X-Yorv-Credential=AK%2F20240102%2Fr%2Fyorv%2Frequest",
     "X-Yorv-Credential=AK%2F20240102%2Fr%2Fyorv%2Frequest"),
    ("b=1&B=2&a=3", "B=2&a=3&b=1"),  # byte order: upper case first
    ("k=a+b", "k=a%2Bb"),  # a plus sign is a plus sign
])
def test_canonical_query(raw_query, expected):
    assert signature.canonical_query(signature.query_pairs(raw_query)) == expected


def test_canonical_headers_sort_lower_case_and_trim():
    headers = [(b"X-Yorv-Meta-B", b" two  words "), (b"Host", b"bkt.localhost:1"),
               (b"Content-Type", b"\ttext/plain \xc2\xa0"), (b"Range", b"bytes=0-1")]
    lines, names = signature.canonical_headers(
        headers, frozenset({"host", "content-type", "x-yorv-meta-b"}))
    assert lines == ("content-type:text/plain\nhost:bkt.localhost:1\n"
                     "x-yorv-meta-b:two  words\n")
    assert names == "content-type;host;x-yorv-meta-b"


def test_signing_key_chain_and_string_to_sign_agree_with_the_signer():
    signer = Signer(when=datetime(2024, 1, 2, 3, 4, 5, tzinfo=timezone.utc), region="north-1")
    long_date, scope = signer._scope()
    assert (long_date, scope) == ("20240102T030405Z", "20240102/north-1/yorv/request")
    to_sign, expected = signer._sign(long_date, scope, "canonical")
    assert signature.string_to_sign(long_date, scope, "canonical") == to_sign
    assert signature.signature(SK, "20240102", "north-1", to_sign) == expected
    assert signature.EMPTY_PAYLOAD_HASH == EMPTY_BODY_HASH


# Header form: accepted.

@dataclass
class Case:
    method: str
    key: str = "k"
    query: dict[str, str] = field(default_factory=dict)
    headers: dict[str, str] = field(default_factory=dict)
    body: Optional[bytes] = None
    status: int = 200


ACCEPTED = {
    "get": Case("GET"),
    "head": Case("HEAD"),
    "head bucket": Case("HEAD", key=""),
    "get with range, unsigned": Case("GET", headers={"Range": "bytes=0-5"}, status=206),
    "put with meta and type": Case("PUT", key="new", body=b"payload", headers={
        "Content-Type": "  text/plain; charset=utf-8  ", "x-yorv-meta-Author": "two%20words",
        "x-yorv-storage-class": "IA", "x-yorv-acl": "private",
        "Content-MD5": "Mhw89IbtUJFk7eweGYH+yA==", "Cache-Control": "no-cache"}),
    "key with spaces and CJK": Case("PUT", key="dir/a b/\u4e2d+~.txt", body=b"x"),
    "query to encode": Case("GET", query={
        "response-content-type": "text/plain; charset=utf-8", "response-cache-control": "",
        "x-yorv-process": "image/resize,w_100"}),
    "retry header is not signed": Case("GET", headers={"x-sdk-retry-count": "attempt=1; max=3"}),
}


@pytest.mark.parametrize("case", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_signed_requests_are_served(signing, case):
    signed = Signer().sign(case.method, signing.bucket_host("bkt"), case.key, case.query,
                           case.headers)
    reply = send(signing, signed, case.body)
    assert reply.status == case.status, reply.body
    logged = signing.requests()[-1]
    assert logged.auth == {"kind": "header", "checked": True, "access_key": AK, "error": None}
    if case.method == "PUT":
        assert signing.get_object("bkt", case.key) == case.body


def test_security_token_is_required_and_signed(signing):
    signing.configure_auth(credentials=[{"access_key": AK, "secret_key": SK,
                                         "security_token": TOKEN}])
    host = signing.bucket_host("bkt")
    assert send(signing, Signer(token=TOKEN).sign("GET", host, "k")).status == 200
    for token in ("", "other-token"):
        reply = send(signing, Signer(token=token).sign("GET", host, "k"))
        assert (reply.status, reply.error()["Code"]) == (403, "InvalidToken")


# Header form: refused.

def _with_header(name: str, value: Optional[str]) -> Callable[[Signed], None]:
    def change(signed: Signed) -> None:
        if value is None:
            del signed.headers[name]
        else:
            signed.headers[name] = value
    return change


def _replace_in_authorization(old: str, new: str) -> Callable[[Signed], None]:
    def change(signed: Signed) -> None:
        signed.headers["Authorization"] = signed.headers["Authorization"].replace(old, new)
    return change


def _target(new: str) -> Callable[[Signed], None]:
    def change(signed: Signed) -> None:
        signed.target = new
    return change


def _nothing(signed: Signed) -> None:
    pass


REFUSED = {
    # (signer, change after signing, code)
    "wrong secret key": (Signer(secret_key="wrong"), _nothing, "SignatureDoesNotMatch"),
    "meta changed": (Signer(), _with_header("x-yorv-meta-a", "2"), "SignatureDoesNotMatch"),
    "content type changed": (Signer(), _with_header("Content-Type", "text/html"),
                             "SignatureDoesNotMatch"),
    "other key": (Signer(), _target("/other"), "SignatureDoesNotMatch"),
    "query added": (Signer(), _target("/target?acl-free=1"), "SignatureDoesNotMatch"),
    "signature altered": (Signer(), _replace_in_authorization("Signature=", "Signature=0"),
                          "SignatureDoesNotMatch"),
    "signed header dropped": (Signer(), _with_header("x-yorv-meta-a", None),
                              "SignatureDoesNotMatch"),
    "unsigned yorv header": (Signer(), _with_header("x-yorv-acl", "private"), "AccessDenied"),
    "unsigned content type": (Signer(), _replace_in_authorization("content-type;", ""),
                              "AccessDenied"),
    "unknown access key": (Signer(access_key="NOBODY"), _nothing, "InvalidAccessKeyId"),
    "twenty minutes old": (Signer(age=20 * 60), _nothing, "RequestTimeTooSkewed"),
    "twenty minutes ahead": (Signer(age=-20 * 60), _nothing, "RequestTimeTooSkewed"),
    "no date header": (Signer(), _with_header("x-yorv-date", None), "AccessDenied"),
    "bad date header": (Signer(), _with_header("x-yorv-date", "2024-01-02T03:04:05Z"),
                        "AccessDenied"),
    "scope of another day": (Signer(), _replace_in_authorization(f"{AK}/", f"{AK}/1999"),
                             "AccessDenied"),
    "other region": (Signer(region="elsewhere"), _nothing, "AccessDenied"),
    "other service": (Signer(), _replace_in_authorization("/yorv/", "/s3/"), "AccessDenied"),
    "other algorithm": (Signer(), _replace_in_authorization("YORV4-HMAC-SHA256", "HMAC"),
                        "AccessDenied"),
    "malformed authorization": (Signer(), _with_header("Authorization", "YORV4-HMAC-SHA256"),
                                "AccessDenied"),
    "unsigned request": (Signer(), _with_header("Authorization", None), "AccessDenied"),
    "token not expected": (Signer(token=TOKEN), _nothing, "InvalidToken"),
}


@pytest.mark.parametrize("signer, change, code", REFUSED.values(), ids=REFUSED.keys())
def test_refused_signatures_get_403_and_change_nothing(signing, signer, change, code):
    signed = signer.sign("PUT", signing.bucket_host("bkt"), "target",
                         headers={"Content-Type": "text/plain", "x-yorv-meta-a": "1"})
    change(signed)
    reply = send(signing, signed, b"new content")
    assert reply.status == 403
    body = reply.error()
    assert body["Code"] == code
    assert body["Message"]
    assert reply.headers["x-yorv-request-id"] and reply.headers["x-yorv-id-2"]
    assert not signing.has_object("bkt", "target")
    logged = signing.requests()[-1]
    assert (logged.auth["error"], logged.status, logged.body_size) == (code, 403, 11)


def test_mismatch_answer_shows_the_emulator_computation(signing):
    signed = Signer(secret_key="wrong").sign(
        "GET", signing.bucket_host("bkt"), "dir/a b", {"b": "", "a": "x y"},
        {"Content-Type": " text/plain ", "x-yorv-meta-Z": "v"})
    reply = call(signing, "GET", signed.target, headers=signed.headers)
    body = reply.error()
    assert body["Code"] == "SignatureDoesNotMatch"
    # The same canonical request and string to sign as our signer: only the key differs.
    assert body["canonical_request"] == signed.canonical_request
    assert body["StringToSign"] == signed.string_to_sign
    assert body["SignatureProvided"] == signed.signature
    assert "/dir/a%20b\na=x%20y&b=\ncontent-type:text/plain\n" in body["canonical_request"]


def test_refused_head_has_no_body_but_ids(signing):
    signed = Signer(secret_key="wrong").sign("HEAD", signing.bucket_host("bkt"), "k")
    reply = send(signing, signed)
    assert (reply.status, reply.body) == (403, b"")
    assert reply.headers["x-yorv-request-id"]


@pytest.mark.parametrize("age, max_skew, clock_offset, accepted", [
    (14 * 60, None, 0, True),
    (16 * 60, None, 0, False),
    (-14 * 60, None, 0, True),
    (50, 60, 0, True),
    (70, 60, 0, False),
    (0, 60, 3600, False),  # the emulator's clock an hour ahead
    (3600, 60, -3600, True),  # ... or behind, matching an old date
])
def test_skew_limit_is_configurable(signing, age, max_skew, clock_offset, accepted):
    settings = {"clock_offset": clock_offset}
    if max_skew is not None:
        settings["max_skew"] = max_skew
    signing.configure_auth(**settings)
    reply = send(signing, Signer(age=age).sign("GET", signing.bucket_host("bkt"), "k"))
    if accepted:
        assert reply.status == 200
    else:
        assert (reply.status, reply.error()["Code"]) == (403, "RequestTimeTooSkewed")


# Pre-signed URLs.

def test_presigned_urls_serve_their_method(signing):
    host = signing.bucket_host("bkt")
    got = send(signing, Signer().presign("GET", host, "k"))
    assert (got.status, got.body) == (200, b"object data")
    put = send(signing, Signer().presign("PUT", host, "up load", headers={
        "Content-Type": "text/plain", "Accept": "*/*"}), b"uploaded")
    assert put.status == 200
    assert signing.get_object("bkt", "up load") == b"uploaded"
    assert signing.requests()[-1].auth == {"kind": "query", "checked": True, "access_key": AK,
                                           "error": None}


def test_presigned_url_with_token_and_all_headers_signed(signing):
    signing.configure_auth(credentials=[{"access_key": AK, "secret_key": SK,
                                         "security_token": TOKEN}])
    signer = Signer(token=TOKEN)
    signed = signer.presign("GET", signing.bucket_host("bkt"), "k", headers={"Accept": "*/*"},
                            sign_all=True, query={"response-content-type": "a b"})
    assert "X-Yorv-SignedHeaders=accept%3Bhost" in signed.target
    assert send(signing, signed).status == 200
    signed.headers["Accept"] = "text/html"  # a signed header sent otherwise
    assert send(signing, signed).error()["Code"] == "SignatureDoesNotMatch"


def test_presigned_content_hash_is_the_payload_hash(signing):
    body = b"exact bytes"
    digest = hashlib.sha256(body).hexdigest()
    signed = Signer().presign("PUT", signing.bucket_host("bkt"), "hashed",
                              headers={"x-yorv-content-sha256": digest})
    assert send(signing, signed, body).status == 200
    # The URL holds: the service then finds the body is not the one promised.
    reply = send(signing, signed, b"other bytes")
    assert (reply.status, reply.error()["Code"]) == (400, "BadDigest")
    assert signing.get_object("bkt", "hashed") == body


def _query(name: str, value: Optional[str]) -> Callable[[Signed], None]:
    def change(signed: Signed) -> None:
        path, _, query = signed.target.partition("?")
        pairs = [pair for pair in query.split("&") if not pair.startswith(name + "=")]
        if value is not None:
            pairs.append(f"{name}={value}")
        signed.target = path + "?" + "&".join(pairs)
    return change


def _path(new: str) -> Callable[[Signed], None]:
    def change(signed: Signed) -> None:
        signed.target = new + "?" + signed.target.partition("?")[2]
    return change


PRESIGN_REFUSED = {
    # (signer, expires, emulator clock offset, change, code, message part)
    "expired": (Signer(age=7200), 3600, 0, _nothing, "AccessDenied", "expired"),
    "expired by the clock": (Signer(), 60, 120, _nothing, "AccessDenied", "expired"),
    "not valid yet": (Signer(age=-3600), 3600, 0, _nothing, "AccessDenied", "not valid"),
    "other key": (Signer(), 3600, 0, _path("/other"), "SignatureDoesNotMatch", ""),
    "longer expiry": (Signer(), 3600, 0, _query("X-Yorv-Expires", "7200"),
                      "SignatureDoesNotMatch", ""),
    "parameter added": (Signer(), 3600, 0, _query("versionId", "1"),
                        "SignatureDoesNotMatch", ""),
    "signature altered": (Signer(), 3600, 0, _query("X-Yorv-Signature", "0" * 64),
                          "SignatureDoesNotMatch", ""),
    "wrong secret key": (Signer(secret_key="wrong"), 3600, 0, _nothing,
                         "SignatureDoesNotMatch", ""),
    "date missing": (Signer(), 3600, 0, _query("X-Yorv-Date", None), "AccessDenied",
                     "X-Yorv-Date"),
    "expiry not a number": (Signer(), 3600, 0, _query("X-Yorv-Expires", "1h"), "AccessDenied",
                            "X-Yorv-Expires"),
    "unknown access key": (Signer(access_key="NOBODY"), 3600, 0, _nothing,
                           "InvalidAccessKeyId", ""),
    "header form too": (Signer(), 3600, 0, _with_header("Authorization", "YORV4-HMAC-SHA256 x"),
                        "AccessDenied", "one authentication"),
    "unsigned yorv header": (Signer(), 3600, 0, _with_header("x-yorv-acl", "private"),
                             "AccessDenied", "not signed"),
}


@pytest.mark.parametrize("signer, expires, clock_offset, change, code, message",
                         PRESIGN_REFUSED.values(), ids=PRESIGN_REFUSED.keys())
def test_refused_presigned_urls(signing, signer, expires, clock_offset, change, code, message):
    signing.configure_auth(clock_offset=clock_offset)
    signed = signer.presign("GET", signing.bucket_host("bkt"), "k", expires=expires)
    change(signed)
    reply = send(signing, signed)
    assert (reply.status, reply.error()["Code"]) == (403, code)
    assert message in reply.error()["Message"]


def test_presigned_url_may_send_an_unsigned_content_type(signing):
    # A holder's HTTP library may add a content type the URL never named.
    signed = Signer().presign("PUT", signing.bucket_host("bkt"), "typed")
    signed.headers["Content-Type"] = "application/x-www-form-urlencoded"
    assert send(signing, signed, b"a=b").status == 200
