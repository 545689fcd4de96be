"""What the test proxies in front of an emulator face share: a listener on
a loopback port whose connections are each served on a thread of their own
(`LoopbackProxy`), and a reader that takes HTTP framing off a socket
(`SocketReader`)."""

from __future__ import annotations

import socket
import threading
from typing import Optional


class SocketReader:
    """Takes bytes off a socket up to a marker or by count; None once the
    peer closed before they all came."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.buffer = b""

    def _fill(self) -> bool:
        data = self.sock.recv(65536)
        self.buffer += data
        return bool(data)

    def until(self, marker: bytes) -> Optional[bytes]:
        while marker not in self.buffer:
            if not self._fill():
                return None
        end = self.buffer.index(marker) + len(marker)
        taken, self.buffer = self.buffer[:end], self.buffer[end:]
        return taken

    def exactly(self, size: int) -> Optional[bytes]:
        while len(self.buffer) < size:
            if not self._fill():
                return None
        taken, self.buffer = self.buffer[:size], self.buffer[size:]
        return taken


class LoopbackProxy:
    """Accepts connections on a loopback port and hands each to `_serve` on
    a thread of its own. `accepted` counts them. Leaving the proxy lets go
    of what `_release` holds, then closes the listener and every socket kept
    with `_keep`. A subclass sets what `_serve` reads before calling this
    constructor: connections may be served at once."""

    def __init__(self, receive_buffer: Optional[int] = None) -> None:
        self._lock = threading.Lock()
        self._accepted = 0
        self._sockets: list[socket.socket] = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        if receive_buffer is not None:
            # Accepted sockets take the listener's size: a connection no
            # longer read stalls its sender soon rather than after megabytes.
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def accepted(self) -> int:
        with self._lock:
            return self._accepted

    def __enter__(self) -> "LoopbackProxy":
        return self

    def __exit__(self, *_: object) -> None:
        self._release()
        self._listener.close()
        with self._lock:
            for sock in self._sockets:
                sock.close()

    def _release(self) -> None:
        """Lets go of connections the proxy holds back (none here)."""

    def _keep(self, sock: socket.socket) -> None:
        with self._lock:
            self._sockets.append(sock)

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._accepted += 1
                self._sockets.append(client)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client: socket.socket) -> None:
        raise NotImplementedError

    @staticmethod
    def _pipe(source: socket.socket, sink: socket.socket) -> None:
        """Passes what `source` sends on to `sink` until it ends."""
        try:
            while data := source.recv(65536):
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass
