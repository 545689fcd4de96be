"""A soak under faults at random: threads of mixed calls on one client while
the emulator gives a share of the requests a fault of a random kind
(tests/emulator/chaos.py), each call's outcome checked against what storage
holds right after it (through the emulator's admin API, which no fault
touches). It runs on any backend of tests/python/soak_backends.py, with the
calls that backend takes.

Each thread owns its keys and buckets and keeps what it believes they hold.
A call that reports success must have done its work; one that fails must
have left storage as it was, unless its error says that the outcome is
unknown (then either state is right, and the thread believes what storage
shows). A read that ends without an error must have handed out exactly the
object's bytes (a ranged read outside a pass from offset 0 may carry a byte
the service flipped: no checksum covers it, and it is counted apart). A share of the threads can make their calls through the
asyncio client instead, some of them cancelled (tests/python/soak_async.py).
Shared by tests/python/test_soak.py and bench/bench_py_soak.py.
"""

from __future__ import annotations

import asyncio
import gc
import os
import random
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from tests.emulator.crc64 import crc64_python

UNKNOWN = "outcome unknown"
DEFAULT_LENGTH = 1179648
PART = 1 << 20
# Where write streams cut their bytes into writes: across part boundaries.
PIECES = (1, 1000, 65536, 700000, PART)
# The part sizes a ranged reader asks for (None: the client's).
READ_PART_SIZES = (None, 16384, 65536, 262144, PART)
# A call that takes longer than this has hung: far above any retry budget.
CALL_LIMIT = 120.0


@dataclass
class SoakReport:
    seconds: float = 0.0
    calls: Counter = field(default_factory=Counter)  # by kind
    failed: Counter = field(default_factory=Counter)  # by kind
    cancelled: Counter = field(default_factory=Counter)  # by kind (asyncio calls)
    errors: Counter = field(default_factory=Counter)  # by kind and text, shortened
    unknown: int = 0  # failures that said the outcome is unknown
    read_bytes: int = 0
    wrong_bytes: int = 0
    # Ranged reads outside a checked pass that got a byte the server flipped.
    flipped_ranged_reads: int = 0
    misreported: list[str] = field(default_factory=list)
    hung: list[str] = field(default_factory=list)
    leaked_threads: int = 0
    leaked_uploads: list[dict[str, Any]] = field(default_factory=list)
    faults: dict[str, int] = field(default_factory=dict)

    @property
    def total_calls(self) -> int:
        return sum(self.calls.values())

    def merge(self, other: "SoakReport") -> None:
        self.calls.update(other.calls)
        self.failed.update(other.failed)
        self.cancelled.update(other.cancelled)
        self.errors.update(other.errors)
        self.unknown += other.unknown
        self.read_bytes += other.read_bytes
        self.wrong_bytes += other.wrong_bytes
        self.flipped_ranged_reads += other.flipped_ranged_reads
        self.misreported += other.misreported

    def summary(self) -> str:
        return (f"{self.total_calls} calls in {self.seconds:.1f} s, failed {dict(self.failed)} "
                f"({self.unknown} unknown), cancelled {dict(self.cancelled)}, faults "
                f"{self.faults}, wrong bytes "
                f"{self.wrong_bytes} (ranged reads with a flipped byte, unverifiable: "
                f"{self.flipped_ranged_reads}), misreported {len(self.misreported)}, hung "
                f"{len(self.hung)}, leaked threads {self.leaked_threads}, leaked uploads "
                f"{len(self.leaked_uploads)}")


def native_threads() -> int:
    return len(os.listdir("/proc/self/task"))


def error_text(error: BaseException) -> str:
    """An error's message, or the whole error when its message is empty (a
    server error answered without one)."""
    message = getattr(error.args[0], "message", None) if error.args else None
    return str(message) if message else str(error)


def difference(now: Optional[bytes], data: bytes) -> str:
    """What storage (or a read) holds against the bytes it should."""
    if now is None:
        return "storage holds nothing"
    first = next((i for i, (a, b) in enumerate(zip(now, data)) if a != b), None)
    return f"storage holds {len(now)} bytes, first differing at {first}"


