"""A loopback proxy in front of an emulator face whose answers with a body
carry more bytes than their Content-Length declares. The surplus goes out
once the next request on the same client connection has arrived, as bytes a
server wrote after the declared body reach a client late: the client has
ended that exchange and pooled the connection by then, so the surplus is
what its next request there reads first. `surplus_met` counts the requests
that got one.

Each client connection gets an upstream connection of its own; answers are
passed on whole, a chunked one re-framed with a Content-Length."""

from __future__ import annotations

import socket
import threading
from typing import Optional
from urllib.parse import urlsplit

from loopback_proxy import SocketReader

SURPLUS = b"-and-bytes-it-never-declared"


def _length_of(head: bytes) -> Optional[int]:
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return None


def _is_chunked(head: bytes) -> bool:
    return any(line.lower().startswith(b"transfer-encoding:") and b"chunked" in line.lower()
               for line in head.split(b"\r\n")[1:])


def _read_chunked(reader: SocketReader) -> Optional[bytes]:
    body = b""
    while True:
        size_line = reader.until(b"\r\n")
        if size_line is None:
            return None
        size = int(size_line.split(b";")[0].strip(), 16)
        if size == 0:
            return body if reader.until(b"\r\n") is not None else None
        piece = reader.exactly(size + 2)
        if piece is None:
            return None
        body += piece[:-2]


class SurplusProxy:
    def __init__(self, upstream: str) -> None:
        parts = urlsplit(upstream)
        self._upstream = (parts.hostname, parts.port)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.endpoint = f"http://localhost:{self._listener.getsockname()[1]}"
        self._lock = threading.Lock()
        self._sockets: list[socket.socket] = []
        self._threads: list[threading.Thread] = []
        self.surplus_met = 0
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def __enter__(self) -> "SurplusProxy":
        return self

    def __exit__(self, *_: object) -> None:
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._acceptor.join()
        with self._lock:
            for sock in self._sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            threads = list(self._threads)
        for thread in threads:
            thread.join()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self._upstream)
            thread = threading.Thread(target=self._serve, args=(client, upstream), daemon=True)
            with self._lock:
                self._sockets += [client, upstream]
                self._threads.append(thread)
            thread.start()

    def _serve(self, client: socket.socket, upstream: socket.socket) -> None:
        from_client, from_upstream = SocketReader(client), SocketReader(upstream)
        owed = b""
        try:
            while True:
                head = from_client.until(b"\r\n\r\n")
                if head is None:
                    return
                body = from_client.exactly(_length_of(head) or 0)
                if body is None or _is_chunked(head):
                    return  # the tests that use the proxy send no chunked bodies
                upstream.sendall(head + body)
                answer_head = from_upstream.until(b"\r\n\r\n")
                if answer_head is None:
                    return
                status = int(answer_head.split(b" ", 2)[1])
                no_body = head.startswith(b"HEAD ") or status in (204, 304) or status < 200
                answer_body = b""
                if not no_body:
                    if _is_chunked(answer_head):
                        answer_body = _read_chunked(from_upstream)
                        lines = [line for line in answer_head.split(b"\r\n")
                                 if not line.lower().startswith(b"transfer-encoding:")]
                        answer_head = b"\r\n".join(lines[:-2]) + \
                            f"\r\nContent-Length: {len(answer_body)}\r\n\r\n".encode()
                    else:
                        answer_body = from_upstream.exactly(_length_of(answer_head) or 0)
                    if answer_body is None:
                        return
                if owed:
                    with self._lock:
                        self.surplus_met += 1
                client.sendall(owed + answer_head + answer_body)
                owed = SURPLUS if answer_body else b""
        except OSError:
            return
        finally:
            client.close()
            upstream.close()
