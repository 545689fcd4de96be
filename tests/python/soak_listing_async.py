"""The listing soak's runs made through the asyncio client
(tests/python/soak_listing.py): a thread runs its own loop, each share of
a split listing is read by a coroutine of its own, and prefetched pages
carry asynchronous read streams.

A share of the runs has one of its page calls cancelled at a random moment
(task.cancel() after a random short wait, or asyncio.wait_for with a tiny
timeout), and then the listing closed: the entries handed out before are
the start of the listing's, and the close ends. Or the listing is read on
to its end: then its entries are all the listing's, each once. A run that takes longer
than the soak's call limit has hung: it is reported with what it did.
"""

from __future__ import annotations

import asyncio
import time
import traceback
from typing import Any, Callable, Optional

from soak import CALL_LIMIT, ReadPass
from soak_listing import Listing, ListingWorker, Seen, Tree


class Cancelled(Exception):
    """A page call of the run was cancelled."""


class AsyncListingWorker(ListingWorker):
    """One thread's runs on an asyncio loop of its own."""

    def __init__(self, number: int, yorv: Any, client: Any, bucket: str, tree: Tree, seed: int,
                 deadline: float, folder: str, cancel_share: float, resume_share: float,
                 refused: frozenset[str] = frozenset()) -> None:
        super().__init__(number, yorv, client, bucket, tree, seed, deadline, folder, refused)
        self.cancel_share = cancel_share
        self.resume_share = resume_share

    async def cancelled_call(self, make: Callable[[], Any]) -> Any:
        """The call, cancelled at a random moment; raises Cancelled when the
        cancel landed before it ended."""
        delay = self.random.choice((0.0, 0.0005, self.random.uniform(0, 0.02),
                                    self.random.uniform(0, 0.3)))
        if self.random.random() < 0.5:
            try:
                return await asyncio.wait_for(make(), delay)
            except asyncio.TimeoutError:
                raise Cancelled() from None
        task = asyncio.ensure_future(make())
        if delay:
            await asyncio.wait({task}, timeout=delay)
        task.cancel()
        try:
            return await task
        except asyncio.CancelledError:
            raise Cancelled() from None

    async def open(self, listing: Listing, info: Optional[tuple] = None) -> Any:
        if listing.kind == "walk":
            return await self.client.walk(self.bucket, listing.prefix, max_keys=listing.max_keys,
                                          max_depth=listing.max_depth)
        if listing.kind == "files":
            return await self.client.list_objects_from_local_files(
                [listing.local_file], max_keys=listing.max_keys,
                prefetch_concurrency=listing.prefetch, distributed_info=info or listing.info)
        arguments = listing.arguments()
        if info is not None:
            arguments["distributed_info"] = info
        return await self.client.list_objects(self.bucket, **arguments)

    async def take(self, listing: Listing, stream: Any, seen: Seen,
                   cancel_at: Optional[int], resume: bool = False) -> None:
        """Takes pages until the end or an error; the page call numbered
        `cancel_at` is cancelled at a random moment, and then the pages
        are taken on when `resume`, else Cancelled raised."""
        taken = 0
        while True:
            try:
                if taken == cancel_at:
                    try:
                        item = await self.cancelled_call(stream.next)
                    except Cancelled:
                        if not resume:
                            raise
                        seen.resumed = True
                        taken += 1
                        continue
                else:
                    item = await stream.next()
            except self.yorv.YorvException as error:
                seen.error = error
                try:
                    self.sticky(listing, error, await stream.next(), None)
                except self.yorv.YorvException as again:
                    self.sticky(listing, error, None, again)
                return
            taken += 1
            if item is None:
                seen.complete = True
                return
            if listing.kind == "walk":
                seen.walk_page(*item)
                continue
            result, streams = item
            self.check_pages(listing, result, streams)
            seen.page(result)
            if streams:
                await self.read_some(listing, streams)

    async def read_some(self, listing: Listing, streams: list[Any]) -> None:
        known = [stream for stream in streams if stream.key in self.tree.objects]
        for stream in self.random.sample(known, min(len(known), 2)):
            reading = ReadPass(self.tree.objects[stream.key].size)
            while reading.wanted():
                try:
                    reading.took(await stream.read(reading.offset), None)
                except self.yorv.YorvException as error:
                    reading.took(None, error)
            self.judge_read(listing, stream.key, *reading.result())
        for stream in streams:
            await stream.close()

    async def read_listing(self, listing: Listing, seen: Seen, info: Optional[tuple],
                           cancel_at: Optional[int], resume: bool = False) -> None:
        """One stream read to its end, or to a cancelled page call; closed
        either way."""
        try:
            stream = await self.open(listing, info)
        except self.yorv.YorvException as error:
            seen.error = error
            return
        try:
            await self.take(listing, stream, seen, cancel_at, resume)
        finally:
            await stream.close()

    async def single(self, listing: Listing) -> None:
        """One stream; in a share of the runs a page call is cancelled, and
        then the stream closed, or (a share `resume_share` of those) read on
        to its end: the entries then are the listing's, in some order."""
        seen = Seen()
        cancel_at = self.random.randint(0, 3) if self.random.random() < self.cancel_share else None
        resume = self.random.random() < self.resume_share
        try:
            await self.read_listing(listing, seen, None, cancel_at, resume)
        except Cancelled:
            self.report.cancelled[listing.kind] += 1
        if seen.resumed:
            self.report.cancelled[listing.kind] += 1
            self.report.resumed += 1
            self.check_together(listing, [seen])
            return
        if seen.error is not None:
            self.failed(listing.kind, seen.error)
        self.check(listing, seen)

    async def shares(self, listing: Listing) -> None:
        """Each worker's share read by a coroutine of its own."""
        outer, _, inner, _ = listing.info
        infos = [(outer, o, inner, i) for o in range(outer) for i in range(inner)]
        seens = [Seen() for _ in infos]
        results = await asyncio.gather(*[self.read_listing(listing, seen, info, None)
                                         for info, seen in zip(infos, seens)],
                                       return_exceptions=True)
        for result in results:
            if isinstance(result, BaseException):
                raise result
        for info, seen in zip(infos, seens):
            if seen.error is not None:
                self.failed(listing.kind, seen.error)
            self.check(listing, seen, info)
        if all(seen.complete for seen in seens):
            self.check_union(listing, seens)

    async def shared(self, listing: Listing) -> None:
        """One stream whose pages three coroutines take at once."""
        stream = await self.open(listing)
        seens = [Seen() for _ in range(3)]
        try:
            await asyncio.gather(*[self.take(listing, stream, seen, None) for seen in seens])
        finally:
            await stream.close()
        self.check_together(listing, seens)

    async def one_run(self) -> None:
        listing = self.draw()
        self.current = listing.describe()
        self.report.runs[listing.kind] += 1
        if listing.kind == "files":
            self.write_local_file(listing)
        if listing.kind == "shares" or (listing.kind == "files" and listing.info):
            run = self.shares(listing)
        elif listing.kind == "shared":
            run = self.shared(listing)
        else:
            run = self.single(listing)
        try:
            await asyncio.wait_for(run, CALL_LIMIT)
        except asyncio.TimeoutError:
            self.report.hung.append(f"async worker {self.number}: {listing.describe()}")

    async def runs(self) -> None:
        while time.monotonic() < self.deadline:
            try:
                await self.one_run()
            except Exception:  # noqa: BLE001 (a finding, not the soak's end)
                self.report.raised.append(f"{self.current}: {traceback.format_exc()}")
        self.current = ""

    def run(self) -> None:
        asyncio.run(self.runs())
