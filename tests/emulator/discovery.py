"""Stand-ins of the discovery agent and of the naming service.

Agent: GET /v1/lookup/name?name=NAME[&addr-family=..&unique=..&cluster=..]
answers the JSON array of the endpoints registered under NAME (the name as
the client sends it, ".service.IDC" included, else the part before
".service."): [{"Host", "Port", "Tags"}],
with "X-Consul-Result-Hash"; a request carrying the current hash gets 304.
An unknown name answers []. A service can be made to fail with a status.
The naming service's own name, "yorv.access.vexo", is registered at start.

Naming service: GET /vexo/GetQUIBInfo?bucket=B&idc=I answers what was set
for the bucket ({"quib_info": {"quib": [...], "update_time": N}}), or 404
without information; it too can be made to fail with a status.

Both keep a log of the requests they got (query and headers), for tests.
"""

from __future__ import annotations

import hashlib
import json
import time
from typing import Any, Optional

from aiohttp import web

VEXO_NAME = "yorv.access.vexo"


class Service:
    def __init__(self, endpoints: list[dict[str, Any]], status: Optional[int] = None,
                 body: str = "") -> None:
        self.endpoints = endpoints
        self.status = status
        self.body = body

    def answer(self) -> list[dict[str, Any]]:
        return [{"Host": e.get("host", "127.0.0.1"), "Port": e["port"],
                 "Tags": ({"weight": str(e["weight"])} if e.get("weight") is not None else {})
                 | dict(e.get("tags", {}))}
                for e in self.endpoints]

    def result_hash(self) -> str:
        return hashlib.sha1(json.dumps(self.answer(), sort_keys=True).encode()).hexdigest()


def parse_service(document: Any) -> Service:
    if not isinstance(document, dict) or set(document) - {"endpoints", "status", "body"}:
        raise ValueError("a service is {\"endpoints\": [...], \"status\": N, \"body\": TEXT}")
    endpoints = document.get("endpoints", [])
    if not isinstance(endpoints, list):
        raise ValueError("endpoints is a list")
    for endpoint in endpoints:
        if (not isinstance(endpoint, dict) or not isinstance(endpoint.get("port"), int)
                or set(endpoint) - {"host", "port", "weight", "tags"}):
            raise ValueError(f"bad endpoint {endpoint!r}: needs an integer port")
    status = document.get("status")
    if status is not None and (not isinstance(status, int) or not 300 <= status <= 599):
        raise ValueError("status is between 300 and 599")
    body = document.get("body", "")
    if not isinstance(body, str):
        raise ValueError("body is a text")
    return Service(endpoints, status, body)


class DiscoveryState:
    def __init__(self) -> None:
        self.services: dict[str, Service] = {}
        self.naming: dict[str, dict[str, Any]] = {}  # bucket -> {"status": N} or {"document": {...}}
        self.naming_failure: Optional[int] = None
        self.agent_requests: list[dict[str, Any]] = []
        self.naming_requests: list[dict[str, Any]] = []
        self.naming_port = 0

    def reset(self) -> None:
        self.services.clear()
        self.naming.clear()
        self.naming_failure = None
        self.agent_requests.clear()
        self.naming_requests.clear()
        self.register_naming()

    def register_naming(self) -> None:
        if self.naming_port:
            self.services[VEXO_NAME] = Service([{"port": self.naming_port, "weight": 100}])


def _logged(request: web.Request) -> dict[str, Any]:
    return {"path": request.path, "query": [[k, v] for k, v in request.query.items()],
            "headers": [[k, v] for k, v in request.headers.items()], "time": time.time()}


def agent_app(state: DiscoveryState) -> web.Application:
    async def lookup(request: web.Request) -> web.StreamResponse:
        state.agent_requests.append(_logged(request))
        name = request.query.get("name", "")
        # "{name}.service.{idc}" finds a service registered under the
        # whole text, else under {name}: one stand-in serves every idc.
        service = state.services.get(name)
        if service is None:
            service = state.services.get(name.split(".service.")[0], Service([]))
        if service.status is not None:
            return web.Response(status=service.status, text=service.body)
        result_hash = service.result_hash()
        headers = {"X-Consul-Result-Hash": result_hash}
        if request.headers.get("X-Consul-Result-Hash") == result_hash:
            return web.Response(status=304, headers=headers)
        return web.Response(body=json.dumps(service.answer()).encode(), headers=headers,
                            content_type="application/json")

    app = web.Application()
    app.router.add_get("/v1/lookup/name", lookup)
    return app


def naming_app(state: DiscoveryState) -> web.Application:
    async def quib_info(request: web.Request) -> web.StreamResponse:
        state.naming_requests.append(_logged(request))
        if state.naming_failure is not None:
            return web.Response(status=state.naming_failure, text="naming service failure")
        answer = state.naming.get(request.query.get("bucket", ""))
        if answer is None:
            return web.Response(status=404, text="no information")
        if "status" in answer:
            return web.Response(status=answer["status"], text="naming service failure")
        return web.Response(body=json.dumps(answer["document"]).encode(),
                            content_type="application/json")

    async def elsewhere(request: web.Request) -> web.StreamResponse:
        # A gateway path, or anything else: logged, without information.
        state.naming_requests.append(_logged(request))
        return web.Response(status=404, text="no information")

    app = web.Application()
    app.router.add_get("/vexo/GetQUIBInfo", quib_info)
    app.router.add_route("*", "/{tail:[\s\S]*}", elsewhere)
    return app
