"""Object tagging: GET, PUT and DELETE ?tagging, optionally of one version (versionId).

The tag set travels as {"TagSet": {"Tags": [{"Key": "a", "Value": "b"}, ...]}};
a PUT body must carry "Content-MD5" and replaces the whole set. Answers name
the version in "x-yorv-version-id" when the bucket keeps versions. Changing
tags keeps the object's bytes, ETag and modification time.
"""

from __future__ import annotations

from dataclasses import replace

from aiohttp import web

from . import errors, json_body
from .body import drain_request
from .object_ops import names
from .object_wire import VERSION_ID_HEADER, BodyDigests, version_query
from .routing import Operations, Scope, Target
from .state import state_of
from .store import StoredObject, Tags
from .tags import check_tags

MAX_TAGGING_BODY = 64 << 10


def _version_headers(stored: StoredObject) -> dict[str, str]:
    return {VERSION_ID_HEADER: stored.version_id} if stored.version_id else {}


def parse_tag_set(body: bytes) -> Tags:
    document = json_body.load(body)
    tag_set = json_body.member(document, "TagSet", dict, required=True)
    pairs = []
    for tag in json_body.objects(tag_set, "Tags"):
        pairs.append((json_body.member(tag, "Key", str, required=True, where="a tag"),
                      json_body.member(tag, "Value", str, required=True, where="a tag")))
    return check_tags(pairs)


async def get_object_tagging(request: web.Request, target: Target) -> web.StreamResponse:
    stored = state_of(request).store.get_object(*names(target), version_query(request))
    document = {"TagSet": {"Tags": [{"Key": key, "Value": value} for key, value in stored.tags]}}
    return web.Response(body=json_body.dumps(document), content_type="application/json",
                        headers=_version_headers(stored))


async def put_object_tagging(request: web.Request, target: Target) -> web.StreamResponse:
    bucket, key = names(target)
    store = state_of(request).store
    version_id = version_query(request)
    try:
        store.get_object(bucket, key, version_id)
        digests = BodyDigests(request, md5_required=True)
    except errors.ServiceError:
        await drain_request(request)
        raise
    tags = parse_tag_set(await digests.read(request, MAX_TAGGING_BODY))
    stored = store.get_object(bucket, key, version_id)  # as it is now the body is in
    store.replace_object(bucket, key, stored, replace(stored, tags=tags))
    return web.Response(status=200, headers=_version_headers(stored))


async def delete_object_tagging(request: web.Request, target: Target) -> web.StreamResponse:
    bucket, key = names(target)
    store = state_of(request).store
    stored = store.get_object(bucket, key, version_query(request))
    store.replace_object(bucket, key, stored, replace(stored, tags=()))
    return web.Response(status=204, headers=_version_headers(stored))


def register(operations: Operations) -> None:
    operations.add("GetObjectTagging", Scope.OBJECT, "GET", get_object_tagging, query="tagging")
    operations.add("PutObjectTagging", Scope.OBJECT, "PUT", put_object_tagging, query="tagging")
    operations.add("DeleteObjectTagging", Scope.OBJECT, "DELETE", delete_object_tagging,
                   query="tagging")
