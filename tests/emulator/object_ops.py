"""Object operations: put, get (with a byte range), head and delete.

Every answer that carries an object, or describes one (HEAD, and the PUT that
stored it), has "x-yorv-hash-crc64ecma" with the whole object's CRC-64/XZ in
decimal, even when only a range is sent.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import re
from email.utils import format_datetime
from typing import Optional

from aiohttp import web

from . import errors
from .body import drain_request, request_chunks, send_body
from .conditions import check_read, check_write
from .ranges import parse_range
from .routing import Operations, Scope, Target
from .signature import CONTENT_SHA256_HEADER, UNSIGNED_PAYLOAD
from .state import state_of
from .store import META_PREFIX, STORED_HEADERS, ObjectWriter, StoredObject
from .wire_values import (ACLS, CUSTOMER_KEY_ALGORITHMS, SERVER_SIDE_ENCRYPTIONS,
                          STORAGE_CLASSES, enumerated)

CRC64_HEADER = "x-yorv-hash-crc64ecma"
STORAGE_CLASS_HEADER = "x-yorv-storage-class"
SSE_HEADER = "x-yorv-server-side-encryption"
SSE_KEY_ID_HEADER = "x-yorv-server-side-encryption-kms-key-id"
SSEC_ALGORITHM_HEADER = "x-yorv-server-side-encryption-customer-algorithm"
SSEC_KEY_HEADER = "x-yorv-server-side-encryption-customer-key"
SSEC_KEY_MD5_HEADER = "x-yorv-server-side-encryption-customer-key-md5"
REDIRECT_HEADER = "x-yorv-website-redirect-location"
# The attributes that an upload answer repeats.
ENCRYPTION_HEADERS = (SSE_HEADER, SSE_KEY_ID_HEADER, SSEC_ALGORITHM_HEADER, SSEC_KEY_MD5_HEADER)
# Query parameters of GetObject that replace a header of the answer.
RESPONSE_OVERRIDES = {
    "response-cache-control": "Cache-Control",
    "response-content-disposition": "Content-Disposition",
    "response-content-encoding": "Content-Encoding",
    "response-content-language": "Content-Language",
    "response-content-type": "Content-Type",
    "response-expires": "Expires",
}
_SHA256_HEX = re.compile(r"[0-9a-fA-F]{64}")


def _names(target: Target) -> tuple[str, str]:
    assert target.bucket is not None and target.key is not None
    return target.bucket, target.key


def stored_headers(request: web.Request) -> dict[str, str]:
    return {name: request.headers[name] for name in STORED_HEADERS if name in request.headers}


def user_metadata(request: web.Request) -> dict[str, str]:
    """User metadata by lower-case name after the prefix, values as sent (still encoded)."""
    return {name[len(META_PREFIX):].lower(): value for name, value in request.headers.items()
            if name.lower().startswith(META_PREFIX)}


def object_headers(stored: StoredObject) -> dict[str, str]:
    headers = {
        "ETag": stored.etag,
        "Last-Modified": format_datetime(stored.last_modified, usegmt=True),
        "x-yorv-last-modified-ns": str(stored.modified_ns),
        CRC64_HEADER: str(stored.crc64),
        "Accept-Ranges": "bytes",
        "Content-Type": "application/octet-stream",
        "x-yorv-object-type": "Normal",
        STORAGE_CLASS_HEADER: "STANDARD",
    }
    headers.update(stored.headers)
    headers.update(stored.attributes)
    for name, value in stored.metadata.items():
        headers[META_PREFIX + name] = value
    return headers


# Upload checks.

def _customer_key_md5(request: web.Request) -> Optional[str]:
    """The MD5 of a well-formed customer-provided key, or None when none is sent."""
    if enumerated(request, SSEC_ALGORITHM_HEADER, CUSTOMER_KEY_ALGORITHMS) is None:
        return None
    key_text = request.headers.get(SSEC_KEY_HEADER, "")
    md5_text = request.headers.get(SSEC_KEY_MD5_HEADER, "")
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
    key_md5 = _customer_key_md5(request)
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
    if "x-yorv-tagging" in request.headers:
        tags = [tag for tag in request.headers["x-yorv-tagging"].split("&") if tag]
        attributes["x-yorv-tagging-count"] = str(len(tags))
    return attributes, acl


def _content_md5(request: web.Request) -> Optional[bytes]:
    text = request.headers.get("Content-MD5")
    if text is None:
        return None
    try:
        digest = base64.b64decode(text.strip(), validate=True)
    except binascii.Error:
        digest = b""
    if len(digest) != 16:
        raise errors.invalid_digest("Content-MD5")
    return digest


def _content_sha256(request: web.Request) -> Optional[str]:
    text = request.headers.get(CONTENT_SHA256_HEADER)
    if text is None or text.strip() == UNSIGNED_PAYLOAD:
        return None
    if not _SHA256_HEX.fullmatch(text.strip()):
        raise errors.invalid_digest(CONTENT_SHA256_HEADER)
    return text.strip().lower()


def _check_customer_key(request: web.Request, stored: StoredObject) -> None:
    """An object stored under a customer-provided key is read only with that key."""
    stored_md5 = stored.attributes.get(SSEC_KEY_MD5_HEADER)
    if stored_md5 is None:
        return
    sent = _customer_key_md5(request)
    if sent is None:
        raise errors.ServiceError(
            400, "InvalidRequest",
            "The object was stored with a customer-provided key: the request must give it.")
    if sent != stored_md5:
        raise errors.ServiceError(
            403, "AccessDenied",
            "The customer-provided key is not the one the object was stored with.")


# The operations.

async def put_object(request: web.Request, target: Target) -> web.StreamResponse:
    bucket, key = _names(target)
    store = state_of(request).store
    try:  # refuse before reading the body, then read it so the client sees the answer
        store.bucket(bucket)
        attributes, acl = upload_attributes(request)
        content_md5 = _content_md5(request)
        content_sha256 = _content_sha256(request)
    except errors.ServiceError:
        await drain_request(request)
        raise
    writer = ObjectWriter(sha256=content_sha256 is not None)
    async for chunk in request_chunks(request):
        writer.write(chunk)
    if content_md5 is not None and writer.md5 != content_md5:
        raise errors.bad_digest("Content-MD5")
    if content_sha256 is not None and writer.sha256_hex != content_sha256:
        raise errors.bad_digest(CONTENT_SHA256_HEADER)
    # Checked once the body is in: no await between the check and the store.
    check_write(request.headers, store.bucket(bucket).objects.get(key))
    stored = writer.finish(stored_headers(request), user_metadata(request),
                           attributes=attributes, acl=acl)
    store.put_object(bucket, key, stored)
    headers = {"ETag": stored.etag, CRC64_HEADER: str(stored.crc64)}
    headers.update({name: attributes[name] for name in ENCRYPTION_HEADERS if name in attributes})
    return web.Response(status=200, headers=headers)


def _not_modified(stored: StoredObject) -> web.Response:
    return web.Response(status=304, headers={
        "ETag": stored.etag,
        "Last-Modified": format_datetime(stored.last_modified, usegmt=True)})


async def get_object(request: web.Request, target: Target) -> web.StreamResponse:
    stored = state_of(request).store.get_object(*_names(target))
    _check_customer_key(request, stored)
    if check_read(request.headers, stored) == 304:
        return _not_modified(stored)
    selected = parse_range(request.headers.get("Range"), stored.size)
    headers = object_headers(stored)
    for parameter, header in RESPONSE_OVERRIDES.items():
        if parameter in request.query:
            headers[header] = request.query[parameter]
    response = web.StreamResponse(status=200 if selected is None else 206, headers=headers)
    data = memoryview(stored.data)
    if selected is not None:
        response.headers["Content-Range"] = selected.content_range(stored.size)
        data = data[selected.first:selected.last + 1]
    response.content_length = len(data)
    await response.prepare(request)
    await send_body(request, response, data)
    return response


async def head_object(request: web.Request, target: Target) -> web.StreamResponse:
    stored = state_of(request).store.get_object(*_names(target))
    _check_customer_key(request, stored)
    if check_read(request.headers, stored) == 304:
        return _not_modified(stored)
    response = web.StreamResponse(status=200, headers=object_headers(stored))
    response.content_length = stored.size
    await response.prepare(request)
    await response.write_eof()
    return response


async def delete_object(request: web.Request, target: Target) -> web.StreamResponse:
    state_of(request).store.delete_object(*_names(target))
    return web.Response(status=204)


def register(operations: Operations) -> None:
    operations.add("PutObject", Scope.OBJECT, "PUT", put_object)
    operations.add("GetObject", Scope.OBJECT, "GET", get_object)
    operations.add("HeadObject", Scope.OBJECT, "HEAD", head_object)
    operations.add("DeleteObject", Scope.OBJECT, "DELETE", delete_object)
