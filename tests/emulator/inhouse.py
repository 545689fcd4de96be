"""The in-house face of the emulator: the same buckets and objects, spoken
in the in-house protocol (inhouse_ops.py) on ports of their own, with the V1
signature (inhouse_signature.py), JSON error envelopes, a request log and
faults; and the discovery stand-ins (discovery.py) on two more ports.

Started with `--inhouse-faces N` (N listening ports, each a separate address
a client can discover) and `--discovery` (the agent and the naming
service). The control API lives under /_emulator/inhouse/ on the main port:

GET    /_emulator/inhouse                      {"faces": [ports], "agent": port, "naming": port}
POST/GET/DELETE /_emulator/inhouse/faults      faults as on the public face (faults.py), plus
                                               "port": only requests to that face
POST/GET/DELETE /_emulator/inhouse/chaos       faults at random on every face, as on the
                                               public face (chaos.py)
GET/DELETE /_emulator/inhouse/requests         the request log (records carry "port")
PUT    /_emulator/inhouse/faces/PORT           {"up": false} closes the port (connections are
                                               refused), {"up": true} opens it again
PUT    /_emulator/inhouse/agent/services/NAME  {"endpoints": [{"port", "host", "weight", "tags"}],
                                               "status": N, "body": TEXT}
DELETE /_emulator/inhouse/agent/services/NAME
GET/DELETE /_emulator/inhouse/agent/requests
PUT    /_emulator/inhouse/naming/BUCKET        {"quib_info": {...}} (the whole answer document),
                                               or {"status": N}
PUT    /_emulator/inhouse/naming               {"status": N} fails every naming request,
                                               {"status": null} stops that
GET/DELETE /_emulator/inhouse/naming/requests

POST /_emulator/reset also empties all of it and opens every face.
"""

from __future__ import annotations

import logging
import secrets
import socket
from typing import Any, Optional
from urllib.parse import unquote

from aiohttp import web

from . import errors, inhouse_ops
from .body import drain_request, stream_buffered
from .chaos import IN_HOUSE, Chaos, chaos_admin
from .discovery import DiscoveryState, agent_app, naming_app, parse_service
from .dispatch import on_response_prepare
from .faults import Fault, FaultBook, RequestFacts, parse_fault
from .inhouse_signature import check
from .inhouse_wire import error_response
from .request_log import RequestLog
from .routing import Scope, Target
from .state import EXCHANGE, STATE, EmulatorState, Exchange

logger = logging.getLogger("yorv.emulator")


class InhouseState:
    def __init__(self, log_limit: int) -> None:
        self.faults = FaultBook()
        self.port_faults: dict[int, FaultBook] = {}
        self.chaos = Chaos(wire=IN_HOUSE)
        self.log = RequestLog(log_limit)
        self.discovery = DiscoveryState()
        self.faces: dict[int, Optional[web.BaseSite]] = {}
        self.runner: Optional[web.AppRunner] = None
        self.host = "127.0.0.1"
        self.agent_port = 0

    def reset(self) -> None:
        self.faults.clear()
        self.port_faults.clear()
        self.chaos = Chaos(wire=IN_HOUSE)
        self.log.clear()
        self.discovery.reset()

    def take_fault(self, port: int, facts: RequestFacts) -> Optional[Fault]:
        book = self.port_faults.get(port)
        found = book.take(facts) if book is not None else None
        return found if found is not None else self.faults.take(facts)

    async def open_faces(self) -> None:
        for port in list(self.faces):
            await self.set_face(port, True)

    async def set_face(self, port: int, up: bool) -> None:
        assert self.runner is not None
        site = self.faces[port]
        if not up and site is not None:
            await site.stop()
            self.faces[port] = None
        elif up and site is None:
            site = web.TCPSite(self.runner, self.host, port, reuse_address=True)
            await site.start()
            self.faces[port] = site


INHOUSE = web.AppKey("inhouse", InhouseState)


def _local_port(request: web.Request) -> int:
    sockname = request.transport.get_extra_info("sockname") if request.transport else None
    return int(sockname[1]) if sockname else 0


