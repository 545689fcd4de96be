"""Server-side copy (PUT with "x-yorv-copy-source") and rename (PUT ?rename&name=NEW).

The copy source is "BUCKET/KEY" or "BUCKET/KEY?versionId=ID": no leading
"/", the key percent-encoded with "/" kept (every byte but letters, digits,
"-", "_", ".", "~" and "/" as "%XX"), the version id as it is. Anything else
is refused with 400 InvalidArgument, so a client that writes the header in
another form learns it here. Part copies (multipart_ops) read the same header.

A copy answers 200 with a JSON body {"ETag", "LastModified"}; the bytes are
shared with the source, never copied. A source larger than the single-copy
limit (5 GiB, or what the command line or PUT /_emulator/limits set) is
refused with 400 InvalidRequest: such objects are copied part by part
(multipart_ops), whose part copies the limit does not bind.

"x-yorv-metadata-directive" COPY (the default) takes the source's content headers and user metadata, REPLACE takes
the request's, REPLACE_NEW the source's updated by the request's;
"x-yorv-tagging-directive" COPY (default) or REPLACE does the same for tags.

A rename the service refuses, for the fallback of a client that then copies
and deletes, is a fault: {"operation": "RenameObject", "status": 501,
"times": null} refuses every rename with a server error, "status": 400 with
a client error.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, replace
from typing import Optional
from urllib.parse import unquote

from aiohttp import web

from . import errors, folders
from .body import drain_request
from .conditions import check_copy_source, check_write
from .object_ops import names
from .object_wire import (COPY_SOURCE_PREFIX, STORAGE_CLASS_HEADER, check_customer_key, json_time,
                          stored_headers, upload_answer_headers, upload_attributes,
                          user_metadata)
from .routing import Operations, Scope, Target
from .state import state_of
from .store import NORMAL, Store, StoredObject, md5_of, touched
from .tags import TAGGING_HEADER, tags_from_header
from .wire_values import enumerated

COPY_SOURCE_HEADER = "x-yorv-copy-source"
METADATA_DIRECTIVES = frozenset({"COPY", "REPLACE", "REPLACE_NEW"})
TAGGING_DIRECTIVES = frozenset({"COPY", "REPLACE"})
_ENCODED_KEY = re.compile(r"(?:[A-Za-z0-9\-_.~/]|%[0-9A-Fa-f]{2})+")


@dataclass(frozen=True)
class CopySource:
    bucket: str
    key: str
    version_id: Optional[str]


def _bad_source(text: str, why: str) -> errors.ServiceError:
    return errors.invalid_argument(
        f"{COPY_SOURCE_HEADER} {text!r} {why}; expected BUCKET/KEY with the key "
        "percent-encoded and an optional ?versionId=ID.")


def parse_copy_source(request: web.Request) -> CopySource:
    text = request.headers.get(COPY_SOURCE_HEADER, "")
    if text.startswith("/"):
        raise _bad_source(text, "starts with '/'")
    path, question, query = text.partition("?")
    version_id = None
    if question:
        name, equals, version_id = query.partition("=")
        if name != "versionId" or not equals or not version_id:
            raise _bad_source(text, "has a query other than versionId")
    bucket, slash, encoded_key = path.partition("/")
    if not bucket or not slash or not encoded_key:
        raise _bad_source(text, "does not name a bucket and a key")
    if not _ENCODED_KEY.fullmatch(encoded_key):
        raise _bad_source(text, "has a key that is not percent-encoded")
    try:
        key = unquote(encoded_key, errors="strict")
    except UnicodeDecodeError:
        raise _bad_source(text, "has a key that does not decode to UTF-8") from None
    return CopySource(bucket, key, version_id)


def read_source(request: web.Request, store: Store, source: CopySource) -> StoredObject:
    """The source object, opened with its customer key and checked against the
    copy-source conditions."""
    stored = store.get_object(source.bucket, source.key, source.version_id)
    check_customer_key(request, stored, COPY_SOURCE_PREFIX)
    check_copy_source(request.headers, stored)
    return stored


def source_answer_headers(source: StoredObject) -> dict[str, str]:
    return {"x-yorv-copy-source-version-id": source.version_id} if source.version_id else {}


def _copied(request: web.Request, source: StoredObject) -> StoredObject:
    """The new object: the source's bytes with the attributes the request chooses."""
    directive = enumerated(request, "x-yorv-metadata-directive", METADATA_DIRECTIVES) or "COPY"
    tagging = enumerated(request, "x-yorv-tagging-directive", TAGGING_DIRECTIVES) or "COPY"
    attributes, acl = upload_attributes(request)
    if directive == "COPY":
        headers, metadata = source.headers, source.metadata
    elif directive == "REPLACE":
        headers, metadata = stored_headers(request), user_metadata(request)
    else:
        headers = {**source.headers, **stored_headers(request)}
        metadata = {**source.metadata, **user_metadata(request)}
    if STORAGE_CLASS_HEADER not in attributes and STORAGE_CLASS_HEADER in source.attributes:
        attributes[STORAGE_CLASS_HEADER] = source.attributes[STORAGE_CLASS_HEADER]
    tags = (tags_from_header(request.headers.get(TAGGING_HEADER)) if tagging == "REPLACE"
            else source.tags)
    copied = touched(source, headers=dict(headers), metadata=dict(metadata),
                     attributes=attributes, acl=acl, tags=tags, object_type=NORMAL,
                     version_id="", directory=False, part_sizes=())
    if source.part_sizes:  # the copy is a single part: its ETag is the MD5 of its bytes
        digest = md5_of(source.content)
        copied = replace(copied, etag=f'"{digest.hexdigest()}"', md5_state=digest)
    return copied


