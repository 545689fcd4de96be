"""The Drell face of the emulator: python3 -m tests.emulator --drell ...

A service of its own on its own port (the first stdout line is "PORT <n>"),
speaking the Drell REST interface under /v1/instances/, with its OAuth token
endpoint at POST /v2/oauth/token, request signatures checked for the static
keys of --ak/--sk (and --token), bearer tokens checked once OAuth is on
(--oauth-refresh-token, or PUT /_emulator/oauth), a request log and faults
like the public face (faults.py, matched on "bucket" = "INSTANCE#SPACE",
"key" = the file path, "operation" = ListSpaces, GetSpace, ListFiles,
GetFile, HeadFile, PutFile, DeleteFile, DeleteFolder, RenameFile,
RenameFolder, CopyFile, SetMeta, InitiateMultipartUpload, UploadPart,
UploadPartCopy, CompleteMultipartUpload, AbortMultipartUpload or
OAuthToken).

Paths: each segment is percent-decoded on its own, and nothing else is done
to the path: ".." is a name. A file path's action follows its last ":"
(which a client encodes inside names): ".../files/a/b:rename".

Admin API (no auth, not logged):
POST/GET/DELETE /_emulator/faults, POST/GET/DELETE /_emulator/chaos (faults at
random, chaos.py: the bodies of GetFile, the CRC-64 of its header and of the
upload answers, and when asked the listings' answers cut or ended early),
GET /_emulator/uploads ({"uploads": [{"namespace", "path", "upload_id",
"announced"}]}), GET/DELETE /_emulator/requests,
POST /_emulator/reset, GET /_emulator/health,
GET/PUT /_emulator/auth          {"access_key", "secret_key", "security_token",
                                  "region", "clock_offset"}; {"access_key": null}
                                  turns keys off; "clock_offset" (seconds, may be
                                  negative) moves the clock that judges x-date
GET/PUT /_emulator/oauth         {"lifetime": seconds or null, "rotate": bool,
                                  "access_token", "access_lifetime": seconds or null,
                                  "refresh_token", "fail": [{"status", "body"}],
                                  "enabled": bool}; GET gives the counts and tokens
PUT     /_emulator/answers       {"crc_skew": n}: upload answers state their CRC-64 plus n
PUT     /_emulator/spaces/I/S    {"owner_type", "owner_id", "meta", "quota":
                                  {"Quota", "StorageSizeQuota"}}
PUT/GET/DELETE /_emulator/files/I/S/PATH   the file's bytes (Content-Type and
                                  x-drell-meta-* kept); PUT creates the space
GET     /_emulator/keys/I/S?prefix=P     {"keys": [...]}: the space's paths that
                                  begin with P, folders too, in order
"""

from __future__ import annotations

import asyncio
import json
import logging
import secrets
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Optional
from urllib.parse import unquote

from aiohttp import web

from . import errors
from .body import cut_connection, drain_request, request_chunks, stream_buffered
from .chaos import DRELL, Chaos, chaos_admin
from .content import Content
from .dispatch import delay_head
from .drell_auth import DrellAuth, Keys, OAuth, check, token_answer
from .drell_ops import OPERATIONS, Target, file_headers, meta_headers
from .drell_store import DrellStore, make_entry
from .faults import FaultBook, RequestFacts, parse_fault
from .key_index import keys_below
from .request_log import RequestLog
from .server import wait_for_stop
from .state import EXCHANGE, STATE, Exchange

logger = logging.getLogger("yorv.emulator.drell")

REQUEST_ID_HEADER = "x-drell-request-id"
ADMIN_PREFIX = "/_emulator/"
TOKEN_PATH = "/v2/oauth/token"


@dataclass
class DrellConfig:
    host: str = "127.0.0.1"
    port: int = 0
    spaces: list[str] = field(default_factory=list)  # "INSTANCE#SPACE"
    keys: Optional[Keys] = None
    region: Optional[str] = None
    oauth_refresh_token: Optional[str] = None
    oauth_lifetime: Optional[int] = 3600
    request_log_limit: int = 10000
    chunk_size: int = 1 << 20
    exit_on_stdin_eof: bool = False
    verbose: bool = False


