"""Application factory and process life: bind, report the port, serve, stop.

The first and only line on stdout is "PORT <n>" once the socket listens;
logs go to stderr. The process stops on SIGTERM or SIGINT, and also when its
stdin reaches end of file if asked to (`--exit-on-stdin-eof`), so that a
test process that dies never leaves an emulator behind.
"""

from __future__ import annotations

import asyncio
import logging
import signal
import sys

from aiohttp import web

from . import (append_ops, bucket_ops, copy_ops, inhouse, listing, multi_delete,
               multipart_ops, object_ops, status_ops, tagging_ops)
from .config import EmulatorConfig
from .dispatch import dispatch, on_response_prepare
from .routing import Operations
from .state import STATE, EmulatorState

logger = logging.getLogger("yorv.emulator")

# Large enough for a multipart completion body or a big listing page.
MAX_BUFFERED_REQUEST = 64 << 20


def default_operations() -> Operations:
    operations = Operations()
    bucket_ops.register(operations)
    for module in (object_ops, append_ops, copy_ops, status_ops, tagging_ops, listing,
                   multi_delete, multipart_ops):
        module.register(operations)
    return operations


def build_app(config: EmulatorConfig, operations: Operations | None = None) -> web.Application:
    app = web.Application(client_max_size=MAX_BUFFERED_REQUEST)
    app[STATE] = EmulatorState(config, operations or default_operations())
    app.router.add_route("*", "/{tail:[\s\S]*}", dispatch)
    app.on_response_prepare.append(on_response_prepare)
    return app


async def _wait_for_stdin_eof() -> None:
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.read(4096):
        pass


async def wait_for_stop(exit_on_stdin_eof: bool) -> None:
    """Returns on SIGTERM or SIGINT, or at the end of stdin when asked to."""
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    waiters = [asyncio.ensure_future(stop.wait())]
    if exit_on_stdin_eof:
        waiters.append(asyncio.ensure_future(_wait_for_stdin_eof()))
    try:
        await asyncio.wait(waiters, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for waiter in waiters:
            waiter.cancel()


async def serve(config: EmulatorConfig) -> None:
    # A short shutdown: requests held up by injected delays are not worth waiting for.
    app = build_app(config)
    runner = web.AppRunner(app, access_log=None, handle_signals=False, shutdown_timeout=1.0)
    await runner.setup()
    extra = await inhouse.start(app[STATE], config.inhouse_faces, config.discovery, config.host)
    site = web.TCPSite(runner, config.host, config.port, reuse_address=True)
    await site.start()
    port = runner.addresses[0][1]
    sys.stdout.write(f"PORT {port}\n")
    sys.stdout.flush()
    logger.info("listening on %s:%d", config.host, port)

    try:
        await wait_for_stop(config.exit_on_stdin_eof)
    finally:
        await extra.cleanup()
        await runner.cleanup()


def run(config: EmulatorConfig) -> None:
    logging.basicConfig(stream=sys.stderr,
                        level=logging.INFO if config.verbose else logging.WARNING,
                        format="emulator %(levelname)s %(message)s")
    asyncio.run(serve(config))
