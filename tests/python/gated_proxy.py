"""A loopback TCP proxy that takes connections but passes nothing on until
it is opened: a server that accepted a request and does not answer yet.
`accepted` counts the connections taken, so a test can wait until a client
is held there.

    with GatedProxy(port) as proxy:
        ...  # a client of proxy.port waits
        proxy.open()  # it is passed through from now on
"""

from __future__ import annotations

import socket
import threading


class GatedProxy:
    def __init__(self, upstream_port: int) -> None:
        self.upstream_port = upstream_port
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._opened = threading.Event()
        self._lock = threading.Lock()
        self._accepted = 0
        self._sockets: list[socket.socket] = []
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def accepted(self) -> int:
        with self._lock:
            return self._accepted

    def open(self) -> None:
        self._opened.set()

    def __enter__(self) -> "GatedProxy":
        return self

    def __exit__(self, *_: object) -> None:
        self._opened.set()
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
                self._accepted += 1
                self._sockets.append(client)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client: socket.socket) -> None:
        self._opened.wait()
        try:
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
        except OSError:
            client.close()
            return
        with self._lock:
            self._sockets.append(upstream)
        threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()
        self._pipe(client, upstream)

    @staticmethod
    def _pipe(source: socket.socket, sink: socket.socket) -> None:
        try:
            while data := source.recv(65536):
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass
