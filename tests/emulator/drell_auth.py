"""Authentication of the Drell face: request signatures of static keys, and
OAuth tokens (the token endpoint and the bearer check).

Signatures are computed here from the request as received, independently of
any client: "HMAC-SHA256 Credential=AK/DATE/REGION/yorv/request,
SignedHeaders=..., Signature=...". The canonical request is the method; the
path decoded and encoded again (a signer signs the path as its caller named
it, whatever escapes the request line carries); the query pairs decoded, sorted
and encoded again; "name:value" lines of the signed headers (values with
white space runs folded to one blank; a value holding anything but TAB and
visible ASCII signed as empty, as a signer cannot take it as text); the signed
header names; and the hash of "UNSIGNED-PAYLOAD". "host", "x-date", every
"x-drell-" header and, when a token is configured, "x-security-token" must be
signed.

OAuth: POST /v2/oauth/token trades a refresh token for new tokens. Access
tokens live `lifetime` seconds (none: until refused by a test); with
`rotate` every refresh token works once. Failures can be queued for the next
token requests. Every token request is counted and logged.
"""

from __future__ import annotations

import calendar
import hashlib
import hmac
import re
import secrets
import time
from dataclasses import dataclass, field
from typing import Any, Optional
from urllib.parse import quote, unquote

from . import errors

ALGORITHM = "HMAC-SHA256"
SERVICE = "yorv"
UNSIGNED_PAYLOAD_HASH = hashlib.sha256(b"UNSIGNED-PAYLOAD").hexdigest()
MAX_SKEW = 900.0
# Access key and region are not checked for form: either may hold "/".
_AUTHORIZATION = re.compile(
    r"HMAC-SHA256 Credential=(.*?)/(\d{8})/(.*)/([^/]*)/request, "
    r"SignedHeaders=([^,]*), Signature=([0-9a-f]{64})")
_HEX = "0123456789abcdefABCDEF"


def uri_encode(text: str, encode_slash: bool) -> str:
    return quote(text, safe="-_.~" if encode_slash else "-_.~/", encoding="utf-8",
                 errors="surrogateescape")


def canonical_path(raw_path: str) -> str:
    """The request line's path decoded, then encoded the one way a signer
    encodes it: "/" kept, upper-case escapes, unreserved bytes as they are."""
    if not raw_path:
        return "/"
    return uri_encode(unquote(raw_path, errors="surrogateescape"), False)


def url_decode(text: str) -> str:
    """"%XX" to its byte (a "%" without two hex digits stays), "+" to a blank."""
    raw = text.encode("utf-8", "surrogateescape")
    out = bytearray()
    i = 0
    while i < len(raw):
        byte = raw[i]
        if (byte == 0x25 and i + 2 < len(raw) and chr(raw[i + 1]) in _HEX
                and chr(raw[i + 2]) in _HEX):
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
            continue
        out.append(0x20 if byte == 0x2B else byte)
        i += 1
    return out.decode("utf-8", "replace")


def canonical_query(query: str) -> str:
    pairs = []
    for piece in query.split("#", 1)[0].split("&"):
        if not piece:
            continue
        key, _, value = piece.partition("=")
        pairs.append((url_decode(key), url_decode(value)))
    pairs.sort(key=lambda pair: (pair[0].encode(), pair[1].encode()))
    return "&".join(f"{uri_encode(k, True)}={uri_encode(v, True)}" for k, v in pairs)


def fold_value(value: str) -> str:
    if any(char != "\t" and not " " <= char <= "~" for char in value):
        return ""
    return " ".join(value.split())


def signature(secret: str, date: str, region: str, string_to_sign: str) -> str:
    key = secret.encode()
    for step in (date, region, SERVICE, "request"):
        key = hmac.new(key, step.encode(), hashlib.sha256).digest()
    return hmac.new(key, string_to_sign.encode(), hashlib.sha256).hexdigest()


@dataclass
class Keys:
    access_key: str
    secret_key: str
    security_token: Optional[str] = None


@dataclass
class OAuth:
    lifetime: Optional[int] = 3600
    rotate: bool = True
    access_tokens: dict[str, Optional[float]] = field(default_factory=dict)  # token -> expiry
    refresh_tokens: set[str] = field(default_factory=set)
    failures: list[dict[str, Any]] = field(default_factory=list)  # next answers: status, body
    token_requests: int = 0
    refreshes: int = 0
    used_refresh_tokens: list[str] = field(default_factory=list)

    def issue(self) -> dict[str, Any]:
        access = "at-" + secrets.token_hex(12)
        refresh = "rt-" + secrets.token_hex(12)
        expiry = None if self.lifetime is None else time.time() + self.lifetime
        self.access_tokens[access] = expiry
        self.refresh_tokens.add(refresh)
        answer: dict[str, Any] = {"access_token": access, "refresh_token": refresh,
                                  "token_type": "Bearer"}
        if self.lifetime is not None:
            answer["expires_in"] = self.lifetime
        return answer

    def describe(self) -> dict[str, Any]:
        return {"lifetime": self.lifetime, "rotate": self.rotate,
                "token_requests": self.token_requests, "refreshes": self.refreshes,
                "access_tokens": sorted(self.access_tokens),
                "refresh_tokens": sorted(self.refresh_tokens),
                "used_refresh_tokens": list(self.used_refresh_tokens),
                "pending_failures": len(self.failures)}


