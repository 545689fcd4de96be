"""Object operations: put, get (a byte range, a part, a version), head and delete.

A GET or HEAD with "partNumber" reads one part of a completed multipart
upload (a plain object is its own part 1); with "uploadId" too it reads an
uploaded part of an upload in progress. "versionId" addresses one version
("null" is the version of an object stored without versioning).
"""

from __future__ import annotations

from dataclasses import replace
from typing import Optional

from aiohttp import web

from . import errors, folders
from .body import drain_request, send_body
from .conditions import check_read, check_write
from .content import Content
from .object_wire import (CRC64_HEADER, VERSION_ID_HEADER, BodyDigests, callback_body,
                          check_customer_key, http_date, object_headers, stored_headers,
                          upload_answer_headers, upload_attributes, user_metadata,
                          version_query)
from .ranges import ByteRange, faulted_range, parse_range
from .routing import Operations, Scope, Target
from .state import exchange_of, state_of
from .store import ObjectWriter, StoredObject
from .tags import TAGGING_HEADER, tags_from_header

# Query parameters of GetObject that replace a header of the answer.
RESPONSE_OVERRIDES = {
    "response-cache-control": "Cache-Control",
    "response-content-disposition": "Content-Disposition",
    "response-content-encoding": "Content-Encoding",
    "response-content-language": "Content-Language",
    "response-content-type": "Content-Type",
    "response-expires": "Expires",
}


def names(target: Target) -> tuple[str, str]:
    assert target.bucket is not None and target.key is not None
    return target.bucket, target.key


MAX_PART_NUMBER = 10000


def part_number_query(request: web.Request, required: bool = False) -> Optional[int]:
    """The "partNumber" query value, 1 to 10000; None when absent and not required."""
    text = request.query.get("partNumber")
    if text is None and not required:
        return None
    if text is None or not text.isdigit() or not 1 <= int(text) <= MAX_PART_NUMBER:
        raise errors.invalid_argument(
            f"Part number must be an integer between 1 and {MAX_PART_NUMBER}, not {text!r}.")
    return int(text)


async def put_object(request: web.Request, target: Target) -> web.StreamResponse:
    bucket_name, key = names(target)
    store = state_of(request).store
    try:  # refuse before reading the body, then read it so the client sees the answer
        bucket = store.bucket(bucket_name)
        attributes, acl = upload_attributes(request)
        tags = tags_from_header(request.headers.get(TAGGING_HEADER))
        digests = BodyDigests(request)
    except errors.ServiceError:
        await drain_request(request)
        raise
    writer = ObjectWriter()
    await digests.receive(request, writer)
    folders.check_folder_upload(bucket, key, writer.size)
    # Checked once the body is in: no await between the check and the store.
    check_write(request.headers, bucket.objects.get(key))
    stored = writer.finish(stored_headers(request), user_metadata(request),
                           attributes=attributes, acl=acl, tags=tags,
                           directory=bucket.hierarchical and folders.is_folder(key))
    stored = store.put_object(bucket_name, key, stored)
    folders.make_parents(store, bucket, key)
    return web.Response(status=200, headers=upload_answer_headers(stored),
                        body=callback_body(request, bucket_name, key, stored.etag))


def _not_modified(stored: StoredObject) -> web.Response:
    return web.Response(status=304, headers={
        "ETag": stored.etag, "Last-Modified": http_date(stored.last_modified)})


class _Selection:
    """What a GET or HEAD answers with: the bytes, their headers and the status."""

    def __init__(self, content: Content, headers: dict[str, str], status: int = 200,
                 byte_range: Optional[ByteRange] = None) -> None:
        self.content = content
        self.headers = headers
        self.status = status
        if byte_range is not None:
            self.status = 206
            self.headers["Content-Range"] = byte_range.content_range(content.size)
            self.content = content.slice(byte_range.first, byte_range.last + 1)


