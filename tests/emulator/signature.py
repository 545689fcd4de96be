"""Checking request signatures ("YORV4-HMAC-SHA256").

A request proves who sent it in one of two forms:

* header form: "Authorization: YORV4-HMAC-SHA256 Credential=AK/SCOPE,
  SignedHeaders=a;b, Signature=HEX" with the time in "x-yorv-date"; the
  payload hash is always that of the empty body;
* query form (pre-signed URL): the parameters X-Yorv-Algorithm,
  X-Yorv-Credential, X-Yorv-Date, X-Yorv-Expires, X-Yorv-SignedHeaders,
  X-Yorv-Signature and, with a security token, X-Yorv-Security-Token; the
  payload hash is the signed "x-yorv-content-sha256" header when it has a
  value, else "UNSIGNED-PAYLOAD".

The check recomputes the canonical request from what arrived on the wire
(decoded path and query re-encoded, the signed headers trimmed), the string
to sign and the signature, and compares. Everything here is computed from the
request as received, never from what a client meant to send: a client that
encodes, sorts or trims differently fails, and the 403 answer shows the
canonical request and string to sign the emulator computed.

Checks, in order, each failing with a 403: one form only; well-formed
parameters; a known access key (InvalidAccessKeyId); the time (header form:
within the allowed skew, RequestTimeTooSkewed; query form: not before the
signing time less the skew, not after it plus X-Yorv-Expires); the credential
scope (date of the request, the configured region if any, "yorv",
"request"); every "host" and "x-yorv-" header signed, and, in the header form,
"content-type" too (a holder of a pre-signed URL may add a content type that
the URL did not sign); the security token of the credential set; the
signature (SignatureDoesNotMatch).
"""

from __future__ import annotations

import hashlib
import hmac
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any, Optional
from urllib.parse import quote, unquote_to_bytes

from . import errors
from .credentials import AuthSettings, Credentials

ALGORITHM = "YORV4-HMAC-SHA256"
SERVICE = "yorv"
TERMINAL = "request"
DATE_FORMAT = "%Y%m%dT%H%M%SZ"
EMPTY_PAYLOAD_HASH = hashlib.sha256(b"").hexdigest()
UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD"

DATE_HEADER = "x-yorv-date"
TOKEN_HEADER = "x-yorv-security-token"
CONTENT_SHA256_HEADER = "x-yorv-content-sha256"
SIGNED_PREFIX = "x-yorv-"

QUERY_ALGORITHM = "X-Yorv-Algorithm"
QUERY_CREDENTIAL = "X-Yorv-Credential"
QUERY_DATE = "X-Yorv-Date"
QUERY_EXPIRES = "X-Yorv-Expires"
QUERY_SIGNED_HEADERS = "X-Yorv-SignedHeaders"
QUERY_SIGNATURE = "X-Yorv-Signature"
QUERY_TOKEN = "X-Yorv-Security-Token"
QUERY_REQUIRED = (QUERY_ALGORITHM, QUERY_CREDENTIAL, QUERY_DATE, QUERY_EXPIRES,
                  QUERY_SIGNED_HEADERS, QUERY_SIGNATURE)

# Unicode White_Space: what is trimmed from both ends of a signed header value.
WHITE_SPACE = ("\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
               "\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")


# The canonical request, piece by piece.

def encode(data: bytes | str, safe: str = "") -> str:
    """Percent-encodes every byte but the unreserved ones and `safe`, in upper-case hex."""
    return quote(data, safe=safe)


def canonical_path(raw_path: str) -> str:
    """The decoded request path encoded again, slashes kept; "/" for no key."""
    return encode(unquote_to_bytes(raw_path or "/"), safe="/")


def query_pairs(raw_query: str) -> list[tuple[bytes, bytes]]:
    """Decoded (name, value) pairs in arrival order; "a" alone has the empty value.

    A plus sign is a plus sign: clients encode a space as %20.
    """
    pairs = []
    for piece in raw_query.split("&"):
        if piece:
            name, _, value = piece.partition("=")
            pairs.append((unquote_to_bytes(name), unquote_to_bytes(value)))
    return pairs


def canonical_query(pairs: list[tuple[bytes, bytes]]) -> str:
    """Sorted by raw name in byte order, each as encoded name "=" encoded value."""
    return "&".join(f"{encode(name)}={encode(value)}" for name, value in sorted(pairs))


def trim(value: str) -> str:
    return value.strip(WHITE_SPACE)


