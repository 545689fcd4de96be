"""Single byte ranges of the Range request header."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional

from . import errors

if TYPE_CHECKING:
    from .faults import Fault

_SINGLE_RANGE = re.compile(r"bytes=(\d*)-(\d*)")


@dataclass(frozen=True)
class ByteRange:
    first: int
    last: int  # inclusive

    @property
    def length(self) -> int:
        return self.last - self.first + 1

    def content_range(self, size: int) -> str:
        return f"bytes {self.first}-{self.last}/{size}"


def parse_range(header: Optional[str], size: int) -> Optional[ByteRange]:
    """The range to serve, or None for the whole object.

    A header that is absent, malformed or asks for several ranges is ignored,
    as HTTP allows. A well-formed range that selects no byte of the object
    raises InvalidRange (416).
    """
    if header is None:
        return None
    match = _SINGLE_RANGE.fullmatch(header.strip())
    if match is None:
        return None
    first_text, last_text = match.groups()
    if not first_text and not last_text:
        return None
    if not first_text:
        suffix = int(last_text)
        if suffix == 0 or size == 0:
            raise errors.invalid_range(size)
        return ByteRange(max(size - suffix, 0), size - 1)
    first = int(first_text)
    last = int(last_text) if last_text else size - 1
    if last_text and last < first:
        return None
    if first >= size:
        raise errors.invalid_range(size)
    return ByteRange(first, min(last, size - 1))


def faulted_range(fault: Optional["Fault"], byte_range: Optional[ByteRange],
                  size: int) -> Optional[ByteRange]:
    """The range actually served when a range fault applies to a ranged GET.

    "range_ignored" serves the whole object (None: a 200 answer);
    "range_shift" moves the range, kept within the object; "body_short_after"
    keeps only its first bytes. The Content-Range then names what is served.
    """
    if fault is None or byte_range is None or not fault.changes_range:
        return byte_range
    if fault.range_ignored:
        return None
    first, last = byte_range.first, byte_range.last
    if fault.range_shift is not None:
        first = min(max(first + fault.range_shift, 0), size - 1)
        last = min(max(last + fault.range_shift, first), size - 1)
    if fault.body_short_after is not None:
        last = min(last, first + max(fault.body_short_after, 1) - 1)
    return ByteRange(first, last)
