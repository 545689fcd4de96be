"""What the in-house face's answers look like.

Errors: status, "x-yorv-ec" and a JSON body {"Success": 0, "error": {"code":
STATUS, "message", "ec", "request_id"}} with its Content-Length. Answers of
listings and of a multipart start: {"success": 0, "payload": {...}}. Times:
RFC 2822 (HTTP dates) in headers and object listings, RFC 3339 in the file
status and the multipart listing.
"""

from __future__ import annotations

import json
from datetime import datetime, timezone
from typing import Any, Optional

from aiohttp import web

from . import errors
from .object_wire import http_date

ENVELOPE_SUCCESS = 0


def error_body(error: errors.ServiceError, request_id: Optional[str]) -> bytes:
    return json.dumps({"Success": 0, "error": {
        "code": error.status, "message": error.message, "ec": error.ec,
        "request_id": request_id or ""}}).encode()


def error_response(error: errors.ServiceError, request_id: Optional[str]) -> web.Response:
    response = web.Response(status=error.status, body=error_body(error, request_id),
                            content_type="application/json")
    if error.ec:
        response.headers["x-yorv-ec"] = error.ec
    for name, value in error.headers.items():
        response.headers[name] = value
    return response


def envelope(payload: dict[str, Any]) -> web.Response:
    return web.Response(body=json.dumps({"success": ENVELOPE_SUCCESS, "payload": payload}).encode(),
                        content_type="application/json")


def bare(document: dict[str, Any]) -> web.Response:
    return web.Response(body=json.dumps(document).encode(), content_type="application/json")


def rfc2822(moment: datetime) -> str:
    return http_date(moment)


def rfc3339(moment: datetime) -> str:
    return moment.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
