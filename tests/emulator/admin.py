"""The control API for tests, under /_emulator/ on the service endpoint.

POST   /_emulator/faults                  add a fault (JSON object, or a list of them);
                                          answers {"faults": [...]} with their ids
GET    /_emulator/faults                  {"faults": [...]}: live faults with hits, remaining
DELETE /_emulator/faults                  remove every fault
POST   /_emulator/chaos                   faults at random (see chaos.py): {"rate", "seed",
                                          "kinds", "bucket", "key_prefix"}
GET    /_emulator/chaos                   the random faults' settings and hits by kind
DELETE /_emulator/chaos                   no more random faults
GET    /_emulator/uploads                 {"uploads": [...]}: the multipart uploads in
                                          progress, each {"bucket", "key", "upload_id",
                                          "announced"} (false: its id never reached the client)
GET    /_emulator/requests                {"requests": [...]}: the request log, oldest first
DELETE /_emulator/requests                empty the request log
POST   /_emulator/reset                   seeded content only, no faults, empty log,
                                          the signing settings of the command line
GET    /_emulator/limits                  {"single_copy_max": N}: the largest source a
                                          single copy request takes (larger ones answer
                                          400 InvalidRequest; part copies are not bound)
PUT    /_emulator/limits                  change it (JSON {"single_copy_max": N}); a reset
                                          restores the command line's value
GET    /_emulator/auth                    the signing settings (see credentials.py)
PUT    /_emulator/auth                    change the members of the signing settings
                                          that the JSON object names
GET    /_emulator/buckets/BUCKET          204 when the bucket exists, else 404
PUT    /_emulator/buckets/BUCKET          create a bucket (no error when it exists);
                                          the CreateBucket headers (x-yorv-bucket-type,
                                          x-yorv-storage-class, ...) set its attributes,
                                          and "x-emulator-versioning: true" makes it keep
                                          every version of its keys
PUT    /_emulator/objects/BUCKET/KEY      store the body as an object, creating the bucket;
                                          the headers a PutObject keeps are kept
                                          (Content-Type, x-yorv-meta-*, storage class,
                                          encryption, tagging...), and
                                          "x-emulator-appendable: true" stores an
                                          appendable object; answers {"etag",
                                          "crc64", "size", "version_id"}
GET    /_emulator/objects/BUCKET/KEY      the stored bytes, with the object's headers
DELETE /_emulator/objects/BUCKET/KEY      remove an object
GET    /_emulator/keys/BUCKET?prefix=P    {"keys": [...]}: the bucket's keys that begin
                                          with P, in order
POST   /_emulator/generate/BUCKET         store many generated objects at once, creating
                                          the bucket: JSON {"prefix", "count", "width",
                                          "start", "size", "metadata"}; the keys are PREFIX
                                          then the numbers start .. start+count-1 written
                                          with `width` digits (default: enough for the
                                          last), so they sort in their numeric order; every
                                          object holds `size` bytes (default 0, byte i is
                                          i % 251) and the user metadata given; answers
                                          {"count", "first", "last"}
GET    /_emulator/health                  "ok"

Admin requests bypass faults, the request log and request signing.
"""

from __future__ import annotations

from typing import Any

from aiohttp import web

from . import errors, folders
from .body import request_chunks
from .bucket_ops import bucket_attributes
from .chaos import chaos_admin
from .faults import parse_fault
from .key_index import keys_below
from .object_wire import object_headers, stored_headers, upload_attributes, user_metadata
from .routing import ADMIN_PREFIX, Target
from .state import EmulatorState, state_of
from .store import APPENDABLE, NORMAL, ObjectWriter
from .tags import TAGGING_HEADER, tags_from_header

# Admin bucket creation: "true" makes the bucket keep every version of its keys.
VERSIONING_HEADER = "x-emulator-versioning"
# Admin object upload: "true" stores an appendable object.
APPENDABLE_HEADER = "x-emulator-appendable"


def _bad_request(message: str) -> web.Response:
    return web.json_response({"error": message}, status=400)


