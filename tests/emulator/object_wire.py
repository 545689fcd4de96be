"""What uploads say about an object, and what answers say about it.

Every answer that carries an object, or describes one (HEAD, and the upload
that stored it: put, append, modify, copy, completion), has
"x-yorv-hash-crc64ecma" with the whole object's CRC-64/XZ in decimal, even
when only a range is sent.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import json
import re
from datetime import datetime, timezone
from email.utils import format_datetime
from typing import Optional

from aiohttp import web

from . import errors
from .body import drain_request, request_chunks
from .signature import CONTENT_SHA256_HEADER, UNSIGNED_PAYLOAD
from .store import APPENDABLE, META_PREFIX, STORED_HEADERS, ObjectWriter, StoredObject
from .wire_values import (ACLS, CUSTOMER_KEY_ALGORITHMS, SERVER_SIDE_ENCRYPTIONS,
                          STORAGE_CLASSES, enumerated)

CRC64_HEADER = "x-yorv-hash-crc64ecma"
VERSION_ID_HEADER = "x-yorv-version-id"
STORAGE_CLASS_HEADER = "x-yorv-storage-class"
SSE_HEADER = "x-yorv-server-side-encryption"
SSE_KEY_ID_HEADER = "x-yorv-server-side-encryption-kms-key-id"
SSEC_ALGORITHM_HEADER = "x-yorv-server-side-encryption-customer-algorithm"
SSEC_KEY_HEADER = "x-yorv-server-side-encryption-customer-key"
SSEC_KEY_MD5_HEADER = "x-yorv-server-side-encryption-customer-key-md5"
COPY_SOURCE_PREFIX = "x-yorv-copy-source-"
REDIRECT_HEADER = "x-yorv-website-redirect-location"
NEXT_APPEND_OFFSET_HEADER = "x-yorv-next-append-offset"
# The attributes that an upload answer repeats.
ENCRYPTION_HEADERS = (SSE_HEADER, SSE_KEY_ID_HEADER, SSEC_ALGORITHM_HEADER, SSEC_KEY_MD5_HEADER)
_SHA256_HEX = re.compile(r"[0-9a-fA-F]{64}")


def stored_headers(request: web.Request) -> dict[str, str]:
    return {name: request.headers[name] for name in STORED_HEADERS if name in request.headers}


def user_metadata(request: web.Request) -> dict[str, str]:
    """User metadata by lower-case name after the prefix, values as sent (still encoded)."""
    return {name[len(META_PREFIX):].lower(): value for name, value in request.headers.items()
            if name.lower().startswith(META_PREFIX)}


def http_date(moment: datetime) -> str:
    return format_datetime(moment, usegmt=True)


def json_time(moment: datetime, nanoseconds: int = 0) -> str:
    """A time as the JSON answers write it: RFC 3339 in UTC with milliseconds."""
    return (moment.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
            + f".{nanoseconds // 1_000_000:03d}Z")


def object_headers(stored: StoredObject) -> dict[str, str]:
    headers = {
        "ETag": stored.etag,
        "Last-Modified": http_date(stored.last_modified),
        "x-yorv-last-modified-ns": str(stored.modified_ns),
        CRC64_HEADER: str(stored.crc64),
        "Accept-Ranges": "bytes",
        "Content-Type": "application/octet-stream",
        "x-yorv-object-type": stored.object_type,
        STORAGE_CLASS_HEADER: "STANDARD",
    }
    headers.update(stored.headers)
    headers.update(stored.attributes)
    for name, value in stored.metadata.items():
        headers[META_PREFIX + name] = value
    if stored.tags:
        headers["x-yorv-tagging-count"] = str(len(stored.tags))
    if stored.version_id:
        headers[VERSION_ID_HEADER] = stored.version_id
    if stored.object_type == APPENDABLE:
        headers[NEXT_APPEND_OFFSET_HEADER] = str(stored.size)
    if stored.directory:
        headers["x-yorv-directory"] = "true"
    if stored.part_sizes:
        headers["x-yorv-mp-parts-count"] = str(len(stored.part_sizes))
    return headers


def upload_answer_headers(stored: StoredObject) -> dict[str, str]:
    """ETag, the whole object's CRC-64, its version and the encryption it got."""
    headers = {"ETag": stored.etag, CRC64_HEADER: str(stored.crc64)}
    if stored.version_id:
        headers[VERSION_ID_HEADER] = stored.version_id
    headers.update({name: stored.attributes[name] for name in ENCRYPTION_HEADERS
                    if name in stored.attributes})
    return headers


def version_query(request: web.Request) -> Optional[str]:
    """The "versionId" query value; None when absent (an empty value is refused)."""
    value = request.query.get("versionId")
    if value is not None and not value:
        raise errors.invalid_argument("The versionId query parameter must not be empty.")
    return value


# Upload checks.

def customer_key_md5(request: web.Request, prefix: str = "x-yorv-") -> Optional[str]:
    """The MD5 of a well-formed customer-provided key, or None when none is sent.

    `prefix` "x-yorv-copy-source-" reads the key that opens a copy source.
    """
    algorithm = enumerated(request, prefix + "server-side-encryption-customer-algorithm",
                           CUSTOMER_KEY_ALGORITHMS)
    if algorithm is None:
        return None
    key_text = request.headers.get(prefix + "server-side-encryption-customer-key", "")
    md5_text = request.headers.get(prefix + "server-side-encryption-customer-key-md5", "")
    try:
        key = base64.b64decode(key_text, validate=True)
    except binascii.Error:
        key = b""
    if len(key) != 32:
        raise errors.invalid_argument("The customer-provided key must be 256 bits in base64.")
    if base64.b64encode(hashlib.md5(key).digest()).decode() != md5_text:
        raise errors.invalid_argument(
            "The calculated MD5 hash of the key did not match the hash that was provided.")
    return md5_text


