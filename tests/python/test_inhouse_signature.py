"""The in-house V1 signature, checked three ways.

A small signer of our own, written from the signing rules and not from the
emulator's or the client's code, signs hand-made requests that the emulator's
in-house face must take (and refuses to take when one rule is bent), and it
re-verifies every request the Python client sent, as the face logged it. A
rule that one of the three gets wrong makes these tests fail.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import http.client
import time
from dataclasses import dataclass, field
from typing import Callable, Iterator, Optional
from urllib.parse import unquote_to_bytes

import pytest

from tests.emulator.control import LoggedRequest
from tests.emulator.inhouse_control import InhouseEmulator

AK, SK, TOKEN = "INSIGAK", "INSIG/secret+key=", "INSIG-token/1"
BUCKET = "sigbkt"
REGION = "north-1"
UNSIGNED_QUERY = {"timeout", "yorv-algorithm", "yorv-expiration", "yorv-signature",
                  "yorv-signname", "yorv-credential"}
SIGNED_HEADERS = {"range", "x-yorv-copy-source", "x-yorv-copy-destination"}
UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


# The signer.

def encode(text: str, safe: str = "") -> str:
    """Every UTF-8 byte outside the unreserved set and `safe` as %XX."""
    keep = UNRESERVED | frozenset(safe.encode())
    return "".join(chr(b) if b in keep else f"%{b:02X}" for b in text.encode())


def form(pairs: list[tuple[str, str]]) -> str:
    """A query in form encoding: blank as "+", every other byte but letters,
    digits and * - . _ as %XX."""
    def one(text: str) -> str:
        keep = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._")
        return "".join(chr(b) if b in keep else "+" if b == 0x20 else f"%{b:02X}"
                       for b in text.encode())
    return "&".join(f"{one(k)}={one(v)}" for k, v in pairs)


def text_to_sign(method: str, resource: str, query: list[tuple[str, str]],
                 headers: list[tuple[str, str]], expiration: int) -> str:
    signed_query = sorted(((k, v) for k, v in query if k not in UNSIGNED_QUERY),
                          key=lambda pair: pair[0].encode())
    signed_headers = sorted(((n.lower(), v) for n, v in headers if n.lower() in SIGNED_HEADERS),
                            key=lambda pair: pair[0])
    lines = [method, resource]
    if signed_query:
        lines.append("&".join(f"{k}={v}" for k, v in signed_query))
    lines += [f"{name}:{value}" for name, value in signed_headers]
    lines.append("")
    return "\n".join(lines) + "\n" + str(expiration)


def sign(secret: str, text: str) -> str:
    digest = hmac.new(secret.encode(), text.encode(), hashlib.sha256).digest()
    return base64.urlsafe_b64encode(digest).decode().rstrip("=")[:30]


def header_value(signature: str, expiration: int, access_key: str = AK, region: str = "",
                 date: Optional[str] = None) -> str:
    value = f"YORV-HMAC-SHA256 expiration={expiration},signame=,signature={signature}"
    if access_key:
        date = date or time.strftime("%Y%m%d", time.gmtime(expiration - 3600))
        value += f",credentials={access_key}/{date}/{region}/yorv/sig_request"
    return value


def copy_source(bucket: str, key: str, version_id: str = "") -> str:
    first = f"/{bucket}/{encode(key, '/')}" + (f"?versionId={version_id}" if version_id else "")
    return encode(first)


# Hand-made requests against the face.

@dataclass
class Request:
    method: str = "GET"
    key: str = "k"
    query: list[tuple[str, str]] = field(default_factory=list)
    headers: list[tuple[str, str]] = field(default_factory=list)
    body: Optional[bytes] = None
    raw_query: Optional[str] = None  # sent instead of the form of `query`
    raw_path: Optional[str] = None  # sent instead of the encoded key

    def target(self) -> str:
        path = self.raw_path or f"/{BUCKET}" + (f"/{encode(self.key, '/')}" if self.key else "")
        query = self.raw_query if self.raw_query is not None else form(self.query)
        return path + (f"?{query}" if query or self.raw_query is not None else "")

    def resource(self) -> str:
        return f"/{BUCKET}" + (f"/{self.key}" if self.key else "")


def send(face: str, request: Request, signature_header: Optional[str],
         extra: Optional[dict[str, str]] = None) -> int:
    host, _, port = face.removeprefix("http://").partition(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        connection.putrequest(request.method, request.target(), skip_accept_encoding=True)
        for name, value in request.headers:
            connection.putheader(name, value)
        if signature_header is not None:
            connection.putheader("X-Yorv-Signature", signature_header)
        for name, value in (extra or {}).items():
            connection.putheader(name, value)
        body = request.body or b""
        if request.body is not None or request.method in ("PUT", "POST"):
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body or None)
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def signed(request: Request) -> str:
    expiration = int(time.time()) + 3600
    text = text_to_sign(request.method, request.resource(), request.query, request.headers,
                        expiration)
    return header_value(sign(SK, text), expiration)


@pytest.fixture(scope="module")
def inhouse_process() -> Iterator[InhouseEmulator]:
    with InhouseEmulator("--ak", AK, "--sk", SK, faces=1, discovery=False) as emulator:
        yield emulator


@pytest.fixture
def inhouse(inhouse_process: InhouseEmulator) -> InhouseEmulator:
    inhouse_process.reset()
    inhouse_process.configure_auth(credentials=[{"access_key": AK, "secret_key": SK}])
    inhouse_process.create_bucket(BUCKET)
    inhouse_process.clear_inhouse_requests()
    return inhouse_process


def outcome(inhouse: InhouseEmulator) -> Optional[str]:
    return inhouse.inhouse_requests()[-1].auth["error"]


# Requests that stress each rule; all of them are signed by the rules and
# must be taken.
TAKEN = {
    "plain-get": Request(),
    "bucket-level": Request(key="", query=[("list-type", "2")]),
    "key-every-byte-class": Request(key="a b+c%d~e:f/é/日!*'();@&=$,?#[]"),
    "key-double-slash-and-dots": Request(key="x//./y/../z/."),
    "key-leading-slash": Request(key="/lead"),
    "path-over-escaped": Request(key="a/b~c", raw_path=f"/{BUCKET}/a%2Fb%7Ec"),
    "query-sorted-by-bytes": Request(query=[("b", "2"), ("a", "1"), ("Z", "0"), ("_", "u")]),
    "query-blank-plus-percent": Request(query=[("prefix", "a b+c%20/é"), ("delimiter", "/")]),
    "query-empty-value": Request(query=[("versionId", ""), ("uploads", "")]),
    "query-repeated-key-keeps-order": Request(raw_query="k=2&k=1&a=x",
                                              query=[("k", "2"), ("k", "1"), ("a", "x")]),
    "query-unsigned-keys": Request(query=[("timeout", "5"), ("yorv-expiration", "9"),
                                          ("versionId", "abc")]),
    "query-only-unsigned": Request(query=[("timeout", "5")]),
    "query-capital-timeout-signed": Request(query=[("Timeout", "5")]),
    "range-any-case": Request(headers=[("RANGE", "bytes=0-9"), ("Content-Type", "text/plain")]),
    "range-inner-blanks": Request(headers=[("Range", "bytes=0-3,   5-6")]),
    "copy-destination": Request(headers=[("x-yorv-copy-destination", "/other/k%20x"),
                                         ("Range", "bytes=1-2")]),
    "put-with-body": Request(method="PUT", key="p q", body=b"payload",
                             headers=[("Content-MD5", "x"), ("Content-Type", "a/b")]),
    "put-empty-body": Request(method="PUT", key="empty", body=b""),
    "delete": Request(method="DELETE", key="gone"),
    "head": Request(method="HEAD", key="k"),
}


@pytest.mark.parametrize("request_", list(TAKEN.values()), ids=list(TAKEN))
def test_requests_signed_by_the_rules_are_taken(inhouse, request_):
    status = send(inhouse.face_endpoint(0), request_, signed(request_))
    assert status != 403
    assert outcome(inhouse) is None


def _bend(**changes) -> Callable[[Request], str]:
    """A signature over a text that breaks one rule."""
    def make(request: Request) -> str:
        expiration = int(time.time()) + 3600
        text = text_to_sign(changes.get("method", request.method),
                            changes.get("resource", request.resource()),
                            changes.get("query", request.query),
                            changes.get("headers", request.headers), expiration)
        if "text" in changes:
            text = changes["text"](request, expiration)
        return header_value(sign(SK, text), changes.get("header_expiration", expiration))
    return make


def _unsorted(request: Request, expiration: int) -> str:
    return "\n".join([request.method, request.resource(),
                      "&".join(f"{k}={v}" for k, v in request.query), "", str(expiration)])


def _empty_lines_for_absent(request: Request, expiration: int) -> str:
    return "\n".join([request.method, request.resource(), "", "", "", str(expiration)])


def _trailing_line_feed(request: Request, expiration: int) -> str:
    return text_to_sign(request.method, request.resource(), request.query, request.headers,
                        expiration) + "\n"


def _query_sorted_ignoring_case(request: Request, expiration: int) -> str:
    pairs = sorted(request.query, key=lambda pair: pair[0].lower())
    return "\n".join([request.method, request.resource(),
                      "&".join(f"{k}={v}" for k, v in pairs), "", str(expiration)])


# One rule bent at a time: the face must refuse each.
REFUSED = [
    ("resource-encoded", Request(key="a b/é"), _bend(resource=f"/{BUCKET}/a%20b/%C3%A9")),
    ("resource-slash-for-bucket", Request(key="", query=[("list-type", "2")]),
     _bend(resource=f"/{BUCKET}/")),
    ("query-value-encoded", Request(query=[("prefix", "a b")]),
     _bend(query=[("prefix", "a%20b")])),
    ("query-value-plus", Request(query=[("prefix", "a b")]), _bend(query=[("prefix", "a+b")])),
    ("timeout-signed", Request(query=[("timeout", "5")]),
     _bend(text=lambda r, e: "\n".join([r.method, r.resource(), "timeout=5", "", str(e)]))),
    ("capital-timeout-left-out", Request(query=[("Timeout", "5")]), _bend(query=[])),
    ("query-unsorted", Request(query=[("b", "2"), ("a", "1")]), _bend(text=_unsorted)),
    ("query-sorted-ignoring-case", Request(query=[("a", "1"), ("Z", "0")]),
     _bend(text=_query_sorted_ignoring_case)),
    ("empty-line-for-absent-parts", Request(), _bend(text=_empty_lines_for_absent)),
    ("trailing-line-feed", Request(), _bend(text=_trailing_line_feed)),
    ("range-left-out", Request(headers=[("Range", "bytes=0-9")]), _bend(headers=[])),
    ("range-blanks-folded", Request(headers=[("Range", "bytes=0-3,   5-6")]),
     _bend(headers=[("range", "bytes=0-3, 5-6")])),
    ("content-type-signed", Request(headers=[("Content-Type", "text/plain")]),
     _bend(text=lambda r, e: "\n".join([r.method, r.resource(), "content-type:text/plain", "",
                                        str(e)]))),
    ("method-other", Request(method="HEAD"), _bend(method="GET")),
    ("expiration-other-than-signed", Request(),
     lambda r: _bend(header_expiration=int(time.time()) + 3000)(r)),
]


@pytest.mark.parametrize("request_, make", [(r, m) for _, r, m in REFUSED],
                         ids=[name for name, _, _ in REFUSED])
def test_a_signature_that_bends_one_rule_is_refused(inhouse, request_, make):
    assert send(inhouse.face_endpoint(0), request_, make(request_)) == 403
    assert outcome(inhouse) == "SignatureDoesNotMatch"


@pytest.mark.parametrize("access_key, region", [("", ""), (AK, ""), (AK, REGION)],
                         ids=["no-credentials-part", "empty-region", "region"])
def test_the_credentials_part_is_optional_and_region_free(inhouse, access_key, region):
    request = Request(query=[("versionId", "v")])
    expiration = int(time.time()) + 3600
    text = text_to_sign(request.method, request.resource(), request.query, [], expiration)
    value = header_value(sign(SK, text), expiration, access_key, region)
    assert send(inhouse.face_endpoint(0), request, value) != 403
    assert outcome(inhouse) is None


def test_the_security_token_travels_unsigned(inhouse):
    inhouse.configure_auth(credentials=[{"access_key": AK, "secret_key": SK,
                                         "security_token": TOKEN}])
    request = Request(headers=[("Range", "bytes=0-1")])
    face = inhouse.face_endpoint(0)
    assert send(face, request, signed(request), {"x-yorv-security-token": TOKEN}) != 403
    assert outcome(inhouse) is None
    assert send(face, request, signed(request)) == 403
    assert outcome(inhouse) == "InvalidToken"
    assert send(face, request, signed(request), {"x-yorv-security-token": "other"}) == 403
    assert outcome(inhouse) == "InvalidToken"


@pytest.mark.parametrize("source_key, version", [("a b/c~", ""), ("é+%", ""), ("v", "7")],
                         ids=["reserved", "utf-8-and-percent", "version"])
def test_a_copy_is_signed_twice_over_its_source(inhouse, source_key, version):
    inhouse.put_object(BUCKET, source_key, b"source")
    source = copy_source(BUCKET, source_key, version)
    request = Request(method="POST", key="dest", query=[("copyobject", "")],
                      headers=[("x-yorv-copy-source", source)])
    expiration = int(time.time()) + 3600
    copy_text = "\n".join(["POST", source, "", str(expiration)])
    good = header_value(sign(SK, copy_text), expiration)
    face = inhouse.face_endpoint(0)
    # The copy signature over the source as sent, not decoded.
    decoded = unquote_to_bytes(source).decode()
    bad = header_value(sign(SK, "\n".join(["POST", decoded, "", str(expiration)])), expiration)
    assert send(face, request, signed(request), {"X-Yorv-Copy-Signature": bad}) == 403
    assert outcome(inhouse) == "SignatureDoesNotMatch"
    # The copy-source header is part of the request's own signature.
    unsigned = _bend(headers=[])(request)
    assert send(face, request, unsigned, {"X-Yorv-Copy-Signature": good}) == 403
    assert outcome(inhouse) == "SignatureDoesNotMatch"
    status = send(face, request, signed(request), {"X-Yorv-Copy-Signature": good})
    assert outcome(inhouse) is None
    if not version:
        assert status == 200
        assert inhouse.get_object(BUCKET, "dest") == b"source"


# What the client sends, re-verified.

def verify_logged(record: LoggedRequest, access_key: str = AK, secret: str = SK,
                  region: str = REGION) -> None:
    """Checks one logged client request against the rules: the wire form of
    its path, its V1 signature, the header around it, its copy signature and
    the absence of a token (the backend hands its clients none)."""
    assert record.raw_path.startswith(f"/{BUCKET}")
    rest = record.raw_path[len(BUCKET) + 1:]
    key = unquote_to_bytes(rest[1:]).decode() if rest else ""
    assert rest == (f"/{encode(key, '/')}" if key else ""), "the path is the key encoded once"
    resource = f"/{BUCKET}" + (f"/{key}" if key else "")
    query = []
    for piece in record.raw_query.split("&") if record.raw_query else []:
        name, equals, value = piece.partition("=")
        assert equals, f"every query entry carries its '=': {piece!r}"
        query.append((unquote_to_bytes(name.replace("+", " ")).decode(),
                      unquote_to_bytes(value.replace("+", " ")).decode()))
    headers = [(name, value) for name, value in record.headers]
    names = [name.lower() for name, _ in headers]
    for name in ("x-yorv-signature", "x-yorv-copy-signature", "x-yorv-security-token"):
        assert names.count(name) <= 1, f"{name} sent more than once"
    value = record.header("X-Yorv-Signature")
    assert value is not None, "every request is signed"
    head, _, tail = value.partition(",credentials=")
    prefix = "YORV-HMAC-SHA256 expiration="
    assert head.startswith(prefix)
    expiration_text, signame, signature_part = head[len(prefix):].split(",")
    expiration = int(expiration_text)
    assert signame == "signame=" and signature_part.startswith("signature=")
    signature = signature_part[len("signature="):]
    assert abs(expiration - (record.time + 3600)) <= 60, "an hour from the moment of signing"
    date = time.strftime("%Y%m%d", time.gmtime(expiration - 3600))
    assert tail == f"{access_key}/{date}/{region}/yorv/sig_request"
    text = text_to_sign(record.method, resource, query, headers, expiration)
    assert signature == sign(secret, text), text
    source = record.header("x-yorv-copy-source")
    copy_value = record.header("X-Yorv-Copy-Signature")
    assert (source is None) == (copy_value is None)
    if source is not None:
        copy_head, _, copy_tail = copy_value.partition(",credentials=")
        copy_expiration = int(copy_head[len(prefix):].split(",")[0])
        copy_signature = copy_head.rsplit("signature=", 1)[1]
        copy_text = "\n".join([record.method, source, "", str(copy_expiration)])
        assert copy_signature == sign(secret, copy_text), copy_text
        assert copy_tail == tail
    assert record.header("x-yorv-security-token") is None


KEYS = ["plain", "a b+c%d~e", "dir/é 日/x", "q?h#s;c:a@=&", "x//y/./z/../w", "/lead", "tail/"]


def _exercise(client) -> None:
    for key in KEYS:
        client.put_object_directly(BUCKET, key, data=b"0123456789")
        assert client.head_object(BUCKET, key).size == 10
        reader = client.get_object(BUCKET, key)
        assert reader.read(2, 3, False) == b"234"
        reader.close()
    for prefix, delimiter in (("", ""), ("a b+", "/"), ("dir/é", "/"), ("q?h#s;c:a@=&", "")):
        for _ in client.list_objects(BUCKET, prefix, max_keys=2, delimiter=delimiter):
            pass
    client.copy(BUCKET, "copied q?=%", "a b+c%d~e")
    client.rename(BUCKET, "renamed é", "copied q?=%")
    writer = client.put_object(BUCKET, "multi part+é", write_part_size=5 << 20)
    writer.write(b"m" * ((5 << 20) + 7))
    writer.close()
    for key in KEYS:
        client.delete_object(BUCKET, key)
    # Folders and appends.
    client.mkdir(BUCKET, "fold er+é/", create_parents=True)
    client.touch(BUCKET, "fold er+é/t ~")
    assert client.lookup(BUCKET, "fold er+é/t ~") is not None
    for _ in client.walk(BUCKET, "fold er+é/"):
        pass
    found = client.head_object(BUCKET, "fold er+é/t ~")
    writer = client.append_object(BUCKET, "fold er+é/t ~", found.etag, found.size, found.crc64)
    writer.write(b"more")
    writer.close()
    client.rename(BUCKET, "moved é/", "fold er+é/", recursive=True)
    client.copy(BUCKET, "copied é/", "moved é/", recursive=True)
    client.delete(BUCKET, "copied é/", recursive=True)
    client.delete_folder(BUCKET, "moved é/", recursive=True)


def test_every_request_the_client_sends_is_signed_by_the_rules(yorv, inhouse):
    client = yorv.YorvClient(REGION, inhouse.face_endpoint(0), AK, SK, cloud_type="qorvel_yorv")
    try:
        _exercise(client)
    finally:
        client.close()
    records = inhouse.inhouse_requests()
    operations = {record.operation for record in records}
    assert {"PutObject", "GetObject", "HeadObject", "ListObjectsType2", "CopyObject",
            "DeleteObject"} <= operations, operations
    assert any(record.header("range") for record in records)
    for record in records:
        assert record.auth["error"] is None, (record.method, record.raw_path, record.auth)
        verify_logged(record)


# A client given no secret signs with the bucket name as access key and its
# access key as secret; a token given to an in-house client is not used; an
# access key may hold "/".
@pytest.mark.parametrize("access_key, secret, token",
                         [(AK, "", None), (AK, SK, TOKEN), ("AK/with/slash", SK, None)],
                         ids=["bucket-key", "token-not-used", "slash-in-access-key"])
def test_other_credential_forms_sign_by_the_rules(yorv, inhouse, access_key, secret, token):
    inhouse.configure_auth(credentials=[{"access_key": access_key, "secret_key": SK}])
    client = yorv.YorvClient(REGION, inhouse.face_endpoint(0), access_key, secret,
                             cloud_type="qorvel_yorv", security_token=token)
    try:
        client.put_object_directly(BUCKET, "t k", data=b"x")
        client.copy(BUCKET, "t copy", "t k")
        assert client.get_object(BUCKET, "t copy").read(0, 1, False) == b"x"
    finally:
        client.close()
    records = inhouse.inhouse_requests()
    assert {"PutObject", "CopyObject", "GetObject"} <= {r.operation for r in records}
    for record in records:
        assert record.auth["error"] is None, (record.method, record.raw_path, record.auth)
        if secret:
            verify_logged(record, access_key=access_key)
        else:
            verify_logged(record, access_key=BUCKET, secret=AK)


def test_every_attempt_is_signed_afresh(yorv, inhouse):
    inhouse.inject_inhouse(operation="GetObject", status=503)
    inhouse.inject_inhouse(operation="CopyObject", status=500)
    inhouse.put_object(BUCKET, "r k", b"retried")
    client = yorv.YorvClient(REGION, inhouse.face_endpoint(0), AK, SK, cloud_type="qorvel_yorv")
    try:
        assert client.get_object(BUCKET, "r k").read(0, 7, False) == b"retried"
        client.copy(BUCKET, "r copy", "r k")
    finally:
        client.close()
    records = inhouse.inhouse_requests()
    for operation, status in (("GetObject", 503), ("CopyObject", 500)):
        statuses = [r.status for r in records if r.operation == operation]
        assert statuses[0] == status and statuses[1] in (200, 206), statuses
    for record in records:
        verify_logged(record)


def test_a_discovered_client_signs_with_an_empty_region(yorv, inhouse, monkeypatch):
    monkeypatch.setenv("TEST_YORVAPI_ADDR", inhouse.face_address(0))
    client = yorv.YorvClient(REGION, "", AK, SK, cloud_type="qorvel_yorv",
                             service_name="never-looked-up")
    try:
        client.put_object_directly(BUCKET, "d k", data=b"x")
        client.copy(BUCKET, "d copy", "d k")
    finally:
        client.close()
    records = inhouse.inhouse_requests()
    assert {"PutObject", "CopyObject"} <= {r.operation for r in records}
    for record in records:
        verify_logged(record, region="")


# Keys are not checked for form: an access key may hold "/" (the credentials
# part then has more of them) and a region may too.
@pytest.mark.parametrize("access_key, region", [("AK/with/slash", REGION), (AK, "r/1")])
def test_slashes_in_the_access_key_or_region(inhouse, access_key, region):
    inhouse.configure_auth(credentials=[{"access_key": access_key, "secret_key": SK}])
    request = Request(headers=[("Range", "bytes=0-1")])
    expiration = int(time.time()) + 3600
    text = text_to_sign(request.method, request.resource(), [], request.headers, expiration)
    value = header_value(sign(SK, text), expiration, access_key, region)
    assert send(inhouse.face_endpoint(0), request, value) != 403
    assert outcome(inhouse) is None
