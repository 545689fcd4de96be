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

from loopback_proxy import LoopbackProxy


class GatedProxy(LoopbackProxy):
    def __init__(self, upstream_port: int) -> None:
        self.upstream_port = upstream_port
        self._opened = threading.Event()
        super().__init__()

    def open(self) -> None:
        self._opened.set()

    def _release(self) -> None:
        self._opened.set()

    def _serve(self, client: socket.socket) -> None:
        self._opened.wait()
        try:
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
        except OSError:
            client.close()
            return
        self._keep(upstream)
        threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()
        self._pipe(client, upstream)