def check_customer_key(request: web.Request, stored: StoredObject,
                       prefix: str = "x-yorv-") -> None:
    """An object stored under a customer-provided key is read only with that key."""
    check_customer_key_of(request, stored.attributes, prefix)


def check_customer_key_of(request: web.Request, attributes: dict[str, str],
                          prefix: str = "x-yorv-") -> None:
    """The same for the attributes of an object to be (a multipart upload)."""
    stored_md5 = attributes.get(SSEC_KEY_MD5_HEADER)
    if stored_md5 is None:
        return
    sent = customer_key_md5(request, prefix)
    if sent is None:
        raise errors.ServiceError(
            400, "InvalidRequest",
            "The object was stored with a customer-provided key: the request must give it.")
    if sent != stored_md5:
        raise errors.ServiceError(
            403, "AccessDenied",
            "The customer-provided key is not the one the object was stored with.")


def upload_attributes(request: web.Request) -> tuple[dict[str, str], str]:
    """(attributes kept with the object, ACL) from the upload headers; checks them."""
    acl = enumerated(request, "x-yorv-acl", ACLS) or "private"
    attributes: dict[str, str] = {}
    storage_class = enumerated(request, STORAGE_CLASS_HEADER, STORAGE_CLASSES)
    if storage_class is not None:
        attributes[STORAGE_CLASS_HEADER] = storage_class
    if REDIRECT_HEADER in request.headers:
        attributes[REDIRECT_HEADER] = request.headers[REDIRECT_HEADER]
    sse = enumerated(request, SSE_HEADER, SERVER_SIDE_ENCRYPTIONS)
    key_md5 = customer_key_md5(request)
    if sse is not None and key_md5 is not None:
        raise errors.invalid_argument(
            "Server-side encryption and a customer-provided key cannot both be given.")
    if sse is not None:
        attributes[SSE_HEADER] = sse
        if SSE_KEY_ID_HEADER in request.headers:
            attributes[SSE_KEY_ID_HEADER] = request.headers[SSE_KEY_ID_HEADER]
    if key_md5 is not None:
        attributes[SSEC_ALGORITHM_HEADER] = "AES256"
        attributes[SSEC_KEY_MD5_HEADER] = key_md5
    return attributes, acl


def content_md5(request: web.Request, required: bool = False) -> Optional[bytes]:
    """The digest that "Content-MD5" announces; InvalidDigest when malformed."""
    text = request.headers.get("Content-MD5")
    if text is None:
        if required:
            raise errors.missing_header("Content-MD5")
        return None
    try:
        digest = base64.b64decode(text.strip(), validate=True)
    except binascii.Error:
        digest = b""
    if len(digest) != 16:
        raise errors.invalid_digest("Content-MD5")
    return digest


def content_sha256(request: web.Request) -> Optional[str]:
    text = request.headers.get(CONTENT_SHA256_HEADER)
    if text is None or text.strip() == UNSIGNED_PAYLOAD:
        return None
    if not _SHA256_HEX.fullmatch(text.strip()):
        raise errors.invalid_digest(CONTENT_SHA256_HEADER)
    return text.strip().lower()


class BodyDigests:
    """The digests a request announces for its body, checked once it is in."""

    def __init__(self, request: web.Request, md5_required: bool = False) -> None:
        self._expected_md5 = content_md5(request, md5_required)
        self._expected_sha256 = content_sha256(request)
        self._md5 = hashlib.md5() if self._expected_md5 is not None else None
        self._sha256 = hashlib.sha256() if self._expected_sha256 is not None else None

    def update(self, chunk: bytes) -> None:
        if self._md5 is not None:
            self._md5.update(chunk)
        if self._sha256 is not None:
            self._sha256.update(chunk)

    def check(self) -> None:
        if self._md5 is not None and self._md5.digest() != self._expected_md5:
            raise errors.bad_digest("Content-MD5")
        if self._sha256 is not None and self._sha256.hexdigest() != self._expected_sha256:
            raise errors.bad_digest(CONTENT_SHA256_HEADER)

    async def receive(self, request: web.Request, writer: ObjectWriter) -> None:
        """Reads the whole body into `writer`, then checks the digests."""
        async for chunk in request_chunks(request):
            writer.write(chunk)
            self.update(chunk)
        self.check()

    async def read(self, request: web.Request, limit: int) -> bytes:
        """A small body (a JSON document) whole; EntityTooLarge past `limit` bytes."""
        pieces = []
        size = 0
        async for chunk in request_chunks(request):
            size += len(chunk)
            if size > limit:
                await drain_request(request)
                raise errors.ServiceError(400, "EntityTooLarge",
                                          f"The request body exceeds {limit} bytes.")
            pieces.append(chunk)
            self.update(chunk)
        self.check()
        return b"".join(pieces)


def callback_body(request: web.Request, bucket: str, key: str, etag: str) -> Optional[bytes]:
    """The answer of an upload that names a callback ("x-yorv-callback"), or None.

    The emulator calls nothing: it answers as a callback server that echoes
    what it was told would, with the JSON text {"Bucket", "Key", "ETag",
    "Callback", "CallbackVar"}.
    """
    callback = request.headers.get("x-yorv-callback")
    if not callback:
        return None
    return json.dumps({"Bucket": bucket, "Key": key, "ETag": etag, "Callback": callback,
                       "CallbackVar": request.headers.get("x-yorv-callback-var", "")},
                      separators=(",", ":")).encode()
