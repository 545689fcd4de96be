"""Object listing (GET ?list-type=2) and version listing (GET ?versions), as JSON.

Keys come in UTF-8 byte order. "prefix" keeps the keys that begin with it;
"delimiter" rolls the keys that have it after the prefix up into one common
prefix each (one entry of the page however many keys it holds). "max-keys"
(default and largest 1000) bounds the entries of a page, objects and common
prefixes together; a page that stops early says "IsTruncated": true and
gives the way on: "NextContinuationToken" (an opaque token for
"continuation-token", which wins over "start-after") or, for versions,
"NextKeyMarker" and "NextVersionIdMarker". "encoding-type=url" percent-
encodes keys, prefixes and markers in the answer. "fetch-meta=true" adds each
object's user metadata as "UserMeta": [{"Key": "x-yorv-meta-NAME", "Value"}]
with names and values as they were sent; "fetch-owner=true" adds "Owner".
"""

from __future__ import annotations

import base64
import binascii
import bisect
import json
from typing import Any, Iterator, Optional
from urllib.parse import quote

from aiohttp import web

from . import errors, json_body
from .bucket_ops import OWNER_ID
from .object_wire import STORAGE_CLASS_HEADER, json_time
from .routing import Operations, Scope, Target
from .state import state_of
from .store import META_PREFIX, UNVERSIONED, DeleteMarker, StoredObject

MAX_KEYS = 1000


def max_keys(request: web.Request, name: str = "max-keys") -> int:
    text = request.query.get(name)
    if text is None:
        return MAX_KEYS
    if not text.isdigit():
        raise errors.invalid_argument(f"{name} must be a non-negative integer, not {text!r}.")
    return min(int(text), MAX_KEYS)


class Encoder:
    """Applies "encoding-type" to the names of an answer."""

    def __init__(self, request: web.Request) -> None:
        self.kind = request.query.get("encoding-type")
        if self.kind is not None and self.kind != "url":
            raise errors.invalid_argument(f"Invalid encoding-type {self.kind!r}; only 'url'.")

    def __call__(self, text: str) -> str:
        return quote(text, safe="/") if self.kind else text

    def describe(self, page: dict[str, Any]) -> None:
        if self.kind:
            page["EncodingType"] = self.kind


def common_prefix(key: str, prefix: str, delimiter: str) -> Optional[str]:
    """The common prefix that rolls `key` up, or None when it stands alone."""
    if not delimiter:
        return None
    at = key.find(delimiter, len(prefix))
    return key[:at + len(delimiter)] if at >= 0 else None


def _past(prefix: str) -> Optional[str]:
    """The smallest text above every text that begins with `prefix`."""
    last = ord(prefix[-1])
    return prefix[:-1] + chr(last + 1) if last < 0x10FFFF else None


def walk(names: list[str], prefix: str, delimiter: str, after: Optional[str],
         skip_below: bool) -> Iterator[tuple[str, Optional[str]]]:
    """(name, common prefix or None) for the sorted `names` past `after` that begin
    with `prefix`, each common prefix once; `skip_below` also skips the names
    that begin with `after` (it was a common prefix).

    Each name or common prefix costs one step: the names a common prefix rolls
    up are jumped over with a bisect, so a page of a large bucket touches only
    what it lists."""
    index = bisect.bisect_left(names, prefix)
    if after is not None:
        index = max(index, bisect.bisect_right(names, after))
        if skip_below and after:
            beyond = _past(after)
            if beyond is not None:
                index = max(index, bisect.bisect_left(names, beyond))
    while index < len(names):
        name = names[index]
        if not name.startswith(prefix):
            break
        if skip_below and after is not None and name.startswith(after):
            index += 1
            continue
        rolled = common_prefix(name, prefix, delimiter)
        yield name, rolled
        beyond = _past(rolled) if rolled is not None else None
        index = bisect.bisect_left(names, beyond) if beyond is not None else index + 1
        if rolled is not None and beyond is None:
            while index < len(names) and names[index].startswith(rolled):
                index += 1


def is_rolled_marker(marker: str, prefix: str, delimiter: str) -> bool:
    """Whether a marker is itself a common prefix of this listing."""
    return (marker.startswith(prefix) and common_prefix(marker, prefix, delimiter) == marker)


def user_meta(stored: StoredObject) -> list[dict[str, str]]:
    return [{"Key": META_PREFIX + name, "Value": value}
            for name, value in sorted(stored.metadata.items())]


def _object_entry(key: str, stored: StoredObject, encode: Encoder, owner: bool,
                  meta: bool) -> dict[str, Any]:
    entry: dict[str, Any] = {
        "Key": encode(key),
        "LastModified": json_time(stored.last_modified, stored.modified_ns),
        "ETag": stored.etag,
        "Size": stored.size,
    }
    if owner:
        entry["Owner"] = {"ID": OWNER_ID}
    entry["StorageClass"] = stored.attributes.get(STORAGE_CLASS_HEADER, "STANDARD")
    entry["HashCrc64ecma"] = str(stored.crc64)
    if meta:
        entry["UserMeta"] = user_meta(stored)
    entry["Type"] = stored.object_type
    return entry


# Object listing.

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


