"""Writes at an offset: append (flat buckets) and modify (hierarchical buckets).

POST ?append&offset=N adds the body at the end of an appendable object, or
creates one when N is 0 and the key is free; POST ?modify&offset=N writes
into an existing object of a hierarchical bucket. Either write lands only at
the object's current length: any other offset is refused with 409
PositionNotEqualToLength and the offset to use in "x-yorv-next-append-offset"
or "x-yorv-next-modify-offset", so a client that retries a write that was
already applied learns it rather than writing twice. The answer carries the
next offset and the CRC-64 of the whole object after the write.

Each road belongs to its kind of bucket: an append on a hierarchical bucket,
or a modify on a flat one, is refused with 400 InvalidRequest.
"""

from __future__ import annotations

from typing import Optional

from aiohttp import web

from . import errors
from .body import drain_request
from .conditions import check_write
from .object_ops import names
from .object_wire import (BodyDigests, check_customer_key, stored_headers,
                          upload_answer_headers, upload_attributes, user_metadata)
from .routing import Operations, Scope, Target
from .state import state_of
from .store import APPENDABLE, ObjectWriter, StoredObject
from .tags import TAGGING_HEADER, tags_from_header

NEXT_APPEND_OFFSET = "x-yorv-next-append-offset"
NEXT_MODIFY_OFFSET = "x-yorv-next-modify-offset"


def _offset(request: web.Request) -> int:
    text = request.query.get("offset")
    if text is None or not text.isdigit():
        raise errors.invalid_argument(
            f"The offset query parameter must be a byte count, not {text!r}.")
    return int(text)


def _check_position(stored: Optional[StoredObject], offset: int, next_header: str) -> None:
    length = stored.size if stored is not None else 0
    if offset != length:
        raise errors.ServiceError(
            409, "PositionNotEqualToLength",
            f"The write is at offset {offset}, but the object has {length} bytes.",
            headers={next_header: str(length)})


async def _receive(request: web.Request, digests: BodyDigests,
                   base: Optional[StoredObject]) -> ObjectWriter:
    writer = ObjectWriter(base=base)
    await digests.receive(request, writer)
    return writer


def _still_current(bucket_objects: dict[str, StoredObject], key: str,
                   seen: Optional[StoredObject], next_header: str) -> None:
    """Another write that landed while the body arrived moves the end of the object."""
    current = bucket_objects.get(key)
    if current is not seen:
        length = current.size if current is not None else 0
        raise errors.ServiceError(409, "PositionNotEqualToLength",
                                  "Another write changed the object meanwhile.",
                                  headers={next_header: str(length)})


async def append_object(request: web.Request, target: Target) -> web.StreamResponse:
    bucket_name, key = names(target)
    store = state_of(request).store
    try:  # refuse before reading the body, then read it so the client sees the answer
        bucket = store.bucket(bucket_name)
        if bucket.hierarchical:
            raise errors.invalid_request(
                "Append is not supported on a hierarchical bucket; write with modify.")
        offset = _offset(request)
        existing = bucket.objects.get(key)
        if existing is not None:
            if existing.object_type != APPENDABLE:
                raise errors.conflict("ObjectNotAppendable",
                                      "The object was not created by an append.")
            check_customer_key(request, existing)
        _check_position(existing, offset, NEXT_APPEND_OFFSET)
        check_write(request.headers, existing)
        attributes, acl = upload_attributes(request)
        tags = tags_from_header(request.headers.get(TAGGING_HEADER))
        digests = BodyDigests(request)
    except errors.ServiceError:
        await drain_request(request)
        raise
    writer = await _receive(request, digests, existing)
    _still_current(bucket.objects, key, existing, NEXT_APPEND_OFFSET)
    if existing is None:
        stored = writer.finish(stored_headers(request), user_metadata(request),
                               attributes=attributes, acl=acl, tags=tags,
                               object_type=APPENDABLE)
    else:  # later appends keep what the first one set
        stored = writer.finish(existing.headers, existing.metadata,
                               attributes=existing.attributes, acl=existing.acl,
                               tags=existing.tags, object_type=APPENDABLE)
    stored = store.put_object(bucket_name, key, stored)
    headers = upload_answer_headers(stored)
    headers[NEXT_APPEND_OFFSET] = str(stored.size)
    return web.Response(status=200, headers=headers)


async def modify_object(request: web.Request, target: Target) -> web.StreamResponse:
    bucket_name, key = names(target)
    store = state_of(request).store
    try:
        bucket = store.bucket(bucket_name)
        if not bucket.hierarchical:
            raise errors.invalid_request(
                "Modify is supported on hierarchical buckets only; write with append.")
        offset = _offset(request)
        existing = store.get_object(bucket_name, key)
        if existing.directory:
            raise errors.invalid_argument(f"{key!r} is a folder; a folder holds no data.")
        check_customer_key(request, existing)
        _check_position(existing, offset, NEXT_MODIFY_OFFSET)
        check_write(request.headers, existing)
        digests = BodyDigests(request)
    except errors.ServiceError:
        await drain_request(request)
        raise
    writer = await _receive(request, digests, existing)
    _still_current(bucket.objects, key, existing, NEXT_MODIFY_OFFSET)
    stored = writer.finish(existing.headers, existing.metadata, attributes=existing.attributes,
                           acl=existing.acl, tags=existing.tags,
                           object_type=existing.object_type)
    stored = store.put_object(bucket_name, key, stored)
    headers = upload_answer_headers(stored)
    headers[NEXT_MODIFY_OFFSET] = str(stored.size)
    return web.Response(status=200, headers=headers)


def register(operations: Operations) -> None:
    operations.add("AppendObject", Scope.OBJECT, "POST", append_object, query="append")
    operations.add("ModifyObject", Scope.OBJECT, "POST", modify_object, query="modify")