def canonical_headers(headers: list[tuple[bytes, bytes]],
                      signed: frozenset[str]) -> tuple[str, str]:
    """(canonical headers, signed headers) over the received headers named in `signed`.

    One line per received header, so a header sent twice is signed twice, as
    the signer lists every header of its maps.
    """
    lines = [(name, trim(value)) for name, value in _text_headers(headers) if name in signed]
    lines.sort(key=lambda line: line[0])  # stable: repeated names keep their order
    return ("".join(f"{name}:{value}\n" for name, value in lines),
            ";".join(name for name, _ in lines))


def canonical_request(method: str, path: str, query: str, headers: str, signed: str,
                      payload_hash: str) -> str:
    return "\n".join((method, path, query, headers, signed, payload_hash))


def string_to_sign(long_date: str, scope: str, request: str) -> str:
    digest = hashlib.sha256(_bytes(request)).hexdigest()
    return "\n".join((ALGORITHM, long_date, scope, digest))


def signing_key(secret_key: str, short_date: str, region: str) -> bytes:
    key = _bytes(secret_key)
    for step in (short_date, region, SERVICE, TERMINAL):
        key = hmac.new(key, _bytes(step), hashlib.sha256).digest()
    return key


def signature(secret_key: str, short_date: str, region: str, to_sign: str) -> str:
    return hmac.new(signing_key(secret_key, short_date, region), _bytes(to_sign),
                    hashlib.sha256).hexdigest()


