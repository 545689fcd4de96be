"""File status (GET ?stat) and setting an object's metadata (POST ?metadata).

The status is a JSON object: "Key", "Size", "LastModified" (RFC 3339, UTC),
"CRC32" and "CRC64" (decimal texts), "ETag" and "Type" (the object type).
A key with nothing stored at it is answered with the status of the first
key that begins with it, whose name "Key" then gives: that is how a client
learns that a key names a folder of a flat bucket ("a/b" answered with
"a/b/c.txt"). Only when no key begins with it is the answer NoSuchKey.

Setting metadata changes the content headers (Content-Type, Cache-Control,
Content-Disposition, Content-Encoding, Content-Language, Expires) and the
user metadata of an object, keeping its bytes and ETag.
"x-yorv-metadata-directive" REPLACE (the default) replaces them all with
those of the request; REPLACE_NEW changes only those the request names.
"""

from __future__ import annotations

import zlib

from aiohttp import web

from . import json_body
from .body import drain_request
from .object_ops import names
from .object_wire import check_customer_key, json_time, stored_headers, user_metadata, \
    version_query
from .routing import Operations, Scope, Target
from .state import state_of
from .store import touched
from .wire_values import enumerated

SET_META_DIRECTIVES = frozenset({"REPLACE", "REPLACE_NEW"})


def status_key(store, bucket: str, key: str) -> str:
    """The key whose status answers for `key`: itself, else the first key
    that begins with it (the store's NoSuchKey follows when there is none)."""
    found = store.bucket(bucket)
    if key not in found.objects:
        below = found.objects.first_from(key)
        if below is not None and below.startswith(key):
            return below
    return key


async def get_file_status(request: web.Request, target: Target) -> web.StreamResponse:
    bucket, key = names(target)
    store = state_of(request).store
    answered = status_key(store, bucket, key)
    stored = store.get_object(bucket, answered)
    crc32 = 0
    for view in stored.content.views():
        crc32 = zlib.crc32(view, crc32)
    status = {
        "Key": answered,
        "Size": stored.size,
        "LastModified": json_time(stored.last_modified, stored.modified_ns),
        "CRC32": str(crc32),
        "CRC64": str(stored.crc64),
        "ETag": stored.etag,
        "Type": stored.object_type,
    }
    return web.Response(body=json_body.dumps(status), content_type="application/json")


async def set_object_meta(request: web.Request, target: Target) -> web.StreamResponse:
    bucket, key = names(target)
    await drain_request(request)
    store = state_of(request).store
    directive = enumerated(request, "x-yorv-metadata-directive", SET_META_DIRECTIVES) or "REPLACE"
    stored = store.get_object(bucket, key, version_query(request))
    check_customer_key(request, stored)
    if directive == "REPLACE":
        headers, metadata = stored_headers(request), user_metadata(request)
    else:
        headers = {**stored.headers, **stored_headers(request)}
        metadata = {**stored.metadata, **user_metadata(request)}
    store.replace_object(bucket, key, stored, touched(stored, headers=headers, metadata=metadata))
    return web.Response(status=200)


def register(operations: Operations) -> None:
    operations.add("GetFileStatus", Scope.OBJECT, "GET", get_file_status, query="stat")
    operations.add("SetObjectMeta", Scope.OBJECT, "POST", set_object_meta, query="metadata")
