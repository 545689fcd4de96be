"""Moving bodies: request bodies in as chunks, response bodies out in slices.

Response bodies go out through `send_body`, which applies the body faults
(slow chunks, connection cut) of the request's exchange; a whole-body
answer may also be shortened or have JSON members replaced before it goes
out (`stream_buffered`).
"""

from __future__ import annotations

import asyncio
import json
from typing import AsyncIterator, Iterator, Optional

from aiohttp import web

from .content import Content
from .state import exchange_of, state_of


async def request_chunks(request: web.Request) -> AsyncIterator[bytes]:
    """The request body as it arrives, counted in the request log."""
    exchange = exchange_of(request)
    async for chunk in request.content.iter_any():
        exchange.count_body(len(chunk))
        yield chunk


async def drain_request(request: web.Request) -> None:
    async for _ in request_chunks(request):
        pass


async def send_body(request: web.Request, response: web.StreamResponse,
                    data: Content | bytes | bytearray | memoryview) -> None:
    """Writes `data` to a prepared response and ends it, or cuts the connection."""
    content = data if isinstance(data, Content) else Content([data])
    fault = exchange_of(request).fault
    chunk = state_of(request).config.chunk_size
    limit = content.size
    delay = 0.0
    corrupt_at: Optional[int] = None
    if fault is not None and fault.changes_body:
        chunk = fault.chunk_size(chunk)
        delay = fault.body_chunk_delay
        corrupt_at = fault.body_corrupt_at
        if fault.body_cut_after is not None:
            limit = min(limit, fault.body_cut_after)
        if fault.body_cut_share is not None:
            limit = min(limit, int(fault.body_cut_share * content.size))
    position = 0
    for piece in _pieces(content, limit, chunk):
        if corrupt_at is not None and position <= corrupt_at < position + len(piece):
            altered = bytearray(piece)
            altered[corrupt_at - position] ^= 0xFF
            piece = memoryview(altered)
        await response.write(piece)
        position += len(piece)
        if delay and position < content.size:
            await asyncio.sleep(delay)
    if limit < content.size:
        cut_connection(request)
        return
    await response.write_eof()


def _pieces(content: Content, limit: int, chunk: int) -> Iterator[memoryview]:
    for view in content.views(0, limit):
        for start in range(0, len(view), chunk):
            yield view[start:start + chunk]


def cut_connection(request: web.Request) -> None:
    # close() sends what was already written, then FIN: the client sees a
    # body shorter than its Content-Length.
    transport = request.transport
    if transport is not None:
        transport.close()


async def stream_buffered(request: web.Request, buffered: web.Response) -> web.StreamResponse:
    """Re-sends an unprepared whole-body response through `send_body`; a
    body shortened by the fault goes out as if it were whole."""
    body = buffered.body if isinstance(buffered.body, (bytes, bytearray)) else b""
    fault = exchange_of(request).fault
    if fault is not None and fault.json_set:
        document = json.loads(body)
        document.update(fault.json_set)
        body = json.dumps(document).encode()
    if fault is not None and fault.body_short_share is not None:
        body = body[:fault.short_end(bytes(body))]
    streamed = web.StreamResponse(status=buffered.status, reason=buffered.reason,
                                  headers=buffered.headers)
    streamed.content_length = len(body)
    await streamed.prepare(request)
    await send_body(request, streamed, body)
    return streamed
