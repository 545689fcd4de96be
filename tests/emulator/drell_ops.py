"""The REST operations of the Drell face, one handler each.

Every handler takes the request and the parsed target and answers; errors
are raised as errors.ServiceError and rendered by the dispatcher in the
Drell form ({"Error": {"Code", "Message", "RequestId"}}). JSON request
bodies are read strictly: the members of the operation only, with their
types. Times are milliseconds since the epoch.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, replace
from typing import Any, Awaitable, Callable, Optional

from aiohttp import web

from . import errors
from .body import request_chunks, send_body
from .content import Content
from .crc64 import Crc64
from .drell_store import DrellStore, Entry, Part, Space, make_entry, now_ms
from .listing import walk
from .ranges import parse_range
from .state import exchange_of, state_of

META_PREFIX = "x-drell-meta-"
COPY_IF_MATCH = "x-drell-copy-source-if-match"
CRC_HEADER = "x-drell-file-hash-crc64-ecma"
MAX_LIMIT = 1000


@dataclass(frozen=True)
class Target:
    """What a request names: the operation and its resource."""

    operation: str
    instance_id: str = ""
    space_id: str = ""
    path: str = ""  # file or folder path, decoded
    action: str = ""

    @property
    def namespace(self) -> Optional[str]:
        return f"{self.instance_id}#{self.space_id}" if self.space_id else None


Handler = Callable[[web.Request, Target], Awaitable[web.StreamResponse]]


def store_of(request: web.Request) -> DrellStore:
    return state_of(request).store  # type: ignore[return-value]


def space_of(request: web.Request, target: Target) -> Space:
    return store_of(request).space(target.instance_id, target.space_id)


async def read_body(request: web.Request) -> bytes:
    chunks = [chunk async for chunk in request_chunks(request)]
    return b"".join(chunks)


async def read_json_body(request: web.Request, members: dict[str, type],
                         required: tuple[str, ...] = ()) -> dict[str, Any]:
    raw = await read_body(request)
    try:
        document = json.loads(raw) if raw else None
    except ValueError as error:
        raise errors.malformed_json(str(error)) from None
    if not isinstance(document, dict):
        raise errors.malformed_json("expected a JSON object")
    for name, value in document.items():
        expected = members.get(name)
        if expected is None:
            raise errors.invalid_argument(f"Unknown member {name!r}.")
        if not isinstance(value, expected) or (expected is int and isinstance(value, bool)):
            raise errors.invalid_argument(f"Member {name!r} has the wrong type.")
    for name in required:
        if name not in document:
            raise errors.invalid_argument(f"Member {name!r} is required.")
    return document


def text_map(value: Any, name: str) -> dict[str, str]:
    if not all(isinstance(k, str) and isinstance(v, str) for k, v in value.items()):
        raise errors.invalid_argument(f"{name} holds texts only.")
    return dict(value)


def json_answer(document: dict[str, Any], status: int = 200) -> web.Response:
    return web.json_response(document, status=status)


def file_headers(entry: Entry, head: bool, folder_named: bool = False) -> dict[str, str]:
    headers = {
        "x-drell-file-size": str(entry.size),
        "x-drell-file-etag": entry.etag,
        CRC_HEADER: str(entry.crc64),
        "x-drell-file-created-at": str(entry.created_at),
        "x-drell-file-updated-at": str(entry.updated_at),
        "x-drell-file-type": entry.file_type,
        "x-drell-file-storage-class": entry.storage_class,
        "x-drell-file-is-folder": "true" if entry.is_folder else "false",
    }
    if head and (entry.is_folder or folder_named):
        headers["x-drell-is-folder"] = "true"
    if entry.content_type:
        headers["Content-Type"] = entry.content_type
    for name, value in entry.meta.items():
        headers[META_PREFIX + name] = value
    return headers


def file_info(path: str, entry: Entry, space: Space) -> dict[str, Any]:
    return {"InstanceID": space.instance_id, "SpaceID": space.space_id, "FilePath": path,
            "FileType": entry.file_type, "StorageClass": entry.storage_class,
            "Meta": entry.meta or None, "HashCrc64Ecma": entry.crc64, "Size": entry.size,
            "Etag": entry.etag, "CreatedAt": entry.created_at, "UpdatedAt": entry.updated_at}


def space_info(space: Space) -> dict[str, Any]:
    info: dict[str, Any] = {"InstanceID": space.instance_id, "SpaceID": space.space_id,
                            "Name": space.name, "OwnerType": space.owner_type,
                            "OwnerId": space.owner_id, "Meta": space.meta,
                            "CreatedAt": space.created_at, "UpdatedAt": space.created_at,
                            "Usage": {"StorageSizeUsed": str(space.used_bytes())}}
    if space.quota is not None:
        info["Quota"] = {"Quota": space.quota.get("Quota", ""),
                         "StorageSizeQuota": space.quota.get("StorageSizeQuota", ""),
                         "QuotaBypass": False}
    return info


def faulted_crc(request: web.Request, crc: int) -> int:
    """The CRC-64 an upload answer states: another one when a fault sets the
    checksum header, which the answer's JSON then tells too."""
    fault = exchange_of(request).fault
    stated = fault.set_headers.get(CRC_HEADER) if fault is not None else None
    return int(stated) if stated is not None else crc


