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

BODY_METHODS = (b"PUT", b"POST")


class _Reader:
    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.buffer = b""

    def _fill(self) -> bool:
        data = self.sock.recv(65536)
        self.buffer += data
        return bool(data)

    def head(self) -> bytes | None:
        while b"\r\n\r\n" not in self.buffer:
            if not self._fill():
                return None
        end = self.buffer.index(b"\r\n\r\n") + 4
        head, self.buffer = self.buffer[:end], self.buffer[end:]
        return head

    def line(self) -> bytes:
        while b"\r\n" not in self.buffer:
            if not self._fill():
                raise ConnectionError("connection closed in a chunk's size")
        end = self.buffer.index(b"\r\n") + 2
        line, self.buffer = self.buffer[:end], self.buffer[end:]
        return line

    def take(self, count: int) -> bytes:
        while len(self.buffer) < count:
            if not self._fill():
                raise ConnectionError("connection closed in a body")
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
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


class UploadFaultProxy:
    def __init__(self, upstream_endpoint: str, faults: list[tuple[str, int]]) -> None:
        parts = urlsplit(upstream_endpoint)
        self._upstream = (parts.hostname, parts.port)
        self._faults = list(faults)
        self._lock = threading.Lock()
        self.met: list[tuple[str, int]] = []
        self.uploads = 0
        self._sockets: list[socket.socket] = []
        self._closed = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        # Small buffers, so that a connection no longer read stalls its
        # sender soon rather than after megabytes.
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.port = self._listener.getsockname()[1]
        self.endpoint = f"{parts.scheme}://{parts.hostname}:{self.port}"
        threading.Thread(target=self._accept, daemon=True).start()

    def __enter__(self) -> "UploadFaultProxy":
        return self

    def __exit__(self, *_: object) -> None:
        self._closed.set()
        self._listener.close()
        with self._lock:
            for sock in self._sockets:
                sock.close()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._sockets.append(client)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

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
        with self._lock:
            self._sockets.append(upstream)
        threading.Thread(target=self._answers, args=(upstream, client), daemon=True).start()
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

    @staticmethod
    def _answers(upstream: socket.socket, client: socket.socket) -> None:
        try:
            while data := upstream.recv(65536):
                client.sendall(data)
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass
