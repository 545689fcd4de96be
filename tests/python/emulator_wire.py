"""Plain HTTP exchanges with the emulator, for the emulator's own tests.

Each call opens a fresh connection to 127.0.0.1 and sends the Host header of
a bucket (virtual-host style) or of the bare endpoint, so tests see exactly
the bytes the emulator answers with.
"""

from __future__ import annotations

import base64
import hashlib
import http.client
import json
from dataclasses import dataclass
from typing import Iterable, Optional

from tests.emulator.control import Emulator


@dataclass
class Reply:
    status: int
    headers: http.client.HTTPMessage
    body: bytes

    def error(self) -> dict:
        assert self.headers["Content-Type"].startswith("application/json")
        return json.loads(self.body)

    def json(self) -> dict:
        assert self.status == 200, (self.status, self.body)
        assert self.headers["Content-Type"].startswith("application/json")
        return json.loads(self.body)


def damaged_listing(whole: bytes, fetch) -> str:
    """One listing answer under a listing fault: `fetch()` asks for it, and
    what came must be part of `whole`. Gives the kind seen: "list_cut" (the
    connection closed within the body) or "list_short" (a 200 whose body
    ends early, framed to its length)."""
    try:
        got = fetch()
    except http.client.IncompleteRead as error:
        assert whole.startswith(error.partial)
        return "list_cut"
    assert got.status == 200
    assert whole.startswith(got.body) and got.body != whole
    assert int(got.headers["Content-Length"]) == len(got.body)
    return "list_short"


def md5_base64(data: bytes) -> str:
    return base64.b64encode(hashlib.md5(data).digest()).decode()


def compact(document: object) -> bytes:
    """A JSON request body as the client writes it."""
    return json.dumps(document, separators=(",", ":")).encode()


def call(emulator: Emulator, method: str, path: str = "/", bucket: Optional[str] = None,
         body: Optional[bytes | Iterable[bytes]] = None,
         headers: Optional[dict[str, str]] = None, chunked: bool = False) -> Reply:
    """One request on a fresh connection, to a bucket host or the bare endpoint."""
    connection = http.client.HTTPConnection("127.0.0.1", emulator.port, timeout=30)
    host = emulator.bucket_host(bucket) if bucket else f"localhost:{emulator.port}"
    try:
        connection.request(method, path, body=body, headers={"Host": host, **(headers or {})},
                           encode_chunked=chunked)
        response = connection.getresponse()
        return Reply(response.status, response.headers, response.read())
    finally:
        connection.close()