async def copy_object(request: web.Request, target: Target) -> web.StreamResponse:
    bucket_name, key = names(target)
    await drain_request(request)
    store = state_of(request).store
    bucket = store.bucket(bucket_name)
    source_ref = parse_copy_source(request)
    source = read_source(request, store, source_ref)
    limit = state_of(request).single_copy_max
    if source.size > limit:
        raise errors.invalid_request(
            f"The copy source is {source.size} bytes, larger than the {limit} bytes a single "
            "copy takes; copy it part by part.")
    if ((source_ref.bucket, source_ref.key) == (bucket_name, key)
            and request.headers.get("x-yorv-metadata-directive", "COPY") == "COPY"
            and source_ref.version_id is None):
        raise errors.invalid_request(
            "This copy request is illegal because it is trying to copy an object to itself "
            "without changing the object's metadata.")
    copied = _copied(request, source)
    check_write(request.headers, bucket.objects.get(key))
    folders.check_folder_upload(bucket, key, copied.size)
    stored = store.put_object(bucket_name, key, copied)
    folders.make_parents(store, bucket, key)
    headers = upload_answer_headers(stored)
    headers.pop("ETag")
    headers.update(source_answer_headers(source))
    body = {"ETag": stored.etag, "LastModified": json_time(stored.last_modified,
                                                           stored.modified_ns)}
    return web.Response(status=200, body=json.dumps(body).encode(),
                        content_type="application/json", headers=headers)


async def rename_object(request: web.Request, target: Target) -> web.StreamResponse:
    bucket_name, key = names(target)
    await drain_request(request)
    new_key = request.query.get("name", "")
    if not new_key:
        raise errors.invalid_argument("A rename needs the new key in the name query parameter.")
    store = state_of(request).store
    bucket = store.bucket(bucket_name)
    folders.rename(store, bucket, key, new_key,
                   request.headers.get("x-yorv-forbid-overwrite") == "true")
    return web.Response(status=200)


def register(operations: Operations) -> None:
    operations.add("CopyObject", Scope.OBJECT, "PUT", copy_object, header=COPY_SOURCE_HEADER)
    operations.add("RenameObject", Scope.OBJECT, "PUT", rename_object, query="rename")
