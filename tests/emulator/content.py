"""Object bytes as an immutable list of shared segments.

An append, a completed multipart upload, a copy or a part copy builds new
content out of existing segments without copying their bytes, and a download
in progress keeps reading the segments it started with whatever happens to
the key meanwhile.
"""

from __future__ import annotations

import bisect
from typing import Iterable, Iterator

Segment = bytes | bytearray | memoryview


class Content:
    __slots__ = ("_segments", "_starts", "size")

    def __init__(self, segments: Iterable[Segment] = ()) -> None:
        kept = tuple(memoryview(segment).cast("B") for segment in segments if len(segment))
        starts = []
        position = 0
        for segment in kept:
            starts.append(position)
            position += len(segment)
        self._segments = kept
        self._starts = tuple(starts)
        self.size = position

    def __len__(self) -> int:
        return self.size

    def __repr__(self) -> str:
        return f"Content(size={self.size}, segments={len(self._segments)})"

    def views(self, first: int = 0, end: int | None = None) -> Iterator[memoryview]:
        """The bytes [first, end) as views into the segments, in order."""
        end = self.size if end is None else min(end, self.size)
        if first >= end:
            return
        index = bisect.bisect_right(self._starts, first) - 1
        while first < end:
            start = self._starts[index]
            segment = self._segments[index]
            stop = min(len(segment), end - start)
            yield segment[first - start:stop]
            first = start + stop
            index += 1

    def slice(self, first: int, end: int) -> "Content":
        """Content that shares the bytes [first, end) of this one."""
        return Content(self.views(first, end))

    def __add__(self, other: "Content") -> "Content":
        return Content((*self._segments, *other._segments))

    def to_bytes(self) -> bytes:
        return b"".join(self.views())


EMPTY = Content()