class DrellState:
    def __init__(self, config: DrellConfig) -> None:
        self.config = config
        self.store = DrellStore()
        self.faults = FaultBook()
        self.chaos = Chaos(wire=DRELL)
        self.log = RequestLog(config.request_log_limit)
        self.auth = DrellAuth()
        # Added to every CRC-64 an upload answer states: a service that
        # disagrees with the client about the bytes.
        self.crc_skew = 0
        self.reset()

    def reset(self) -> None:
        config = self.config
        self.store.clear()
        self.faults.clear()
        self.chaos = Chaos(wire=DRELL)
        self.log.clear()
        self.crc_skew = 0
        keys = config.keys
        self.auth = DrellAuth(keys=Keys(keys.access_key, keys.secret_key, keys.security_token)
                              if keys else None, region=config.region)
        if config.oauth_refresh_token:
            self.auth.oauth = OAuth(lifetime=config.oauth_lifetime,
                                    refresh_tokens={config.oauth_refresh_token})
        for namespace in config.spaces:
            instance, _, space = namespace.partition("#")
            self.store.create_space(instance, space)


# --- targets ---------------------------------------------------------------------

def _decode(segment: str) -> str:
    return unquote(segment, encoding="utf-8", errors="surrogateescape")


def resolve(raw_path: str) -> Target:
    """The operation's resource from the path as sent; "" operation when none."""
    segments = raw_path.split("/")
    if len(segments) < 5 or segments[:3] != ["", "v1", "instances"] or segments[4] != "spaces":
        return Target("")
    instance = _decode(segments[3])
    if len(segments) == 5:
        return Target("spaces", instance)
    space = _decode(segments[5])
    if len(segments) == 6:
        return Target("space", instance, space)
    kind = segments[6]
    rest = segments[7:]
    if kind == "files" and not rest:
        return Target("files", instance, space)
    if kind not in ("files", "folders") or not rest:
        return Target("")
    action = ""
    if kind == "files" and ":" in rest[-1]:
        rest[-1], _, action = rest[-1].rpartition(":")
    return Target("file" if kind == "files" else "folder", instance, space,
                  "/".join(_decode(segment) for segment in rest), action)


# --- answers ---------------------------------------------------------------------

def error_response(error: errors.ServiceError, request_id: str) -> web.Response:
    record: dict[str, Any] = {"Code": error.code, "Message": error.message,
                              "RequestId": request_id}
    record.update(error.extra)
    response = web.json_response({"Error": record}, status=error.status)
    for name, value in error.headers.items():
        response.headers[name] = value
    return response


async def on_response_prepare(request: web.Request, response: web.StreamResponse) -> None:
    exchange = request.get(EXCHANGE)
    if exchange is None:
        return
    response.headers[REQUEST_ID_HEADER] = exchange.request_id
    exchange.response = response
    if exchange.record is not None:
        exchange.record["status"] = response.status
    fault = exchange.fault
    if fault is not None and fault.drop_answer:
        if exchange.record is not None:
            exchange.record["answer_dropped"] = True
        cut_connection(request)
        raise ConnectionResetError("answer dropped by a fault")
    if fault is not None:
        for name in fault.drop_headers:
            response.headers.popall(name, None)
        response.headers.update(fault.set_headers)
        if fault.head_delay > 0:
            await delay_head(request, exchange, fault.head_delay)


async def token_request(request: web.Request, state: DrellState) -> web.StreamResponse:
    if state.auth.oauth is None:
        raise errors.ServiceError(404, "NotFound", "OAuth is not enabled.")
    raw = b"".join([chunk async for chunk in request_chunks(request)])
    try:
        document = json.loads(raw)
    except ValueError:
        document = None
    status, body = token_answer(state.auth.oauth, document)
    return web.json_response(body, status=status)