async def _add_faults(request: web.Request, state: EmulatorState) -> web.StreamResponse:
    try:
        document: Any = await request.json()
        items = document if isinstance(document, list) else [document]
        parsed = [parse_fault(item) for item in items]
    except (ValueError, TypeError) as error:
        return _bad_request(str(error))
    added = [state.faults.add(fault).describe() for fault in parsed]
    return web.json_response({"faults": added})


async def _faults(request: web.Request, state: EmulatorState) -> web.StreamResponse:
    if request.method == "POST":
        return await _add_faults(request, state)
    if request.method == "GET":
        return web.json_response({"faults": [f.describe() for f in state.faults.active()]})
    if request.method == "DELETE":
        state.faults.clear()
        return web.Response(status=204)
    return web.Response(status=405)


async def _requests(request: web.Request, state: EmulatorState) -> web.StreamResponse:
    if request.method == "GET":
        return web.json_response({"requests": state.log.records()})
    if request.method == "DELETE":
        state.log.clear()
        return web.Response(status=204)
    return web.Response(status=405)


async def _auth(request: web.Request, state: EmulatorState) -> web.StreamResponse:
    if request.method == "PUT":
        try:
            state.auth.update(await request.json())
        except (ValueError, TypeError) as error:
            return _bad_request(str(error))
    elif request.method != "GET":
        return web.Response(status=405)
    return web.json_response(state.auth.describe())


async def _limits(request: web.Request, state: EmulatorState) -> web.StreamResponse:
    if request.method == "PUT":
        try:
            document: Any = await request.json()
            if not isinstance(document, dict) or set(document) - {"single_copy_max"}:
                raise ValueError("expected a JSON object with single_copy_max")
            value = document.get("single_copy_max", state.single_copy_max)
            if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                raise ValueError("single_copy_max must be a non-negative integer")
        except (ValueError, TypeError) as error:
            return _bad_request(str(error))
        state.single_copy_max = value
    elif request.method != "GET":
        return web.Response(status=405)
    return web.json_response({"single_copy_max": state.single_copy_max})


async def _create_bucket(request: web.Request, state: EmulatorState,
                         name: str) -> web.StreamResponse:
    try:
        attributes: dict[str, Any] = bucket_attributes(request)
    except errors.ServiceError as error:
        return _bad_request(error.message)
    versioning = request.headers.get(VERSIONING_HEADER)
    if versioning is not None:
        if versioning not in ("true", "false"):
            return _bad_request(f"{VERSIONING_HEADER} is true or false")
        attributes["versioning"] = versioning == "true"
    state.store.create_bucket(name, exist_ok=True, **attributes)
    return web.Response(status=204)


async def _object(request: web.Request, state: EmulatorState, path: str) -> web.StreamResponse:
    bucket, _, key = path.partition("/")
    if not bucket or not key:
        return _bad_request("expected /_emulator/objects/BUCKET/KEY")
    if request.method == "PUT":
        try:
            attributes, acl = upload_attributes(request)
            tags = tags_from_header(request.headers.get(TAGGING_HEADER))
        except errors.ServiceError as error:
            return _bad_request(error.message)
        writer = ObjectWriter()
        async for chunk in request_chunks(request):
            writer.write(chunk)
        found = state.store.create_bucket(bucket, exist_ok=True)
        kind = request.headers.get(APPENDABLE_HEADER, "false")
        if kind not in ("true", "false"):
            return _bad_request(f"{APPENDABLE_HEADER} is true or false")
        stored = writer.finish(stored_headers(request), user_metadata(request),
                               attributes=attributes, acl=acl, tags=tags,
                               directory=found.hierarchical and folders.is_folder(key),
                               object_type=APPENDABLE if kind == "true" else NORMAL)
        stored = state.store.put_object(bucket, key, stored)
        folders.make_parents(state.store, found, key)
        return web.json_response({"etag": stored.etag, "crc64": str(stored.crc64),
                                  "size": stored.size, "version_id": stored.version_id})
    if request.method == "GET":
        stored = state.store.get_object(bucket, key)
        return web.Response(body=stored.content.to_bytes(), headers=object_headers(stored))
    if request.method == "DELETE":
        state.store.delete_object(bucket, key)
        return web.Response(status=204)
    return web.Response(status=405)


