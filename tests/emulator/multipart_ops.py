"""Multipart uploads: create, upload part, part copy, complete, abort, list.

- POST /KEY?uploads opens an upload and answers {"Bucket", "Key", "UploadId"}
  (with "EncodingType" when asked); the object's headers, metadata, ACL,
  storage class, encryption and tags are given here.
- PUT /KEY?partNumber=N&uploadId=ID stores part N (1 to 10000) and answers
  its ETag (quoted MD5) and "x-yorv-hash-crc64ecma", the part's CRC-64;
  with "x-yorv-copy-source" (the form of copy_ops) the part is a copy of the
  source, or of the bytes "x-yorv-copy-source-range: bytes=FIRST-LAST" of
  it, under the "x-yorv-copy-source-if-*" conditions, answered as JSON
  {"ETag", "LastModified"}. An upload under a customer key needs that key
  with every part.
- POST /KEY?uploadId=ID completes with the body {"Parts": [{"PartNumber",
  "ETag"}, ...]} in strictly ascending part order (else 400
  InvalidPartOrder), every part uploaded with that ETag (else 400
  InvalidPart); or, with "x-yorv-complete-all: yes" and no body, with every
  uploaded part. The object's ETag is the MD5 of the parts' MD5s followed by
  "-COUNT", its CRC-64 the parts' CRC-64s combined, sent in
  "x-yorv-hash-crc64ecma"; the answer is {"Bucket", "Key", "ETag",
  "Location", "CompletedParts"} (or the callback's answer, object_wire).
  "x-yorv-forbid-overwrite", "x-yorv-if-match" and "If-None-Match" apply
  to the object the completion would replace.
- DELETE /KEY?uploadId=ID aborts (204).
- GET /?uploads lists uploads in progress by key, then by age, with
  "prefix", "delimiter", "key-marker", "upload-id-marker", "max-uploads".
Parts are held in memory; completion joins them without copying bytes.
"""

from __future__ import annotations

import hashlib
import re
import time
from typing import Any, Optional
from urllib.parse import quote

from aiohttp import web

from . import errors, folders, json_body, listing
from .body import drain_request
from .bucket_ops import OWNER_ID
from .conditions import check_write
from .content import Content
from .copy_ops import (COPY_SOURCE_HEADER, parse_copy_source, read_source,
                       source_answer_headers)
from .crc64 import crc64, crc64_combine
from .object_ops import names, part_number_query
from .object_wire import (CRC64_HEADER, ENCRYPTION_HEADERS, STORAGE_CLASS_HEADER,
                          VERSION_ID_HEADER, BodyDigests, callback_body,
                          check_customer_key_of, json_time, stored_headers, upload_attributes,
                          user_metadata)
from .routing import Operations, Scope, Target
from .state import exchange_of, state_of
from .store import (MULTIPART, ObjectWriter, Store, StoredObject, Upload, UploadedPart,
                    md5_of, split_time)
from .tags import TAGGING_HEADER, tags_from_header

COMPLETE_ALL_HEADER = "x-yorv-complete-all"
_COPY_RANGE = re.compile(r"bytes=(\d+)-(\d+)")


def _encryption_headers(attributes: dict[str, str]) -> dict[str, str]:
    return {name: attributes[name] for name in ENCRYPTION_HEADERS if name in attributes}


def _upload_of(request: web.Request, target: Target) -> Upload:
    upload = state_of(request).store.upload(*names(target), request.query.get("uploadId", ""))
    check_customer_key_of(request, upload.attributes)
    return upload


def _part(content: Content, crc: Optional[int] = None) -> UploadedPart:
    digest = md5_of(content).digest()
    if crc is None:
        crc = 0
        for view in content.views():
            crc = crc64(view, crc)
    last_modified, _ = split_time(time.time_ns())
    return UploadedPart(content=content, etag=f'"{digest.hex()}"', crc64=crc,
                        last_modified=last_modified, md5=digest)