async def dispatch(request: web.Request) -> web.StreamResponse:
    state: EmulatorState = request.app[STATE]
    inhouse = request.app[INHOUSE]
    request_id = secrets.token_hex(12)
    path = unquote(request.raw_path.split("?", 1)[0])
    bucket, _, key_text = path[1:].partition("/")
    key = key_text or None
    target = Target(Scope.OBJECT if key else Scope.BUCKET, path, bucket or None, key)
    exchange = Exchange(request_id=request_id, target=target, faults=inhouse.faults)
    request[EXCHANGE] = exchange
    query = frozenset(request.query.keys())
    operation = inhouse_ops.operation_of(request.method, query, key is not None,
                                         "x-yorv-copy-source" in request.headers) if bucket else None
    port = _local_port(request)
    exchange.record = inhouse.log.open(request, request_id, path, bucket or None, key,
                                       operation or "Unknown")
    exchange.record["port"] = port
    auth = check(request, bucket or None, key, state.auth)
    exchange.record["auth"] = auth.describe()
    facts = RequestFacts(method=request.method, path=path, bucket=bucket or None, key=key,
                         query=tuple(request.query.items()), operation=operation or "Unknown",
                         authorized=auth.allowed)
    exchange.clears_at_fault = inhouse.faults.clears
    exchange.fault = inhouse.take_fault(port, facts)
    if exchange.fault is not None:
        exchange.record["fault"] = exchange.fault.id
    elif (drawn := inhouse.chaos.draw(facts)) is not None:
        kind, exchange.fault = drawn
        exchange.record["fault"] = f"chaos:{kind}"
    try:
        response = await _respond(request, operation, bucket, key, exchange, auth.error)
    except ConnectionError:
        logger.info("%s %s: connection lost", request.method, request.raw_path)
        return exchange.response or web.Response(status=400)
    exchange.record["status"] = response.status
    return response


async def _respond(request: web.Request, operation: Optional[str], bucket: str, key: Optional[str],
                   exchange: Exchange, auth_error: Optional[errors.ServiceError]
                   ) -> web.StreamResponse:
    try:
        fault = exchange.fault
        if fault is not None and fault.status is not None and fault.after_commit:
            if operation is not None:
                await inhouse_ops.handle(request, operation, bucket, key)
            raise fault.service_error()
        if fault is not None and fault.status is not None:
            await drain_request(request)
            raise fault.service_error()
        if auth_error is not None:
            await drain_request(request)
            raise auth_error
        if operation is None:
            await drain_request(request)
            raise errors.not_implemented(f"{request.method} {request.raw_path}")
        response = await inhouse_ops.handle(request, operation, bucket, key)
        if (fault is not None and fault.changes_body and not response.prepared
                and request.method != "HEAD"):
            response = await stream_buffered(request, response)
        return response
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


def face_app(state: EmulatorState, inhouse: InhouseState) -> web.Application:
    app = web.Application(client_max_size=64 << 20)
    app[STATE] = state
    app[INHOUSE] = inhouse
    app.router.add_route("*", "/{tail:[\s\S]*}", dispatch)
    app.on_response_prepare.append(on_response_prepare)
    return app


class Started:
    """The runners of the in-house face and the stand-ins, for the server to stop."""

    def __init__(self) -> None:
        self.runners: list[web.AppRunner] = []

    async def cleanup(self) -> None:
        for runner in self.runners:
            await runner.cleanup()


async def _listen(runner: web.AppRunner, host: str) -> tuple[web.BaseSite, int]:
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, 0))
    site = web.SockSite(runner, sock)
    await site.start()
    return site, int(sock.getsockname()[1])


async def start(state: EmulatorState, faces: int, discovery: bool, host: str) -> Started:
    inhouse = InhouseState(state.config.request_log_limit)
    inhouse.host = host
    state.inhouse = inhouse
    state.on_reset.append(inhouse.reset)
    started = Started()
    if faces:
        runner = web.AppRunner(face_app(state, inhouse), access_log=None, handle_signals=False,
                               shutdown_timeout=1.0)
        await runner.setup()
        inhouse.runner = runner
        started.runners.append(runner)
        for _ in range(faces):
            site, port = await _listen(runner, host)
            inhouse.faces[port] = site
    if discovery:
        for app, attribute in ((agent_app(inhouse.discovery), "agent_port"),
                               (naming_app(inhouse.discovery), "naming_port")):
            runner = web.AppRunner(app, access_log=None, handle_signals=False, shutdown_timeout=1.0)
            await runner.setup()
            started.runners.append(runner)
            _, port = await _listen(runner, host)
            if attribute == "agent_port":
                inhouse.agent_port = port
            else:
                inhouse.discovery.naming_port = port
        inhouse.discovery.register_naming()
    return started


