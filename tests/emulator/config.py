"""Start-up options and object seeding."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from .credentials import AuthSettings

_SIZE = re.compile(r"(\d+)([KMG]i?B?)?", re.IGNORECASE)
_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}
# The largest source a single copy request takes, as the service has it;
# larger objects are copied part by part.
DEFAULT_SINGLE_COPY_MAX = 5 * (1 << 30)
# Seeded content repeats the bytes 0..250: a prime period makes any offset
# error visible, and a test in any language can rebuild the expected bytes as
# (offset % 251).
PATTERN_PERIOD = 251


@dataclass(frozen=True)
class SeedObject:
    bucket: str
    key: str
    size: Optional[int] = None  # generated content of this size ...
    source: Optional[Path] = None  # ... or the content of this file

    def content(self) -> bytes:
        if self.source is not None:
            return self.source.read_bytes()
        assert self.size is not None
        return pattern_bytes(self.size)


def pattern_bytes(size: int, offset: int = 0) -> bytes:
    """Seeded content: byte i of the object is i % 251."""
    period = bytes(range(PATTERN_PERIOD))
    start = offset % PATTERN_PERIOD
    repeats = (start + size) // PATTERN_PERIOD + 1
    return (period * repeats)[start:start + size]


def parse_seed(text: str) -> SeedObject:
    """Reads "bucket/key=SIZE" (such as 5MiB) or "bucket/key=@FILE"."""
    target, separator, value = text.rpartition("=")
    bucket, slash, key = target.partition("/")
    if not separator or not slash or not bucket or not key or not value:
        raise ValueError(f"expected bucket/key=SIZE or bucket/key=@FILE, got {text!r}")
    if value.startswith("@"):
        return SeedObject(bucket, key, source=Path(value[1:]))
    match = _SIZE.fullmatch(value)
    if match is None:
        raise ValueError(f"bad size {value!r}: expected a byte count such as 1048576 or 1MiB")
    unit = (match.group(2) or "")[:1].lower()
    return SeedObject(bucket, key, size=int(match.group(1)) * _UNITS[unit])


@dataclass
class EmulatorConfig:
    host: str = "127.0.0.1"
    port: int = 0
    base_host: str = "localhost"
    buckets: list[str] = field(default_factory=list)
    seeds: list[SeedObject] = field(default_factory=list)
    request_log_limit: int = 10000
    chunk_size: int = 1 << 20
    exit_on_stdin_eof: bool = False
    verbose: bool = False
    auth: AuthSettings = field(default_factory=AuthSettings)  # as at start-up
    single_copy_max: int = DEFAULT_SINGLE_COPY_MAX  # as at start-up
    inhouse_faces: int = 0  # ports of the in-house face (inhouse.py)
    discovery: bool = False  # the discovery agent and naming service stand-ins