def _bytes(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def _text_headers(headers: list[tuple[bytes, bytes]]) -> list[tuple[str, str]]:
    # Names are ASCII tokens; values keep any other byte through surrogateescape,
    # so that the hash covers exactly the bytes received.
    return [(name.decode("latin-1").lower(), value.decode("utf-8", "surrogateescape"))
            for name, value in headers]


# The request as it arrived.

@dataclass(frozen=True)
class WireRequest:
    method: str
    raw_path: str  # as sent, without the query
    raw_query: str  # as sent, without "?"
    headers: list[tuple[bytes, bytes]]  # as sent, in order

    def values(self, name: str) -> list[str]:
        return [value for header, value in _text_headers(self.headers) if header == name]

    def names(self) -> set[str]:
        return {header for header, _ in _text_headers(self.headers)}


@dataclass(frozen=True)
class Scope:
    access_key: str
    short_date: str
    region: str
    service: str
    terminal: str

    @property
    def text(self) -> str:
        return "/".join((self.short_date, self.region, self.service, self.terminal))


@dataclass
class AuthOutcome:
    """What the check found, kept in the request log."""

    kind: str  # "header", "query" or "anonymous"
    checked: bool  # False when signature checking is off
    access_key: Optional[str] = None
    error: Optional[errors.ServiceError] = None

    @property
    def allowed(self) -> bool:
        return self.error is None

    def describe(self) -> dict[str, Any]:
        return {"kind": self.kind, "checked": self.checked, "access_key": self.access_key,
                "error": None if self.error is None else self.error.code}


# Failures.

def access_denied(message: str = "Access Denied.", **extra: str) -> errors.ServiceError:
    return errors.ServiceError(403, "AccessDenied", message, extra=dict(extra))


class _Refused(Exception):
    def __init__(self, error: errors.ServiceError) -> None:
        super().__init__(str(error))
        self.error = error


def _refuse(message: str, **extra: str) -> _Refused:
    return _Refused(access_denied(message, **extra))


# The check.

def check(request: WireRequest, settings: AuthSettings) -> AuthOutcome:
    """Classifies the request and, when checking is on, verifies its signature."""
    authorization = request.values("authorization")
    pairs = query_pairs(request.raw_query)
    query_names = {name for name, _ in pairs}
    by_query = any(name.encode() in query_names
                   for name in (QUERY_ALGORITHM, QUERY_CREDENTIAL, QUERY_SIGNATURE))
    kind = "header" if authorization else "query" if by_query else "anonymous"
    outcome = AuthOutcome(kind, settings.checking)
    if not settings.checking:
        return outcome
    try:
        if authorization and by_query:
            raise _refuse("Only one authentication method may be used per request.")
        if kind == "header":
            outcome.access_key = _check_header(request, authorization, pairs, settings)
        elif kind == "query":
            outcome.access_key = _check_query(request, pairs, settings)
        elif not settings.allow_anonymous:
            raise _refuse("Anonymous requests are not allowed: sign the request.")
    except _Refused as refused:
        outcome.error = refused.error
    return outcome


def _check_header(request: WireRequest, authorization: list[str],
                  pairs: list[tuple[bytes, bytes]], settings: AuthSettings) -> str:
    if len(authorization) > 1:
        raise _refuse("The request carries more than one Authorization header.")
    algorithm, fields = _parse_authorization(authorization[0])
    if algorithm != ALGORITHM:
        raise _refuse(f"Unsupported authorization type {algorithm!r}; "
                      f"expected {ALGORITHM}.")
    scope = _parse_scope(fields["Credential"])
    credentials = _credentials(scope, settings)
    dates = request.values(DATE_HEADER)
    if len(dates) != 1:
        raise _refuse(f"A signed request needs exactly one {DATE_HEADER} header.")
    long_date = dates[0].strip()
    moment = _parse_date(long_date, DATE_HEADER)
    now = settings.now()
    if abs(now - moment) > settings.max_skew:
        raise _Refused(errors.ServiceError(
            403, "RequestTimeTooSkewed",
            "The difference between the request time and the server's time is too large.",
            extra={"RequestTime": long_date, "ServerTime": _format_date(now),
                   "MaxAllowedSkewMilliseconds": str(int(settings.max_skew * 1000))}))
    _check_scope(scope, long_date, settings)
    signed = _signed_names(fields["SignedHeaders"])
    _check_all_signed(request, signed, with_content_type=True)
    _check_token(request.values(TOKEN_HEADER), credentials, TOKEN_HEADER)
    _verify(request, pairs, signed, EMPTY_PAYLOAD_HASH, long_date, scope, credentials,
            fields["Signature"])
    return credentials.access_key


def _check_query(request: WireRequest, pairs: list[tuple[bytes, bytes]],
                 settings: AuthSettings) -> str:
    params: dict[str, str] = {}
    for name, value in pairs:
        text = name.decode("utf-8", "surrogateescape")
        if text.startswith("X-Yorv-"):
            if text in params:
                raise _refuse(f"The query parameter {text} is given twice.")
            params[text] = value.decode("utf-8", "surrogateescape")
    missing = [name for name in QUERY_REQUIRED if name not in params]
    if missing:
        raise _refuse("Query-string authentication requires the parameters "
                      + ", ".join(QUERY_REQUIRED) + "; missing: " + ", ".join(missing) + ".")
    if params[QUERY_ALGORITHM] != ALGORITHM:
        raise _refuse(f"Unsupported {QUERY_ALGORITHM} {params[QUERY_ALGORITHM]!r}; "
                      f"expected {ALGORITHM}.")
    scope = _parse_scope(params[QUERY_CREDENTIAL])
    credentials = _credentials(scope, settings)
    long_date = params[QUERY_DATE]
    moment = _parse_date(long_date, QUERY_DATE)
    expires_text = params[QUERY_EXPIRES]
    if not expires_text.isascii() or not expires_text.isdigit() or int(expires_text) < 1:
        raise _refuse(f"{QUERY_EXPIRES} must be a positive whole number of seconds.")
    now = settings.now()
    if now < moment - settings.max_skew:
        raise _refuse("Request is not valid yet.", RequestTime=long_date,
                      ServerTime=_format_date(now))
    if now > moment + int(expires_text):
        raise _refuse("Request has expired.", Expires=_format_date(moment + int(expires_text)),
                      ServerTime=_format_date(now))
    _check_scope(scope, long_date, settings)
    signed = _signed_names(params[QUERY_SIGNED_HEADERS])
    _check_all_signed(request, signed, with_content_type=False)
    _check_token([params[QUERY_TOKEN]] if QUERY_TOKEN in params else [], credentials,
                 QUERY_TOKEN)
    payload_hash = UNSIGNED_PAYLOAD
    if CONTENT_SHA256_HEADER in signed:
        values = [trim(value) for value in request.values(CONTENT_SHA256_HEADER)]
        if values and values[0]:
            payload_hash = values[0]
    unsigned_pairs = [(name, value) for name, value in pairs
                      if name != QUERY_SIGNATURE.encode()]
    _verify(request, unsigned_pairs, signed, payload_hash, long_date, scope, credentials,
            params[QUERY_SIGNATURE])
    return credentials.access_key


def _parse_authorization(value: str) -> tuple[str, dict[str, str]]:
    algorithm, _, rest = value.strip().partition(" ")
    fields: dict[str, str] = {}
    for item in rest.split(","):
        name, equals, text = item.strip().partition("=")
        if not equals or name in fields:
            raise _refuse(f"The Authorization header is malformed near {item.strip()!r}.")
        fields[name] = text
    missing = [name for name in ("Credential", "SignedHeaders", "Signature")
               if name not in fields]
    if missing:
        raise _refuse("The Authorization header is malformed: missing "
                      + ", ".join(missing) + ".")
    return algorithm, fields


def _parse_scope(credential: str) -> Scope:
    parts = credential.rsplit("/", 4)
    if len(parts) != 5 or not parts[0]:
        raise _refuse(f"The credential {credential!r} is malformed; expected "
                      "ACCESS_KEY/DATE/REGION/yorv/request.")
    return Scope(*parts)


def _credentials(scope: Scope, settings: AuthSettings) -> Credentials:
    found = settings.lookup(scope.access_key)
    if found is None:
        raise _Refused(errors.ServiceError(
            403, "InvalidAccessKeyId",
            "The access key Id you provided does not exist in our records.",
            extra={"AccessKeyId": scope.access_key}))
    return found


def _parse_date(text: str, where: str) -> float:
    try:
        moment = datetime.strptime(text, DATE_FORMAT)
    except ValueError:
        raise _refuse(f"{where} {text!r} is not a date of the form YYYYMMDDTHHMMSSZ.") from None
    if len(text) != 16:
        raise _refuse(f"{where} {text!r} is not a date of the form YYYYMMDDTHHMMSSZ.")
    return moment.replace(tzinfo=timezone.utc).timestamp()


def _format_date(moment: float) -> str:
    return datetime.fromtimestamp(moment, timezone.utc).strftime(DATE_FORMAT)


def _check_scope(scope: Scope, long_date: str, settings: AuthSettings) -> None:
    if scope.short_date != long_date[:8]:
        raise _refuse(f"The credential scope date {scope.short_date!r} is not the date "
                      f"of the request {long_date!r}.")
    if settings.region is not None and scope.region != settings.region:
        raise _refuse(f"The region {scope.region!r} is wrong; expecting {settings.region!r}.")
    if scope.service != SERVICE or scope.terminal != TERMINAL:
        raise _refuse(f"The credential scope must end in /{SERVICE}/{TERMINAL}, "
                      f"not /{scope.service}/{scope.terminal}.")


def _signed_names(text: str) -> frozenset[str]:
    names = text.split(";")
    if not text or any(not name or name != name.lower() for name in names):
        raise _refuse(f"The signed headers {text!r} are malformed: lower-case names "
                      "separated by ';'.")
    return frozenset(names)


def _check_all_signed(request: WireRequest, signed: frozenset[str],
                      with_content_type: bool) -> None:
    must = {"host", "content-type"} if with_content_type else {"host"}
    unsigned = sorted(name for name in request.names() - signed
                      if name in must or name.startswith(SIGNED_PREFIX))
    if unsigned:
        raise _refuse("There were headers present in the request which were not signed.",
                      HeadersNotSigned=", ".join(unsigned))


def _check_token(sent: list[str], credentials: Credentials, where: str) -> None:
    if len(sent) > 1:
        raise _refuse(f"The request carries {where} more than once.")
    token = sent[0].strip() if sent else ""
    if token != credentials.security_token:
        message = (f"The request needs the security token of its access key in {where}."
                   if credentials.security_token else
                   f"The access key has no security token, yet {where} was sent.")
        raise _Refused(errors.ServiceError(403, "InvalidToken", message))


def _verify(request: WireRequest, pairs: list[tuple[bytes, bytes]], signed: frozenset[str],
            payload_hash: str, long_date: str, scope: Scope, credentials: Credentials,
            provided: str) -> None:
    headers, signed_line = canonical_headers(request.headers, signed)
    canonical = canonical_request(request.method, canonical_path(request.raw_path),
                                  canonical_query(pairs), headers, signed_line, payload_hash)
    to_sign = string_to_sign(long_date, scope.text, canonical)
    expected = signature(credentials.secret_key, scope.short_date, scope.region, to_sign)
    if not hmac.compare_digest(expected.encode(), _bytes(provided.strip())):
        raise _Refused(errors.ServiceError(
            403, "SignatureDoesNotMatch",
            "The request signature we calculated does not match the signature you provided. "
            "Check your key and signing method.",
            extra={"canonical_request": canonical, "StringToSign": to_sign,
                   "SignatureProvided": provided}))
