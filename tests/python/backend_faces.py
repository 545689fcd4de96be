"""A backend's face as a test of held calls sees it, the in-house one found
through discovery: the options and environment of a client of it, how its
answers are held and released, its request log, and what it stores."""

from __future__ import annotations

import os
import time
import uuid
from typing import Optional

import pytest

from test_processes import PROCESS_LIMIT

IDC = "dc1"


class Face:
    """The backend's face as a test of a held call sees it: where its
    client points, how its answers are held, and what it stores."""

    def __init__(self, backend) -> None:
        self.backend = backend
        self.name = backend.name
        self.bucket = backend.bucket
        self.env = dict(os.environ)
        region, ak, sk = backend.credentials
        self.options = {"region": region, "endpoint": backend.endpoint, "ak": ak, "sk": sk,
                        **backend.options()}
        if self.name == "inhouse":
            emulator = backend.emulator
            service = f"svc-{uuid.uuid4().hex[:12]}"
            emulator.register_service(service, emulator.faces)
            emulator.set_naming(self.bucket, quib=service)
            self.env.update(CONSUL_HTTP_HOST="127.0.0.1",
                            CONSUL_HTTP_PORT=str(emulator.agent_port))
            self.env.pop("TEST_YORVAPI_ADDR", None)
            self.options.update(region="", endpoint="", service_name="configured", idc=IDC)

    def hold(self, **fault) -> None:
        if self.name == "inhouse":
            self.backend.emulator.inject_inhouse(**fault)
        else:
            self.backend.emulator.inject(**fault)

    def release(self) -> None:
        if self.name == "inhouse":
            self.backend.emulator.clear_inhouse_faults()
        else:
            self.backend.emulator.clear_faults()

    def requests(self):
        emulator = self.backend.emulator
        return emulator.inhouse_requests() if self.name == "inhouse" else emulator.requests()

    def wait_for(self, operation: str, count: int = 1, key: Optional[str] = None) -> None:
        """Waits until `count` requests of `operation` (for `key`, when
        given) reached the face."""
        deadline = time.monotonic() + PROCESS_LIMIT
        while sum(r.operation == operation and key in (None, r.key)
                  for r in self.requests()) < count:
            assert time.monotonic() < deadline, f"no {operation} request arrived"
            time.sleep(0.05)

    def store(self, key: str, data: bytes) -> None:
        self.backend.put_stored(key, data)

    def stored(self, key: str) -> Optional[bytes]:
        return self.backend.stored(key)

    def whole_or_absent(self, key: str, data: bytes) -> bool:
        """Whether `key` is stored; fails when it holds anything but `data`."""
        found = self.stored(key)
        assert found is None or found == data, f"{key} holds {len(found)} other bytes"
        return found is not None


@pytest.fixture
def face(backend) -> Face:
    backend.prepare()
    return Face(backend)