async def list_objects_v2(request: web.Request, target: Target) -> web.StreamResponse:
    assert target.bucket is not None
    if request.query.get("list-type") != "2":
        raise errors.invalid_argument("Only list-type=2 is served.")
    bucket = state_of(request).store.bucket(target.bucket)
    query = request.query
    prefix, delimiter = query.get("prefix", ""), query.get("delimiter", "")
    limit = max_keys(request)
    encode = Encoder(request)
    start_after, token = query.get("start-after"), query.get("continuation-token")
    after, skip_below = (_read_token(token) if token is not None
                         else (start_after, False))
    owner, meta = query.get("fetch-owner") == "true", query.get("fetch-meta") == "true"
    contents: list[dict[str, Any]] = []
    prefixes: list[dict[str, str]] = []
    truncated = False
    last: tuple[str, bool] = ("", False)
    if limit:
        for name, rolled in walk(bucket.objects.sorted_keys(), prefix, delimiter, after,
                                  skip_below):
            if len(contents) + len(prefixes) == limit:
                truncated = True
                break
            if rolled is not None:
                prefixes.append({"Prefix": encode(rolled)})
                last = (rolled, True)
            else:
                contents.append(_object_entry(name, bucket.objects[name], encode, owner, meta))
                last = (name, False)
    page: dict[str, Any] = {"Name": bucket.name, "Prefix": encode(prefix)}
    if start_after is not None:
        page["StartAfter"] = encode(start_after)
    if token is not None:
        page["ContinuationToken"] = token
    page.update({"MaxKeys": limit, "Delimiter": encode(delimiter), "IsTruncated": truncated})
    encode.describe(page)
    page["KeyCount"] = len(contents) + len(prefixes)
    if truncated:
        page["NextContinuationToken"] = _token(*last)
    page.update({"CommonPrefixes": prefixes, "Contents": contents})
    return web.Response(body=json_body.dumps(page), content_type="application/json")


# Version listing.

def _version_entry(key: str, version: StoredObject | DeleteMarker, latest: bool,
                   encode: Encoder, meta: bool) -> dict[str, Any]:
    version_id = version.version_id or UNVERSIONED
    if isinstance(version, DeleteMarker):
        return {"Key": encode(key),
                "LastModified": json_time(version.last_modified, version.modified_ns),
                "IsLatest": latest, "Owner": {"ID": OWNER_ID}, "VersionId": version_id}
    entry = _object_entry(key, version, encode, owner=True, meta=meta)
    entry["IsLatest"] = latest
    entry["VersionId"] = version_id
    return entry


def _start_of(history: dict[str, list], key_marker: Optional[str],
              version_marker: Optional[str]) -> tuple[Optional[str], int]:
    """(the key whose versions resume the listing, how many of them to skip)."""
    if version_marker is None:
        return None, 0
    if key_marker is None:
        raise errors.invalid_argument("version-id-marker needs key-marker.")
    ids = [version.version_id or UNVERSIONED for version in history.get(key_marker, [])]
    if version_marker not in ids:
        raise errors.invalid_argument(
            f"version-id-marker {version_marker!r} is not a version of {key_marker!r}.")
    return key_marker, ids.index(version_marker) + 1


async def list_object_versions(request: web.Request, target: Target) -> web.StreamResponse:
    assert target.bucket is not None
    store = state_of(request).store
    bucket = store.bucket(target.bucket)
    query = request.query
    prefix, delimiter = query.get("prefix", ""), query.get("delimiter", "")
    limit = max_keys(request)
    encode = Encoder(request)
    meta = query.get("fetch-meta") == "true"
    key_marker, version_marker = query.get("key-marker"), query.get("version-id-marker")
    history = dict(store.versions(target.bucket))
    names = sorted(history)
    resume_key, skip = _start_of(history, key_marker, version_marker)
    versions: list[dict[str, Any]] = []
    markers: list[dict[str, Any]] = []
    prefixes: list[dict[str, str]] = []
    truncated = False
    next_key = next_version = ""

    def entries() -> Iterator[tuple[str, Optional[str], Any, bool]]:
        if resume_key is not None and resume_key.startswith(prefix):
            for index, version in enumerate(history[resume_key][skip:], start=skip):
                yield resume_key, None, version, index == 0
        after = key_marker
        skip_below = after is not None and is_rolled_marker(after, prefix, delimiter)
        for name, rolled in walk(names, prefix, delimiter, after, skip_below):
            if rolled is not None:
                yield name, rolled, None, False
            else:
                for index, version in enumerate(history[name]):
                    yield name, None, version, index == 0

    if limit:
        for name, rolled, version, latest in entries():
            if len(versions) + len(markers) + len(prefixes) == limit:
                truncated = True
                break
            if rolled is not None:
                prefixes.append({"Prefix": encode(rolled)})
                next_key, next_version = rolled, ""
                continue
            entry = _version_entry(name, version, latest, encode, meta)
            (markers if isinstance(version, DeleteMarker) else versions).append(entry)
            next_key, next_version = name, entry["VersionId"]
    page: dict[str, Any] = {
        "Name": bucket.name, "Prefix": encode(prefix), "KeyMarker": encode(key_marker or ""),
        "VersionIdMarker": version_marker or "", "MaxKeys": limit,
        "Delimiter": encode(delimiter), "IsTruncated": truncated}
    encode.describe(page)
    if truncated:
        page.update({"NextKeyMarker": encode(next_key), "NextVersionIdMarker": next_version})
    page.update({"CommonPrefixes": prefixes, "Versions": versions, "DeleteMarkers": markers})
    return web.Response(body=json_body.dumps(page), content_type="application/json")


def register(operations: Operations) -> None:
    operations.add("ListObjectsType2", Scope.BUCKET, "GET", list_objects_v2, query="list-type")
    operations.add("ListObjectVersions", Scope.BUCKET, "GET", list_object_versions,
                   query="versions")