async def dispatch(request: web.Request) -> web.StreamResponse:
    state: DrellState = request.app[STATE]  # type: ignore[assignment]
    raw_path, _, raw_query = request.raw_path.partition("?")
    exchange = Exchange(request_id=secrets.token_hex(12), target=None)  # type: ignore[arg-type]
    request[EXCHANGE] = exchange
    if raw_path.startswith(ADMIN_PREFIX):
        try:
            return await handle_admin(request, state, raw_path[len(ADMIN_PREFIX):])
        except errors.ServiceError as error:
            return error_response(error, exchange.request_id)

    target = resolve(raw_path)
    found = OPERATIONS.get((request.method, target.operation, target.action))
    if raw_path == TOKEN_PATH and request.method == "POST":
        name = "OAuthToken"
    else:
        name = found[0] if found is not None else "Unknown"
    exchange.record = state.log.open(request, exchange.request_id, raw_path, target.namespace,
                                     target.path or None, name)
    refusal = None
    if name != "OAuthToken":
        refusal = check(state.auth, request.method, raw_path, raw_query,
                        [(k, v) for k, v in request.headers.items()])
    exchange.record["auth"] = {"error": refusal.code if refusal else None}
    facts = RequestFacts(
        method=request.method, path=raw_path, bucket=target.namespace, key=target.path or None,
        query=tuple(request.query.items()), operation=name, authorized=refusal is None)
    # Clearing this face's faults ends the answers they hold.
    exchange.faults = state.faults
    exchange.clears_at_fault = state.faults.clears
    exchange.fault = state.faults.take(facts)
    if exchange.fault is not None:
        exchange.record["fault"] = exchange.fault.id
    elif (drawn := state.chaos.draw(facts)) is not None:
        kind, exchange.fault = drawn
        exchange.record["fault"] = f"chaos:{kind}"
    try:
        response = await _respond(request, state, target, name, found, refusal, exchange)
        fault = exchange.fault
        if (fault is not None and fault.changes_body and not response.prepared
                and request.method != "HEAD"):
            response = await stream_buffered(request, response)
    except ConnectionError:
        return exchange.response or web.Response(status=400)
    exchange.record["status"] = response.status
    logger.info("%s %s -> %d %s", request.method, request.raw_path, response.status, name)
    return response


async def _respond(request: web.Request, state: DrellState, target: Target, name: str,
                   found: Any, refusal: Optional[errors.ServiceError],
                   exchange: Exchange) -> web.StreamResponse:
    try:
        fault = exchange.fault
        if fault is not None and fault.status is not None and fault.after_commit:
            await _run(request, state, target, name, found)
            raise fault.service_error()
        if fault is not None and fault.status is not None:
            await drain_request(request)
            raise fault.service_error()
        if refusal is not None:
            await drain_request(request)
            raise refusal
        return await _run(request, state, target, name, found)
    except errors.ServiceError as error:
        if exchange.head_sent:
            raise
        return error_response(error, exchange.request_id)
    except ConnectionError:
        raise
    except Exception:
        logger.exception("%s %s failed", request.method, request.raw_path)
        if exchange.head_sent:
            raise
        return error_response(errors.internal_error(), exchange.request_id)


async def _run(request: web.Request, state: DrellState, target: Target, name: str,
               found: Any) -> web.StreamResponse:
    if name == "OAuthToken":
        return await token_request(request, state)
    if found is None:
        raise errors.ServiceError(405 if target.operation else 404, "NoSuchOperation",
                                  f"No operation {request.method} {request.raw_path}.")
    return await found[1](request, target)


# --- admin -------------------------------------------------------------------------

def _bad(message: str) -> web.Response:
    return web.json_response({"error": message}, status=400)


async def _json(request: web.Request) -> Any:
    try:
        return await request.json()
    except ValueError as error:
        raise errors.malformed_json(str(error)) from None


def _configure_oauth(state: DrellState, document: dict[str, Any]) -> None:
    if document.get("enabled") is False:
        state.auth.oauth = None
        return
    oauth = state.auth.oauth or OAuth()
    state.auth.oauth = oauth
    if "lifetime" in document:
        oauth.lifetime = document["lifetime"]
    if "rotate" in document:
        oauth.rotate = bool(document["rotate"])
    if document.get("refresh_token"):
        oauth.refresh_tokens.add(document["refresh_token"])
    if document.get("access_token"):
        lifetime = document.get("access_lifetime", oauth.lifetime)
        oauth.access_tokens[document["access_token"]] = (
            None if lifetime is None else time.time() + lifetime)
    if "expire_access_tokens" in document and document["expire_access_tokens"]:
        for token in oauth.access_tokens:
            oauth.access_tokens[token] = 0.0
    oauth.failures.extend(document.get("fail", []))