async def create_upload(request: web.Request, target: Target) -> web.StreamResponse:
    bucket_name, key = names(target)
    await drain_request(request)
    store = state_of(request).store
    bucket = store.bucket(bucket_name)
    attributes, acl = upload_attributes(request)
    tags = tags_from_header(request.headers.get(TAGGING_HEADER))
    encode = listing.Encoder(request)
    check_write(request.headers, bucket.objects.get(key))
    fault = exchange_of(request).fault
    lost = fault is not None and (fault.drop_answer or fault.after_commit)
    upload = Upload(upload_id=store.new_id(), key=key, initiated_ns=time.time_ns(),
                    headers=stored_headers(request), metadata=user_metadata(request),
                    attributes=attributes, acl=acl, tags=tags, announced=not lost)
    bucket.uploads[upload.upload_id] = upload
    answer = {"Bucket": bucket_name, "Key": encode(key), "UploadId": upload.upload_id}
    encode.describe(answer)
    return web.Response(body=json_body.dumps(answer), content_type="application/json",
                        headers=_encryption_headers(attributes))


async def upload_part(request: web.Request, target: Target) -> web.StreamResponse:
    try:
        upload = _upload_of(request, target)
        number = part_number_query(request, required=True)
        digests = BodyDigests(request)
    except errors.ServiceError:
        await drain_request(request)
        raise
    writer = ObjectWriter()
    await digests.receive(request, writer)
    upload = _upload_of(request, target)  # still open now that the body is in
    part = UploadedPart(content=writer.content(), etag=f'"{writer.md5.hex()}"',
                        crc64=writer.crc64, last_modified=split_time(time.time_ns())[0],
                        md5=writer.md5)
    upload.parts[number] = part
    headers = {"ETag": part.etag, CRC64_HEADER: str(part.crc64)}
    headers.update(_encryption_headers(upload.attributes))
    return web.Response(status=200, headers=headers)


def _copy_range(request: web.Request, source: StoredObject) -> tuple[int, int]:
    text = request.headers.get("x-yorv-copy-source-range")
    if text is None:
        return 0, source.size
    match = _COPY_RANGE.fullmatch(text.strip())
    if match is None:
        raise errors.invalid_argument(
            f"x-yorv-copy-source-range {text!r} is not of the form bytes=FIRST-LAST.")
    first, last = int(match.group(1)), int(match.group(2))
    if first > last or last >= source.size:
        raise errors.invalid_argument(
            f"The range {text!r} is not valid for a source object of {source.size} bytes.")
    return first, last + 1


async def upload_part_copy(request: web.Request, target: Target) -> web.StreamResponse:
    await drain_request(request)
    store = state_of(request).store
    upload = _upload_of(request, target)
    number = part_number_query(request, required=True)
    source = read_source(request, store, parse_copy_source(request))
    first, end = _copy_range(request, source)
    part = _part(source.content.slice(first, end),
                 source.crc64 if (first, end) == (0, source.size) else None)
    upload.parts[number] = part
    headers = {CRC64_HEADER: str(part.crc64), **source_answer_headers(source),
               **_encryption_headers(upload.attributes)}
    body = {"ETag": part.etag, "LastModified": json_time(part.last_modified)}
    return web.Response(body=json_body.dumps(body), content_type="application/json",
                        headers=headers)


def _listed_parts(document: dict[str, Any]) -> list[tuple[int, str]]:
    parts = []
    for item in json_body.objects(document, "Parts", required=True):
        number = json_body.member(item, "PartNumber", int, required=True, where="a part")
        etag = json_body.member(item, "ETag", str, required=True, where="a part")
        parts.append((number, etag))
    if not parts:
        raise errors.malformed_json("Parts lists no part")
    return parts