def stated_crc(request: web.Request, crc: int) -> int:
    """The CRC-64 an upload answer states (skewed on a test's demand)."""
    skew = state_of(request).crc_skew  # type: ignore[attr-defined]
    return (faulted_crc(request, crc) + skew) % (1 << 64)


def limit_of(request: web.Request) -> int:
    text = request.query.get("limit")
    if text is None:
        return MAX_LIMIT
    try:
        value = int(text)
    except ValueError:
        raise errors.invalid_argument(f"limit is an integer, not {text!r}.") from None
    return MAX_LIMIT if value <= 0 else min(value, MAX_LIMIT)


# --- spaces -----------------------------------------------------------------

async def list_spaces(request: web.Request, target: Target) -> web.StreamResponse:
    marker = request.query.get("marker", "")
    owner_type = request.query.get("ownerType")
    owner_id = request.query.get("ownerId")
    spaces = [space for space in store_of(request).spaces_of(target.instance_id)
              if space.space_id > marker
              and (owner_type is None or space.owner_type == owner_type)
              and (owner_id is None or space.owner_id == owner_id)]
    limit = limit_of(request)
    page = spaces[:limit]
    truncated = len(spaces) > limit
    return json_answer({"Spaces": [space_info(space) for space in page],
                        "NextMarker": page[-1].space_id if truncated else "",
                        "IsTruncated": truncated})


async def get_space(request: web.Request, target: Target) -> web.StreamResponse:
    return json_answer({"Space": space_info(space_of(request, target))})


# --- listing ----------------------------------------------------------------

async def list_files(request: web.Request, target: Target) -> web.StreamResponse:
    space = space_of(request, target)
    prefix = request.query.get("prefix", "")
    delimiter = request.query.get("delimiter", "")
    marker = request.query.get("marker") or None
    limit = limit_of(request)
    names = space.entries.sorted_keys()
    folders: list[dict[str, Any]] = []
    files: list[dict[str, Any]] = []
    last = None
    truncated = False
    skip_below = marker is not None and delimiter != "" and marker.endswith(delimiter)
    for name, rolled in walk(names, prefix, delimiter, marker, skip_below):
        # Folders are listed as common prefixes only, never as files.
        if rolled is None and space.entries[name].is_folder:
            continue
        if len(folders) + len(files) == limit:
            truncated = True
            break
        if rolled is not None:
            entry = space.entries.get(rolled)
            folders.append({"Folder": rolled,
                            "UpdatedAt": entry.updated_at if entry is not None else 0})
            last = rolled
        else:
            files.append(file_info(name, space.entries[name], space))
            last = name
    return json_answer({"Prefix": prefix, "Marker": marker or "", "MaxKeys": limit,
                        "NextMarker": last if truncated and last else "",
                        "Delimiter": delimiter, "IsTruncated": truncated,
                        "Folders": folders, "Files": files})


