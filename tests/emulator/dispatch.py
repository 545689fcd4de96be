"""The one entry point of every request: route, log, check, inject faults, answer.

Order for a service request (admin requests skip all but routing):
1. route to bucket, key and operation; open the request log record;
2. check the signature (signature.py) and record the outcome; nothing is
   answered yet;
3. take the first matching fault (faults.py; one marked "after_auth" matches
   only a request whose signature was accepted), else perhaps a random one
   (chaos.py);
4. a status fault answers now, whatever the signature (one marked
   "after_commit" first carries the request out, then answers the error);
5. a refused signature answers 403;
6. the operation runs; body and head-delay faults shape whatever answer goes
   out, error answers included, and a dropped-answer fault closes the
   connection when the answer is about to go out.
The request body is read before an answer of steps 4 and 5, so that a client
still sending it sees the answer rather than a reset connection.
"""

from __future__ import annotations

import asyncio
import logging
import secrets

from aiohttp import web

from . import errors
from .admin import handle_admin
from .body import cut_connection, drain_request, stream_buffered
from .faults import RequestFacts
from .routing import Operation, Scope, Target, resolve
from .signature import WireRequest, check
from .state import EXCHANGE, Exchange, state_of

logger = logging.getLogger("yorv.emulator")

REQUEST_ID_HEADER = "x-yorv-request-id"
ID2_HEADER = "x-yorv-id-2"


def new_request_id() -> str:
    return secrets.token_hex(12)


async def dispatch(request: web.Request) -> web.StreamResponse:
    state = state_of(request)
    target = resolve(request.headers.get("Host"), request.raw_path, state.config.base_host)
    exchange = Exchange(request_id=new_request_id(), target=target)
    request[EXCHANGE] = exchange
    if target.scope is Scope.ADMIN:
        try:
            return await handle_admin(request, target)
        except errors.ServiceError as error:
            return errors.error_response(error, exchange.request_id)

    operation = state.operations.find(target.scope, request.method,
                                      frozenset(request.query.keys()),
                                      frozenset(name.lower() for name in request.headers))
    name = operation.name if operation is not None else "Unknown"
    exchange.record = state.log.open(request, exchange.request_id, target.path, target.bucket,
                                     target.key, name)
    exchange.auth = check(wire_request(request), state.auth)
    exchange.record["auth"] = exchange.auth.describe()
    facts = RequestFacts(
        method=request.method, path=target.path, bucket=target.bucket, key=target.key,
        query=tuple(request.query.items()), operation=name, authorized=exchange.auth.allowed)
    exchange.clears_at_fault = state.faults.clears
    exchange.fault = state.faults.take(facts)
    if exchange.fault is not None:
        exchange.record["fault"] = exchange.fault.id
    elif (drawn := state.chaos.draw(facts)) is not None:
        kind, exchange.fault = drawn
        exchange.record["fault"] = f"chaos:{kind}"

    try:
        response = await _respond(request, target, operation, exchange)
        fault = exchange.fault
        if (fault is not None and fault.changes_body and not response.prepared
                and request.method != "HEAD"):
            response = await stream_buffered(request, response)
    except ConnectionError:
        # The client went away (or a fault cut the connection): nothing more
        # can be sent, and aiohttp ends such an exchange quietly.
        logger.info("%s %s: connection lost", request.method, request.raw_path)
        return exchange.response or web.Response(status=400)
    exchange.record["status"] = response.status
    logger.info("%s %s%s -> %d %s", request.method, request.host, request.raw_path,
                response.status, name)
    return response


async def _respond(request: web.Request, target: Target, operation: Operation | None,
                   exchange: Exchange) -> web.StreamResponse:
    """The handler's answer, or the error answer for what it raised."""
    try:
        fault = exchange.fault
        if fault is not None and fault.status is not None and fault.after_commit:
            if operation is None:
                raise errors.not_implemented(f"{request.method} on a {target.scope.value}")
            await operation.handler(request, target)
            raise fault.service_error()
        if fault is not None and fault.status is not None:
            await drain_request(request)
            raise fault.service_error()
        if exchange.auth is not None and exchange.auth.error is not None:
            await drain_request(request)
            raise exchange.auth.error
        if operation is None:
            raise errors.not_implemented(f"{request.method} on a {target.scope.value}")
        return await operation.handler(request, target)
    except errors.ServiceError as error:
        if exchange.head_sent:
            raise
        return errors.error_response(error, exchange.request_id)
    except ConnectionError:
        raise
    except Exception:
        logger.exception("%s %s failed", request.method, request.raw_path)
        if exchange.head_sent:
            raise
        return errors.error_response(errors.internal_error(), exchange.request_id)


async def delay_head(request: web.Request, exchange: Exchange, delay: float) -> None:
    """Holds the answer's head for `delay` seconds, or until the faults are
    cleared. A client that hangs up meanwhile is recorded ("client_gone") and
    gets nothing more."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + delay
    book = exchange.faults if exchange.faults is not None else state_of(request).faults
    clears = exchange.clears_at_fault if exchange.clears_at_fault is not None else book.clears
    while (left := deadline - loop.time()) > 0 and book.clears == clears:
        transport = request.transport
        if transport is None or transport.is_closing():
            if exchange.record is not None:
                exchange.record["client_gone"] = True
            raise ConnectionResetError("the client hung up during a delayed head")
        await asyncio.sleep(min(left, 0.02))


def wire_request(request: web.Request) -> WireRequest:
    path, _, query = request.raw_path.partition("?")
    return WireRequest(request.method, path, query, list(request.raw_headers))


async def on_response_prepare(request: web.Request, response: web.StreamResponse) -> None:
    """Stamps every answer with fresh ids and applies the header and slow-head faults."""
    exchange = request.get(EXCHANGE)
    if exchange is None:
        return
    response.headers[REQUEST_ID_HEADER] = exchange.request_id
    response.headers[ID2_HEADER] = secrets.token_urlsafe(18)
    response.headers["Server"] = "YorvEmulator"
    exchange.response = response
    if exchange.record is not None:
        exchange.record["status"] = response.status
    fault = exchange.fault
    if fault is not None and fault.drop_answer:
        # The work is done; its answer never leaves. Whoever prepares the
        # answer (the handler or aiohttp) meets a lost connection.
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
