"""Driving the in-house face and the discovery stand-ins from Python tests.

    with InhouseEmulator(faces=3) as emulator:
        emulator.register_service("svc", emulator.faces, weights=[100, 100, 0])
        emulator.set_naming("bkt", quib="svc")
        emulator.inject_inhouse(port=emulator.faces[0], status=503)
        emulator.set_face(emulator.faces[1], up=False)
        [r.port for r in emulator.inhouse_requests()]

`signed_request` sends one request signed with the V1 signature, for tests
of the face itself.
"""

from __future__ import annotations

import json
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Optional

from .control import _OPENER, AdminResponse, Emulator, LoggedRequest
from .inhouse_signature import SIGNED_HEADERS, signature, string_to_sign


class InhouseEmulator(Emulator):
    def __init__(self, *args: str, faces: int = 1, discovery: bool = True) -> None:
        extra = ["--inhouse-faces", str(faces)] + (["--discovery"] if discovery else [])
        super().__init__(*extra, *args)
        described = self._admin_ok("GET", "inhouse").json()
        self.faces: list[int] = described["faces"]
        self.agent_port: int = described["agent"]
        self.naming_port: int = described["naming"]

    def face_endpoint(self, index: int = 0) -> str:
        return f"http://127.0.0.1:{self.faces[index]}"

    def face_address(self, index: int = 0) -> str:
        return f"127.0.0.1:{self.faces[index]}"

    def _json(self, method: str, path: str, document: Any = None) -> AdminResponse:
        body = json.dumps(document).encode() if document is not None else None
        return self._admin_ok(method, path, body, {"Content-Type": "application/json"})

    # The face.

    def inject_inhouse(self, port: Optional[int] = None, **fault: Any) -> int:
        if port is not None:
            fault["port"] = port
        return int(self._json("POST", "inhouse/faults", fault).json()["faults"][0]["id"])

    def clear_inhouse_faults(self) -> None:
        self._admin_ok("DELETE", "inhouse/faults")

    def start_inhouse_chaos(self, **settings: Any) -> dict[str, Any]:
        """Faults at random on every face from now on (see tests/emulator/chaos.py)."""
        return self._json("POST", "inhouse/chaos", settings).json()

    def stop_inhouse_chaos(self) -> dict[str, Any]:
        """No more random faults on the faces; returns their settings and hits by kind."""
        described = self._admin_ok("GET", "inhouse/chaos").json()
        self._admin_ok("DELETE", "inhouse/chaos")
        return described

    def inhouse_requests(self) -> list[LoggedRequest]:
        records = self._admin_ok("GET", "inhouse/requests").json()["requests"]
        return [LoggedRequest(raw) for raw in records]

    def clear_inhouse_requests(self) -> None:
        self._admin_ok("DELETE", "inhouse/requests")

    def set_face(self, port: int, up: bool) -> None:
        self._json("PUT", f"inhouse/faces/{port}", {"up": up})

    # Discovery.

    def register_service(self, name: str, ports: list[int], weights: Optional[list[Any]] = None,
                         status: Optional[int] = None, body: str = "") -> None:
        endpoints = [{"port": port, "weight": (weights[i] if weights else 100)}
                     for i, port in enumerate(ports)]
        document: dict[str, Any] = {"endpoints": endpoints, "body": body}
        if status is not None:
            document["status"] = status
        self._json("PUT", f"inhouse/agent/services/{urllib.parse.quote(name, safe='')}", document)

    def agent_requests(self) -> list[dict[str, Any]]:
        return self._admin_ok("GET", "inhouse/agent/requests").json()["requests"]

    def set_naming(self, bucket: str, quib: Optional[str] = None, idc: str = "",
                   cluster: str = "", update_time: Optional[int] = None,
                   status: Optional[int] = None) -> None:
        if status is not None:
            document: dict[str, Any] = {"status": status}
        else:
            entries = [{"quib": quib or "", "weight": 100, "idc": idc, "cluster": cluster}]
            document = {"quib_info": {"quib": entries, "endpoint_weight": 100,
                                      "update_time": update_time or int(time.time() * 1000)}}
        self._json("PUT", f"inhouse/naming/{urllib.parse.quote(bucket, safe='')}", document)

    def naming_requests(self) -> list[dict[str, Any]]:
        return self._admin_ok("GET", "inhouse/naming/requests").json()["requests"]

    # Signed requests to the face.

    @staticmethod
    def signed_headers(method: str, bucket: str, key: str = "",
                       query: Optional[list[tuple[str, str]]] = None,
                       headers: Optional[dict[str, str]] = None, ak: str = "", sk: str = "",
                       expiration: Optional[int] = None) -> dict[str, str]:
        """The headers with the V1 signature added (none without `sk`)."""
        headers = dict(headers or {})
        if sk:
            expires = expiration if expiration is not None else int(time.time()) + 3600
            signed = sorted((name.lower(), value) for name, value in headers.items()
                            if name.lower() in SIGNED_HEADERS)
            text = string_to_sign(method, f"/{bucket}" + (f"/{key}" if key else ""), query or [],
                                  signed, expires)
            date = time.strftime("%Y%m%d", time.gmtime())
            headers["X-Yorv-Signature"] = (
                f"YORV-HMAC-SHA256 expiration={expires},signame=,signature={signature(sk, text)},"
                f"credentials={ak}/{date}//yorv/sig_request")
        return headers

    def signed_request(self, method: str, bucket: str, key: str = "",
                       query: Optional[list[tuple[str, str]]] = None,
                       headers: Optional[dict[str, str]] = None, body: bytes = b"",
                       ak: str = "", sk: str = "", face: int = 0,
                       expiration: Optional[int] = None) -> AdminResponse:
        query = query or []
        path = f"/{bucket}" + (f"/{urllib.parse.quote(key, safe='/')}" if key else "")
        headers = self.signed_headers(method, bucket, key, query, headers, ak, sk, expiration)
        url = self.face_endpoint(face) + path
        if query:
            url += "?" + urllib.parse.urlencode(query)
        request = urllib.request.Request(url, data=body if method in ("PUT", "POST") else None,
                                         method=method, headers=headers)
        try:
            with _OPENER.open(request, timeout=30) as answer:
                return AdminResponse(answer.status, dict(answer.headers), answer.read())
        except urllib.error.HTTPError as error:
            return AdminResponse(error.code, dict(error.headers), error.read())
