"""The Drell request signature, checked three ways.

A small signer of our own, written from the signing rules and not from the
emulator's or the client's code, signs hand-made requests that the emulator's
Drell face must take (and refuses to take when one rule is bent), and it
re-verifies every request the Python client sent, as the face logged it. A
rule that one of the three gets wrong makes these tests fail.
"""

from __future__ import annotations

import hashlib
import hmac
import http.client
import json
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Callable, Iterator, Optional
from urllib.parse import unquote_to_bytes

import pytest

from tests.emulator.control import Emulator, LoggedRequest

AK = "AKDRELLSIG"
SK = "SKDRELL/sig+secret="
REGION = "north-1"
NAMESPACE = "i1#s1"
FILES = "/v1/instances/i1/spaces/s1/files/"
PAYLOAD_HASH = hashlib.sha256(b"UNSIGNED-PAYLOAD").hexdigest()
UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~")
HEX = frozenset(b"0123456789abcdefABCDEF")


# The signer.

def uri_encode(text: str, encode_slash: bool) -> str:
    keep = UNRESERVED if encode_slash else UNRESERVED | {ord("/")}
    return "".join(chr(b) if b in keep else f"%{b:02X}" for b in text.encode())


def url_decode(text: str) -> str:
    raw, out, i = text.encode(), bytearray(), 0
    while i < len(raw):
        if raw[i] == ord("%") and i + 2 < len(raw) and raw[i + 1] in HEX and raw[i + 2] in HEX:
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
            continue
        out.append(ord(" ") if raw[i] == ord("+") else raw[i])
        i += 1
    return out.decode("utf-8", "replace")


def canonical_query(url: str) -> str:
    if "?" not in url:
        return ""
    query = url.split("?", 1)[1].split("#", 1)[0]
    pairs = []
    for piece in query.split("&"):
        if piece:
            key, _, value = piece.partition("=")
            pairs.append((url_decode(key), url_decode(value)))
    pairs.sort(key=lambda pair: (pair[0].encode(), pair[1].encode()))
    return "&".join(f"{uri_encode(k, True)}={uri_encode(v, True)}" for k, v in pairs)


def as_text(value: str) -> str:
    """A header value as the signer takes it: empty when any byte is not TAB
    or visible ASCII (or a blank)."""
    return value if all(c == "\t" or " " <= c <= "~" for c in value) else ""


def canonical_headers(url: str, x_date: str,
                      headers: list[tuple[str, str]]) -> tuple[str, str]:
    kept = []
    for name, value in headers:
        name = name.lower()
        if name in ("host", "x-date", "x-security-token") or name.startswith("x-drell-"):
            kept.append((name, " ".join(as_text(value).split())))
    if not any(name == "host" for name, _ in kept):
        after = url.split("://", 1)[1] if "://" in url else url
        kept.append(("host", after.split("/", 1)[0]))
    if not any(name == "x-date" for name, _ in kept):
        kept.append(("x-date", x_date))
    kept.sort(key=lambda entry: (entry[0].encode(), entry[1].encode()))
    return ("".join(f"{name}:{value}\n" for name, value in kept),
            ";".join(name for name, _ in kept))