# Generated objects share one record: a million keys cost their names only.
MAX_GENERATED = 5_000_000


async def _generate(request: web.Request, state: EmulatorState,
                    bucket: str) -> web.StreamResponse:
    try:
        plan: Any = await request.json()
        if not isinstance(plan, dict):
            raise ValueError("expected a JSON object")
        unknown = set(plan) - {"prefix", "count", "width", "start", "size", "metadata"}
        if unknown:
            raise ValueError(f"unknown members: {sorted(unknown)}")
        prefix = plan.get("prefix", "")
        count, start, size = plan.get("count", 0), plan.get("start", 0), plan.get("size", 0)
        metadata = plan.get("metadata", {})
        if not isinstance(prefix, str) or not isinstance(metadata, dict):
            raise ValueError("prefix is a text and metadata an object")
        for name, value in (("count", count), ("start", start), ("size", size)):
            if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                raise ValueError(f"{name} must be a non-negative integer")
        if count > MAX_GENERATED:
            raise ValueError(f"count is at most {MAX_GENERATED}")
        width = plan.get("width", len(str(max(start + count - 1, 0))))
        if not isinstance(width, int) or isinstance(width, bool) or not 0 < width <= 20:
            raise ValueError("width is between 1 and 20")
        if not all(isinstance(v, str) for v in metadata.values()):
            raise ValueError("metadata values are texts")
    except (ValueError, TypeError) as error:
        return _bad_request(str(error))
    found = state.store.create_bucket(bucket, exist_ok=True)
    writer = ObjectWriter()
    writer.write(bytes(i % 251 for i in range(size)))
    shared = writer.finish(metadata={str(k): v for k, v in metadata.items()})
    keys = [f"{prefix}{number:0{width}d}" for number in range(start, start + count)]
    found.objects.add_many((key, shared) for key in keys)
    return web.json_response({"count": count, "first": keys[0] if keys else None,
                              "last": keys[-1] if keys else None})


async def handle_admin(request: web.Request, target: Target) -> web.StreamResponse:
    state = state_of(request)
    path = target.path[len(ADMIN_PREFIX):]
    if path == "faults":
        return await _faults(request, state)
    if path == "requests":
        return await _requests(request, state)
    if path == "chaos":
        return await chaos_admin(request, state)
    if path == "uploads" and request.method == "GET":
        return web.json_response({"uploads": [
            {"bucket": bucket.name, "key": upload.key, "upload_id": upload.upload_id,
             "announced": upload.announced}
            for bucket in state.store.buckets() for upload in bucket.uploads.values()]})
    if path == "reset" and request.method == "POST":
        state.reset()
        if state.inhouse is not None:
            await state.inhouse.open_faces()
        return web.Response(status=204)
    if path == "health":
        return web.Response(text="ok")
    if path == "inhouse" or path.startswith("inhouse/"):
        from .inhouse import handle_admin as handle_inhouse
        return await handle_inhouse(request, state, path[len("inhouse"):])
    if path == "auth":
        return await _auth(request, state)
    if path == "limits":
        return await _limits(request, state)
    if path.startswith("buckets/") and request.method == "PUT":
        return await _create_bucket(request, state, path[len("buckets/"):])
    if path.startswith("buckets/") and request.method == "GET":
        return web.Response(status=204 if state.store.has_bucket(path[len("buckets/"):]) else 404)
    if path.startswith("objects/"):
        return await _object(request, state, path[len("objects/"):])
    if path.startswith("keys/") and request.method == "GET":
        found = state.store.bucket(path[len("keys/"):])
        return web.json_response({"keys": keys_below(found.objects, request.query.get("prefix",
                                                                                      ""))})
    if path.startswith("generate/") and request.method == "POST":
        return await _generate(request, state, path[len("generate/"):])
    return web.json_response({"error": f"no admin route {request.method} {target.path}"},
                             status=404)
