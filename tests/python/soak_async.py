"""The soak's calls made through the asyncio client (tests/python/soak.py):
a thread runs its own loop and awaits each call, and a share of the calls
is cancelled at a random moment (task.cancel() after a random short wait,
or asyncio.wait_for with a tiny timeout).

A cancelled call's outcome is unknown: storage may show the work done or
as before, nothing else. A write stream goes on after a cancelled write
(or closes at once): the object it commits holds each cancelled write's
bytes whole or not at all, and every other write's bytes in order; a
write that failed leaves nothing committed. A stream whose read was
cancelled goes on reading, and every read that completes gives the
object's bytes.
"""

from __future__ import annotations

import asyncio
import time
from typing import Any, Awaitable, Callable, Optional

from soak import DEFAULT_LENGTH, PART, RangedReads, ReadPass, Worker, difference
from tests.emulator.crc64 import crc64_python

# What a close reports when an earlier close of its stream was cancelled:
# given up before it ended, or ended by the cancel inside a request.
ABANDONED = ("close of the write stream was abandoned", "task was cancelled")


class AsyncWorker(Worker):
    """One thread's calls on an asyncio loop of its own."""

    def __init__(self, number: int, yorv: Any, client: Any, backend: Any, seed: int,
                 deadline: float, cancel_share: float) -> None:
        super().__init__(number, yorv, client, backend, seed, deadline)
        self.cancel_share = cancel_share
        self.steps: list[str] = []  # the last stream's writes and closes, for findings

    # ---- calls and their cancellation ----

    async def attempt(self, make: Callable[[], Awaitable[Any]]
                      ) -> tuple[Any, Optional[BaseException], bool]:
        """The call's value, its error, and whether it was cancelled before
        it ended; a share of the calls is cancelled at a random moment."""
        try:
            if self.random.random() >= self.cancel_share:
                return await make(), None, False
            delay = self.random.choice((0.0, 0.0005, self.random.uniform(0, 0.02),
                                        self.random.uniform(0, 0.3)))
            if self.random.random() < 0.5:
                try:
                    return await asyncio.wait_for(make(), delay), None, False
                except asyncio.TimeoutError:
                    return None, None, True
            task = asyncio.ensure_future(make())
            if delay:
                await asyncio.wait({task}, timeout=delay)
            task.cancel()
            try:
                return await task, None, False
            except asyncio.CancelledError:
                return None, None, True
        except self.yorv.YorvException as error:
            return None, error, False


    def not_opened(self, kind: str, cancelled: bool) -> None:
        """Counts a call whose stream (or streams) never opened."""
        self.report.calls[kind] += 1
        if cancelled:
            self.report.cancelled[kind] += 1
        else:
            self.report.failed[kind] += 1

    def forget(self, *keys: str) -> None:
        """Lets go of keys a cancelled call touched: a request of it may
        still reach the service and change them at any later time."""
        for key in keys:
            self.flat.pop(key, None)
            self.appendable.discard(key)
            self.buckets.discard(key)

    def settle(self, kind: str, error: Optional[BaseException], cancelled: bool, done: bool,
               undone: bool, what: str, *keys: str) -> Optional[bool]:
        """Judges the call as Worker.judge does; a cancelled one's storage
        shows its work done or as before, and its keys are let go (None)."""
        if not cancelled:
            return self.judge(kind, error, done, undone, what)
        self.report.calls[kind] += 1
        self.report.cancelled[kind] += 1
        if not (done or undone):
            self.report.misreported.append(f"{what}: cancelled, storage shows neither")
        self.forget(*keys)
        return None

    # ---- the calls ----

    async def put(self) -> None:
        existing = self.flat and self.random.random() < 0.5
        key = self.random.choice(sorted(self.flat)) if existing else self.new_key("p")
        forbid = self.random.random() < 0.4 and self.backend.conditional_writes
        await self.put_on(key, self.data(400000), forbid)

    async def put_on(self, key: str, data: bytes, forbid: bool) -> None:
        before = self.flat.get(key)
        self.current = f"put {key}"
        _, error, cancelled = await self.attempt(lambda: self.client.put_object_directly(
            self.bucket_name, key, data=data, forbid_overwrite=forbid))
        now = self.stored(key)
        if now != before:
            self.appendable.discard(key)
        judged = self.settle("put", error, cancelled, now == data, now == before,
                             f"put {key} (forbid {forbid})", key)
        if judged is None:
            return
        if judged:
            self.flat[key] = data
        elif now is None:
            self.flat.pop(key, None)
        else:
            self.flat[key] = now

    async def write_pieces(self, writer: Any, pieces: list[bytes]
                           ) -> tuple[list[bytes], Optional[BaseException], bool]:
        """Writes the pieces and closes the stream, cancelling a share of the
        writes and the close. Gives what the stream may have committed (each
        cancelled write's bytes whole or not at all), the first error, and
        whether the outcome is the cancelled close's, unknown."""
        endings = [b""]
        failed: Optional[BaseException] = None
        self.steps = []
        for piece in pieces:
            _, error, cancelled = await self.attempt(lambda: writer.write(piece))
            self.steps.append(f"{len(piece)}{'!' if error else '~' if cancelled else ''}")
            if error is not None:
                failed = error
                break
            if cancelled:
                self.report.cancelled["write"] += 1
                endings = list(dict.fromkeys(endings + [made + piece for made in endings]))
                if self.random.random() < 0.5:
                    break
            else:
                endings = [made + piece for made in endings]
        _, error, cancelled = await self.attempt(writer.close)
        self.steps.append(f"close{'~' if cancelled else ''}: {error}")
        if not cancelled:
            return endings, failed or error, False
        # Closed again, to its end: it reports the first close's outcome,
        # or that the first close was cancelled (its outcome then unknown).
        try:
            await writer.close()
            error = None
        except self.yorv.YorvException as raised:
            error = raised
        self.steps.append(f"close again: {error}")
        abandoned = error is not None and any(text in str(error) for text in ABANDONED)
        return endings, failed or error, abandoned and failed is None

    async def stream(self) -> None:
        key = self.new_key("s") if not self.flat or self.random.random() < 0.6 else \
            self.random.choice(sorted(self.flat))
        data = self.data(int(2.5 * PART))
        before = self.flat.get(key)
        self.current = f"write stream {key}"
        what = f"write stream {key} ({len(data)} bytes)"
        options = self.stream_options()
        what += f" {options} ({'new' if before is None else 'existing'})"
        writer, error, cancelled = await self.attempt(
            lambda: self.client.put_object(self.bucket_name, key, **options))
        endings: list[bytes] = []
        if writer is not None:
            endings, error, cancelled = await self.write_pieces(writer, self.cut(data))
            del writer
        now = self.stored(key)
        if now != before:
            self.appendable.discard(key)
        done = now is not None and now in endings
        what += f", {difference(now, data)}; writes {' '.join(self.steps)}"
        judged = self.settle("stream", error, cancelled, done, now == before, what, key)
        if judged is None:
            return
        if judged:
            self.flat[key] = now
        elif now is not None:
            self.flat[key] = now

    async def append(self) -> None:
        if not self.appendable or self.random.random() < 0.1:
            key = self.new_key("a")
            self.backend.make_appendable(key)
            self.flat[key] = b""
            self.appendable.add(key)
        key = self.random.choice(sorted(self.appendable))
        before = self.flat[key]
        head, error, _ = await self.attempt(
            lambda: self.client.head_object(self.bucket_name, key))
        if head is None or head.size != len(before):
            return
        data = self.data(300000)
        self.current = f"append {key}"
        part_size = self.append_part_size()
        writer, error, cancelled = await self.attempt(lambda: self.client.append_object(
            self.bucket_name, key, head.etag, len(before), crc64_python(before),
            write_part_size=part_size))
        endings: list[bytes] = []
        if writer is not None:
            endings, error, cancelled = await self.write_pieces(writer, self.cut(data))
            del writer
        now = self.stored(key)
        done = now is not None and now[:len(before)] == before and now[len(before):] in endings
        what = (f"append {key} ({len(before)} + {len(data)} bytes in parts of {part_size}; "
                f"{difference(now, before + data)}; writes {' '.join(self.steps)})")
        judged = self.settle("append", error, cancelled, done, now == before, what, key)
        if judged is not None and now is not None:
            self.flat[key] = now

    async def rename(self) -> None:
        if not self.flat:
            return
        source = self.random.choice(sorted(self.flat))
        target = self.new_key("r")
        data = self.flat[source]
        self.current = f"rename {source}"
        _, error, cancelled = await self.attempt(
            lambda: self.client.rename(self.bucket_name, target, source))
        at_source, at_target = self.stored(source), self.stored(target)
        moved = at_target == data and at_source is None
        kept = at_source == data and at_target is None
        # In a flat bucket a rename is a copy and then the delete of the
        # source: one cancelled between the two leaves both names.
        copied = cancelled and at_source == data and at_target == data
        what = (f"rename {source} to {target} (source {difference(at_source, data)}, target "
                f"{difference(at_target, data)})")
        if self.settle("rename", error, cancelled, moved, kept or copied, what, source, target):
            del self.flat[source]
            self.flat[target] = data
            if source in self.appendable:
                self.appendable.discard(source)
                self.appendable.add(target)

    async def delete(self) -> None:
        if not self.flat:
            return
        key = self.random.choice(sorted(self.flat))
        self.current = f"delete {key}"
        _, error, cancelled = await self.attempt(
            lambda: self.client.delete_object(self.bucket_name, key))
        now = self.stored(key)
        if self.settle("delete", error, cancelled, now is None, now == self.flat[key],
                       f"delete {key}", key):
            del self.flat[key]
            self.appendable.discard(key)

    async def bucket(self) -> None:
        if self.buckets and self.random.random() < 0.5:
            name = self.random.choice(sorted(self.buckets))
            self.current = f"delete bucket {name}"
            _, error, cancelled = await self.attempt(lambda: self.client.delete_bucket(name))
            exists = self.backend.has_bucket(name)
            if self.settle("bucket", error, cancelled, not exists, exists,
                           f"delete bucket {name}", name):
                self.buckets.discard(name)
            return
        self.made += 1
        name = f"soak-t{self.number}-{self.made}"
        self.current = f"create bucket {name}"
        _, error, cancelled = await self.attempt(lambda: self.client.create_bucket(name))
        exists = self.backend.has_bucket(name)
        if self.settle("bucket", error, cancelled, exists, not exists, f"create bucket {name}",
                       name):
            self.buckets.add(name)

    async def read(self) -> None:
        if not self.flat:
            return
        key = self.random.choice(sorted(self.flat))
        data = self.flat[key]
        self.current = f"read {key}"
        facts = self.random.choice(("crc64", "etag_size", "none"))
        kwargs: dict[str, Any] = {}
        if facts != "none":
            head, _, _ = await self.attempt(
                lambda: self.client.head_object(self.bucket_name, key))
            if head is None:
                return
            kwargs = {"etag": head.etag, "size": len(data)}
            if facts == "crc64":
                kwargs["crc64"] = crc64_python(data)
        length, read_once = self.random.choice(((DEFAULT_LENGTH, True), (65536, False),
                                                (max(len(data), 1), False)))
        stream, error, cancelled = await self.attempt(
            lambda: self.client.get_object(self.bucket_name, key, **kwargs))
        if stream is None:
            self.not_opened("read", cancelled)
            return
        self.report.calls["read"] += 1
        try:
            got, error = await self.read_pass(stream, len(data), length, read_once)
        finally:
            await stream.close()
        self.judge_pass(key, data, got, error, f"{facts}, {length}, {read_once}")

    async def ranges(self) -> None:
        """As Worker.ranges, through awaitables that may be cancelled: a
        cancelled read is asked again, and the stream goes on serving."""
        if not self.flat:
            return
        key = self.random.choice(sorted(self.flat))
        kwargs = self.ranges_open()
        facts = self.random.choice(("crc64", "etag_size", "none"))
        if facts != "none":
            head, _, _ = await self.attempt(
                lambda: self.client.head_object(self.bucket_name, key))
            if head is None:
                return
        reads = self.ranged_reads_on(key, kwargs, facts, head if facts != "none" else None)
        stream, error, cancelled = await self.attempt(
            lambda: self.client.get_object(self.bucket_name, key, **kwargs))
        if stream is None:
            self.not_opened("ranges", cancelled)
            return
        try:
            # The object is overwritten within the reads for a share of streams.
            await self.ranged_reads(stream, reads, self.random.randrange(12))
        finally:
            await stream.close()

    async def shared(self) -> None:
        """As Worker.shared: three coroutines read one stream at once, a
        share of their reads cancelled, a share of the streams closed while
        they read."""
        drawn = self.shared_reads()
        if drawn is None:
            return
        key, kwargs, reads, plans = drawn
        stream, _, _ = await self.attempt(
            lambda: self.client.get_object(self.bucket_name, key, **kwargs))
        if stream is None:
            return

        async def reader(plan: list[tuple[int, int, bool]]) -> list[tuple[Any, ...]]:
            out = []
            for offset, length, read_once in plan:
                for _ in range(4):
                    got, error, cancelled = await self.attempt(
                        lambda: stream.read(offset, length, read_once))
                    if not cancelled and error is None:
                        break
                if not cancelled:
                    out.append((offset, length, read_once, got, error))
            return out
        async def closer() -> None:
            if self.random.random() < 0.2:
                await asyncio.sleep(self.random.choice((0, 0.001, 0.01)))
                await stream.close()
        try:
            *results, _ = await asyncio.gather(*(reader(plan) for plan in plans), closer())
        finally:
            await stream.close()
        for out in results:
            for result in out:
                reads.took_among_others(*result)

    async def ranged_reads(self, stream: Any, reads: RangedReads, overwrite_at: int) -> None:
        """As Worker.ranged_reads; a cancelled read is asked again, and the
        stream goes on serving."""
        for number in range(self.random.randint(2, 8)):
            if number == overwrite_at:
                await self.put_on(reads.key, self.data(400000), False)
                if reads.key not in self.flat:
                    return  # the put was cancelled: its request may land at any time
                reads.overwritten(self.stored(reads.key))
            offset, length, read_once = reads.next_read()
            for _ in range(4):
                got, error, cancelled = await self.attempt(
                    lambda: stream.read(offset, length, read_once))
                if cancelled:
                    self.report.cancelled["read"] += 1
                elif error is None:
                    break
            if cancelled:
                # Its outcome is unknown; the pass it was part of ends.
                reads.in_pass = reads.first = False
                continue
            reads.took(offset, length, read_once, got, error)

    async def batch(self) -> None:
        """As Worker.batch, through awaitables that may be cancelled; the
        streams of a cancelled open are let go unread."""
        if not self.flat:
            return
        items = []
        for key in self.random.sample(sorted(self.flat), min(len(self.flat),
                                                             self.random.randint(1, 4))):
            data = self.flat[key]
            if self.random.random() < 0.5:
                items.append((self.bucket_name, key, None, None, None))
                continue
            head, _, _ = await self.attempt(
                lambda: self.client.head_object(self.bucket_name, key))
            if head is None:
                return
            crc64 = crc64_python(data) if self.random.random() < 0.5 else None
            items.append((self.bucket_name, key, head.etag, len(data), crc64))
        options = self.batch_options()
        self.current = f"batch {[item[1] for item in items]} {options}"
        streams, error, cancelled = await self.attempt(
            lambda: self.client.batch_get_objects(items, **options))
        if streams is None:
            self.not_opened("batch", cancelled)
            return
        for item, stream in zip(items, streams):
            data = self.flat[item[1]]
            try:
                if self.random.random() < 0.3:
                    await self.ranged_reads(stream, self.batch_ranges(item, options), -1)
                    continue
                got, error = await self.read_pass(stream, len(data), *self.batch_read(data))
            finally:
                await stream.close()
            self.batch_judged(item, data, got, error, options)

    async def read_pass(self, stream: Any, size: int, length: int,
                        read_once: bool) -> tuple[bytes, Optional[BaseException]]:
        """As Worker.read_pass; a cancelled read is asked again at its offset."""
        reading = ReadPass(size)
        while reading.wanted():
            piece, error, cancelled = await self.attempt(
                lambda: stream.read(reading.offset, length, read_once))
            if cancelled:
                self.report.cancelled["read"] += 1
            else:
                reading.took(piece, error)
        return reading.result()

    async def calls(self) -> None:
        while time.monotonic() < self.deadline:
            await self.next_call()()
        self.current = ""

    def run(self) -> None:
        asyncio.run(self.calls())