def _bad_request(message: str) -> web.Response:
    return web.json_response({"error": message}, status=400)


async def handle_admin(request: web.Request, state: EmulatorState, path: str) -> web.StreamResponse:
    """`path` follows "/_emulator/inhouse"."""
    inhouse: Optional[InhouseState] = getattr(state, "inhouse", None)
    if inhouse is None:
        return _bad_request("the emulator was started without --inhouse-faces or --discovery")
    method = request.method
    if path == "" and method == "GET":
        return web.json_response({"faces": sorted(inhouse.faces), "agent": inhouse.agent_port,
                                  "naming": inhouse.discovery.naming_port})
    if path == "/faults":
        return await _faults(request, inhouse)
    if path == "/chaos":
        return await chaos_admin(request, inhouse, IN_HOUSE)
    if path == "/requests":
        if method == "DELETE":
            inhouse.log.clear()
            return web.Response(status=204)
        return web.json_response({"requests": inhouse.log.records()})
    if path.startswith("/faces/") and method == "PUT":
        port_text = path[len("/faces/"):]
        document = await request.json()
        if not port_text.isdigit() or int(port_text) not in inhouse.faces:
            return _bad_request(f"no face on port {port_text}")
        if not isinstance(document, dict) or not isinstance(document.get("up"), bool):
            return _bad_request("expected {\"up\": true|false}")
        await inhouse.set_face(int(port_text), document["up"])
        return web.Response(status=204)
    discovery = inhouse.discovery
    if path == "/agent/requests":
        if method == "DELETE":
            discovery.agent_requests.clear()
            return web.Response(status=204)
        return web.json_response({"requests": discovery.agent_requests})
    if path.startswith("/agent/services/"):
        name = unquote(path[len("/agent/services/"):])
        if method == "DELETE":
            discovery.services.pop(name, None)
            return web.Response(status=204)
        if method == "PUT":
            try:
                discovery.services[name] = parse_service(await request.json())
            except ValueError as error:
                return _bad_request(str(error))
            return web.Response(status=204)
    if path == "/naming/requests":
        if method == "DELETE":
            discovery.naming_requests.clear()
            return web.Response(status=204)
        return web.json_response({"requests": discovery.naming_requests})
    if path == "/naming" and method == "PUT":
        document = await request.json()
        status = document.get("status") if isinstance(document, dict) else "bad"
        if status is not None and not isinstance(status, int):
            return _bad_request("expected {\"status\": N or null}")
        discovery.naming_failure = status
        return web.Response(status=204)
    if path.startswith("/naming/") and method == "PUT":
        bucket = unquote(path[len("/naming/"):])
        document = await request.json()
        if not isinstance(document, dict):
            return _bad_request("expected a JSON object")
        if "status" in document:
            discovery.naming[bucket] = {"status": int(document["status"])}
        else:
            discovery.naming[bucket] = {"document": document}
        return web.Response(status=204)
    return web.json_response({"error": f"no admin route {method} /_emulator/inhouse{path}"},
                             status=404)


async def _faults(request: web.Request, inhouse: InhouseState) -> web.StreamResponse:
    if request.method == "DELETE":
        inhouse.faults.clear()
        inhouse.port_faults.clear()
        return web.Response(status=204)
    if request.method == "GET":
        described = [f.describe() for f in inhouse.faults.active()]
        for port, book in inhouse.port_faults.items():
            described += [dict(f.describe(), port=port) for f in book.active()]
        return web.json_response({"faults": described})
    try:
        document: Any = await request.json()
        items = document if isinstance(document, list) else [document]
        added = []
        for item in items:
            if not isinstance(item, dict):
                raise ValueError("a fault is a JSON object")
            item = dict(item)
            port = item.pop("port", None)
            if port is not None and not isinstance(port, int):
                raise ValueError("port is an integer")
            fault = parse_fault(item)
            book = inhouse.faults if port is None else inhouse.port_faults.setdefault(port, FaultBook())
            added.append(book.add(fault).describe())
    except (ValueError, TypeError) as error:
        return _bad_request(str(error))
    return web.json_response({"faults": added})
