"""The control API for tests, under /_emulator/ on the service endpoint.

POST   /_emulator/faults                  add a fault (JSON object, or a list of them);
                                          answers {"faults": [...]} with their ids
GET    /_emulator/faults                  {"faults": [...]}: live faults with hits, remaining
DELETE /_emulator/faults                  remove every fault
GET    /_emulator/requests                {"requests": [...]}: the request log, oldest first
DELETE /_emulator/requests                empty the request log
POST   /_emulator/reset                   seeded content only, no faults, empty log
PUT    /_emulator/buckets/BUCKET          create a bucket (no error when it exists)
PUT    /_emulator/objects/BUCKET/KEY      store the body as an object, creating the bucket;
                                          Content-Type and x-yorv-meta-* headers are kept;
                                          answers {"etag", "crc64", "size"}
GET    /_emulator/objects/BUCKET/KEY      the stored bytes, with the object's headers
DELETE /_emulator/objects/BUCKET/KEY      remove an object
GET    /_emulator/health                  "ok"

Admin requests bypass faults, the request log and (later) request signing.
"""

from __future__ import annotations

from typing import Any

from aiohttp import web

from .body import request_chunks
from .faults import parse_fault
from .object_ops import object_headers, stored_headers, user_metadata
from .routing import ADMIN_PREFIX, Target
from .state import EmulatorState, state_of
from .store import read_object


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


async def _object(request: web.Request, state: EmulatorState, path: str) -> web.StreamResponse:
    bucket, _, key = path.partition("/")
    if not bucket or not key:
        return _bad_request("expected /_emulator/objects/BUCKET/KEY")
    if request.method == "PUT":
        stored = await read_object(request_chunks(request), stored_headers(request),
                                   user_metadata(request))
        state.store.create_bucket(bucket, exist_ok=True)
        state.store.put_object(bucket, key, stored)
        return web.json_response({"etag": stored.etag, "crc64": str(stored.crc64),
                                  "size": stored.size})
    if request.method == "GET":
        stored = state.store.get_object(bucket, key)
        return web.Response(body=bytes(stored.data), headers=object_headers(stored))
    if request.method == "DELETE":
        state.store.delete_object(bucket, key)
        return web.Response(status=204)
    return web.Response(status=405)


async def handle_admin(request: web.Request, target: Target) -> web.StreamResponse:
    state = state_of(request)
    path = target.path[len(ADMIN_PREFIX):]
    if path == "faults":
        return await _faults(request, state)
    if path == "requests":
        return await _requests(request, state)
    if path == "reset" and request.method == "POST":
        state.reset()
        return web.Response(status=204)
    if path == "health":
        return web.Response(text="ok")
    if path.startswith("buckets/") and request.method == "PUT":
        state.store.create_bucket(path[len("buckets/"):], exist_ok=True)
        return web.Response(status=204)
    if path.startswith("objects/"):
        return await _object(request, state, path[len("objects/"):])
    return web.json_response({"error": f"no admin route {request.method} {target.path}"},
                             status=404)