def _select(request: web.Request, target: Target,
            ranged: bool) -> _Selection | web.Response:
    """`ranged`: whether a Range header applies (GET, not HEAD)."""
    bucket, key = names(target)
    store = state_of(request).store
    part = part_number_query(request)
    upload_id = request.query.get("uploadId")
    if upload_id is not None:
        return _select_uploaded_part(request, target, upload_id, part, ranged)
    stored = store.get_object(bucket, key, version_query(request))
    check_customer_key(request, stored)
    if check_read(request.headers, stored) == 304:
        return _not_modified(stored)
    headers = object_headers(stored)
    if part is None:
        return _Selection(stored.content, headers,
                          byte_range=_range(request, stored.size, ranged))
    first, end = stored.part_range(part)
    selection = _Selection(stored.content.slice(first, end), headers)
    if stored.part_sizes:  # a part of a multipart object: a range of the whole
        selection.status = 206
        selection.headers["Content-Range"] = (
            f"bytes {first}-{end - 1}/{stored.size}" if end > first else f"bytes */{stored.size}")
    return selection


def _range(request: web.Request, size: int, ranged: bool) -> Optional[ByteRange]:
    if not ranged:
        return None
    byte_range = parse_range(request.headers.get("Range"), size)
    return faulted_range(exchange_of(request).fault, byte_range, size)


def _select_uploaded_part(request: web.Request, target: Target, upload_id: str,
                          part: Optional[int], ranged: bool) -> _Selection:
    if part is None:
        raise errors.invalid_argument("Reading an upload in progress needs partNumber.")
    upload = state_of(request).store.upload(*names(target), upload_id)
    uploaded = upload.parts.get(part)
    if uploaded is None:
        raise errors.ServiceError(404, "NoSuchPart", f"Part {part} has not been uploaded.")
    headers = {"ETag": uploaded.etag, CRC64_HEADER: str(uploaded.crc64),
               "Last-Modified": http_date(uploaded.last_modified),
               "Content-Type": "application/octet-stream", "Accept-Ranges": "bytes"}
    return _Selection(uploaded.content, headers,
                      byte_range=_range(request, uploaded.size, ranged))


async def get_object(request: web.Request, target: Target) -> web.StreamResponse:
    selection = _select(request, target, ranged=True)
    if isinstance(selection, web.Response):
        return selection
    for parameter, header in RESPONSE_OVERRIDES.items():
        if parameter in request.query:
            selection.headers[header] = request.query[parameter]
    response = web.StreamResponse(status=selection.status, headers=selection.headers)
    response.content_length = selection.content.size
    await response.prepare(request)
    await send_body(request, response, selection.content)
    return response


async def head_object(request: web.Request, target: Target) -> web.StreamResponse:
    if not {"versionId", "uploadId", "partNumber"} & set(request.query):
        bucket_name, key = names(target)
        folder = folders.headed_folder(state_of(request).store.bucket(bucket_name), key)
        if folder is not None:
            target = replace(target, key=folder)
    selection = _select(request, target, ranged=False)
    if isinstance(selection, web.Response):
        return selection
    response = web.StreamResponse(status=selection.status, headers=selection.headers)
    response.content_length = selection.content.size
    await response.prepare(request)
    await response.write_eof()
    return response


async def delete_object(request: web.Request, target: Target) -> web.StreamResponse:
    bucket_name, key = names(target)
    store = state_of(request).store
    bucket = store.bucket(bucket_name)
    version_id = version_query(request)
    if_match = request.headers.get("x-yorv-if-match")
    if if_match is not None:
        check_write({"x-yorv-if-match": if_match},
                    store.get_object(bucket_name, key, version_id))
    headers: dict[str, str] = {}
    if bucket.hierarchical and folders.is_folder(key) and version_id is None:
        folders.delete_tree(store, bucket, key, request.query.get("recursive") == "true")
    else:
        reported, marker = store.delete_object(bucket_name, key, version_id)
        if reported:
            headers[VERSION_ID_HEADER] = reported
        if marker:
            headers["x-yorv-delete-marker"] = "true"
    return web.Response(status=204, headers=headers)


def register(operations: Operations) -> None:
    operations.add("PutObject", Scope.OBJECT, "PUT", put_object)
    operations.add("GetObject", Scope.OBJECT, "GET", get_object)
    operations.add("GetObject", Scope.OBJECT, "GET", get_object, query="uploadId")
    operations.add("HeadObject", Scope.OBJECT, "HEAD", head_object)
    operations.add("HeadObject", Scope.OBJECT, "HEAD", head_object, query="uploadId")
    operations.add("DeleteObject", Scope.OBJECT, "DELETE", delete_object)
