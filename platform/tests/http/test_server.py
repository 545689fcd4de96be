"""HTTP server for the HTTP client tests.

Prints "port N" once it listens on 127.0.0.1 and serves until its standard
input closes. Routes:
  GET|HEAD /bytes/{size}[?chunked=1]  the pattern bytes (see pattern_block)
  PUT|POST /echo                      the request body back, with what arrived
                                      in x-received-* headers
  GET /status/{code}                  that status, body "status {code}"
  GET /headers                        repeated and mixed-case header fields
  GET /delay/{ms}                     answers after a pause
  GET /redirect/{n}                   302 to /redirect/{n-1}; /redirect/0 is 200
  GET /redirect-status/{code}         that status, "moved", to ?to= (empty: no place);
                                      a Location field for each ?to= given
  GET /stall/{size}                   sends size pattern bytes, then waits for
                                      the client to go away
  any /drop/{name}                    reads the request, then closes the
                                      connection without an answer; counted
  GET /expect-peer                    {"port": n} of a plain server on 127.0.0.1
                                      that answers PUT /{name}[?always=1] with 417
                                      when first asked "Expect:" (always with
                                      always=1), keeping the connection; else 201,
                                      x-answer: accepted and the body's length in
                                      x-received-length; counted under "expects"
  GET /counters                       {"disconnects": n (stalls given up),
                                       "drops": {name: requests that arrived},
                                       "expects": {name: requests that arrived}}
  GET /whoami                         the TLS client certificate's subject
  any absolute-form target            answers as a proxy would: JSON of the
                                      target and the proxy credentials
"""

import argparse
import asyncio
import json
import logging
import ssl
import sys

from aiohttp import web
from multidict import CIMultiDict

MIB = 1024 * 1024
# Byte i of every body is (i % 251 + i // MIB) % 256: no power-of-two period,
# so a chunk lost, repeated or moved shows.
BASE = bytes(x % 251 for x in range(MIB + 251))
COUNTERS = {"disconnects": 0, "drops": {}, "expects": {}}
REFUSED_EXPECTS = set()
EXPECT_PEER_PORT = 0


def pattern_block(offset, size):
    """Pattern bytes [offset, offset + size) within one MiB block."""
    block = offset // MIB
    start = offset % MIB
    rotate = (block * MIB + start) % 251
    data = BASE[rotate:rotate + size]
    shift = block % 256
    if shift:
        data = data.translate(bytes((b + shift) % 256 for b in range(256)))
    return data


async def write_pattern(response, size, piece=MIB):
    offset = 0
    while offset < size:
        length = min(piece, size - offset, MIB - offset % MIB)
        await response.write(pattern_block(offset, length))
        offset += length


async def proxy_answer(request):
    body = await request.read()
    return web.json_response({
        "target": request.raw_path,
        "method": request.method,
        "proxy_authorization": request.headers.get("Proxy-Authorization", ""),
        "body_length": len(body),
    })


@web.middleware
async def absolute_form(request, handler):
    if request.raw_path.startswith("http://"):
        return await proxy_answer(request)
    return await handler(request)


async def get_bytes(request):
    size = int(request.match_info["size"])
    response = web.StreamResponse()
    if request.query.get("chunked") != "1":
        response.content_length = size
    await response.prepare(request)
    if request.method != "HEAD":
        await write_pattern(response, size, int(request.query.get("piece", MIB)))
    await response.write_eof()
    return response


async def echo(request):
    data = bytearray()
    async for chunk in request.content.iter_any():
        data.extend(chunk)
    headers = {
        "x-received-method": request.method,
        "x-received-length": str(len(data)),
        "x-received-expect": request.headers.get("Expect", "-"),
        "x-received-transfer-encoding": request.headers.get("Transfer-Encoding", "-"),
        "x-received-content-length": request.headers.get("Content-Length", "-"),
        "x-received-user-agent": request.headers.get("User-Agent", "-"),
        "x-received-accept": request.headers.get("Accept", "-"),
    }
    return web.Response(body=bytes(data), headers=headers)


async def status(request):
    code = int(request.match_info["code"])
    return web.Response(status=code, text=f"status {code}")


