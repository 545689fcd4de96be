"""Which bucket and key a request addresses, and which operation serves it.

Virtual-host style: a Host with more labels than the base host (by default
"localhost"), such as "photos.localhost:8080", addresses the bucket named by
its first label; the path is the key. A Host that is the base host itself or
an IP address is the service endpoint: "/" lists buckets, "/_emulator/..."
is the admin API (bucket names cannot start with "_"), and any other path is
path style, "/bucket/key".
"""

from __future__ import annotations

import enum
import ipaddress
from dataclasses import dataclass
from typing import Awaitable, Callable, Optional
from urllib.parse import unquote

from aiohttp import web

ADMIN_PREFIX = "/_emulator/"

# Query parameters that turn a request into another operation than the plain
# object or bucket one. Without a handler registered for them, the request is
# answered "not implemented" instead of being mistaken for a plain GET or PUT.
SUBRESOURCES = frozenset({
    "acl", "append", "copyobject", "delete", "list-type", "metadata", "modify", "rename",
    "stat", "tagging", "uploadId", "uploads", "versions",
})


class Scope(enum.Enum):
    SERVICE = "service"
    BUCKET = "bucket"
    OBJECT = "object"
    ADMIN = "admin"


@dataclass(frozen=True)
class Target:
    scope: Scope
    path: str  # decoded request path
    bucket: Optional[str] = None
    key: Optional[str] = None


def bucket_from_host(host: Optional[str], base_host: str) -> Optional[str]:
    """The bucket a virtual-host style Host header names, or None."""
    if not host:
        return None
    name = _strip_port(host)
    try:
        ipaddress.ip_address(name)
        return None
    except ValueError:
        pass
    labels = name.split(".")
    if len(labels) > len(base_host.split(".")) and labels[0]:
        return labels[0]
    return None


def _strip_port(host: str) -> str:
    if host.startswith("["):
        return host[1:host.find("]")] if "]" in host else host[1:]
    return host.rsplit(":", 1)[0] if host.count(":") == 1 else host


def resolve(host: Optional[str], raw_path: str, base_host: str) -> Target:
    path = unquote(raw_path.split("?", 1)[0])
    bucket = bucket_from_host(host, base_host)
    if bucket is not None:
        key = path[1:]
        return Target(Scope.OBJECT if key else Scope.BUCKET, path, bucket, key or None)
    if path.startswith(ADMIN_PREFIX):
        return Target(Scope.ADMIN, path)
    bucket, _, key = path[1:].partition("/")
    if not bucket:
        return Target(Scope.SERVICE, path)
    return Target(Scope.OBJECT if key else Scope.BUCKET, path, bucket, key or None)


Handler = Callable[[web.Request, Target], Awaitable[web.StreamResponse]]


@dataclass(frozen=True)
class Operation:
    name: str
    scope: Scope
    method: str
    handler: Handler
    query: Optional[str] = None  # the subresource parameter that selects it
    header: Optional[str] = None  # a request header that selects it (lower case)

    def fits(self, query_names: frozenset[str], header_names: frozenset[str]) -> bool:
        return ((self.query is None or self.query in query_names)
                and (self.header is None or self.header in header_names))


class Operations:
    """The registry of service operations, filled by the handler modules."""

    def __init__(self) -> None:
        self._operations: list[Operation] = []

    def add(self, name: str, scope: Scope, method: str, handler: Handler,
            query: Optional[str] = None, header: Optional[str] = None) -> None:
        self._operations.append(Operation(name, scope, method, handler, query,
                                          header.lower() if header else None))

    def find(self, scope: Scope, method: str, query_names: frozenset[str],
             header_names: frozenset[str] = frozenset()) -> Optional[Operation]:
        """The most specific operation that fits: selected by query and header, then
        by query, then by header, then the plain one."""
        fitting = [op for op in self._operations
                   if op.scope == scope and op.method == method
                   and op.fits(query_names, header_names)]
        fitting.sort(key=lambda op: (op.query is None, op.header is None))
        selecting = SUBRESOURCES | {op.query for op in self._operations if op.query}
        for operation in fitting:
            # A plain operation must not serve a subresource nobody handles.
            if operation.query is None and query_names & selecting:
                return None
            return operation
        return None
