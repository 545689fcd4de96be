"""The log of received service requests (admin requests are not logged).

Each record is a JSON-ready dict: "seq", "request_id", "method", "path"
(decoded), "raw_path" (as sent, without query), "raw_query" (as sent, after
the "?"), "query" (list of [name, value] in order), "headers" (list of [name,
value] in order, names as sent),
"bucket", "key", "operation", "status", "body_size" (request body bytes
read), "fault" (id of the fault applied, or null), "auth" (the signature
outcome: {"kind": "header" | "query" | "anonymous", "checked": whether
signatures were being checked, "access_key", "error": the refusal's code or
null}), "time" (seconds since the epoch when the request arrived, for
diagnostics), and "answer_dropped" (true) when a fault closed the connection
instead of answering, and "client_gone" (true) when the client hung up while a
head delay held the answer back.

Headers are kept whole, secrets included: this is a test server, and tests
assert on exactly what the client sent (x-sdk-retry-count, x-yorv-date...).
"""

from __future__ import annotations

import time
from collections import deque
from typing import Any, Optional

from aiohttp import web

Record = dict[str, Any]


class RequestLog:
    def __init__(self, limit: int) -> None:
        self._records: deque[Record] = deque(maxlen=limit)
        self._seq = 0

    def open(self, request: web.Request, request_id: str, path: str, bucket: Optional[str],
             key: Optional[str], operation: str) -> Record:
        """Starts the record of a request; the caller fills in its outcome."""
        self._seq += 1
        record: Record = {
            "seq": self._seq,
            "request_id": request_id,
            "method": request.method,
            "path": path,
            "raw_path": request.raw_path.split("?", 1)[0],
            "raw_query": request.raw_path.partition("?")[2],
            "query": [[name, value] for name, value in request.query.items()],
            "headers": [[name.decode("latin-1"), value.decode("latin-1")]
                        for name, value in request.raw_headers],
            "bucket": bucket,
            "key": key,
            "operation": operation,
            "status": None,
            "body_size": 0,
            "fault": None,
            "auth": None,
            "time": time.time(),
        }
        self._records.append(record)
        return record

    def records(self) -> list[Record]:
        return list(self._records)

    def clear(self) -> None:
        self._records.clear()
