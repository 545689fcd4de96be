"""The operations of the in-house face (path style: /bucket and /bucket/key).

Objects: GET (a byte range, or a part of an upload in progress with
"uploadID" and "partNumber"), HEAD, PUT, DELETE, POST "append&offset",
POST "copyobject" (source in "x-yorv-copy-source"), POST "metadata",
GET "stat" (a folder answered by its first key, as the public face does).
Bucket: GET "list-type=2", GET "versions", GET "uploads".
Multipart: POST "uploads", PUT "uploadID&partNumber" (with a copy source and
"startOffset"/"partSize": a part copy), POST "uploadID" (completion, a
plain-text body "1:etag,2:etag" in strictly ascending part order, else 400),
DELETE "uploadID".

Uploads answer "ETag" (parts "X-Yorv-ETag") and "x-yorv-hash-crc64ecma",
the CRC-64 of the whole object (of the part for a part).
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import json
import re
import time
from dataclasses import replace
from typing import Any, Optional
from urllib.parse import unquote

from aiohttp import web

from . import errors
from .body import drain_request, request_chunks, send_body
from .conditions import etag_matches
from .content import Content
from .crc64 import crc64_combine
from .inhouse_wire import bare, envelope, rfc2822, rfc3339
from .listing import common_prefix, walk
from .object_wire import CRC64_HEADER, META_PREFIX, VERSION_ID_HEADER, http_date
from .ranges import ByteRange, faulted_range, parse_range
from .state import exchange_of, state_of
from .status_ops import status_key
from .store import (APPENDABLE, MULTIPART, ObjectWriter, Store, StoredObject, Upload,
                    UploadedPart, split_time, touched)

STORED = ("Content-Type", "Cache-Control", "Content-Disposition", "Content-Encoding",
          "Content-Language", "Expires")
NEXT_APPEND = "x-yorv-next-append-offset"
OWNER = {"ID": "emulator-owner"}
MAX_KEYS = 1000


def _headers_of(request: web.Request) -> dict[str, str]:
    return {name: request.headers[name] for name in STORED if name in request.headers}


def _metadata_of(request: web.Request) -> dict[str, str]:
    """User metadata by the name after the prefix, name and value as sent (encoded)."""
    return {name[len(META_PREFIX):]: value for name, value in request.headers.items()
            if name.lower().startswith(META_PREFIX)}


def object_headers(stored: StoredObject) -> dict[str, str]:
    headers = {"ETag": stored.etag, "Last-Modified": http_date(stored.last_modified),
               CRC64_HEADER: str(stored.crc64), "Content-Type": "application/octet-stream",
               "x-yorv-storage-class": "STANDARD", "Accept-Ranges": "bytes"}
    headers.update(stored.headers)
    for name, value in stored.metadata.items():
        headers[META_PREFIX + name] = value
    if stored.version_id:
        headers[VERSION_ID_HEADER] = stored.version_id
    if stored.object_type == APPENDABLE:
        headers[NEXT_APPEND] = str(stored.size)
    return headers


def _check_if_match(request: web.Request, existing: Optional[StoredObject]) -> None:
    wanted = request.headers.get("x-yorv-if-match")
    if wanted is None:
        return
    if existing is None or not etag_matches(wanted, existing):
        raise errors.precondition_failed("x-yorv-if-match")


def _check_overwrite(request: web.Request, existing: Optional[StoredObject]) -> None:
    if request.headers.get("x-yorv-forbid-overwrite") == "true" and existing is not None:
        raise errors.conflict("FileAlreadyExists", "The object exists and may not be overwritten.")


async def _receive(request: web.Request, base: Optional[StoredObject] = None) -> ObjectWriter:
    """The body, checked against Content-Length and Content-MD5."""
    writer = ObjectWriter(base)
    md5 = hashlib.md5()
    async for chunk in request_chunks(request):
        writer.write(chunk)
        md5.update(chunk)
    declared = request.headers.get("Content-Length")
    if declared is not None and declared.isdigit() and int(declared) != writer.size:
        raise errors.invalid_request(f"The body holds {writer.size} bytes, not {declared}.")
    sent_md5 = request.headers.get("Content-MD5")
    if sent_md5 is not None:
        try:
            expected = base64.b64decode(sent_md5, validate=True)
        except binascii.Error:
            raise errors.invalid_digest("Content-MD5") from None
        if expected != md5.digest():
            raise errors.bad_digest("Content-MD5")
    return writer


def _upload_answer(stored: StoredObject) -> dict[str, str]:
    headers = {"ETag": stored.etag, CRC64_HEADER: str(stored.crc64)}
    if stored.version_id:
        headers[VERSION_ID_HEADER] = stored.version_id
    return headers


# Objects.

async def put_object(request: web.Request, bucket: str, key: str) -> web.StreamResponse:
    store = state_of(request).store
    try:
        found = store.bucket(bucket)
        _check_overwrite(request, found.objects.get(key))
        _check_if_match(request, found.objects.get(key))
    except errors.ServiceError:
        await drain_request(request)
        raise
    writer = await _receive(request)
    # Checked again once the body is in: another write may have come
    # meanwhile, and no await lies between this check and the store.
    _check_overwrite(request, found.objects.get(key))
    _check_if_match(request, found.objects.get(key))
    stored = store.put_object(bucket, key, writer.finish(_headers_of(request), _metadata_of(request)))
    return web.Response(status=200, headers=_upload_answer(stored))


async def get_object(request: web.Request, bucket: str, key: str,
                     head: bool = False) -> web.StreamResponse:
    store = state_of(request).store
    upload_id = request.query.get("uploadID")
    if upload_id is not None:
        part = _uploaded_part(store.upload(bucket, key, upload_id), request)
        content, headers = part.content, {"ETag": part.etag, CRC64_HEADER: str(part.crc64),
                                          "Last-Modified": http_date(part.last_modified)}
    else:
        stored = store.get_object(bucket, key, request.query.get("versionId"))
        wanted = request.headers.get("x-yorv-if-match")
        if wanted is not None and not etag_matches(wanted, stored):
            raise errors.precondition_failed("x-yorv-if-match")
        content, headers = stored.content, object_headers(stored)
    status = 200
    byte_range: Optional[ByteRange] = None
    if not head:
        byte_range = faulted_range(exchange_of(request).fault,
                                   parse_range(request.headers.get("Range"), content.size),
                                   content.size)
    if byte_range is not None:
        status = 206
        headers["Content-Range"] = byte_range.content_range(content.size)
        content = content.slice(byte_range.first, byte_range.last + 1)
    response = web.StreamResponse(status=status, headers=headers)
    response.content_length = content.size
    await response.prepare(request)
    if head:
        await response.write_eof()
    else:
        await send_body(request, response, content)
    return response


def _uploaded_part(upload: Upload, request: web.Request) -> UploadedPart:
    text = request.query.get("partNumber", "")
    if not text.isdigit() or int(text) not in upload.parts:
        raise errors.ServiceError(404, "NoSuchPart", f"The upload has no part {text!r}.")
    return upload.parts[int(text)]


def _deleted_version(store: Store, bucket: str, key: str,
                     version_id: str) -> Optional[StoredObject]:
    """The version a delete names, which its condition is held to; None when
    it is missing or a delete marker (no etag can match it)."""
    try:
        version = store.get_version(bucket, key, version_id)
    except errors.ServiceError:
        return None
    return version if isinstance(version, StoredObject) else None


async def delete_object(request: web.Request, bucket: str, key: str) -> web.StreamResponse:
    store = state_of(request).store
    found = store.bucket(bucket)
    version_id = request.query.get("versionId")
    _check_if_match(request, _deleted_version(store, bucket, key, version_id)
                    if version_id is not None else found.objects.get(key))
    version_id, marker = store.delete_object(bucket, key, version_id)
    headers = {VERSION_ID_HEADER: version_id} if version_id else {}
    if marker:
        headers["x-yorv-delete-marker"] = "true"
    return web.Response(status=204, headers=headers)


async def append_object(request: web.Request, bucket: str, key: str) -> web.StreamResponse:
    store = state_of(request).store
    try:
        found = store.bucket(bucket)
        text = request.query.get("offset", "")
        if not text.isdigit():
            raise errors.invalid_argument(f"offset must be a non-negative integer, not {text!r}.")
        existing = found.objects.get(key)
        if existing is not None and existing.object_type != APPENDABLE:
            raise errors.conflict("ObjectNotAppendable", "The object was not created by an append.")
        length = existing.size if existing is not None else 0
        if int(text) != length:
            raise errors.ServiceError(409, "PositionNotEqualToLength",
                                      "The offset is not the object's length.",
                                      headers={NEXT_APPEND: str(length)})
        _check_if_match(request, existing)
    except errors.ServiceError:
        await drain_request(request)
        raise
    writer = await _receive(request, existing)
    if found.objects.get(key) is not existing:
        raise errors.ServiceError(409, "PositionNotEqualToLength",
                                  "Another write changed the object meanwhile.")
    if existing is None:
        stored = writer.finish(_headers_of(request), _metadata_of(request), object_type=APPENDABLE)
    else:
        stored = writer.finish(existing.headers, existing.metadata, object_type=APPENDABLE)
    stored = store.put_object(bucket, key, stored)
    headers = _upload_answer(stored)
    headers[NEXT_APPEND] = str(stored.size)
    return web.Response(status=200, headers=headers)


# A key as the copy source carries it after one decoding: "/" kept, every byte
# outside the unreserved set escaped.
_ENCODED_KEY = re.compile(r"(?:[A-Za-z0-9\-_.~/]|%[0-9A-Fa-f]{2})*")


def copy_source(request: web.Request, bucket: str) -> StoredObject:
    """The source of a copy: "/bucket/key[?versionId=v]", percent-encoded twice."""
    text = request.headers.get("x-yorv-copy-source")
    if text is None:
        raise errors.invalid_request("A copy needs x-yorv-copy-source.")
    decoded = unquote(text)
    path, _, version = decoded.partition("?versionId=")
    source_bucket, _, source_key = path[1:].partition("/")
    if not path.startswith("/") or not source_bucket:
        raise errors.invalid_argument(f"x-yorv-copy-source {text!r} is not /bucket/key.")
    # Once decoded, the key must still be in its encoded form: a source
    # encoded only once would otherwise name another key.
    if not _ENCODED_KEY.fullmatch(source_key):
        raise errors.invalid_argument(f"x-yorv-copy-source {text!r} is not encoded twice.")
    try:
        key = unquote(source_key, errors="strict")
    except UnicodeDecodeError:
        raise errors.invalid_argument(
            f"x-yorv-copy-source {text!r} names a key that is not UTF-8.") from None
    source = state_of(request).store.get_object(source_bucket, key, version or None)
    wanted = request.headers.get("x-yorv-copy-source-if-match")
    if wanted is not None and not etag_matches(wanted, source):
        raise errors.precondition_failed("x-yorv-copy-source-if-match")
    return source


async def copy_object(request: web.Request, bucket: str, key: str) -> web.StreamResponse:
    await drain_request(request)
    store = state_of(request).store
    found = store.bucket(bucket)
    source = copy_source(request, bucket)
    _check_overwrite(request, found.objects.get(key))
    _check_if_match(request, found.objects.get(key))
    if request.headers.get("x-yorv-metadata-directive") == "REPLACE":
        headers, metadata = _headers_of(request), _metadata_of(request)
    else:
        headers = dict(source.headers)
        headers.update(_headers_of(request))
        metadata = _metadata_of(request) or dict(source.metadata)
    copied = touched(source, headers=headers, metadata=metadata, version_id="",
                     object_type="Normal" if source.object_type == APPENDABLE else source.object_type)
    stored = store.put_object(bucket, key, copied)
    answer = {VERSION_ID_HEADER: stored.version_id} if stored.version_id else {}
    return web.Response(status=200, headers=answer)


async def set_object_meta(request: web.Request, bucket: str, key: str) -> web.StreamResponse:
    await drain_request(request)
    store = state_of(request).store
    stored = store.get_object(bucket, key, request.query.get("versionId"))
    changed = touched(stored, headers=_headers_of(request), metadata=_metadata_of(request))
    store.replace_object(bucket, key, stored, changed)
    return web.Response(status=200)


async def file_status(request: web.Request, bucket: str, key: str) -> web.StreamResponse:
    store = state_of(request).store
    answered = status_key(store, bucket, key)
    stored = store.get_object(bucket, answered)
    return bare({"Key": answered, "Size": stored.size, "LastModified": rfc3339(stored.last_modified),
                 "CRC32": "", "CRC64": str(stored.crc64), "ETag": stored.etag, "Type": "file"})


# Listings.

def _max_keys(request: web.Request, name: str) -> int:
    text = request.query.get(name)
    if text is None:
        return MAX_KEYS
    if not text.isdigit():
        raise errors.invalid_argument(f"{name} must be a non-negative integer, not {text!r}.")
    return min(int(text), MAX_KEYS)


def _token(name: str, rolled: bool) -> str:
    return base64.urlsafe_b64encode(json.dumps([name, rolled]).encode()).decode()


def _read_token(text: str) -> tuple[str, bool]:
    try:
        name, rolled = json.loads(base64.urlsafe_b64decode(text.encode()))
        if isinstance(name, str) and isinstance(rolled, bool):
            return name, rolled
    except (binascii.Error, ValueError, TypeError):
        pass
    raise errors.invalid_argument("The continuation token provided is incorrect.")


def _user_meta(stored: StoredObject) -> list[dict[str, str]]:
    return [{"key": META_PREFIX + name, "value": value}
            for name, value in sorted(stored.metadata.items())]


def _object_entry(key: str, stored: StoredObject, meta: bool) -> dict[str, Any]:
    entry: dict[str, Any] = {"key": key, "lastModified": rfc2822(stored.last_modified),
                             "etag": stored.etag, "size": stored.size, "storageClass": "STANDARD",
                             "hashCrc64ecma": str(stored.crc64)}
    if meta:
        entry["userMeta"] = _user_meta(stored)
    return entry


async def list_objects(request: web.Request, bucket: str) -> web.StreamResponse:
    if request.query.get("list-type") != "2":
        raise errors.invalid_argument("Only list-type=2 is served.")
    found = state_of(request).store.bucket(bucket)
    query = request.query
    prefix, delimiter = query.get("prefix", ""), query.get("delimiter", "")
    limit = _max_keys(request, "max-keys")
    start_after, token = query.get("start-after"), query.get("continuation-token")
    after, skip_below = _read_token(token) if token is not None else (start_after, False)
    meta = query.get("fetch-meta") == "true"
    objects: list[dict[str, Any]] = []
    prefixes: list[str] = []
    truncated = False
    last: tuple[str, bool] = ("", False)
    if limit:
        for name, rolled in walk(found.objects.sorted_keys(), prefix, delimiter, after, skip_below):
            if len(objects) + len(prefixes) == limit:
                truncated = True
                break
            if rolled is not None:
                prefixes.append(rolled)
                last = (rolled, True)
            else:
                objects.append(_object_entry(name, found.objects[name], meta))
                last = (name, False)
    payload: dict[str, Any] = {"isTruncated": truncated, "startAfter": start_after or "",
                               "keyCount": len(objects) + len(prefixes),
                               "nextContinuationToken": _token(*last) if truncated else "",
                               "commonPrefix": prefixes, "objects": objects}
    return envelope(payload)


async def list_versions(request: web.Request, bucket: str) -> web.StreamResponse:
    store = state_of(request).store
    store.bucket(bucket)
    query = request.query
    prefix, delimiter = query.get("prefix", ""), query.get("delimiter", "")
    key_marker, version_marker = query.get("key-marker", ""), query.get("version-id-marker", "")
    limit = _max_keys(request, "max-keys")
    meta = query.get("fetch-meta") == "true"
    versions: list[dict[str, Any]] = []
    markers: list[dict[str, Any]] = []
    prefixes: list[str] = []
    truncated = False
    next_key, next_version = "", ""
    count = 0
    for key, history in store.versions(bucket):
        if not key.startswith(prefix) or (key_marker and key < key_marker):
            continue
        rolled = common_prefix(key, prefix, delimiter)
        if rolled is not None:
            if rolled not in prefixes and (not key_marker or rolled > key_marker):
                if count == limit:
                    truncated = True
                    break
                prefixes.append(rolled)
                count += 1
                next_key, next_version = rolled, ""
            continue
        skipping = key == key_marker and bool(version_marker)
        for index, version in enumerate(history):
            version_id = version.version_id or "null"
            if skipping:
                if version_id == version_marker:
                    skipping = False
                continue
            if key == key_marker and not version_marker:
                break
            if count == limit:
                truncated = True
                break
            entry: dict[str, Any] = {"key": key, "lastModified": rfc2822(version.last_modified),
                                     "isLatest": index == 0, "versionId": version_id}
            if version.is_delete_marker:
                entry["owner"] = OWNER
                markers.append(entry)
            else:
                entry.update({"etag": version.etag, "size": version.size,
                              "storageClass": "STANDARD", "deleteMarker": False,
                              "hashCrc64ecma": str(version.crc64)})
                if meta:
                    entry["userMeta"] = _user_meta(version)
                versions.append(entry)
            count += 1
            next_key, next_version = key, version_id
        if truncated:
            break
    payload = {"startAfter": key_marker, "startAfterVersionId": version_marker,
               "commonPrefix": prefixes, "objects": versions, "deleteMarkers": markers,
               "delimiter": delimiter, "encodingType": "", "isTruncated": truncated,
               "keyMarker": key_marker, "maxKeys": limit,
               "nextKeyMarker": next_key if truncated else "",
               "nextVersionIdMarker": next_version if truncated else "",
               "prefix": prefix, "versionIdMarker": version_marker}
    return envelope(payload)


# Multipart uploads.

async def create_upload(request: web.Request, bucket: str, key: str) -> web.StreamResponse:
    await drain_request(request)
    store = state_of(request).store
    found = store.bucket(bucket)
    _check_overwrite(request, found.objects.get(key))
    _check_if_match(request, found.objects.get(key))
    # An upload whose id a fault kept from the client is not the client's to end.
    fault = exchange_of(request).fault
    lost = fault is not None and (fault.drop_answer or fault.after_commit)
    upload = Upload(upload_id=store.new_id(), key=key, initiated_ns=time.time_ns(),
                    headers=_headers_of(request), metadata=_metadata_of(request), attributes={},
                    acl="private", tags=(), announced=not lost)
    found.uploads[upload.upload_id] = upload
    return envelope({"uploadID": upload.upload_id})


def _part_number(request: web.Request) -> int:
    text = request.query.get("partNumber", "")
    if not text.isdigit() or not 0 <= int(text) <= 10000:
        raise errors.invalid_argument(f"partNumber must be between 0 and 10000, not {text!r}.")
    return int(text)


async def upload_part(request: web.Request, bucket: str, key: str) -> web.StreamResponse:
    store = state_of(request).store
    try:
        upload = store.upload(bucket, key, request.query.get("uploadID", ""))
        number = _part_number(request)
    except errors.ServiceError:
        await drain_request(request)
        raise
    writer = await _receive(request)
    part = UploadedPart(content=writer.content(), etag=writer.md5.hex(), crc64=writer.crc64,
                        last_modified=split_time(time.time_ns())[0], md5=writer.md5)
    store.upload(bucket, key, upload.upload_id).parts[number] = part
    return web.Response(status=200, headers={"X-Yorv-ETag": part.etag,
                                             CRC64_HEADER: str(part.crc64)})


async def upload_part_copy(request: web.Request, bucket: str, key: str) -> web.StreamResponse:
    await drain_request(request)
    store = state_of(request).store
    upload = store.upload(bucket, key, request.query.get("uploadID", ""))
    number = _part_number(request)
    source = copy_source(request, bucket)
    first_text, size_text = request.query.get("startOffset", ""), request.query.get("partSize", "")
    if not first_text.isdigit() or not size_text.isdigit():
        raise errors.invalid_argument("startOffset and partSize are non-negative integers.")
    first, size = int(first_text), int(size_text)
    if first + size > source.size or size == 0:
        raise errors.invalid_argument(
            f"The range {first}+{size} is not valid for a source of {source.size} bytes.")
    content = source.content.slice(first, first + size)
    writer = ObjectWriter()
    for view in content.views():
        writer.write(bytes(view))
    part = UploadedPart(content=content, etag=writer.md5.hex(), crc64=writer.crc64,
                        last_modified=split_time(time.time_ns())[0], md5=writer.md5)
    upload.parts[number] = part
    headers = {"X-Yorv-ETag": part.etag, CRC64_HEADER: str(part.crc64)}
    if source.version_id:
        headers["x-yorv-copy-source-version-id"] = source.version_id
    return web.Response(status=200, headers=headers)


def _listed_parts(document: str) -> list[tuple[int, str]]:
    parts = []
    for item in document.split(","):
        number_text, _, etag = item.partition(":")
        if not number_text.isdigit():
            raise errors.invalid_argument(f"The part list item {item!r} is not NUMBER:ETAG.")
        parts.append((int(number_text), etag))
    return parts


async def complete_upload(request: web.Request, bucket: str, key: str) -> web.StreamResponse:
    store = state_of(request).store
    try:
        upload = store.upload(bucket, key, request.query.get("uploadID", ""))
    except errors.ServiceError:
        await drain_request(request)
        raise
    body = b"".join([chunk async for chunk in request_chunks(request)])
    try:
        listed = _listed_parts(body.decode())
    except UnicodeDecodeError:
        raise errors.invalid_argument("The part list is not UTF-8.") from None
    # Still open now that the body is in: another completion or an abort may
    # have ended it meanwhile.
    upload = store.upload(bucket, key, upload.upload_id)
    numbers = [number for number, _ in listed]
    if any(later <= earlier for earlier, later in zip(numbers, numbers[1:])):
        raise errors.ServiceError(400, "InvalidPartOrder",
                                  "The list of parts was not in ascending order.")
    parts: list[UploadedPart] = []
    for number, etag in listed:
        part = upload.parts.get(number)
        if part is None or (etag and etag.strip('"') != part.etag):
            raise errors.ServiceError(400, "InvalidPart",
                                      f"Part {number} was not uploaded with the ETag {etag!r}.")
        parts.append(part)
    found = store.bucket(bucket)
    _check_overwrite(request, found.objects.get(key))
    _check_if_match(request, found.objects.get(key))
    content = Content()
    crc = 0
    for part in parts:
        content = content + part.content
        crc = crc64_combine(crc, part.crc64, part.size)
    digest = hashlib.md5(b"".join(part.md5 for part in parts)).hexdigest()
    last_modified, nanoseconds = split_time(time.time_ns())
    stored = store.put_object(bucket, key, StoredObject(
        content=content, etag=f'"{digest}-{len(parts)}"', crc64=crc, last_modified=last_modified,
        modified_ns=nanoseconds, headers=dict(upload.headers), metadata=dict(upload.metadata),
        object_type=MULTIPART, part_sizes=tuple(part.size for part in parts)))
    del found.uploads[upload.upload_id]
    return web.Response(status=200, headers=_upload_answer(stored))


async def abort_upload(request: web.Request, bucket: str, key: str) -> web.StreamResponse:
    await drain_request(request)
    store = state_of(request).store
    upload = store.upload(bucket, key, request.query.get("uploadID", ""))
    del store.bucket(bucket).uploads[upload.upload_id]
    return web.Response(status=204)


async def list_uploads(request: web.Request, bucket: str) -> web.StreamResponse:
    found = state_of(request).store.bucket(bucket)
    query = request.query
    prefix = query.get("prefix", "")
    key_marker, id_marker = query.get("key-marker", ""), query.get("upload-id-marker", "")
    limit = _max_keys(request, "max-uploads")
    ordered = sorted(found.uploads.values(), key=lambda u: (u.key, u.upload_id))
    listed, truncated = [], False
    for upload in ordered:
        if not upload.key.startswith(prefix):
            continue
        if key_marker and (upload.key, upload.upload_id) <= (key_marker, id_marker or ""):
            if upload.key < key_marker or id_marker:
                continue
        if len(listed) == limit:
            truncated = True
            break
        listed.append(upload)
    entries = [{"Key": u.key, "UploadId": u.upload_id, "Owner": OWNER, "StorageClass": "STANDARD",
                "Initiated": rfc3339(split_time(u.initiated_ns)[0])} for u in listed]
    return bare({"Bucket": bucket, "Prefix": prefix, "KeyMarker": key_marker,
                 "UploadIdMarker": id_marker, "MaxUploads": limit, "Delimiter": "",
                 "IsTruncated": truncated,
                 "NextKeyMarker": listed[-1].key if truncated and listed else "",
                 "NextUploadIdMarker": listed[-1].upload_id if truncated and listed else "",
                 "CommonPrefixes": [], "Upload": entries})


def operation_of(method: str, query: frozenset[str], has_key: bool,
                 copy: bool) -> Optional[str]:
    """The operation a request asks for, or None."""
    if not has_key:
        if method == "GET" and "list-type" in query:
            return "ListObjectsType2"
        if method == "GET" and "versions" in query:
            return "ListObjectVersions"
        if method == "GET" and "uploads" in query:
            return "ListMultipartUploads"
        return None
    if method == "PUT":
        if "uploadID" in query:
            return "UploadPartCopy" if copy else "UploadPart"
        return "PutObject"
    if method == "POST":
        for name, operation in (("append", "AppendObject"), ("copyobject", "CopyObject"),
                                ("metadata", "SetObjectMeta"), ("uploads", "CreateMultipartUpload"),
                                ("uploadID", "CompleteMultipartUpload")):
            if name in query:
                return operation
        return None
    if method == "DELETE":
        return "AbortMultipartUpload" if "uploadID" in query else "DeleteObject"
    if method == "GET":
        return "GetFileStatus" if "stat" in query else "GetObject"
    if method == "HEAD":
        return "HeadObject"
    return None


async def handle(request: web.Request, operation: str, bucket: str,
                 key: Optional[str]) -> web.StreamResponse:
    if key is None:
        handler = {"ListObjectsType2": list_objects, "ListObjectVersions": list_versions,
                   "ListMultipartUploads": list_uploads}[operation]
        return await handler(request, bucket)
    if operation == "HeadObject":
        return await get_object(request, bucket, key, head=True)
    handlers = {"PutObject": put_object, "GetObject": get_object, "DeleteObject": delete_object,
                "AppendObject": append_object, "CopyObject": copy_object,
                "SetObjectMeta": set_object_meta, "GetFileStatus": file_status,
                "CreateMultipartUpload": create_upload, "UploadPart": upload_part,
                "UploadPartCopy": upload_part_copy, "CompleteMultipartUpload": complete_upload,
                "AbortMultipartUpload": abort_upload}
    return await handlers[operation](request, bucket, key)
