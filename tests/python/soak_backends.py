"""The backends the soak (tests/python/soak.py) runs against, each on the
emulator's face for it: how to build its clients, the calls it takes (what
README says a backend refuses is left out), and how to look at its storage
and its random faults past any fault.

    with Backend.start("drell") as backend:
        run_soak(yorv, backend, seconds)
"""

from __future__ import annotations

import json
import urllib.parse
from typing import Any, Iterator, Optional

from tests.emulator.control import Emulator
from tests.emulator.inhouse_control import InhouseEmulator

REGION = "demo-region"
AK = "AKSOAKBACKEND"
SK = "SKSOAKBACKENDSECRET"
ALL_CALLS = ("read", "ranges", "shared", "batch", "put", "stream", "append", "rename", "delete",
             "bucket")


class Backend:
    """The public backend on the emulator's main face."""

    name = "public"
    calls = ALL_CALLS
    # Whether puts may forbid overwriting.
    conditional_writes = True
    bucket = "soak-flat"
    # The bucket the listing soak (tests/python/soak_listing.py) fills and
    # lists, and the listing arguments the backend refuses.
    list_bucket = "soak-list"
    list_refuses: frozenset[str] = frozenset()

    def __init__(self, emulator: Emulator, endpoint: Optional[str] = None,
                 credentials: tuple[str, str, str] = (REGION, AK, SK)) -> None:
        self.emulator = emulator
        self.endpoint = endpoint or emulator.endpoint
        self.credentials = credentials

    @staticmethod
    def start(name: str) -> "Backend":
        """A backend on an emulator process of its own; a context manager
        that stops the process."""
        if name == "drell":
            return DrellBackend(Emulator("--drell", "--ak", AK, "--sk", SK, "--space",
                                         DrellBackend.bucket))
        if name == "inhouse":
            return InhouseBackend(InhouseEmulator("--ak", AK, "--sk", SK, faces=1))
        return Backend(Emulator())

    def __enter__(self) -> "Backend":
        return self

    def __exit__(self, *_: Any) -> None:
        self.emulator.__exit__(None, None, None)

    # ---- clients ----

    def options(self) -> dict[str, Any]:
        return {}

    def client(self, yorv: Any) -> Any:
        region, ak, sk = self.credentials
        return yorv.YorvClient(region, self.endpoint, ak, sk, **self.options())

    def async_client(self, yorv: Any) -> Any:
        region, ak, sk = self.credentials
        return yorv.YorvAsyncClient(region, self.endpoint, ak, sk, **self.options())

    # ---- storage, past any fault ----

    def prepare(self) -> None:
        self.emulator.create_bucket(self.bucket)

    def _stored_path(self, key: str, bucket: Optional[str] = None) -> str:
        """The admin path of the object under `key` (in `bucket`, else the soak's)."""
        return self.emulator._object_path(bucket or self.bucket, key)

    def put_stored(self, key: str, data: bytes, bucket: Optional[str] = None) -> None:
        """Stores an object past any fault, creating its bucket."""
        answer = self.emulator.admin("PUT", self._stored_path(key, bucket), data)
        if answer.status != 200:
            raise RuntimeError(f"admin put of {key}: {answer.status} {answer.body[:200]!r}")

    def stored(self, key: str) -> Optional[bytes]:
        return self.stored_in(key, self.bucket)

    def stored_in(self, key: str, bucket: str) -> Optional[bytes]:
        answer = self.emulator.admin("GET", self._stored_path(key, bucket))
        if answer.status == 404:
            return None
        if answer.status != 200:
            raise RuntimeError(f"admin look at {key}: {answer.status} {answer.body[:200]!r}")
        return answer.body

    def make_appendable(self, key: str) -> None:
        self.emulator.put_object(self.bucket, key, b"", {"x-emulator-appendable": "true"})

    def has_bucket(self, name: str) -> bool:
        return self.emulator.has_bucket(name)

    def known_uploads(self) -> list[dict[str, Any]]:
        """Uploads in progress whose id reached the client."""
        return [upload for upload in self.emulator.uploads() if upload["announced"]]

    # ---- random faults ----

    def start_chaos(self, **settings: Any) -> None:
        self.emulator.start_chaos(**settings)

    def stop_chaos(self) -> dict[str, int]:
        return self.emulator.stop_chaos()["hits"]


class InhouseBackend(Backend):
    """The in-house service (cloud_type="qorvel_yorv") on the in-house face,
    reached at a fixed endpoint; it has no bucket calls."""

    name = "inhouse"
    calls = tuple(call for call in ALL_CALLS if call != "bucket")
    emulator: InhouseEmulator

    def __init__(self, emulator: InhouseEmulator) -> None:
        super().__init__(emulator, emulator.face_endpoint(0))

    def options(self) -> dict[str, Any]:
        return {"cloud_type": "qorvel_yorv"}

    def start_chaos(self, **settings: Any) -> None:
        self.emulator.start_inhouse_chaos(**settings)

    def stop_chaos(self) -> dict[str, int]:
        return self.emulator.stop_inhouse_chaos()["hits"]


class DrellBackend(Backend):
    """Drell (cloud_type="drell") on the Drell face: a bucket is a namespace
    "INSTANCE#SPACE"; appends, bucket calls and conditional writes are
    refused."""

    name = "drell"
    calls = tuple(call for call in ALL_CALLS if call not in ("append", "bucket"))
    conditional_writes = False
    bucket = "soak#flat"
    list_bucket = bucket
    list_refuses = frozenset({"start_after"})

    def options(self) -> dict[str, Any]:
        return {"cloud_type": "drell"}

    def prepare(self) -> None:
        pass  # the space is made at the start

    def _stored_path(self, key: str, bucket: Optional[str] = None) -> str:
        instance, _, space = (bucket or self.bucket).partition("#")
        return "files/" + "/".join(urllib.parse.quote(part, safe="")
                                   for part in (instance, space)) + \
            "/" + urllib.parse.quote(key, safe="/")

    def make_appendable(self, key: str) -> None:
        raise AssertionError("Drell has no appends")

    def has_bucket(self, name: str) -> bool:
        raise AssertionError("Drell has no bucket calls")

    def known_uploads(self) -> list[dict[str, Any]]:
        answer = self.emulator.admin("GET", "uploads")
        return [upload for upload in json.loads(answer.body)["uploads"] if upload["announced"]]


BACKENDS = ("public", "inhouse", "drell")


def each_backend(names: tuple[str, ...] = BACKENDS) -> Iterator[Backend]:
    for name in names:
        with Backend.start(name) as backend:
            yield backend
