"""Multi-object delete: POST /?delete with a JSON list of keys.

The body is {"Objects": [{"Key": "a", "VersionId": "v"}, ...], "Quiet": false}
(1 to 1000 entries) and must carry "Content-MD5" of its bytes. The answer
lists the keys deleted under "Deleted" (left out when "Quiet" is true) and
those that could not be under "Error" with a "Code" and "Message": a folder
of a hierarchical bucket that is not empty (without "recursive=true"), a
key longer than 1024 bytes, or a key a fault's "key_errors" names
(faults.py). Deleting a key that does not exist counts as deleted.
"""

from __future__ import annotations

from typing import Any, Optional

from aiohttp import web

from . import errors, folders, json_body
from .body import drain_request
from .object_wire import BodyDigests
from .routing import Operations, Scope, Target
from .state import exchange_of, state_of
from .store import Bucket, Store

MAX_OBJECTS = 1000
MAX_KEY_BYTES = 1024


def _entries(document: dict[str, Any]) -> tuple[list[tuple[str, Optional[str]]], bool]:
    entries = []
    for item in json_body.objects(document, "Objects", required=True):
        key = json_body.member(item, "Key", str, required=True, where="an object entry")
        version_id = json_body.member(item, "VersionId", str, where="an object entry")
        if not key:
            raise errors.malformed_json("an object entry has an empty Key")
        entries.append((key, version_id or None))
    if not 1 <= len(entries) <= MAX_OBJECTS:
        raise errors.malformed_json(f"Objects must list 1 to {MAX_OBJECTS} keys, "
                                    f"not {len(entries)}")
    quiet = json_body.member(document, "Quiet", bool) or False
    return entries, quiet


def _delete_one(store: Store, bucket: Bucket, key: str, version_id: Optional[str],
                recursive: bool) -> dict[str, Any]:
    """The "Deleted" entry of one key; raises ServiceError for an "Error" entry."""
    if len(key.encode()) > MAX_KEY_BYTES:
        raise errors.ServiceError(400, "KeyTooLongError", "Your key is too long.")
    deleted: dict[str, Any] = {"Key": key}
    if version_id is not None:
        deleted["VersionId"] = version_id
    if bucket.hierarchical and folders.is_folder(key) and version_id is None:
        folders.delete_tree(store, bucket, key, recursive)
        return deleted
    reported, marker = store.delete_object(bucket.name, key, version_id)
    if marker:
        deleted["DeleteMarker"] = True
        deleted["DeleteMarkerVersionId"] = reported
    return deleted


async def delete_objects(request: web.Request, target: Target) -> web.StreamResponse:
    assert target.bucket is not None
    store = state_of(request).store
    try:
        bucket = store.bucket(target.bucket)
        digests = BodyDigests(request, md5_required=True)
    except errors.ServiceError:
        await drain_request(request)
        raise
    document = json_body.load(await digests.read(request, json_body.MAX_DOCUMENT))
    entries, quiet = _entries(document)
    recursive = request.query.get("recursive") == "true"
    fault = exchange_of(request).fault
    refused = frozenset(fault.key_errors) if fault is not None else frozenset()
    deleted: list[dict[str, Any]] = []
    failed: list[dict[str, Any]] = []
    for key, version_id in entries:
        try:
            if key in refused:
                assert fault is not None
                raise errors.ServiceError(403, fault.code or "AccessDenied",
                                          fault.message or "Injected fault.")
            deleted.append(_delete_one(store, bucket, key, version_id, recursive))
        except errors.ServiceError as error:
            failed.append({"Key": key, "VersionId": version_id or "", "Code": error.code,
                           "Message": error.message})
    answer = {"Deleted": [] if quiet else deleted, "Error": failed}
    return web.Response(body=json_body.dumps(answer), content_type="application/json")


def register(operations: Operations) -> None:
    operations.add("DeleteMultiObjects", Scope.BUCKET, "POST", delete_objects, query="delete")