@dataclass
class DrellAuth:
    keys: Optional[Keys] = None
    oauth: Optional[OAuth] = None
    region: Optional[str] = None
    max_skew: float = MAX_SKEW
    # Seconds added to the clock that judges x-date (a service whose clock
    # is off), so that skew can be tested without waiting.
    clock_offset: float = 0.0

    @property
    def checking(self) -> bool:
        return self.keys is not None or self.oauth is not None


def _error(status: int, code: str, message: str) -> errors.ServiceError:
    return errors.ServiceError(status, code, message)


def check(auth: DrellAuth, method: str, raw_path: str, raw_query: str,
          headers: list[tuple[str, str]]) -> Optional[errors.ServiceError]:
    """None when the request may be served, else the refusal."""
    if not auth.checking:
        return None
    lowered: dict[str, list[str]] = {}
    for name, value in headers:
        lowered.setdefault(name.lower(), []).append(value)
    authorization = lowered.get("authorization", [""])[0]
    if authorization.lower().startswith("bearer "):
        return _check_bearer(auth, authorization[7:])
    if authorization.startswith(ALGORITHM + " "):
        return _check_signature(auth, method, raw_path, raw_query, lowered, authorization)
    return _error(401, "MissingAuthentication", "The request carries no credentials.")


def _check_bearer(auth: DrellAuth, token: str) -> Optional[errors.ServiceError]:
    if auth.oauth is None:
        return _error(401, "InvalidToken", "Bearer tokens are not accepted here.")
    if token not in auth.oauth.access_tokens:
        return _error(401, "InvalidToken", "The access token is not valid.")
    expiry = auth.oauth.access_tokens[token]
    if expiry is not None and time.time() >= expiry:
        return _error(401, "TokenExpired", "The access token has expired.")
    return None


def _check_signature(auth: DrellAuth, method: str, raw_path: str, raw_query: str,
                     headers: dict[str, list[str]],
                     authorization: str) -> Optional[errors.ServiceError]:
    keys = auth.keys
    if keys is None:
        return _error(403, "InvalidAccessKeyId", "Signed requests are not accepted here.")
    match = _AUTHORIZATION.fullmatch(authorization)
    if match is None:
        return _error(403, "AuthorizationMalformed", "The authorization header is malformed.")
    access_key, date, region, service, signed, provided = match.groups()
    if access_key != keys.access_key:
        return _error(403, "InvalidAccessKeyId", "Unknown access key.")
    if service != SERVICE or (auth.region is not None and region != auth.region):
        return _error(403, "AuthorizationMalformed", "Wrong service or region in the scope.")
    x_date = headers.get("x-date", [""])[0]
    try:
        stamp = calendar.timegm(time.strptime(x_date, "%Y%m%dT%H%M%SZ"))
    except ValueError:
        return _error(403, "AuthorizationMalformed", "x-date is missing or malformed.")
    if x_date[:8] != date or abs(time.time() + auth.clock_offset - stamp) > auth.max_skew:
        return _error(403, "RequestTimeTooSkewed", "x-date is too far from the time.")
    names = signed.split(";")
    required = {"host", "x-date"} | {name for name in headers if name.startswith("x-drell-")}
    if keys.security_token is not None:
        required.add("x-security-token")
        if headers.get("x-security-token", [None])[0] != keys.security_token:
            return _error(403, "InvalidToken", "The security token is not valid.")
    if not required <= set(names) or names != sorted(names):
        return _error(403, "SignatureDoesNotMatch", "A header that must be signed is not.")
    lines = []
    for name in sorted(set(names)):
        for value in sorted(fold_value(v) for v in headers.get(name, [])):
            lines.append(f"{name}:{value}\n")
    canonical = "\n".join([method, canonical_path(raw_path), canonical_query(raw_query), "".join(lines),
                           signed, UNSIGNED_PAYLOAD_HASH])
    string_to_sign = "\n".join([ALGORITHM, x_date, f"{date}/{region}/{SERVICE}/request",
                                hashlib.sha256(canonical.encode("utf-8", "surrogateescape"))
                                .hexdigest()])
    expected = signature(keys.secret_key, date, region, string_to_sign)
    if not hmac.compare_digest(expected, provided):
        error = _error(403, "SignatureDoesNotMatch", "The signature does not match.")
        error.extra["CanonicalRequest"] = canonical
        return error
    return None


def token_answer(oauth: OAuth, document: Any) -> tuple[int, Any]:
    """The status and JSON body of one token request."""
    oauth.token_requests += 1
    if oauth.failures:
        failure = oauth.failures.pop(0)
        return failure.get("status", 500), failure.get("body", {"error": "injected"})
    if (not isinstance(document, dict) or set(document) != {"grant_type", "refresh_token"}
            or document.get("grant_type") != "refresh_token"
            or not isinstance(document.get("refresh_token"), str)):
        return 400, {"error": "invalid_request"}
    refresh = document["refresh_token"]
    oauth.used_refresh_tokens.append(refresh)
    if refresh not in oauth.refresh_tokens:
        return 400, {"error": "invalid_grant"}
    if oauth.rotate:
        oauth.refresh_tokens.discard(refresh)
    oauth.refreshes += 1
    answer = oauth.issue()
    if not oauth.rotate:
        oauth.refresh_tokens.discard(answer["refresh_token"])
        answer["refresh_token"] = refresh
    return 200, answer
