"""The V1 signature of the in-house face.

Every request carries "X-Yorv-Signature: YORV-HMAC-SHA256 expiration=E,
signame=,signature=S[,credentials=AK/DATE/REGION/yorv/sig_request]". S is
the first 30 characters of the URL-safe, unpadded base64 of HMAC-SHA256,
keyed with the secret key, over:

    METHOD \\n /bucket[/key] \\n [sorted "k=v&..." of the signed query \\n]
    [one "name:value" line per signed header] \\n EXPIRATION

The signed query is every query entry but "timeout" and the "yorv-..."
presign keys; the signed headers are "range", "x-yorv-copy-source" and
"x-yorv-copy-destination" (lower-cased names, sorted). A copy also carries
"X-Yorv-Copy-Signature", the same form over METHOD, the copy-source header
value, an empty line and its expiration.

Keys are found by the access key of the credentials part. A bucket-key
client signs with the bucket as access key and its access key as secret:
such a request is accepted when some configured access key verifies it.
Without a credentials part every configured secret is tried. A security
token configured for the credential set must come in
"x-yorv-security-token".
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import re
from dataclasses import dataclass
from typing import Iterable, Optional

from aiohttp import web

from . import errors
from .credentials import AuthSettings

SIGNATURE_HEADER = "X-Yorv-Signature"
COPY_SIGNATURE_HEADER = "X-Yorv-Copy-Signature"
TOKEN_HEADER = "x-yorv-security-token"
UNSIGNED_QUERY = frozenset({"timeout", "yorv-algorithm", "yorv-expiration", "yorv-signature",
                            "yorv-signname", "yorv-credential"})
SIGNED_HEADERS = ("range", "x-yorv-copy-source", "x-yorv-copy-destination")
EXPIRES_IN = 3600
# Access key and region are not checked for form: either may hold "/".
_VALUE = re.compile(r"YORV-HMAC-SHA256 expiration=(-?\d+),signame=,signature=([A-Za-z0-9_-]{30})"
                    r"(?:,credentials=(.*?)/(\d{8})/(.*)/yorv/sig_request)?")


@dataclass(frozen=True)
class Parsed:
    expiration: int
    signature: str
    access_key: Optional[str]


def signature(secret: str, text: str) -> str:
    digest = hmac.new(secret.encode(), text.encode(), hashlib.sha256).digest()
    return base64.urlsafe_b64encode(digest).decode().rstrip("=")[:30]


def string_to_sign(method: str, resource: str, query: Iterable[tuple[str, str]],
                   headers: Iterable[tuple[str, str]], expiration: int) -> str:
    lines = [method, resource]
    signed_query = sorted(((k, v) for k, v in query if k not in UNSIGNED_QUERY),
                          key=lambda item: item[0].encode())
    if signed_query:
        lines.append("&".join(f"{k}={v}" for k, v in signed_query))
    lines.extend(f"{name}:{value}" for name, value in headers)
    lines.append("")
    return "\n".join(lines) + "\n" + str(expiration)


def _parse(value: str) -> Parsed:
    match = _VALUE.fullmatch(value)
    if match is None:
        raise _denied("SignatureMalformed", "The signature header is not of the V1 form.")
    return Parsed(int(match.group(1)), match.group(2), match.group(3))


def _denied(code: str, message: str) -> errors.ServiceError:
    error = errors.ServiceError(403, code, message)
    error.ec = "0002-00000001"
    return error


def _secrets(auth: AuthSettings, access_key: Optional[str],
             bucket: Optional[str]) -> list[tuple[str, str]]:
    """(secret, token to require) candidates for a signature."""
    if access_key:
        found = auth.lookup(access_key)
        if found is not None:
            return [(found.secret_key, found.security_token)]
        if bucket is not None and access_key == bucket:
            return [(c.access_key, c.security_token) for c in auth.credentials.values()]
        return []
    candidates = [(c.secret_key, c.security_token) for c in auth.credentials.values()]
    candidates += [(c.access_key, c.security_token) for c in auth.credentials.values()]
    return candidates


@dataclass
class Outcome:
    checked: bool
    access_key: str = ""
    error: Optional[errors.ServiceError] = None

    @property
    def allowed(self) -> bool:
        return self.error is None

    def describe(self) -> dict[str, object]:
        return {"kind": "header" if self.access_key else "anonymous", "checked": self.checked,
                "access_key": self.access_key,
                "error": self.error.code if self.error is not None else None}


def check(request: web.Request, bucket: Optional[str], key: Optional[str],
          auth: AuthSettings) -> Outcome:
    value = request.headers.get(SIGNATURE_HEADER)
    parsed: Optional[Parsed] = None
    malformed: Optional[errors.ServiceError] = None
    if value is not None:
        try:
            parsed = _parse(value)
        except errors.ServiceError as error:
            malformed = error
    access_key = (parsed.access_key or "") if parsed is not None else ""
    if not auth.checking:
        return Outcome(False, access_key)
    if parsed is None:
        if malformed is not None:
            return Outcome(True, "", malformed)
        if auth.allow_anonymous:
            return Outcome(True)
        return Outcome(True, "", _denied("AccessDenied", "The request is not signed."))
    try:
        return _verify(request, bucket, key, auth, parsed)
    except errors.ServiceError as error:
        return Outcome(True, access_key, error)


def _verify(request: web.Request, bucket: Optional[str], key: Optional[str], auth: AuthSettings,
            parsed: Parsed) -> Outcome:
    now = int(auth.now())
    if parsed.expiration < now:
        raise _denied("RequestExpired", "The signature has expired.")
    if parsed.expiration > now + EXPIRES_IN + auth.max_skew:
        raise _denied("RequestTimeTooSkewed", "The signature expires too far in the future.")
    resource = f"/{bucket or ''}" + (f"/{key}" if key else "")
    query = [(name, value) for name, value in request.query.items()]
    headers = sorted((name.lower(), value) for name, value in request.headers.items()
                     if name.lower() in SIGNED_HEADERS)
    text = string_to_sign(request.method, resource, query, headers, parsed.expiration)
    copy_value = request.headers.get(COPY_SIGNATURE_HEADER)
    copy_source = request.headers.get("x-yorv-copy-source")
    for secret, token in _secrets(auth, parsed.access_key, bucket):
        if not hmac.compare_digest(signature(secret, text), parsed.signature):
            continue
        if token and request.headers.get(TOKEN_HEADER) != token:
            raise _denied("InvalidToken", "The security token of the request is not valid.")
        if copy_source is not None:
            _verify_copy(request.method, copy_source, copy_value, secret, now, auth)
        return Outcome(True, parsed.access_key or "")
    raise _denied("SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you provided.")


def _verify_copy(method: str, copy_source: str, value: Optional[str], secret: str, now: int,
                 auth: AuthSettings) -> None:
    if value is None:
        raise _denied("AccessDenied", "A copy needs X-Yorv-Copy-Signature.")
    parsed = _parse(value)
    if parsed.expiration < now or parsed.expiration > now + EXPIRES_IN + auth.max_skew:
        raise _denied("RequestExpired", "The copy signature has expired.")
    expected = signature(secret, string_to_sign(method, copy_source, (), (), parsed.expiration))
    if not hmac.compare_digest(expected, parsed.signature):
        raise _denied("SignatureDoesNotMatch", "The copy signature does not match.")