def _chosen_parts(upload: Upload, listed: Optional[list[tuple[int, str]]]) -> list[int]:
    if listed is None:
        if not upload.parts:
            raise errors.invalid_request("The upload has no part to complete it with.")
        return sorted(upload.parts)
    numbers = [number for number, _ in listed]
    if any(later <= earlier for earlier, later in zip(numbers, numbers[1:])):
        raise errors.ServiceError(400, "InvalidPartOrder",
                                  "The list of parts was not in ascending order.")
    for number, etag in listed:
        part = upload.parts.get(number)
        if part is None or part.etag.strip('"') != etag.strip('"'):
            raise errors.ServiceError(
                400, "InvalidPart", f"Part {number} was not uploaded with the ETag {etag}.",
                extra={"PartNumber": str(number)})
    return numbers


def _assemble(upload: Upload, numbers: list[int]) -> StoredObject:
    parts = [upload.parts[number] for number in numbers]
    content = Content()
    crc = 0
    for part in parts:
        content = content + part.content
        crc = crc64_combine(crc, part.crc64, part.size)
    digest = hashlib.md5(b"".join(part.md5 for part in parts)).hexdigest()
    last_modified, nanoseconds = split_time(time.time_ns())
    return StoredObject(content=content, etag=f'"{digest}-{len(parts)}"', crc64=crc,
                        last_modified=last_modified, modified_ns=nanoseconds,
                        headers=dict(upload.headers), metadata=dict(upload.metadata),
                        attributes=dict(upload.attributes), acl=upload.acl, tags=upload.tags,
                        object_type=MULTIPART, part_sizes=tuple(part.size for part in parts))


async def complete_upload(request: web.Request, target: Target) -> web.StreamResponse:
    bucket_name, key = names(target)
    store = state_of(request).store
    complete_all = request.headers.get(COMPLETE_ALL_HEADER)
    try:
        upload = _upload_of(request, target)
        if complete_all is not None and complete_all != "yes":
            raise errors.invalid_argument(f"{COMPLETE_ALL_HEADER} is 'yes' or absent.")
        digests = BodyDigests(request)
    except errors.ServiceError:
        await drain_request(request)
        raise
    body = await digests.read(request, json_body.MAX_DOCUMENT)
    if complete_all is not None and body:
        raise errors.invalid_request(f"A completion with {COMPLETE_ALL_HEADER} has no body.")
    listed = None if complete_all is not None else _listed_parts(json_body.load(body))
    upload = _upload_of(request, target)  # still open now that the body is in
    numbers = _chosen_parts(upload, listed)
    bucket = store.bucket(bucket_name)
    check_write(request.headers, bucket.objects.get(key))
    stored = store.put_object(bucket_name, key, _assemble(upload, numbers))
    folders.make_parents(store, bucket, key)
    del bucket.uploads[upload.upload_id]
    return _completion_answer(request, bucket_name, key, stored, upload, numbers)


def _completion_answer(request: web.Request, bucket: str, key: str, stored: StoredObject,
                       upload: Upload, numbers: list[int]) -> web.Response:
    location = f"{request.scheme}://{request.host}/{quote(key, safe='/')}"
    headers = {CRC64_HEADER: str(stored.crc64), **_encryption_headers(stored.attributes)}
    if stored.version_id:
        headers[VERSION_ID_HEADER] = stored.version_id
    callback = callback_body(request, bucket, key, stored.etag)
    if callback is not None:
        headers.update({"ETag": stored.etag, "Location": location})
        return web.Response(body=callback, headers=headers)
    completed = [{"PartNumber": number, "ETag": upload.parts[number].etag,
                  "Size": upload.parts[number].size,
                  "LastModified": json_time(upload.parts[number].last_modified)}
                 for number in numbers]
    answer = {"Bucket": bucket, "Key": key, "ETag": stored.etag, "Location": location,
              "CompletedParts": completed}
    return web.Response(body=json_body.dumps(answer), content_type="application/json",
                        headers=headers)