# --- one file ----------------------------------------------------------------

def check_if_match(entry: Entry, value: Optional[str], header: str) -> None:
    if value is not None and value.strip('"') != entry.etag:
        raise errors.ServiceError(412, "PreconditionFailed", f"{header} does not match.")


def headed_entry(space: Space, path: str) -> tuple[Entry, bool]:
    """The entry of `path`, or of the folder `path` + "/" when only that exists."""
    entry = space.entries.get(path)
    if entry is None and path and not path.endswith("/"):
        folder = space.entries.get(path + "/")
        if folder is not None:
            return folder, True
    if entry is None:
        raise errors.ServiceError(404, "NoSuchFile", f"No file {path!r}.")
    return entry, False


async def get_file(request: web.Request, target: Target) -> web.StreamResponse:
    space = space_of(request, target)
    upload_id = request.query.get("uploadId")
    if upload_id is not None:
        upload = space.upload(upload_id, target.path)
        try:
            number = int(request.query.get("partNumber", ""))
        except ValueError:
            raise errors.invalid_argument("partNumber is an integer.") from None
        part = upload.parts.get(number)
        if part is None:
            raise errors.ServiceError(404, "NoSuchPart", f"No part {number}.")
        entry = make_entry(part.content, crc=part.crc64)
    else:
        entry, _ = headed_entry(space, target.path)
    check_if_match(entry, request.headers.get("If-Match"), "If-Match")
    headers = file_headers(entry, head=False)
    byte_range = parse_range(request.headers.get("Range"), entry.size)
    status = 200
    content = entry.content
    if byte_range is not None:
        status = 206
        headers["Content-Range"] = byte_range.content_range(entry.size)
        content = content.slice(byte_range.first, byte_range.last + 1)
    response = web.StreamResponse(status=status, headers=headers)
    response.content_length = content.size
    await response.prepare(request)
    await send_body(request, response, content)
    return response


async def head_file(request: web.Request, target: Target) -> web.StreamResponse:
    entry, folder_named = headed_entry(space_of(request, target), target.path)
    return web.Response(status=200, headers=file_headers(entry, True, folder_named))


def meta_headers(request: web.Request) -> dict[str, str]:
    return {name.lower()[len(META_PREFIX):]: value for name, value in request.headers.items()
            if name.lower().startswith(META_PREFIX)}


async def received_content(request: web.Request) -> tuple[Content, int]:
    """The request's body, kept, and its CRC-64."""
    digest = Crc64()
    segments = []
    async for chunk in request_chunks(request):
        digest.update(chunk)
        segments.append(bytes(chunk))
    return Content(segments), digest.value


async def put_file(request: web.Request, target: Target) -> web.StreamResponse:
    space = space_of(request, target)
    content, crc = await received_content(request)
    content_type = request.headers.get("Content-Type", "")
    entry = make_entry(content, content_type, meta_headers(request), crc=crc,
                       is_folder=target.path.endswith("/"))
    entry = space.put(target.path, entry)
    return json_answer({"InstanceID": space.instance_id, "SpaceID": space.space_id,
                        "FilePath": target.path, "Size": entry.size, "Etag": entry.etag,
                        "Meta": entry.meta or None,
                        "HashCrc64Ecma": stated_crc(request, entry.crc64),
                        "CreatedAt": entry.created_at, "UpdatedAt": entry.updated_at,
                        "VersionId": ""})


async def delete_file(request: web.Request, target: Target) -> web.StreamResponse:
    space = space_of(request, target)
    check_if_match(space.get(target.path), request.headers.get("If-Match"), "If-Match")
    space.delete_file(target.path)
    return web.Response(status=204)


async def rename_file(request: web.Request, target: Target) -> web.StreamResponse:
    body = await read_json_body(request, {"NewFilePath": str, "ForbidOverwrite": bool},
                                ("NewFilePath", "ForbidOverwrite"))
    space = space_of(request, target)
    space.rename_file(target.path, body["NewFilePath"], body["ForbidOverwrite"])
    return json_answer({"InstanceID": space.instance_id, "SpaceID": space.space_id,
                        "FilePath": body["NewFilePath"], "UpdatedAt": now_ms()})


