"""A loopback proxy in front of an emulator face that meets the next
uploads (requests with a body) with a fault of the network or of a front
end, each fault used once, in order; other requests pass through:

- ("cut", n): the next upload whose body is longer than n bytes: its head
  and its first n body bytes go on, then both connections are reset: a
  body cut while it was being sent;
- ("stall", n): the next upload whose body is longer than n bytes: its
  head and its first n body bytes go on, then nothing more is read from
  the client (its sends stall once the small receive buffers are full)
  until the proxy closes: a timeout in the middle of a body;
- ("refuse", status): the request is answered with that status and a JSON
  error before its body is read when it asks "Expect: 100-continue" (after
  the body is read otherwise), and the connection closed;
- ("expectation_failed", 0): the next upload that asks "Expect:
  100-continue" is answered 417 before its body is read, and the connection
  goes on (the client sends the request again, without asking to
  continue).

`met` lists the faults used, `uploads` counts the uploads seen (each
attempt of a request is one)."""

from __future__ import annotations

import json
import socket
import struct
import threading
from urllib.parse import urlsplit

from loopback_proxy import LoopbackProxy, SocketReader

BODY_METHODS = (b"PUT", b"POST")


class _Reader(SocketReader):
    def head(self) -> bytes | None:
        return self.until(b"\r\n\r\n")

    def line(self) -> bytes:
        line = self.until(b"\r\n")
        if line is None:
            raise ConnectionError("connection closed in a chunk's size")
        return line

    def take(self, count: int) -> bytes:
        taken = self.exactly(count)
        if taken is None:
            raise ConnectionError("connection closed in a body")
        return taken

    def body(self, head: bytes) -> bytes:
        """The request's body as it came, framing included."""
        if _field(head, b"transfer-encoding") == b"chunked":
            taken = b""
            while True:
                size_line = self.line()
                taken += size_line
                size = int(size_line.split(b";")[0], 16)
                taken += self.take(size + 2)
                if size == 0:
                    return taken
        return self.take(int(_field(head, b"content-length") or b"0"))


def _field(head: bytes, name: bytes) -> bytes | None:
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name:
            return value.strip().lower()
    return None


def _has_body(head: bytes) -> bool:
    if not head.startswith(BODY_METHODS):
        return False
    return (_field(head, b"transfer-encoding") == b"chunked"
            or int(_field(head, b"content-length") or b"0") > 0)


def _reset(sock: socket.socket) -> None:
    # A reset rather than an orderly close: linger on, for no time.
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class UploadFaultProxy(LoopbackProxy):
    def __init__(self, upstream_endpoint: str, faults: list[tuple[str, int]]) -> None:
        parts = urlsplit(upstream_endpoint)
        self._upstream = (parts.hostname, parts.port)
        self._faults = list(faults)
        self.met: list[tuple[str, int]] = []
        self.uploads = 0
        self._closed = threading.Event()
        super().__init__(receive_buffer=4096)
        self.endpoint = f"{parts.scheme}://{parts.hostname}:{self.port}"

    def _release(self) -> None:
        self._closed.set()

    def _next_fault(self, head: bytes) -> tuple[str, int] | None:
        with self._lock:
            if not _has_body(head):
                return None
            self.uploads += 1
            if not self._faults:
                return None
            kind, value = self._faults[0]
            # A refused expectation stands only for a request that has one,
            # a cut only for a body longer than the bytes it lets through.
            if kind == "expectation_failed" and _field(head, b"expect") != b"100-continue":
                return None
            if kind in ("cut", "stall") and _field(head, b"transfer-encoding") != b"chunked" and int(
                    _field(head, b"content-length") or b"0") <= value:
                return None
            fault = self._faults.pop(0)
            self.met.append(fault)
            return fault

    def _serve(self, client: socket.socket) -> None:
        try:
            upstream = socket.create_connection(self._upstream)
        except OSError:
            client.close()
            return
        self._keep(upstream)
        threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()
        reader = _Reader(client)
        try:
            while (head := reader.head()) is not None:
                fault = self._next_fault(head)
                if fault is None:
                    upstream.sendall(head)
                    upstream.sendall(reader.body(head))
                    continue
                kind, value = fault
                if kind == "cut":
                    upstream.sendall(head)
                    upstream.sendall(reader.take(value))
                    _reset(upstream)
                    _reset(client)
                    return
                if kind == "stall":
                    upstream.sendall(head)
                    upstream.sendall(reader.take(value))
                    self._closed.wait()
                    _reset(upstream)
                    _reset(client)
                    return
                if kind == "refuse":
                    if _field(head, b"expect") != b"100-continue":
                        reader.body(head)
                    error = json.dumps({"Code": "ServiceUnavailable", "Message": "refused",
                                        "code": "ServiceUnavailable",
                                        "message": "refused"}).encode()
                    client.sendall(b"HTTP/1.1 %d Refused\r\nContent-Type: application/json\r\n"
                                   b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                                   % (value, len(error), error))
                    client.shutdown(socket.SHUT_WR)
                    _reset(upstream)
                    return
                if kind == "expectation_failed":
                    client.sendall(b"HTTP/1.1 417 Expectation Failed\r\n"
                                   b"Content-Length: 0\r\n\r\n")
                    continue
                raise AssertionError(f"unknown fault {kind}")
            upstream.shutdown(socket.SHUT_WR)
        except OSError:
            _reset(upstream)
            _reset(client)