class ReadPass:
    """A pass that reads an object up to its size, as the common loop does:
    a failed read is asked again at its offset, a pass that failed its
    check is read again from offset 0, a few times."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.pieces: list[bytes] = []
        self.offset = 0
        self.retries = 4
        self.error: Optional[BaseException] = None
        self.ended = False

    def wanted(self) -> bool:
        return not self.ended and (self.offset < self.size or self.size == 0)

    def took(self, piece: Optional[bytes], error: Optional[BaseException]) -> None:
        if error is not None:
            self.retries -= 1
            if self.retries == 0:
                self.error, self.ended = error, True
            elif "mismatched crc64" in str(error.args[0].message):
                self.pieces, self.offset = [], 0
            return
        if piece is None:
            self.ended = True
            return
        self.pieces.append(piece)
        self.offset += len(piece)
        self.ended = self.size == 0

    def result(self) -> tuple[bytes, Optional[BaseException]]:
        return b"".join(self.pieces), self.error


def ranged_match(data: bytes, offset: int, length: int, read_once: bool,
                 got: Optional[bytes]) -> str:
    """How a read's result stands against an object's bytes: "right", "flipped"
    (right but for bytes with every bit flipped, as the emulator damages a
    body) or "wrong"."""
    want = data[offset:offset + length]
    if got is None:
        return "right" if offset >= len(data) or length == 0 else "wrong"
    if read_once:
        if not 0 < len(got) <= length:
            return "wrong"
    elif len(got) != len(want):
        return "wrong"
    if want.startswith(got):
        return "right"
    if len(got) <= len(want) and all(a == b or a == b ^ 0xFF for a, b in zip(got, want)):
        return "flipped"
    return "wrong"


class RangedReads:
    """A random-access reader's reads of one object through one stream:
    jumps forward and back, runs on from the last read, the last bytes,
    past the end; and the judging of each.

    A read that succeeded gives the object's bytes at its offset (all of
    them unless read_once, at least one unless at the end), None only at
    or past the end. When the object is overwritten while the stream is
    open, every read of the stream gives the bytes of one and the same
    version (the one it was opened on when it was given the etag). A
    ranged answer carries no checksum of its own, so a byte the server
    flipped can reach a read that is not a checked pass; but a run of reads
    from offset 0 to the end is checked, and one that ends without an error
    must not have handed out a flipped byte (unless the stream keeps a
    sliding window, which may serve a read back to 0 from bytes it received
    before, unchecked)."""

    def __init__(self, worker: "Worker", key: str, how: str, window: bool,
                 pinned: bool, kind: str = "ranges") -> None:
        self.worker = worker
        self.kind = kind  # what the reads are counted as
        self.key = key
        self.versions = [worker.flat[key]]
        self.pinned = pinned  # opened with the etag: only the first version
        self.possible = {0}  # the versions every read so far agrees with
        self.delivered = False  # a read has handed out bytes
        self.how = how
        self.window = window
        self.first = True
        self.end = 0  # where the last read ended
        self.in_pass = False  # the reads since one at offset 0 ran on without a gap
        self.pass_flipped = False

    @property
    def data(self) -> bytes:
        return self.versions[min(self.possible)] if self.possible else self.versions[0]

    def overwritten(self, now: Optional[bytes]) -> None:
        """The object now holds `now` (a put on it while the stream is open)."""
        if now is not None and now not in self.versions:
            self.versions.append(now)
            # A stream that has handed out no byte yet may not have taken
            # the object's etag either; once it has, it stays on its version.
            if not self.pinned and not self.delivered:
                self.possible.add(len(self.versions) - 1)

    def next_read(self) -> tuple[int, int, bool]:
        pick, size = self.worker.random, len(self.data)
        move = pick.random()
        offset = self.end
        if move < 0.15:
            offset = 0
        elif move < 0.4:
            offset = pick.randrange(size + 2)
        elif move < 0.5:
            offset = max(0, self.end - pick.randrange(300000))
        elif move < 0.6:
            offset = max(0, size - pick.choice((1, 100, 70000)))
        length = pick.choice((1, 4096, 70000, 300000, DEFAULT_LENGTH, max(size, 1)))
        return offset, length, pick.random() < 0.5

    def plan(self, count: int) -> list[tuple[int, int, bool]]:
        """`count` reads drawn ahead, each run on from the last one's end
        as if it read all it asked."""
        reads = []
        for _ in range(count):
            offset, length, read_once = self.next_read()
            reads.append((offset, length, read_once))
            self.end = min(offset + length, len(self.data))
        self.end = 0
        return reads

    def took_among_others(self, offset: int, length: int, read_once: bool,
                          got: Optional[bytes], error: Optional[BaseException]) -> None:
        """Judges a read made while other readers shared the stream: no pass
        is followed, the bytes at the offset are."""
        self.in_pass = self.first = False
        self.took(offset, length, read_once, got, error)
        self.in_pass = False

    def took(self, offset: int, length: int, read_once: bool, got: Optional[bytes],
             error: Optional[BaseException]) -> None:
        report = self.worker.report
        report.calls[self.kind] += 1
        if offset == 0:
            self.in_pass, self.pass_flipped = self.first or not self.window, False
        elif offset != self.end:
            self.in_pass = False
        self.first = False
        if error is not None:
            report.failed[self.kind] += 1
            report.errors[f"{self.kind}: {error_text(error)[:150]}"] += 1
            self.in_pass = False
            return
        if got is not None:
            report.read_bytes += len(got)
            self.end = offset + len(got)
            self.delivered = self.delivered or len(got) > 0
        matches = {version: ranged_match(self.versions[version], offset, length, read_once, got)
                   for version in self.possible}
        agreeing = {version for version, match in matches.items() if match != "wrong"}
        if agreeing:
            self.possible = agreeing
            flipped = all(matches[version] == "flipped" for version in agreeing)
            if flipped:
                report.flipped_ranged_reads += 1
                self.pass_flipped = self.pass_flipped or self.in_pass
            passed = self.in_pass and got is not None and self.end == len(self.data)
            if not (passed and (flipped or self.pass_flipped)):
                return
            what = "a pass from offset 0 ended without an error after a flipped byte"
        else:
            what = f"read {difference(got, self.data[offset:offset + length])}"
            if len(self.versions) > 1:
                what += " (the object was overwritten: no version has these bytes)"
        want = self.data[offset:offset + length]
        wrong = len(want) if got is None else (
            sum(1 for a, b in zip(got, want) if a != b) + abs(len(got) - len(want)))
        report.wrong_bytes += max(wrong, 1)
        report.misreported.append(
            f"ranged read {self.key} [{offset}, +{length}, once {read_once}] of "
            f"{len(self.data)} ({self.how}): {what}")


class Worker:
    """One thread's calls, its beliefs and its findings."""

    def __init__(self, number: int, yorv: Any, client: Any, backend: Any, seed: int,
                 deadline: float) -> None:
        self.number = number
        self.yorv = yorv
        self.client = client
        self.backend = backend
        self.bucket_name = backend.bucket
        self.random = random.Random(seed)
        self.deadline = deadline
        self.report = SoakReport()
        self.flat: dict[str, bytes] = {}  # key -> bytes, in the backend's bucket
        self.appendable: set[str] = set()  # keys of appendable objects
        self.buckets: set[str] = set()
        self.made = 0
        self.current = ""

    @staticmethod
    def prepare(backend: Any) -> None:
        """Readies the backend for these threads, past the backend's own prepare()."""

    @staticmethod
    def client(yorv: Any, backend: Any, asynchronous: bool) -> Any:
        return backend.async_client(yorv) if asynchronous else backend.client(yorv)

    # ---- outcome checks ----

    def stored(self, key: str) -> Optional[bytes]:
        return self.backend.stored(key)

    def judge(self, kind: str, error: Optional[BaseException], done: bool, undone: bool,
              what: str) -> bool:
        """Records the call; `done`/`undone`: storage shows the work done, or
        as before. True when storage shows it done."""
        self.report.calls[kind] += 1
        if error is None:
            if not done:
                self.report.misreported.append(f"{what}: reported done, storage disagrees")
            return done
        self.report.failed[kind] += 1
        text = error_text(error)
        self.report.errors[f"{kind}: {text[:150]}"] += 1
        if UNKNOWN in text:
            self.report.unknown += 1
            if not (done or undone):
                self.report.misreported.append(f"{what}: unknown, storage shows neither: {text}")
            return done
        if not undone:
            self.report.misreported.append(f"{what}: reported failed ({text}), storage "
                                           f"{'shows it done' if done else 'changed'}")
        return done

    def call(self, run: Callable[[], Any]) -> tuple[Any, Optional[BaseException]]:
        try:
            return run(), None
        except self.yorv.YorvException as error:
            return None, error

    def new_key(self, prefix: str) -> str:
        self.made += 1
        return f"t{self.number}/{prefix}{self.made}"

    def cut(self, data: bytes) -> list[bytes]:
        """The data as a writer's pieces, of random sizes across part
        boundaries."""
        pieces, at = [], 0
        while at < len(data):
            size = self.random.randint(1, self.random.choice(PIECES))
            pieces.append(data[at:at + size])
            at += size
        return pieces

    def data(self, largest: int) -> bytes:
        size = self.random.choice((0, 1, 100, 5000, 70000, 300000, largest))
        return self.random.randbytes(self.random.randint(size // 2, size) if size else 0)

    # ---- the calls ----

    def put(self) -> None:
        existing = self.flat and self.random.random() < 0.5
        key = self.random.choice(sorted(self.flat)) if existing else self.new_key("p")
        forbid = self.random.random() < 0.4 and self.backend.conditional_writes
        self.put_on(key, self.data(400000), forbid)

    def put_on(self, key: str, data: bytes, forbid: bool) -> None:
        before = self.flat.get(key)
        self.current = f"put {key}"
        _, error = self.call(lambda: self.client.put_object_directly(
            self.bucket_name, key, data=data, forbid_overwrite=forbid))
        now = self.stored(key)
        if now != before:
            self.appendable.discard(key)
        # Storage holding the bytes asked is the put done, also when they were
        # there already: a put that forbids overwriting then overwrote nothing.
        if self.judge("put", error, now == data, now == before, f"put {key} (forbid {forbid})"):
            self.flat[key] = data
        elif now is None:
            self.flat.pop(key, None)
        else:
            self.flat[key] = now

    def stream(self) -> None:
        key = self.new_key("s") if not self.flat or self.random.random() < 0.6 else \
            self.random.choice(sorted(self.flat))
        data = self.data(int(2.5 * PART))
        before = self.flat.get(key)
        self.current = f"write stream {key}"

        options = self.stream_options()

        def write() -> None:
            writer = self.client.put_object(self.bucket_name, key, **options)
            for piece in self.cut(data):
                writer.write(piece)
            writer.close()
        _, error = self.call(write)
        now = self.stored(key)
        if now != before:
            self.appendable.discard(key)
        if self.judge("stream", error, now == data, now == before,
                      f"write stream {key} {options} ({len(data)} bytes, "
                      f"{'new' if before is None else 'existing'})"):
            self.flat[key] = data
        elif now is not None:
            self.flat[key] = now

    def append_part_size(self) -> Optional[int]:
        """An append stream's part size: small ones cut an append into
        several requests."""
        return self.random.choice((None, 65536, 256 * 1024))

    def stream_options(self) -> dict[str, Any]:
        """A write stream's part size, and whether it forbids overwriting
        (its single put or its completion then must not replace an object)."""
        return {"write_part_size": self.random.choice((256 * 1024, PART)),
                "forbid_overwrite": self.backend.conditional_writes and self.random.random() < 0.3}

    def append(self) -> None:
        if not self.appendable or self.random.random() < 0.1:
            # A new appendable object, made by the service's side.
            key = self.new_key("a")
            self.backend.make_appendable(key)
            self.flat[key] = b""
            self.appendable.add(key)
        key = self.random.choice(sorted(self.appendable))
        before = self.flat[key]
        head, error = self.call(lambda: self.client.head_object(self.bucket_name, key))
        if error is not None or head.size != len(before):
            return
        piece = self.data(300000)
        part_size = self.append_part_size()
        self.current = f"append {key}"

        def write() -> None:
            writer = self.client.append_object(self.bucket_name, key, head.etag, len(before),
                                               crc64_python(before), write_part_size=part_size)
            for cut in self.cut(piece):
                writer.write(cut)
            writer.close()
        _, error = self.call(write)
        now = self.stored(key)
        after = before + piece
        first_wrong = next((i for i, (a, b) in enumerate(zip(now or b"", after)) if a != b), None)
        what = (f"append {key} ({len(before)} + {len(piece)} bytes in parts of {part_size}; "
                f"storage holds "
                f"{None if now is None else len(now)}, first wrong byte {first_wrong})")
        if self.judge("append", error, now == after, now == before, what):
            self.flat[key] = after
        elif now is not None:
            self.flat[key] = now

    def rename(self) -> None:
        if not self.flat:
            return
        source = self.random.choice(sorted(self.flat))
        target = self.new_key("r")
        data = self.flat[source]
        self.current = f"rename {source}"
        _, error = self.call(lambda: self.client.rename(self.bucket_name, target, source))
        at_source, at_target = self.stored(source), self.stored(target)
        moved = at_target == data and at_source is None
        kept = at_source == data and at_target is None
        if self.judge("rename", error, moved, kept, f"rename {source} to {target}"):
            del self.flat[source]
            self.flat[target] = data
            if source in self.appendable:
                self.appendable.discard(source)
                self.appendable.add(target)

    def delete(self) -> None:
        if not self.flat:
            return
        key = self.random.choice(sorted(self.flat))
        self.current = f"delete {key}"
        _, error = self.call(lambda: self.client.delete_object(self.bucket_name, key))
        now = self.stored(key)
        if self.judge("delete", error, now is None, now == self.flat[key], f"delete {key}"):
            del self.flat[key]
            self.appendable.discard(key)

    def bucket(self) -> None:
        if self.buckets and self.random.random() < 0.5:
            name = self.random.choice(sorted(self.buckets))
            self.current = f"delete bucket {name}"
            _, error = self.call(lambda: self.client.delete_bucket(name))
            exists = self.backend.has_bucket(name)
            if self.judge("bucket", error, not exists, exists, f"delete bucket {name}"):
                self.buckets.discard(name)
            return
        self.made += 1
        name = f"soak-t{self.number}-{self.made}"
        self.current = f"create bucket {name}"
        _, error = self.call(lambda: self.client.create_bucket(name))
        exists = self.backend.has_bucket(name)
        if self.judge("bucket", error, exists, not exists, f"create bucket {name}"):
            self.buckets.add(name)

    def read(self) -> None:
        if not self.flat:
            return
        bucket = self.bucket_name
        key = self.random.choice(sorted(self.flat))
        data = self.flat[key]
        self.current = f"read {key}"
        facts = self.random.choice(("crc64", "etag_size", "none"))
        kwargs: dict[str, Any] = {}
        if facts != "none":
            head, error = self.call(lambda: self.client.head_object(bucket, key))
            if error is not None:
                return
            kwargs = {"etag": head.etag, "size": len(data)}
            if facts == "crc64":
                kwargs["crc64"] = crc64_python(data)
        length, read_once = self.random.choice(((DEFAULT_LENGTH, True), (65536, False),
                                                (max(len(data), 1), False)))
        stream = self.client.get_object(bucket, key, **kwargs)
        try:
            got, error = self.read_pass(stream, len(data), length, read_once)
        finally:
            stream.close()
        self.report.calls["read"] += 1
        self.judge_pass(key, data, got, error, f"{facts}, {length}, {read_once}")

    def batch_items(self) -> Optional[list[tuple[str, str, Optional[str], Optional[int],
                                                 Optional[int]]]]:
        """Up to four of the thread's objects as a batch open takes them:
        each with the etag and size a listing gives (and a share with its
        CRC-64), or with nothing known. None when a head failed."""
        keys = self.random.sample(sorted(self.flat), min(len(self.flat),
                                                         self.random.randint(1, 4)))
        items = []
        for key in keys:
            data = self.flat[key]
            if self.random.random() < 0.5:
                items.append((self.bucket_name, key, None, None, None))
                continue
            head, error = self.call(lambda: self.client.head_object(self.bucket_name, key))
            if error is not None:
                return None
            crc64 = crc64_python(data) if self.random.random() < 0.5 else None
            items.append((self.bucket_name, key, head.etag, len(data), crc64))
        return items

    def batch_options(self) -> dict[str, Any]:
        return {"prefetch_concurrency": self.random.choice((0, 1, 4)),
                "fetch_etag_size": self.random.random() < 0.5}

    def batch_read(self, data: bytes) -> tuple[int, bool]:
        """A batch stream's read length and read_once: default reads, or
        the whole object in one."""
        return self.random.choice(((DEFAULT_LENGTH, True), (max(len(data), 1), False)))

    def batch_judged(self, item: tuple[Any, ...], data: bytes, got: bytes,
                     error: Optional[BaseException], options: dict[str, Any]) -> None:
        self.report.calls["batch"] += 1
        self.judge_pass(item[1], data, got, error, f"batch {options}, {item[2:]}", "batch")

    def batch(self) -> None:
        """Opens a few objects at once (batch_get_objects, which may fetch
        their heads and starts their prefetches) and reads each whole."""
        if not self.flat:
            return
        items = self.batch_items()
        if items is None:
            return
        options = self.batch_options()
        self.current = f"batch {[item[1] for item in items]} {options}"
        streams, error = self.call(lambda: self.client.batch_get_objects(items, **options))
        if error is not None:
            self.report.calls["batch"] += 1
            self.report.failed["batch"] += 1
            return
        for item, stream in zip(items, streams):
            data = self.flat[item[1]]
            try:
                if self.random.random() < 0.3:
                    self.ranged_reads(stream, self.batch_ranges(item, options), -1)
                    continue
                got, error = self.read_pass(stream, len(data), *self.batch_read(data))
            finally:
                stream.close()
            self.batch_judged(item, data, got, error, options)

    def batch_ranges(self, item: tuple[Any, ...], options: dict[str, Any]) -> "RangedReads":
        """Ranged reads of a batch's stream, in place of a pass."""
        return RangedReads(self, item[1], f"batch {options}, {item[2:]}", False, True)

    def ranges_open(self) -> dict[str, Any]:
        """A ranged reader's stream options: part sizes down to a few KiB,
        fixed parts, a sliding window, a preload."""
        return {"preload": self.random.random() < 0.3,
                "fixed_part_size": self.random.random() < 0.3,
                "with_sliding_window": self.random.random() < 0.3,
                "read_part_size": self.random.choice(READ_PART_SIZES)}

    def ranges(self) -> None:
        """Reads an object at random offsets through one stream, as readers
        of file footers and samples do; a failed read is asked again a few
        times at its offset."""
        if not self.flat:
            return
        key = self.random.choice(sorted(self.flat))
        kwargs = self.ranges_open()
        facts = self.random.choice(("crc64", "etag_size", "none"))
        if facts != "none":
            head, error = self.call(lambda: self.client.head_object(self.bucket_name, key))
            if error is not None:
                return
        reads = self.ranged_reads_on(key, kwargs, facts, head if facts != "none" else None)
        stream = self.client.get_object(self.bucket_name, key, **kwargs)
        try:
            # The object is overwritten within the reads for a share of streams.
            self.ranged_reads(stream, reads, self.random.randrange(12))
        finally:
            stream.close()

    def shared(self) -> None:
        """Three threads read one stream at random offsets at once; a share
        of the streams is closed while they read."""
        drawn = self.shared_reads()
        if drawn is None:
            return
        key, kwargs, reads, plans = drawn
        results: list[list[tuple[Any, ...]]] = [[] for _ in plans]
        stream = self.client.get_object(self.bucket_name, key, **kwargs)

        def reader(plan: list[tuple[int, int, bool]], out: list[tuple[Any, ...]]) -> None:
            for offset, length, read_once in plan:
                for _ in range(3):
                    got, error = self.call(lambda: stream.read(offset, length, read_once))
                    if error is None:
                        break
                out.append((offset, length, read_once, got, error))
        try:
            threads = [threading.Thread(target=reader, args=(plan, out), daemon=True)
                       for plan, out in zip(plans, results)]
            for thread in threads:
                thread.start()
            if self.random.random() < 0.2:
                # Closed under its readers: reads after it fail, none hangs.
                time.sleep(self.random.choice((0, 0.001, 0.01)))
                stream.close()
            for thread in threads:
                thread.join(CALL_LIMIT)
            if any(thread.is_alive() for thread in threads):
                self.report.hung.append(f"thread {self.number}: {self.current}")
                return
        finally:
            stream.close()
        for out in results:
            for result in out:
                reads.took_among_others(*result)

    def shared_reads(self) -> Optional[tuple[str, dict[str, Any], "RangedReads",
                                             list[list[tuple[int, int, bool]]]]]:
        """What a shared stream's readers read, for both clients: the object,
        the stream's options, the judge of its reads and one plan per reader;
        None while the thread has no object."""
        if not self.flat:
            return None
        key = self.random.choice(sorted(self.flat))
        kwargs = self.ranges_open()
        reads = RangedReads(self, key, f"shared, {kwargs}", kwargs["with_sliding_window"], True,
                            "shared")
        plans = [reads.plan(self.random.randint(2, 5)) for _ in range(3)]
        self.current = f"shared stream {key} {reads.how}"
        return key, kwargs, reads, plans

    def ranged_reads_on(self, key: str, kwargs: dict[str, Any], facts: str,
                        head: Any) -> "RangedReads":
        """Adds to a ranged reader's stream options the facts drawn for it
        (from the head, and the CRC-64 of what the thread wrote)."""
        if head is not None:
            kwargs.update(etag=head.etag, size=len(self.flat[key]))
            if facts == "crc64":
                kwargs["crc64"] = crc64_python(self.flat[key])
        reads = RangedReads(self, key, f"{facts}, {kwargs}", kwargs["with_sliding_window"],
                            "etag" in kwargs)
        self.current = f"ranged reads {key} {reads.how}"
        return reads

    def ranged_reads(self, stream: Any, reads: "RangedReads", overwrite_at: int) -> None:
        """A few reads at random offsets, each failed one asked again a few
        times; the object overwritten before read number `overwrite_at`."""
        for number in range(self.random.randint(2, 8)):
            if number == overwrite_at:
                self.put_on(reads.key, self.data(400000), False)
                reads.overwritten(self.stored(reads.key))
            offset, length, read_once = reads.next_read()
            for _ in range(3):
                got, error = self.call(lambda: stream.read(offset, length, read_once))
                if error is None:
                    break
            reads.took(offset, length, read_once, got, error)

    def judge_pass(self, key: str, data: bytes, got: bytes, error: Optional[BaseException],
                   how: str, kind: str = "read") -> None:
        """Counts a read pass; one that ended without an error must have
        read the object's bytes."""
        if error is not None:
            self.report.failed[kind] += 1
            return
        self.report.read_bytes += len(got)
        if got != data:
            wrong = sum(1 for a, b in zip(got, data) if a != b) + abs(len(got) - len(data))
            self.report.wrong_bytes += wrong
            now = self.stored(key)
            self.report.misreported.append(
                f"read {key}: {wrong} wrong bytes ({how}; read {difference(got, data)}; "
                f"storage now {difference(now, data)})")

    def read_pass(self, stream: Any, size: int, length: int,
                  read_once: bool) -> tuple[bytes, Optional[BaseException]]:
        """Reads up to the size, as the common loop does (ReadPass)."""
        reading = ReadPass(size)
        while reading.wanted():
            reading.took(*self.call(lambda: stream.read(reading.offset, length, read_once)))
        return reading.result()

    def next_call(self) -> Callable[[], Any]:
        """One of the calls, drawn by weight."""
        calls = [(call, weight) for call, weight in (
            (self.read, 24), (self.ranges, 8), (self.shared, 3), (self.batch, 6), (self.put, 16),
            (self.stream, 10), (self.append, 10), (self.rename, 10), (self.delete, 8),
            (self.bucket, 4))
            if call.__name__ in self.backend.calls]
        return self.random.choices([call for call, _ in calls],
                                   [weight for _, weight in calls])[0]

    def run(self) -> None:
        while time.monotonic() < self.deadline:
            self.next_call()()
        self.current = ""

    def final_check(self) -> None:
        """What storage holds at the end against what the thread believes."""
        for key, data in self.flat.items():
            if self.stored(key) != data:
                self.report.misreported.append(f"{self.bucket_name}/{key}: not what was written")
        for name in self.buckets:
            if not self.backend.has_bucket(name):
                self.report.misreported.append(f"bucket {name}: gone")


def run_soak(yorv: Any, backend: Any, seconds: float, threads: int = 16, rate: float = 0.05,
             seed: int = 20240521, async_threads: int = 0, cancel_share: float = 0.2,
             worker_types: Optional[tuple[type, type]] = None) -> SoakReport:
    """Runs the soak on a fresh client of the backend (soak_backends.py) and
    returns what it found. `async_threads` of the threads make their calls
    through a YorvAsyncClient, `cancel_share` of those calls cancelled.
    `worker_types` are the thread classes, synchronous then asyncio
    (default Worker and AsyncWorker); the first one's prepare() readies the
    backend for them and client() builds their client."""
    if worker_types is None:
        from soak_async import AsyncWorker
        worker_types = (Worker, AsyncWorker)
    backend.prepare()
    worker_types[0].prepare(backend)
    if async_threads:
        # The module's runtime of awaitables starts at the first one and
        # lives as long as the process: not the soak's to count.
        asyncio.run(_one_awaited_call(yorv, backend))
    gc.collect()
    threads_before = threading.active_count()
    native_before = native_threads()
    report = _soak(yorv, backend, seconds, threads, rate, seed, async_threads, cancel_share,
                   worker_types)
    # The calls are over and the client closed: its last handle went with
    # the soak's frame, and its runtime's threads with it.
    gc.collect()
    deadline = time.monotonic() + 30
    while native_threads() > native_before and time.monotonic() < deadline:
        time.sleep(0.05)
    report.leaked_threads = max(native_threads() - native_before, 0) + max(
        threading.active_count() - threads_before, 0)
    return report


def _soak(yorv: Any, backend: Any, seconds: float, threads: int, rate: float, seed: int,
          async_threads: int, cancel_share: float, worker_types: tuple[type, type]) -> SoakReport:
    SyncWorker, AsyncWorker = worker_types
    client = SyncWorker.client(yorv, backend, False)
    aclient = SyncWorker.client(yorv, backend, True) if async_threads else None
    backend.start_chaos(rate=rate, seed=seed)
    started = time.monotonic()
    deadline = started + seconds
    workers = [SyncWorker(n, yorv, client, backend, seed * 1000 + n, deadline)
               for n in range(threads - async_threads)]
    workers += [AsyncWorker(n, yorv, aclient, backend, seed * 1000 + n, deadline, cancel_share)
                for n in range(threads - async_threads, threads)]
    running = [threading.Thread(target=worker.run, name=f"soak-{worker.number}", daemon=True)
               for worker in workers]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join(max(deadline + CALL_LIMIT - time.monotonic(), 0))
    report = SoakReport(seconds=time.monotonic() - started)
    report.faults = backend.stop_chaos()
    for worker, thread in zip(workers, running):
        if thread.is_alive():
            report.hung.append(f"thread {worker.number}: {worker.current}")
        else:
            worker.final_check()
        report.merge(worker.report)
    # Uploads the client knew of are all completed or aborted: a dropped
    # stream aborts its upload in the background, so a stream dropped at
    # the end may still be on it.
    settled = time.monotonic() + 30
    while True:
        report.leaked_uploads = backend.known_uploads()
        if not report.leaked_uploads or time.monotonic() > settled:
            break
        time.sleep(0.05)
    client.close()
    if aclient is not None:
        asyncio.run(_closed(aclient))
    return report


async def _closed(client: Any) -> None:
    await client.close()


async def _one_awaited_call(yorv: Any, backend: Any) -> None:
    client = backend.async_client(yorv)
    try:
        await client.head_object(backend.bucket, "soak-start")
    except yorv.YorvException:
        pass  # not there: the runtime started all the same
    await client.close()
