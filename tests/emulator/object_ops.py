"""Object operations: put, get (with a byte range), head and delete."""

from __future__ import annotations

from email.utils import format_datetime

from aiohttp import web

from .body import request_chunks, send_body
from .ranges import parse_range
from .routing import Operations, Scope, Target
from .state import state_of
from .store import META_PREFIX, STORED_HEADERS, StoredObject, read_object

CRC64_HEADER = "x-yorv-hash-crc64ecma"


def _names(target: Target) -> tuple[str, str]:
    assert target.bucket is not None and target.key is not None
    return target.bucket, target.key


def stored_headers(request: web.Request) -> dict[str, str]:
    return {name: request.headers[name] for name in STORED_HEADERS if name in request.headers}


def user_metadata(request: web.Request) -> dict[str, str]:
    return {name[len(META_PREFIX):]: value for name, value in request.headers.items()
            if name.lower().startswith(META_PREFIX)}


def object_headers(stored: StoredObject) -> dict[str, str]:
    headers = {
        "ETag": stored.etag,
        "Last-Modified": format_datetime(stored.last_modified, usegmt=True),
        CRC64_HEADER: str(stored.crc64),
        "Accept-Ranges": "bytes",
        "Content-Type": "application/octet-stream",
    }
    headers.update(stored.headers)
    for name, value in stored.metadata.items():
        headers[META_PREFIX + name] = value
    return headers


async def put_object(request: web.Request, target: Target) -> web.StreamResponse:
    bucket, key = _names(target)
    store = state_of(request).store
    store.bucket(bucket)  # fail before reading the body
    stored = await read_object(request_chunks(request), stored_headers(request),
                               user_metadata(request))
    store.put_object(bucket, key, stored)
    return web.Response(status=200, headers={"ETag": stored.etag,
                                             CRC64_HEADER: str(stored.crc64)})


async def get_object(request: web.Request, target: Target) -> web.StreamResponse:
    stored = state_of(request).store.get_object(*_names(target))
    selected = parse_range(request.headers.get("Range"), stored.size)
    response = web.StreamResponse(status=200 if selected is None else 206,
                                  headers=object_headers(stored))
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