async def handle_admin(request: web.Request, state: DrellState, path: str) -> web.StreamResponse:
    method = request.method
    if path == "faults":
        if method == "POST":
            try:
                document = await request.json()
                items = document if isinstance(document, list) else [document]
                added = [state.faults.add(parse_fault(item)).describe() for item in items]
            except (ValueError, TypeError) as error:
                return _bad(str(error))
            return web.json_response({"faults": added})
        if method == "GET":
            return web.json_response({"faults": [f.describe() for f in state.faults.active()]})
        if method == "DELETE":
            state.faults.clear()
            return web.Response(status=204)
    if path == "chaos":
        return await chaos_admin(request, state, DRELL)
    if path == "uploads" and method == "GET":
        return web.json_response({"uploads": [
            {"namespace": f"{space.instance_id}#{space.space_id}", "path": upload.path,
             "upload_id": upload_id, "announced": upload.announced}
            for space in state.store.spaces.values()
            for upload_id, upload in space.uploads.items()]})
    if path == "requests":
        if method == "GET":
            return web.json_response({"requests": state.log.records()})
        if method == "DELETE":
            state.log.clear()
            return web.Response(status=204)
    if path == "reset" and method == "POST":
        state.reset()
        return web.Response(status=204)
    if path == "health":
        return web.Response(text="ok")
    if path == "auth":
        if method == "PUT":
            document = await _json(request)
            offset = document.get("clock_offset", 0)
            if isinstance(offset, bool) or not isinstance(offset, (int, float)):
                return _bad("clock_offset must be a number of seconds")
            if document.get("access_key", "") is None:
                state.auth.keys = None
            elif "access_key" in document:
                state.auth.keys = Keys(document["access_key"], document.get("secret_key", ""),
                                       document.get("security_token"))
            if "region" in document:
                state.auth.region = document["region"]
            if "clock_offset" in document:
                state.auth.clock_offset = float(offset)
        keys = state.auth.keys
        return web.json_response({"access_key": keys.access_key if keys else None,
                                  "region": state.auth.region,
                                  "clock_offset": state.auth.clock_offset,
                                  "oauth": state.auth.oauth is not None})
    if path == "answers" and method == "PUT":
        document = await _json(request)
        state.crc_skew = int(document.get("crc_skew", 0))
        return web.json_response({"crc_skew": state.crc_skew})
    if path == "oauth":
        if method == "PUT":
            _configure_oauth(state, await _json(request))
        oauth = state.auth.oauth
        return web.json_response(oauth.describe() if oauth else {"enabled": False})
    parts = path.split("/")
    if parts[0] == "spaces" and len(parts) == 3 and method == "PUT":
        document = await _json(request) if request.can_read_body else {}
        state.store.create_space(_decode(parts[1]), _decode(parts[2]),
                                 **{name: document[name] for name in
                                    ("owner_type", "owner_id", "meta", "quota")
                                    if name in document})
        return web.Response(status=204)
    if parts[0] == "keys" and len(parts) == 3 and method == "GET":
        space = state.store.space(_decode(parts[1]), _decode(parts[2]))
        return web.json_response({"keys": keys_below(space.entries,
                                                     request.query.get("prefix", ""))})
    if parts[0] == "files" and len(parts) >= 4:
        instance, space_id = _decode(parts[1]), _decode(parts[2])
        file_path = "/".join(_decode(segment) for segment in parts[3:])
        if method == "PUT":
            space = state.store.create_space(instance, space_id)
            data = b"".join([chunk async for chunk in request_chunks(request)])
            entry = space.put(file_path, make_entry(Content([data]),
                                                    request.headers.get("Content-Type", ""),
                                                    meta_headers(request)))
            return web.json_response({"etag": entry.etag, "crc64": str(entry.crc64),
                                      "size": entry.size})
        space = state.store.space(instance, space_id)
        if method == "GET":
            entry = space.get(file_path)
            return web.Response(body=entry.content.to_bytes(),
                                headers=file_headers(entry, head=False))
        if method == "DELETE":
            space.entries.pop(file_path, None)
            return web.Response(status=204)
    return web.json_response({"error": f"no admin route {method} /_emulator/{path}"}, status=404)


# --- process ---------------------------------------------------------------------

MAX_BUFFERED_REQUEST = 64 << 20


def build_app(config: DrellConfig) -> web.Application:
    app = web.Application(client_max_size=MAX_BUFFERED_REQUEST)
    app[STATE] = DrellState(config)  # type: ignore[assignment]
    app.router.add_route("*", "/{tail:[\s\S]*}", dispatch)
    app.on_response_prepare.append(on_response_prepare)
    return app


async def serve(config: DrellConfig) -> None:
    runner = web.AppRunner(build_app(config), access_log=None, handle_signals=False,
                           shutdown_timeout=1.0)
    await runner.setup()
    site = web.TCPSite(runner, config.host, config.port, reuse_address=True)
    await site.start()
    sys.stdout.write(f"PORT {runner.addresses[0][1]}\n")
    sys.stdout.flush()
    try:
        await wait_for_stop(config.exit_on_stdin_eof)
    finally:
        await runner.cleanup()


def run(config: DrellConfig) -> None:
    logging.basicConfig(stream=sys.stderr,
                        level=logging.INFO if config.verbose else logging.WARNING,
                        format="drell emulator %(levelname)s %(message)s")
    asyncio.run(serve(config))
