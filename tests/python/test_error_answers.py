"""Failures as a caller of each backend sees them: the exception's record
(status, ec, request id, message) for transport failures and for error
answers whose body is missing, malformed or of another service's form."""

from __future__ import annotations

import asyncio
import http.server
import socket
import threading
from typing import Iterator

import pytest

from conftest import AK, REGION, SK

# Backend: client options, a bucket it takes, and the text its transport
# failures begin with.
BACKENDS = {
    "public": ({}, "py-bucket", "do request error, cause: "),
    "inhouse": ({"cloud_type": "qorvel_yorv"}, "py-bucket", "Request failed: "),
    "drell": ({"cloud_type": "drell"}, "i1#s1", "http error: "),
}


@pytest.fixture
def refused_port() -> Iterator[int]:
    """A loopback port bound without listening: every connect is refused."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield bound.getsockname()[1]


def failure_of(yorv, make_client, call, asynchronous: bool):
    """The exception that `call(client)` raises on a client of the synchronous
    or the asyncio class, closed afterwards."""
    if not asynchronous:
        client = make_client(yorv.YorvClient)
        try:
            with pytest.raises(yorv.YorvException) as caught:
                call(client)
        finally:
            client.close()
        return caught.value

    async def run():
        client = make_client(yorv.YorvAsyncClient)
        try:
            with pytest.raises(yorv.YorvException) as caught:
                await call(client)
        finally:
            await client.close()
        return caught.value
    return asyncio.run(run())


# ---- Transport failures ----

@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_transport_failure_tells_its_cause_once(yorv, refused_port, backend, asynchronous):
    options, bucket, opening = BACKENDS[backend]
    endpoint = f"http://localhost:{refused_port}"
    failure = failure_of(
        yorv, lambda cls: cls(REGION, endpoint, AK, SK, max_retry_count=0, **options),
        lambda client: client.head_object(bucket, "k"), asynchronous)
    record = failure.args[0]
    assert (record.status_code, record.ec, record.request_id) == (None, "", "")
    assert record.message.startswith(opening)
    told = record.message[len(opening):]
    assert "connect" in told.lower()
    assert ", cause: " not in told
    assert str(failure) == "message: " + record.message


# ---- Error answers ----

class AnsweringServer:
    """Answers every request with one status, headers and body, as a front end
    that speaks for the service would; a body with "Transfer-Encoding:
    chunked" among its headers is sent in one chunk without a length."""

    def __init__(self) -> None:
        self.answer: tuple[int, dict[str, str], bytes] = (500, {}, b"")
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_: object) -> None:
                pass

            def answer_request(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                status, headers, body = server.answer
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                chunked = headers.get("Transfer-Encoding") == "chunked"
                if not chunked:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command == "HEAD":
                    return
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
                else:
                    self.wfile.write(body)

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = answer_request

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http.daemon_threads = True
        self.port = self.http.server_address[1]
        self.thread = threading.Thread(target=self.http.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.http.shutdown()
        self.http.server_close()
        self.thread.join()


@pytest.fixture(scope="module")
def answering() -> Iterator[AnsweringServer]:
    server = AnsweringServer()
    yield server
    server.close()


HTML = b"<html><body><h1>502 Bad Gateway</h1></body></html>"
CHUNKED = {"Transfer-Encoding": "chunked"}
PUBLIC_BODY = (b'{"Code": "InternalError", "Message": "We encountered an internal error.", '
               b'"EC": "0002-00000001", "Key": "k", "RequestId": "from-the-body"}')
INHOUSE_BODY = (b'{"Success": 0, "error": {"code": 7, "message": "disk busy", "ec": "0009-7", '
                b'"request_id": "from-the-body"}}')


@pytest.mark.parametrize("backend, status, headers, body, message, ec, request_id", [
    # The service's JSON error body gives the message and the ec; the request
    # id comes from the answer's headers only.
    ("public", 500, {"x-yorv-request-id": "rid-1"}, PUBLIC_BODY,
     "We encountered an internal error.", "0002-00000001", "rid-1"),
    ("public", 500, CHUNKED, PUBLIC_BODY, "We encountered an internal error.", "0002-00000001",
     ""),
    # Anything else falls back to the status, with the ec of the headers.
    ("public", 502, {"Content-Type": "text/html"}, HTML, "unexpected status code: 502", "", ""),
    ("public", 503, {"x-yorv-ec": "0003-00000001", "x-yorv-request-id": "rid-2"}, b"",
     "unexpected status code: 503", "0003-00000001", "rid-2"),
    ("public", 500, {}, b'{"Code": 5, "Message": "m"}', "unexpected status code: 500", "", ""),
    ("public", 500, {}, b'{"Message": "a", "Message": "b"}', "unexpected status code: 500",
     "", ""),
    ("public", 500, {}, PUBLIC_BODY[:30], "unexpected status code: 500", "", ""),
    ("public", 500, {}, b"null", "unexpected status code: 500", "", ""),
    ("public", 500, {}, b'{"Message": "\xff"}', "unexpected status code: 500", "", ""),
    ("public", 500, {}, b"{}", "", "", ""),
    ("inhouse", 500, {"x-yorv-request-id": "rid-3"}, INHOUSE_BODY, "disk busy", "0009-7",
     "rid-3"),
    # An in-house body without a declared length is not read.
    ("inhouse", 500, CHUNKED, INHOUSE_BODY, "unexpected status code: 500", "", ""),
    ("inhouse", 502, {}, HTML, "unexpected status code: 502", "", ""),
    ("inhouse", 500, {}, b'{"Success": true}', "unexpected status code: 500", "", ""),
    ("inhouse", 500, {}, b'{"error": {"code": "7"}}', "unexpected status code: 500", "", ""),
    ("inhouse", 500, {}, b"{}", "", "", ""),
    ("drell", 404, {}, b'{"Error": {"Code": "NotFound", "Message": "Gone", "RequestId": "r1"}}',
     "Gone", "", "r1"),
    ("drell", 503, {"x-drell-request-id": "r2"}, b'{"code": "Busy", "message": "Later"}',
     "Later", "", "r2"),
    # A body that is no error record is shown as it came, cut at 16 KiB.
    ("drell", 502, {}, HTML, HTML.decode(), "", ""),
    ("drell", 500, {}, b"x" * 16384, "x" * 16384, "", ""),
    ("drell", 500, {}, b"x" * 20000, "x" * 16384 + "...(truncated)", "", ""),
    ("drell", 500, {}, b'{"Message": "\xff"}', '{"Message": "\ufffd"}', "", ""),
])
def test_an_error_answer_maps_to_the_record(yorv, answering, backend, status, headers, body,
                                            message, ec, request_id):
    answering.answer = (status, headers, body)
    options, bucket, _ = BACKENDS[backend]
    host = "localhost" if backend == "public" else "127.0.0.1"
    client = yorv.YorvClient(REGION, f"http://{host}:{answering.port}", AK, SK,
                             max_retry_count=0, **options)
    try:
        with pytest.raises(yorv.YorvException) as caught:
            client.get_object(bucket, "k").read(0, 5, False)
    finally:
        client.close()
    record = caught.value.args[0]
    assert (record.status_code, record.message, record.ec, record.request_id) == \
        (status, message, ec, request_id)
    assert str(caught.value) == (f"status_code: {status}, request_id: {request_id}, ec: {ec}, "
                                 f"message: {message}")