async def abort_upload(request: web.Request, target: Target) -> web.StreamResponse:
    bucket_name, _ = names(target)
    upload = state_of(request).store.upload(*names(target), request.query.get("uploadId", ""))
    del state_of(request).store.bucket(bucket_name).uploads[upload.upload_id]
    return web.Response(status=204)


def _upload_entry(upload: Upload, encode: listing.Encoder) -> dict[str, Any]:
    initiated, nanoseconds = split_time(upload.initiated_ns)
    return {"Key": encode(upload.key), "UploadId": upload.upload_id, "Owner": {"ID": OWNER_ID},
            "StorageClass": upload.attributes.get(STORAGE_CLASS_HEADER, "STANDARD"),
            "Initiated": json_time(initiated, nanoseconds)}


async def list_uploads(request: web.Request, target: Target) -> web.StreamResponse:
    assert target.bucket is not None
    store: Store = state_of(request).store
    bucket = store.bucket(target.bucket)
    query = request.query
    prefix, delimiter = query.get("prefix", ""), query.get("delimiter", "")
    limit = listing.max_keys(request, "max-uploads")
    encode = listing.Encoder(request)
    key_marker, id_marker = query.get("key-marker"), query.get("upload-id-marker")
    by_key: dict[str, list[Upload]] = {}
    for upload in sorted(bucket.uploads.values(), key=lambda item: item.upload_id):
        by_key.setdefault(upload.key, []).append(upload)

    def entries():
        if key_marker is not None and id_marker is not None and key_marker.startswith(prefix):
            for upload in by_key.get(key_marker, []):
                if upload.upload_id > id_marker:
                    yield key_marker, None, upload
        skip_below = (key_marker is not None
                      and listing.is_rolled_marker(key_marker, prefix, delimiter))
        for name, rolled in listing.walk(sorted(by_key), prefix, delimiter, key_marker,
                                         skip_below):
            if rolled is not None:
                yield name, rolled, None
            else:
                for upload in by_key[name]:
                    yield name, None, upload

    uploads: list[dict[str, Any]] = []
    prefixes: list[dict[str, str]] = []
    truncated = False
    next_key = next_id = ""
    if limit:
        for name, rolled, upload in entries():
            if len(uploads) + len(prefixes) == limit:
                truncated = True
                break
            if rolled is not None:
                prefixes.append({"Prefix": encode(rolled)})
                next_key, next_id = rolled, ""
            else:
                uploads.append(_upload_entry(upload, encode))
                next_key, next_id = name, upload.upload_id
    page: dict[str, Any] = {
        "Bucket": bucket.name, "Prefix": encode(prefix), "KeyMarker": encode(key_marker or ""),
        "UploadIdMarker": id_marker or "", "MaxUploads": limit, "Delimiter": encode(delimiter),
        "IsTruncated": truncated}
    encode.describe(page)
    if truncated:
        page.update({"NextKeyMarker": encode(next_key), "NextUploadIdMarker": next_id})
    page.update({"CommonPrefixes": prefixes, "Uploads": uploads})
    return web.Response(body=json_body.dumps(page), content_type="application/json")


def register(operations: Operations) -> None:
    operations.add("CreateMultipartUpload", Scope.OBJECT, "POST", create_upload, query="uploads")
    operations.add("UploadPart", Scope.OBJECT, "PUT", upload_part, query="uploadId")
    operations.add("UploadPartCopy", Scope.OBJECT, "PUT", upload_part_copy, query="uploadId",
                   header=COPY_SOURCE_HEADER)
    operations.add("CompleteMultipartUpload", Scope.OBJECT, "POST", complete_upload,
                   query="uploadId")
    operations.add("AbortMultipartUpload", Scope.OBJECT, "DELETE", abort_upload,
                   query="uploadId")
    operations.add("ListMultipartUploads", Scope.BUCKET, "GET", list_uploads, query="uploads")
