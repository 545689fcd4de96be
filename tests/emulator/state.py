"""The emulator's shared state and the per-request exchange record."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Optional

from aiohttp import web

from .chaos import Chaos
from .config import EmulatorConfig
from .credentials import AuthSettings
from .faults import Fault, FaultBook
from .request_log import Record, RequestLog
from .routing import Operations, Target
from .signature import AuthOutcome
from .store import Store, make_object


DEFAULT_REGION = "local"


class EmulatorState:
    def __init__(self, config: EmulatorConfig, operations: Operations) -> None:
        self.config = config
        self.operations = operations
        self.store = Store()
        self.faults = FaultBook()
        self.chaos = Chaos()
        self.log = RequestLog(config.request_log_limit)
        self.auth: AuthSettings = config.auth.copy()
        self.single_copy_max = config.single_copy_max
        # Faces started beside the public one (inhouse.py) and their resets.
        self.inhouse: Any = None
        self.on_reset: list[Callable[[], None]] = []
        self.seed()

    @property
    def region(self) -> str:
        """The region buckets report: the one signatures must name, if any."""
        return self.auth.region or DEFAULT_REGION

    def seed(self) -> None:
        for name in self.config.buckets:
            self.store.create_bucket(name, exist_ok=True)
        for seed in self.config.seeds:
            self.store.create_bucket(seed.bucket, exist_ok=True)
            self.store.put_object(seed.bucket, seed.key, make_object(seed.content()))

    def reset(self) -> None:
        """Back to the state at start-up: seeded content, no faults (random
        ones neither), empty log, the signing settings and limits of the
        command line."""
        self.store.clear()
        self.faults.clear()
        self.chaos = Chaos()
        self.log.clear()
        self.auth = self.config.auth.copy()
        self.single_copy_max = self.config.single_copy_max
        self.seed()
        for hook in self.on_reset:
            hook()


@dataclass
class Exchange:
    """What the dispatcher learned about one request, shared with its handler."""

    request_id: str
    target: Target
    record: Optional[Record] = None
    fault: Optional[Fault] = None
    auth: Optional[AuthOutcome] = None
    response: Optional[web.StreamResponse] = None  # once its head is being sent
    # The book whose clear ends this request's held answer; the public
    # face's when none is set.
    faults: Optional[FaultBook] = None
    # That book's clears when the request's fault was taken: a clear made
    # while its body still arrives ends its held answer too.
    clears_at_fault: Optional[int] = None

    @property
    def head_sent(self) -> bool:
        return self.response is not None

    def count_body(self, size: int) -> None:
        if self.record is not None:
            self.record["body_size"] += size


STATE = web.AppKey("state", EmulatorState)
EXCHANGE = web.RequestKey("exchange", Exchange)


def state_of(request: web.Request) -> EmulatorState:
    return request.app[STATE]


def exchange_of(request: web.Request) -> Exchange:
    return request[EXCHANGE]