async def set_meta(request: web.Request, target: Target) -> web.StreamResponse:
    body = await read_json_body(request, {"ContentType": str, "Meta": dict, "ModifyTime": int})
    space = space_of(request, target)
    entry = space.get(target.path)
    changes: dict[str, Any] = {"updated_at": now_ms()}
    if "ContentType" in body:
        changes["content_type"] = body["ContentType"]
    if "Meta" in body:
        changes["meta"] = text_map(body["Meta"], "Meta")
    space.entries[target.path] = replace(entry, **changes)
    return json_answer({"InstanceID": space.instance_id, "SpaceID": space.space_id,
                        "FilePath": target.path, "UpdatedAt": changes["updated_at"]})


async def copy_file(request: web.Request, target: Target) -> web.StreamResponse:
    body = await read_json_body(request, {"CopyToSpaceId": str, "CopyToPath": str,
                                          "AutoRename": bool},
                                ("CopyToSpaceId", "CopyToPath", "AutoRename"))
    store = store_of(request)
    source = space_of(request, target)
    entry = source.get(target.path)
    if entry.is_folder:
        raise errors.invalid_argument("A folder is not copied.")
    check_if_match(entry, request.headers.get(COPY_IF_MATCH), COPY_IF_MATCH)
    destination = store.space(target.instance_id, body["CopyToSpaceId"])
    copied = replace(entry, created_at=now_ms(), updated_at=now_ms())
    destination.put(body["CopyToPath"], copied)
    return json_answer({"CopyToInstanceId": target.instance_id,
                        "CopyToSpaceId": destination.space_id,
                        "CopyToFilePath": body["CopyToPath"], "Status": "Success",
                        "CopyAt": now_ms()})


# --- folders -------------------------------------------------------------------

async def delete_folder(request: web.Request, target: Target) -> web.StreamResponse:
    space = space_of(request, target)
    space.delete_folder(target.path)
    return json_answer({"InstanceID": space.instance_id, "SpaceID": space.space_id,
                        "FolderPath": target.path})


async def rename_folder(request: web.Request, target: Target) -> web.StreamResponse:
    body = await read_json_body(request, {"NewFolderPath": str, "ForbidOverwrite": bool},
                                ("NewFolderPath", "ForbidOverwrite"))
    space = space_of(request, target)
    space.rename_folder(target.path, body["NewFolderPath"], body["ForbidOverwrite"])
    return json_answer({"InstanceID": space.instance_id, "SpaceID": space.space_id,
                        "FolderPath": body["NewFolderPath"], "UpdatedAt": now_ms()})


# --- multipart uploads -------------------------------------------------------

def part_number_of(request: web.Request) -> int:
    try:
        number = int(request.query["partNumber"])
    except (KeyError, ValueError):
        raise errors.invalid_argument("partNumber is required and an integer.") from None
    if not 1 <= number <= 10000:
        raise errors.invalid_argument(f"Part number {number} is out of range.")
    return number


async def initiate_multipart(request: web.Request, target: Target) -> web.StreamResponse:
    body = await read_json_body(request, {"ContentType": str, "Meta": dict})
    space = space_of(request, target)
    fault = exchange_of(request).fault
    lost = fault is not None and (fault.drop_answer or fault.after_commit)
    upload_id = space.start_upload(target.path, body.get("ContentType", ""),
                                   text_map(body.get("Meta", {}), "Meta"), announced=not lost)
    return json_answer({"InstanceID": space.instance_id, "SpaceID": space.space_id,
                        "FilePath": target.path, "UploadId": upload_id})


def store_part(space: Space, target: Target, request: web.Request, content: Content,
               crc: int) -> dict[str, Any]:
    upload = space.upload(request.query.get("uploadId", ""), target.path)
    number = part_number_of(request)
    part = make_entry(content, crc=crc)
    upload.parts[number] = Part(content, part.etag, crc)
    return {"InstanceID": space.instance_id, "SpaceID": space.space_id, "FilePath": target.path,
            "PartNumber": number, "ETag": part.etag, "HashCrc64Ecma": stated_crc(request, crc)}