def authorization(method: str, url: str, path: str, x_date: str,
                  headers: list[tuple[str, str]], secret: str = SK, region: str = REGION,
                  access_key: str = AK,
                  bend: Optional[Callable[[list[str]], None]] = None) -> tuple[str, str]:
    """(the authorization value, the canonical request); `bend` may change
    the canonical request's lines before they are hashed."""
    lines, signed = canonical_headers(url, x_date, headers)
    canonical_lines = [method, uri_encode(path, False) if path else "/", canonical_query(url),
                       lines, signed, PAYLOAD_HASH]
    if bend is not None:
        bend(canonical_lines)
    canonical = "\n".join(canonical_lines)
    date = x_date[:8]
    scope = f"{date}/{region}/yorv/request"
    to_sign = "\n".join(["HMAC-SHA256", x_date, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = secret.encode()
    for step in (date, region, "yorv", "request"):
        key = hmac.new(key, step.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return (f"HMAC-SHA256 Credential={access_key}/{scope}, SignedHeaders={signed}, "
            f"Signature={signature}"), canonical


# Hand-made requests against the face.

@dataclass
class Request:
    method: str = "GET"
    path: str = FILES + "f"  # as the caller names it
    sent_path: Optional[str] = None  # the request line's path, when not the path as named
    query: str = ""  # as it stands in the URL
    headers: list[tuple[str, str | bytes]] = field(default_factory=list)
    body: Optional[bytes] = None

    def target(self) -> str:
        path = self.sent_path or uri_encode(self.path, False)
        return path + (f"?{self.query}" if self.query else "")


def x_date_now() -> str:
    return datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%SZ")


def send(drell: Emulator, request: Request, told: Optional[Request] = None,
         extra: Optional[list[tuple[str, str]]] = None, **signer) -> int:
    """Sends `request` with Host and x-date, signed over `told` (the request
    itself unless given) as the signer sees it: byte values read as Latin-1,
    as the wire carries them. `extra` headers are added after signing."""
    told = told or request
    host = f"localhost:{drell.port}"
    x_date = x_date_now()

    def with_fixed(headers: list[tuple[str, str | bytes]]) -> list[tuple[str, str | bytes]]:
        return [("Host", host), ("x-date", x_date), *headers]

    seen = [(n, v.decode("latin-1") if isinstance(v, bytes) else v)
            for n, v in with_fixed(told.headers)]
    value, _ = authorization(told.method, f"http://{host}{told.target()}", told.path, x_date,
                             seen, **signer)
    connection = http.client.HTTPConnection("127.0.0.1", drell.port, timeout=30)
    try:
        connection.putrequest(request.method, request.target(), skip_host=True,
                              skip_accept_encoding=True)
        for name, header_value in with_fixed(request.headers):
            connection.putheader(name, header_value)
        connection.putheader("Authorization", value)
        for name, header_value in extra or []:
            connection.putheader(name, header_value)
        body = request.body or b""
        if request.method in ("PUT", "POST"):
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body or None)
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


@pytest.fixture(scope="module")
def drell_process() -> Iterator[Emulator]:
    with Emulator("--drell", "--ak", AK, "--sk", SK, "--space", NAMESPACE) as emulator:
        yield emulator


@pytest.fixture
def drell(drell_process: Emulator) -> Emulator:
    drell_process.reset()
    configure(drell_process, access_key=AK, secret_key=SK, security_token=None, region=REGION)
    drell_process.clear_requests()
    return drell_process


def configure(drell: Emulator, **settings) -> None:
    answer = drell.admin("PUT", "auth", json.dumps(settings).encode(),
                         {"Content-Type": "application/json"})
    assert answer.status == 200, answer.body


def outcome(drell: Emulator) -> Optional[str]:
    return drell.requests()[-1].auth["error"]


# Requests that stress each rule; all of them are signed by the rules and
# must be taken.
TAKEN = {
    "plain": Request(),
    "space-listing": Request(path="/v1/instances/i1/spaces/s1/files", query="limit=10"),
    "path-every-byte-class": Request(path=FILES + "a b+c~d:e=f,g;h@i!j*k'(l)$&/é日"),
    "path-sent-raw-where-a-parser-may": Request(path=FILES + "a+b=c~d:e",
                                                sent_path=FILES + "a+b=c~d:e"),
    "path-sent-over-escaped": Request(path=FILES + "a~b-c", sent_path=FILES + "a%7Eb%2Dc"),
    "path-double-slash-and-dots": Request(path=FILES + "x//y/./z/../w"),
    "query-plus-and-blank": Request(query="prefix=a+b%20c&limit=10"),
    "query-empty-pieces-and-bare-keys": Request(query="a=1&&b=&flag&=v"),
    "query-equals-in-value": Request(query="a=x=y"),
    "query-bad-escape": Request(query="p=%zz%2&q=%"),
    "query-escaped-unreserved-and-slash": Request(query="p=%7E/%2F&q=%c3%a9"),
    "query-invalid-utf-8": Request(query="p=%FF%C3"),
    "query-repeated-keys-sorted-by-value": Request(query="k=2&k=1&K=3&k=10"),
    "query-odd-order": Request(query="z=1&a=2&Z=3&_=4&~=5"),
    "header-blanks": Request(headers=[("X-Drell-Meta-A", "  a   b\t\tc  ")]),
    "header-repeated": Request(headers=[("x-drell-meta-k", "2"), ("X-Drell-Meta-K", "1")]),
    "header-upper-case": Request(headers=[("X-DRELL-TRACE", "T")]),
    "header-not-ascii-signed-empty": Request(headers=[("x-drell-meta-u", "é".encode())]),
    "header-empty": Request(headers=[("x-drell-meta-e", "")]),
    "headers-never-signed": Request(headers=[("Content-Type", "text/plain"), ("Range", "bytes=0-1"),
                                             ("User-Agent", "x"), ("x-drell-not", "y")]),
    "put-with-body": Request(method="POST", body=b"payload"),
}


@pytest.mark.parametrize("request_", list(TAKEN.values()), ids=list(TAKEN))
def test_requests_signed_by_the_rules_are_taken(drell, request_):
    status = send(drell, request_)
    assert status not in (401, 403)
    assert outcome(drell) is None


def test_the_rules_worked_example():
    value, canonical = authorization(
        "GET", "http://192.0.2.10/v1/instances/i1/spaces/s1/files?prefix=a+b&limit=10",
        "/v1/instances/i1/spaces/s1/files", "20240102T030405Z",
        [("host", "192.0.2.10"), ("x-date", "20240102T030405Z")])
    assert canonical.split("\n") == [
        "GET", "/v1/instances/i1/spaces/s1/files", "limit=10&prefix=a%20b", "host:192.0.2.10",
        "x-date:20240102T030405Z", "", "host;x-date", PAYLOAD_HASH]
    assert value.startswith(f"HMAC-SHA256 Credential={AK}/20240102/north-1/yorv/request, "
                            "SignedHeaders=host;x-date, Signature=")


@pytest.mark.parametrize("url, canonical", [
    ("h/p?a=1&&b=", "a=1&b="),
    ("h/p?flag", "flag="),
    ("h/p?a=x=y", "a=x%3Dy"),
    ("h/p?v=%zz", "v=%25zz"),
    ("h/p?v=a+b", "v=a%20b"),
    ("h/p?v=%7E", "v=~"),
    ("h/p?v=a/b", "v=a%2Fb"),
    ("h/p?b=1&a=2#frag", "a=2&b=1"),
    ("h/p", ""),
])
def test_canonical_query_by_the_rules_examples(url, canonical):
    assert canonical_query(url) == canonical


def _line(index: int, old: str, new: str) -> Callable[[list[str]], None]:
    def bend(lines: list[str]) -> None:
        assert old in lines[index]
        lines[index] = lines[index].replace(old, new)
    return bend


# One rule bent at a time: the face must refuse each. Each entry: the request
# sent, and either the request the signer was told about instead or a change
# to one line of the canonical request.
REFUSED = {
    "path-signed-as-sent": (Request(path=FILES + "a b"),
                            Request(path=FILES + "a%20b", sent_path=FILES + "a%20b")),
    "path-plus-read-as-blank": (Request(path=FILES + "a+b"), Request(path=FILES + "a b")),
    "path-slash-encoded": (Request(path=FILES + "d/f"), _line(1, "d/f", "d%2Ff")),
    "query-values-unsorted": (Request(query="k=2&k=1"), _line(2, "k=1&k=2", "k=2&k=1")),
    "query-keys-sorted-ignoring-case": (Request(query="a=1&Z=2"),
                                        _line(2, "Z=2&a=1", "a=1&Z=2")),
    "query-plus-kept": (Request(query="v=a+b"), _line(2, "v=a%20b", "v=a%2Bb")),
    "query-left-out": (Request(query="limit=1"), Request()),
    "drell-header-left-out": (Request(headers=[("x-drell-meta-a", "1")]), Request()),
    "drell-header-changed": (Request(headers=[("x-drell-meta-a", "1")]),
                             Request(headers=[("x-drell-meta-a", "2")])),
    "inner-blanks-kept": (Request(headers=[("x-drell-meta-a", "a  b")]),
                          _line(3, "x-drell-meta-a:a b", "x-drell-meta-a:a  b")),
    "repeated-header-unsorted": (Request(headers=[("x-drell-k", "2"), ("x-drell-k", "1")]),
                                 _line(3, "x-drell-k:1\nx-drell-k:2", "x-drell-k:2\nx-drell-k:1")),
    "not-ascii-signed-as-is": (Request(headers=[("x-drell-meta-u", "é".encode())]),
                               _line(3, "x-drell-meta-u:\n", "x-drell-meta-u:é\n")),
    "payload-hash-of-body": (Request(method="POST", body=b"x"),
                             _line(5, PAYLOAD_HASH, hashlib.sha256(b"x").hexdigest())),
    "method": (Request(method="HEAD"), Request(method="GET")),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_a_signature_that_bends_one_rule_is_refused(drell, name):
    sent, instead = REFUSED[name]
    if isinstance(instead, Request):
        status = send(drell, sent, told=instead)
    else:
        status = send(drell, sent, bend=instead)
    assert status in (401, 403)
    assert outcome(drell) == "SignatureDoesNotMatch"


# A configured token must come, and come signed; an empty one too.
@pytest.mark.parametrize("token", ["tk/1", ""], ids=["token", "empty-token"])
def test_the_security_token_is_required_and_signed(drell, token):
    configure(drell, access_key=AK, secret_key=SK, security_token=token)
    carrying = Request(headers=[("x-security-token", token)])
    assert send(drell, carrying) not in (401, 403)
    assert outcome(drell) is None
    assert send(drell, Request(), extra=[("x-security-token", token)]) == 403
    assert outcome(drell) == "SignatureDoesNotMatch"
    assert send(drell, Request()) == 403
    assert outcome(drell) == "InvalidToken"
    assert send(drell, Request(headers=[("x-security-token", token + "x")])) == 403
    assert outcome(drell) == "InvalidToken"


# What the client sends, re-verified.

def verify_logged(record: LoggedRequest, port: int, token: Optional[str] = None) -> None:
    """Checks one logged client request against the rules: its x-date, host
    and token headers, and its authorization value, recomputed whole (signed
    header names included) from the request as it came."""
    headers = [(name, value) for name, value in record.headers]
    names = [name.lower() for name, _ in headers]
    for name in ("authorization", "x-date", "host", "x-security-token"):
        assert names.count(name) <= 1, f"{name} sent more than once"
    x_date = record.header("x-date")
    stamp = datetime.strptime(x_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc)
    assert abs(stamp.timestamp() - record.time) <= 60
    assert record.header("host") == f"127.0.0.1:{port}"
    assert record.header("x-security-token") == token
    path = unquote_to_bytes(record.raw_path).decode()
    url = f"http://127.0.0.1:{port}{record.raw_path}" + (
        f"?{record.raw_query}" if record.raw_query else "")
    signed_over = [(n, v) for n, v in headers if n.lower() != "authorization"]
    expected, canonical = authorization(record.method, url, path, x_date, signed_over)
    assert record.header("authorization") == expected, canonical


KEYS = ["plain", "a b+c~d:e=f", "dir/é 日/x", "semi;at@comma,star*", "x//y", "100%", "%41",
        "q?x#h", "d/./e/../f"]


def _exercise(client) -> None:
    for key in KEYS:
        client.put_object_directly(NAMESPACE, key, data=b"0123456789")
        assert client.head_object(NAMESPACE, key).size == 10
        reader = client.get_object(NAMESPACE, key)
        assert reader.read(2, 3, False) == b"234"
        reader.close()
    for prefix, delimiter in (("", ""), ("a b+", "/"), ("dir/é", "/"), ("semi;at@", "")):
        for _ in client.list_objects(NAMESPACE, prefix, max_keys=2, delimiter=delimiter):
            pass
    client.copy(NAMESPACE, "copied =+", "a b+c~d:e=f")
    client.rename(NAMESPACE, "renamed é", "copied =+")
    writer = client.put_object(NAMESPACE, "multi part+é", write_part_size=5 << 20)
    writer.write(b"m" * ((5 << 20) + 7))
    writer.close()
    for key in KEYS:
        client.delete_object(NAMESPACE, key)
    # Folders.
    client.mkdir(NAMESPACE, "fold er+é/", create_parents=True)
    client.touch(NAMESPACE, "fold er+é/t ~")
    assert client.lookup(NAMESPACE, "fold er+é/t ~") is not None
    for _ in client.walk(NAMESPACE, "fold er+é/"):
        pass
    client.delete(NAMESPACE, "fold er+é/t ~")
    client.delete_folder(NAMESPACE, "fold er+é/", recursive=True)


# An empty token is a token: it is sent, empty, and signed.
@pytest.mark.parametrize("token", [None, "drell-token/1", ""],
                         ids=["keys", "keys-and-token", "keys-and-empty-token"])
def test_every_request_the_client_sends_is_signed_by_the_rules(yorv, drell, token):
    configure(drell, access_key=AK, secret_key=SK, security_token=token)
    client = yorv.YorvClient(REGION, f"http://127.0.0.1:{drell.port}", AK, SK,
                             cloud_type="drell", security_token=token)
    try:
        _exercise(client)
    finally:
        client.close()
    records = drell.requests()
    assert len({record.operation for record in records}) >= 6, records
    for record in records:
        assert record.auth["error"] is None, (record.method, record.raw_path, record.auth)
        verify_logged(record, drell.port, token)


# The attempt loop sends again after a time-out, with a retry-count header
# that is not signed; the new attempt is signed afresh.
def test_every_attempt_is_signed_afresh(yorv, drell):
    client = yorv.YorvClient(REGION, f"http://127.0.0.1:{drell.port}", AK, SK, cloud_type="drell",
                             request_timeout=1000)
    try:
        client.put_object_directly(NAMESPACE, "r k", data=b"retried")
        drell.inject(operation="HeadFile", head_delay=30)
        assert client.head_object(NAMESPACE, "r k").size == 7
    finally:
        client.close()
        drell.clear_faults()
    records = [r for r in drell.requests() if r.operation == "HeadFile"]
    assert len(records) == 2 and records[0].fault is not None
    assert records[1].header("x-sdk-retry-count") == "attempt=1; max=3"
    for record in drell.requests():
        verify_logged(record, drell.port)


# Keys are not checked for form: an access key or a region may hold "/".
@pytest.mark.parametrize("access_key, region", [("AK/with/slash", REGION), (AK, "r/1")])
def test_slashes_in_the_access_key_or_region(drell, access_key, region):
    configure(drell, access_key=access_key, secret_key=SK, region=region)
    assert send(drell, Request(), access_key=access_key, region=region) not in (401, 403)
    assert outcome(drell) is None