async def headers(request):
    fields = [("X-Multi", "one"), ("x-mixed-CASE", "Value"), ("X-Multi", "two"),
              ("X-Empty", ""), ("X-Multi", "three")]
    response = web.Response(text="headers")
    for name, value in fields:
        response.headers.add(name, value)
    return response


async def delay(request):
    await asyncio.sleep(int(request.match_info["ms"]) / 1000)
    return web.Response(text="late")


async def redirect(request):
    hops = int(request.match_info["n"])
    if hops == 0:
        return web.Response(text="arrived")
    return web.Response(status=302, headers={"Location": f"/redirect/{hops - 1}"}, text="moved")


async def redirect_status(request):
    code = int(request.match_info["code"])
    places = CIMultiDict(("Location", to) for to in request.query.getall("to", [""]))
    return web.Response(status=code, headers=places, text="moved")


async def stall(request):
    size = int(request.match_info["size"])
    response = web.StreamResponse()
    response.content_length = size * 4
    await response.prepare(request)
    await write_pattern(response, size)
    try:
        while True:
            await asyncio.sleep(0.05)
            # A closed connection shows as a closing transport.
            if request.transport is None or request.transport.is_closing():
                break
    finally:
        COUNTERS["disconnects"] += 1
    return response


async def drop(request):
    name = request.match_info["name"]
    await request.read()
    COUNTERS["drops"][name] = COUNTERS["drops"].get(name, 0) + 1
    # The request was carried out; its answer is lost with the connection.
    request.transport.close()
    return web.Response(text="never sent")


async def expect_peer(reader, writer):
    """Serves one connection of the expect peer.

    aiohttp cannot answer an expectation with 417 and keep the connection:
    it would read the next request as the body it refused.
    """
    try:
        while True:
            head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1")
            lines = head.split("\r\n")
            path, _, query = lines[0].split(" ")[1].partition("?")
            name = path.strip("/")
            fields = {}
            for line in lines[1:]:
                field, _, value = line.partition(":")
                fields[field.strip().lower()] = value.strip()
            COUNTERS["expects"][name] = COUNTERS["expects"].get(name, 0) + 1
            if "expect" in fields:
                if query == "always=1" or name not in REFUSED_EXPECTS:
                    REFUSED_EXPECTS.add(name)
                    writer.write(b"HTTP/1.1 417 Expectation Failed\r\n"
                                 b"Content-Length: 18\r\n\r\nexpectation failed")
                    await writer.drain()
                    continue
                writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = await reader.readexactly(int(fields.get("content-length", "0")))
            writer.write(b"HTTP/1.1 201 Created\r\nx-answer: accepted\r\n"
                         b"x-received-length: %d\r\nContent-Length: 8\r\n\r\naccepted"
                         % len(body))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def expect_peer_port(request):
    return web.json_response({"port": EXPECT_PEER_PORT})


async def counters(request):
    return web.json_response(COUNTERS)


async def whoami(request):
    cert = request.transport.get_extra_info("peercert") if request.transport else None
    subject = ""
    if cert:
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    subject = value
    return web.Response(text=subject or "anonymous")


async def main():
    # Clients that go away mid-answer are part of the tests, not errors.
    logging.getLogger("aiohttp").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.client_ca)

    global EXPECT_PEER_PORT
    peer = await asyncio.start_server(expect_peer, "127.0.0.1", 0)
    EXPECT_PEER_PORT = peer.sockets[0].getsockname()[1]
    app = web.Application(middlewares=[absolute_form], client_max_size=1 << 30)
    app.router.add_get("/bytes/{size}", get_bytes)
    app.router.add_route("PUT", "/echo", echo)
    app.router.add_route("POST", "/echo", echo)
    app.router.add_get("/status/{code}", status)
    app.router.add_get("/headers", headers)
    app.router.add_get("/delay/{ms}", delay)
    app.router.add_get("/redirect/{n}", redirect)
    app.router.add_get("/redirect-status/{code}", redirect_status)
    app.router.add_get("/stall/{size}", stall)
    app.router.add_route("*", "/drop/{name}", drop)
    app.router.add_get("/expect-peer", expect_peer_port)
    app.router.add_get("/counters", counters)
    app.router.add_get("/whoami", whoami)

    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"port {port}", flush=True)

    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