async def upload_part(request: web.Request, target: Target) -> web.StreamResponse:
    space = space_of(request, target)
    content, crc = await received_content(request)
    return json_answer(store_part(space, target, request, content, crc))


async def upload_part_copy(request: web.Request, target: Target) -> web.StreamResponse:
    body = await read_json_body(request, {"FromPath": str, "RangeStart": int, "RangeEnd": int,
                                          "Range": str}, ("FromPath",))
    space = space_of(request, target)
    source = space.get(body["FromPath"])
    check_if_match(source, request.headers.get(COPY_IF_MATCH), COPY_IF_MATCH)
    content = source.content
    if "Range" in body:
        byte_range = parse_range(body["Range"], source.size)
        if byte_range is None:
            raise errors.invalid_argument(f"Invalid range {body['Range']!r}.")
        content = content.slice(byte_range.first, byte_range.last + 1)
    digest = Crc64()
    for view in content.views():
        digest.update(view)
    answer = store_part(space, target, request, content, digest.value)
    del answer["HashCrc64Ecma"]
    answer["UpdatedAt"] = now_ms()
    return json_answer(answer)


async def complete_multipart(request: web.Request, target: Target) -> web.StreamResponse:
    body = await read_json_body(request, {"UploadId": str, "Parts": list},
                                ("UploadId", "Parts"))
    parts = []
    for item in body["Parts"]:
        if (not isinstance(item, dict) or set(item) != {"PartNumber", "ETag"}
                or not isinstance(item["PartNumber"], int) or not isinstance(item["ETag"], str)):
            raise errors.invalid_argument("Each part holds PartNumber and ETag.")
        parts.append((item["PartNumber"], item["ETag"]))
    space = space_of(request, target)
    entry = space.complete_upload(body["UploadId"], target.path, parts)
    return json_answer({"InstanceID": space.instance_id, "SpaceID": space.space_id,
                        "FilePath": target.path, "Size": entry.size, "Etag": entry.etag,
                        "Meta": entry.meta or None,
                        "HashCrc64Ecma": faulted_crc(request, entry.crc64),
                        "CreatedAt": entry.created_at, "UpdatedAt": entry.updated_at})


async def abort_multipart(request: web.Request, target: Target) -> web.StreamResponse:
    space = space_of(request, target)
    upload_id = request.query.get("uploadId", "")
    space.upload(upload_id, target.path)
    del space.uploads[upload_id]
    return json_answer({"InstanceID": space.instance_id, "SpaceID": space.space_id,
                        "FilePath": target.path})


# (method, resource kind, action) -> (operation name, handler)
OPERATIONS: dict[tuple[str, str, str], tuple[str, Handler]] = {
    ("GET", "spaces", ""): ("ListSpaces", list_spaces),
    ("GET", "space", ""): ("GetSpace", get_space),
    ("GET", "files", ""): ("ListFiles", list_files),
    ("GET", "file", ""): ("GetFile", get_file),
    ("HEAD", "file", ""): ("HeadFile", head_file),
    ("POST", "file", ""): ("PutFile", put_file),
    ("DELETE", "file", ""): ("DeleteFile", delete_file),
    ("POST", "file", "rename"): ("RenameFile", rename_file),
    ("PUT", "file", "meta"): ("SetMeta", set_meta),
    ("POST", "file", "copy"): ("CopyFile", copy_file),
    ("POST", "file", "initiateMultipart"): ("InitiateMultipartUpload", initiate_multipart),
    ("PUT", "file", "uploadPart"): ("UploadPart", upload_part),
    ("PUT", "file", "uploadPartCopy"): ("UploadPartCopy", upload_part_copy),
    ("POST", "file", "completeMultipart"): ("CompleteMultipartUpload", complete_multipart),
    ("DELETE", "file", "abortMultipart"): ("AbortMultipartUpload", abort_multipart),
    ("DELETE", "folder", ""): ("DeleteFolder", delete_folder),
    ("POST", "folder", ""): ("RenameFolder", rename_folder),
}

