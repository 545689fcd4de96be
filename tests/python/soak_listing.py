"""A soak of the listings under faults at random: a bucket filled once with
keys the soak knows (nested folders, folder markers, names that share a
start with a folder's, odd characters; on a hierarchical bucket files
only), listed over and over by threads on one YorvClient, and by asyncio
workers on one YorvAsyncClient (tests/python/soak_listing_async.py), of
any backend that lists (tests/python/soak_backends.py), while the
emulator's face for it gives a share of the requests a fault of a random
kind (tests/emulator/chaos.py), listing answers cut or ended early among
them when asked.

Each run is a listing drawn at random: flat with a page size drawn,
delimited, delimited and recursive, a walk, the listing split among
workers (each share read by its own thread or coroutine), one stream whose
pages several threads take at once, a listing with prefetched read streams
(a few of them read), and the objects named in a local file. A run either
fails with the module's error (counted), or hands out exactly the entries
the bucket holds for it: none missing, none twice, none foreign, each with
its size and etag. Entries handed out before an error, or before a listing
stopped early, are the start of those. Nothing may hang, and the clients
leave no thread behind. Shared by tests/python/test_soak_listing.py and
bench/bench_py_soak_listing.py; the read pass, the thread count and the
call limit are tests/python/soak.py's.
"""

from __future__ import annotations

import asyncio
import gc
import hashlib
import os
import random
import tempfile
import threading
import time
import traceback
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from soak import CALL_LIMIT, ReadPass, native_threads

GENERATED = "flat/"
GENERATED_COUNT = 1500
GENERATED_SIZE = 64
# Names the emulator keeps as given: spaces, reserved and XML-special
# characters, non-ASCII, empty path segments.
ODD = ("odd/a b", "odd/a+b", "odd/100%", "odd/%41", "odd/a&b=c", "odd/<tag>", "odd/quo\"te",
       "odd/it's", "odd/q?x#y", "odd/~!$()*,;@", "odd/ä ö ü", "odd/日本語/ファイル",
       "odd/😀", "odd//double", "odd/trailing.", "odd/-", "odd/ sp/x", "odd/tab\tin")
# Prefixes the runs list below: the whole bucket, folders, prefixes that
# end inside a name, and one that holds nothing.
PREFIXES = ("", "tree/", "tree/d1", "tree/d1/", "tree/d2/s3/", "tree/d10/", "odd/", "odd/日",
            GENERATED, "flat/01", "tree/d3/s1/deep/", "nothing/")
PAGE_SIZES = (1, 3, 10, 100, 333, 1000)
# Requests one run may make, at most: bounds the small page sizes.
MOST_PAGES = 60


@dataclass(frozen=True)
class Stored:
    size: int
    etag: str


def plain(etag: str) -> str:
    return etag.strip('"')


def fill(backend: Any, seed: int) -> dict[str, Stored]:
    """Fills the backend's listing bucket (past any fault) and returns what it holds."""
    pick = random.Random(seed)
    bucket = backend.list_bucket
    generated = bytes(i % 251 for i in range(GENERATED_SIZE))
    names = [f"{GENERATED}{n:05d}" for n in range(GENERATED_COUNT)]
    if backend.name == "drell":
        for name in names:
            backend.put_stored(name, generated, bucket)
    else:
        backend.emulator.create_bucket(bucket)
        backend.emulator.generate_objects(bucket, GENERATED, GENERATED_COUNT, width=5,
                                          size=GENERATED_SIZE)
    same = Stored(GENERATED_SIZE, hashlib.md5(generated).hexdigest())
    objects = {name: same for name in names}
    keys = list(ODD)
    for d in range(12):
        for s in range(pick.randint(0, 6)):
            keys += [f"tree/d{d}/s{s}/f{f}" for f in range(pick.randint(1, 25))]
            if pick.random() < 0.3:
                keys += [f"tree/d{d}/s{s}/deep/x{n}" for n in range(pick.randint(1, 8))]
        keys += [f"tree/d{d}/top{n}" for n in range(pick.randint(0, 4))]
    keys += ["tree/d3/s1/deep/x0", "tree/d3/s1/deep/last"]
    # Folder markers, and objects named as a folder is, or starting so.
    keys += ["tree/", "tree/d1/", "tree/d2/s3/", "tree/empty/", "tree/d1", "tree/d1.txt",
             "tree/d1-x", "tree/d2/s3", "odd/日本語"]
    keys = list(dict.fromkeys(keys))
    if backend.name == "drell":
        keys = files_only(keys)
    for key in keys:
        data = pick.randbytes(pick.choice((0, 1, 50, 700, 4000)))
        backend.put_stored(key, data, bucket)
        objects[key] = Stored(len(data), hashlib.md5(data).hexdigest())
    return objects


def files_only(keys: list[str]) -> list[str]:
    """The keys a hierarchical bucket holds as files: no folder markers (a
    folder is listed only as a common prefix), and no file named as a
    folder that holds another key."""
    folders = {key[:at + 1] for key in keys for at, c in enumerate(key) if c == "/"}
    return [key for key in keys if not key.endswith("/") and key + "/" not in folders]


def share(entries: list[Any], info: Optional[tuple[int, int, int, int]]) -> list[Any]:
    """The entries one worker keeps (the two-level round robin)."""
    if info is None:
        return entries
    outer_count, outer_index, inner_count, inner_index = info
    return [entry for n, entry in enumerate(entries)
            if n % outer_count == outer_index and (n // outer_count) % inner_count == inner_index]


class Tree:
    """What the bucket holds, and what each listing of it hands out."""

    def __init__(self, objects: dict[str, Stored]) -> None:
        self.objects = objects
        self.keys = sorted(objects)

    def flat(self, prefix: str) -> list[str]:
        return [key for key in self.keys if key.startswith(prefix)]

    def level(self, prefix: str) -> tuple[list[str], list[str]]:
        """Keys right below the prefix, and its sub-prefixes, as "/" cuts them."""
        contents: list[str] = []
        children: list[str] = []
        for key in self.flat(prefix):
            cut = key.find("/", len(prefix))
            if cut < 0:
                contents.append(key)
            elif not children or children[-1] != key[:cut + 1]:
                children.append(key[:cut + 1])
        return contents, children

    def breadth_first(self, prefix: str) -> list[tuple[str, list[str], list[str]]]:
        """Each prefix below this one, in the order a recursive listing takes them."""
        order, queue = [], [prefix]
        while queue:
            current = queue.pop(0)
            contents, children = self.level(current)
            order.append((current, contents, children))
            queue += children
        return order


@dataclass
class Listing:
    """One run's listing, and the entries it must hand out."""

    kind: str
    prefix: str = ""
    max_keys: int = 1000
    delimiter: str = ""
    recursive: bool = False
    info: Optional[tuple[int, int, int, int]] = None
    prefetch: int = 0
    max_depth: Optional[int] = None
    local_keys: list[str] = field(default_factory=list)
    local_file: str = ""  # naming local_keys, one a line
    start_after: str = ""
    continuation_token: str = ""

    def describe(self) -> str:
        text = f"{self.kind} {self.prefix!r} max_keys {self.max_keys}"
        if self.delimiter:
            text += f" delimited{' recursive' if self.recursive else ''}"
        if self.start_after:
            text += f" after {self.start_after!r}"
        if self.continuation_token:
            text += " from a continuation token"
        if self.info:
            text += f" share {self.info}"
        if self.prefetch:
            text += f" prefetch {self.prefetch}"
        if self.kind == "walk":
            text += f" max_depth {self.max_depth}"
        return text

    def arguments(self) -> dict[str, Any]:
        return dict(prefix=self.prefix, max_keys=self.max_keys, delimiter=self.delimiter,
                    delimiter_recursive=self.recursive, prefetch_concurrency=self.prefetch,
                    distributed_info=self.info, start_after=self.start_after,
                    continuation_token=self.continuation_token)

    def expected(self, tree: Tree) -> tuple[list[str], Optional[list[str]]]:
        """The keys, and the common prefixes (None: not asked), in order."""
        if self.kind == "files":
            return share(self.local_keys, self.info), None
        if not self.delimiter:
            keys = [key for key in tree.flat(self.prefix) if key > self.start_after]
            return share(keys, self.info), None
        if not self.recursive:
            contents, children = tree.level(self.prefix)
            return share(contents, self.info), share(children, self.info)
        order = tree.breadth_first(self.prefix)
        return (share([key for _, contents, _ in order for key in contents], self.info),
                share([child for _, _, children in order for child in children], self.info))

    def walked(self, tree: Tree) -> list[tuple[str, list[str], list[str]]]:
        """A walk's prefixes with their keys (folder markers left out) and
        sub-prefixes."""
        order = tree.breadth_first(self.prefix)
        if self.max_depth is not None and self.max_depth > 0:
            order = order[:self.max_depth]
        return [(prefix, [key for key in contents if not key.endswith("/")], children)
                for prefix, contents, children in order]


@dataclass
class ListingReport:
    seconds: float = 0.0
    runs: Counter = field(default_factory=Counter)  # by kind
    failed: Counter = field(default_factory=Counter)  # by kind
    cancelled: Counter = field(default_factory=Counter)  # by kind (asyncio runs)
    stopped: int = 0  # runs that closed their listing early on purpose
    resumed: int = 0  # asyncio runs read on after a cancelled page call
    errors: Counter = field(default_factory=Counter)  # by kind and text, shortened
    entries: int = 0  # entries handed out and checked
    reads: int = 0  # prefetched read streams read to their end
    wrong: list[str] = field(default_factory=list)
    wrong_entries: int = 0
    hung: list[str] = field(default_factory=list)
    raised: list[str] = field(default_factory=list)  # what else a run raised
    leaked_threads: int = 0
    faults: dict[str, int] = field(default_factory=dict)

    @property
    def total_runs(self) -> int:
        return sum(self.runs.values())

    def merge(self, other: "ListingReport") -> None:
        self.runs.update(other.runs)
        self.failed.update(other.failed)
        self.cancelled.update(other.cancelled)
        self.errors.update(other.errors)
        self.stopped += other.stopped
        self.resumed += other.resumed
        self.entries += other.entries
        self.reads += other.reads
        self.wrong += other.wrong
        self.wrong_entries += other.wrong_entries
        self.hung += other.hung
        self.raised += other.raised

    def summary(self) -> str:
        return (f"{self.total_runs} listings in {self.seconds:.1f} s {dict(self.runs)}, failed "
                f"{dict(self.failed)}, cancelled {dict(self.cancelled)} ({self.resumed} read on), "
                f"stopped early {self.stopped}, {self.entries} entries and {self.reads} reads "
                f"checked, faults {self.faults}, wrong entries {self.wrong_entries} in "
                f"{len(self.wrong)} runs, hung {len(self.hung)}, raised {len(self.raised)}, "
                f"leaked threads {self.leaked_threads}")


class Seen:
    """What one listing (or one share of it) handed out."""

    def __init__(self) -> None:
        self.objects: list[Any] = []
        self.prefixes: list[str] = []
        self.walk: list[tuple[str, list[str], list[str]]] = []  # (prefix, keys, sub-prefixes)
        self.error: Optional[BaseException] = None
        self.complete = False
        self.resumed = False  # read on after a cancelled page call
        self.last_page = 0  # objects of the last page

    def page(self, result: Any) -> None:
        self.last_page = len(result.contents)
        self.objects += result.contents
        self.prefixes += result.common_prefixes

    def walk_page(self, prefix: str, result: Any) -> None:
        keys = [entry.key for entry in result.contents]
        if not self.walk or self.walk[-1][0] != prefix:
            self.walk.append((prefix, [], []))
        self.walk[-1][1].extend(keys)
        self.walk[-1][2].extend(result.common_prefixes)
        self.objects += result.contents


def message(error: BaseException) -> str:
    if error.args and hasattr(error.args[0], "message"):
        return str(error.args[0].message)
    return str(error)


def compare(got: list[Any], wanted: list[Any], complete: bool) -> tuple[int, str]:
    """Wrong entries in `got` against `wanted` (all of it, or its start when
    the listing did not end), and what they are."""
    if got == wanted or (not complete and got == wanted[:len(got)]):
        return 0, ""
    counts, known = Counter(got), set(wanted)
    twice = [entry for entry, n in counts.items() if n > 1]
    foreign = [entry for entry in counts if entry not in known]
    missing = [entry for entry in wanted if entry not in counts] if complete else []
    at = next((n for n, (a, b) in enumerate(zip(got, wanted)) if a != b), min(len(got),
                                                                              len(wanted)))
    wrong = len(twice) + len(foreign) + len(missing) or 1
    return wrong, (f"{len(got)} of {len(wanted)} handed out, first out of place at {at} "
                   f"(got {got[at:at + 2]!r}, wanted {wanted[at:at + 2]!r}); twice {twice[:3]!r}, "
                   f"foreign {foreign[:3]!r}, missing {len(missing)} {missing[:3]!r}")


def walk_fits(got: list[tuple[str, list[str], list[str]]],
              wanted: list[tuple[str, list[str], list[str]]], complete: bool) -> bool:
    """A walk's prefixes with their entries are the wanted ones, or their
    start when it did not end (its last prefix maybe cut short)."""
    if complete:
        return got == wanted
    if not got:
        return True
    if len(got) > len(wanted) or got[:-1] != wanted[:len(got) - 1]:
        return False
    (prefix, keys, children), (whole_prefix, whole_keys, whole_children) = got[-1], wanted[
        len(got) - 1]
    return (prefix == whole_prefix and keys == whole_keys[:len(keys)]
            and children == whole_children[:len(children)])


class ListingWorker:
    """One thread's runs on the blocking client, and its findings."""

    KINDS = (("flat", 20), ("delimited", 8), ("recursive", 12), ("walk", 12), ("shares", 16),
             ("shared", 6), ("prefetch", 14), ("files", 6))

    def __init__(self, number: int, yorv: Any, client: Any, bucket: str, tree: Tree, seed: int,
                 deadline: float, folder: str, refused: frozenset[str] = frozenset()) -> None:
        self.number = number
        self.bucket = bucket
        # What the backend refuses, left out of the draws.
        self.refused = refused
        self.yorv = yorv
        self.client = client
        self.tree = tree
        self.random = random.Random(seed)
        self.deadline = deadline
        self.folder = folder
        self.report = ListingReport()
        self.current = ""

    # ---- drawing a run ----

    def draw(self) -> Listing:
        kind = self.random.choices([k for k, _ in self.KINDS], [w for _, w in self.KINDS])[0]
        listing = Listing(kind, prefix=self.random.choice(PREFIXES))
        if kind in ("delimited", "recursive") or (
                kind in ("shares", "shared", "prefetch") and self.random.random() < 0.4):
            listing.delimiter = "/"
            listing.recursive = kind != "delimited" and self.random.random() < 0.8
        if (kind == "flat" and self.random.random() < 0.2 and self.tree.flat(listing.prefix)
                and "start_after" not in self.refused):
            listing.start_after = self.random.choice(self.tree.flat(listing.prefix))
        if kind == "walk":
            listing.max_depth = self.random.choice((None, 0, 1, 2, 3, 5))
        if kind == "prefetch":
            listing.prefetch = self.random.choice((1, 2, 8))
        if kind == "files":
            listing.local_keys = self.random.sample(self.tree.keys, self.random.randint(1, 40))
            if self.random.random() < 0.3:
                listing.prefetch = self.random.choice((1, 4))
        if kind == "shares" or (kind == "files" and self.random.random() < 0.3):
            outer, inner = self.random.choice(((2, 1), (3, 1), (4, 1), (2, 2), (3, 2)))
            listing.info = (outer, self.random.randrange(outer), inner,
                            self.random.randrange(inner))
        wanted = len(listing.expected(self.tree)[0]) if kind != "walk" else len(
            self.tree.flat(listing.prefix))
        sizes = [size for size in PAGE_SIZES if wanted // size < MOST_PAGES] or [1000]
        listing.max_keys = self.random.choice(sizes)
        return listing

    # ---- checking ----

    def failed(self, kind: str, error: BaseException) -> None:
        self.report.failed[kind] += 1
        self.report.errors[f"{kind}: {message(error)[:150]}"] += 1

    def wrong(self, listing: Listing, count: int, what: str) -> None:
        self.report.wrong_entries += count
        self.report.wrong.append(f"{listing.describe()}: {what}")

    def entry_facts(self, listing: Listing, objects: list[Any]) -> None:
        """Each entry's size and etag against the bucket's."""
        bad = []
        for entry in objects:
            stored = self.tree.objects.get(entry.key)
            if stored is None:
                continue  # foreign: counted by the order check
            if entry.bucket != self.bucket:
                bad.append(f"{entry.key!r} in bucket {entry.bucket!r}")
            elif entry.size == -1 and listing.kind == "files" and listing.prefetch:
                continue  # named in a file and prefetched: bucket and key only
            elif entry.size != stored.size or plain(entry.etag) != stored.etag:
                bad.append(f"{entry.key!r} size {entry.size} etag {entry.etag} "
                           f"(stored {stored.size} {stored.etag})")
        if bad:
            self.wrong(listing, len(bad), f"wrong facts: {bad[:3]}")

    def check(self, listing: Listing, seen: Seen, info: Optional[tuple] = None) -> None:
        """One listing's (or share's) entries against the bucket's."""
        if info is not None:
            listing = Listing(**{**listing.__dict__, "info": info})
        self.report.entries += len(seen.objects) + len(seen.prefixes)
        self.entry_facts(listing, seen.objects)
        keys = [entry.key for entry in seen.objects]
        if listing.kind == "walk":
            wanted = listing.walked(self.tree)
            if not walk_fits(seen.walk, wanted, seen.complete):
                count, what = compare([p for p, _, _ in seen.walk], [p for p, _, _ in wanted],
                                      seen.complete)
                at = next((n for n, (a, b) in enumerate(zip(seen.walk, wanted)) if a != b), None)
                if at is not None:
                    count, inside = compare(seen.walk[at][1], wanted[at][1], True)
                    what += f"; prefix {wanted[at][0]!r}: {inside}"
                self.wrong(listing, max(count, 1), f"walk: {what}"[:800])
            return
        wanted_keys, wanted_prefixes = listing.expected(self.tree)
        count, what = compare(keys, wanted_keys, seen.complete)
        if count:
            self.wrong(listing, count, f"keys: {what}")
        if wanted_prefixes is not None:
            prefixes_seen = seen.prefixes
            if seen.complete or prefixes_seen != wanted_prefixes[:len(prefixes_seen)]:
                count, what = compare(prefixes_seen, wanted_prefixes, seen.complete)
                if count:
                    self.wrong(listing, count, f"common prefixes: {what}")
        elif seen.prefixes:
            self.wrong(listing, len(seen.prefixes), f"common prefixes not asked: "
                       f"{seen.prefixes[:3]}")

    def check_pages(self, listing: Listing, result: Any, streams: Any) -> None:
        """A page's shape: within max_keys, one read stream per object."""
        if len(result.contents) + len(result.common_prefixes) > listing.max_keys:
            self.wrong(listing, 1, f"a page of {len(result.contents)} + "
                       f"{len(result.common_prefixes)} entries")
        if listing.prefetch:
            # A page without objects may come without streams.
            keys = [s.key for s in streams] if streams is not None else []
            if keys != [o.key for o in result.contents]:
                self.wrong(listing, max(len(result.contents), 1), "read streams not those of "
                           "the page's objects")
        elif not listing.prefetch and streams is not None:
            self.wrong(listing, 1, "read streams not asked for")

    def judge_read(self, listing: Listing, key: str, got: bytes,
                   error: Optional[BaseException]) -> None:
        if error is not None:
            self.failed("read", error)
            return
        self.report.reads += 1
        stored = self.tree.objects[key]
        if len(got) != stored.size or hashlib.md5(got).hexdigest() != stored.etag:
            self.wrong(listing, 1, f"read of {key!r}: {len(got)} bytes not the object's")

    def call(self, run: Callable[[], Any]) -> tuple[Any, Optional[BaseException]]:
        try:
            return run(), None
        except self.yorv.YorvException as error:
            return None, error

    # ---- the runs ----

    def open(self, listing: Listing, info: Optional[tuple] = None) -> Any:
        if listing.kind == "walk":
            return self.client.walk(self.bucket, listing.prefix, max_keys=listing.max_keys,
                                    max_depth=listing.max_depth)
        if listing.kind == "files":
            return self.client.list_objects_from_local_files(
                [listing.local_file], max_keys=listing.max_keys,
                prefetch_concurrency=listing.prefetch, distributed_info=info or listing.info)
        arguments = listing.arguments()
        if info is not None:
            arguments["distributed_info"] = info
        return self.client.list_objects(self.bucket, **arguments)

    def write_local_file(self, listing: Listing) -> None:
        listing.local_file = os.path.join(self.folder, f"w{self.number}.txt")
        with open(listing.local_file, "w", encoding="utf-8") as out:
            out.writelines(f"{self.bucket}/{key}\n" for key in listing.local_keys)

    def take(self, listing: Listing, stream: Any, seen: Seen, pages: Optional[int]) -> None:
        """Takes pages until the end, an error, or `pages` of them."""
        while pages is None or pages > 0:
            item, error = self.call(lambda: next(stream, None))
            if error is not None:
                seen.error = error
                self.sticky(listing, error, *self.call(lambda: next(stream, None)))
                return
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
                self.read_some(listing, streams)
            pages = None if pages is None else pages - 1

    def sticky(self, listing: Listing, failure: BaseException, item: Any,
               error: Optional[BaseException]) -> None:
        """After a failed page the listing fails again: never a page more
        or a clean end."""
        if error is None:
            self.wrong(listing, 1, f"after a failure ({message(failure)}) a next gave "
                       f"{'the end' if item is None else 'a page'}")

    def read_some(self, listing: Listing, streams: list[Any]) -> None:
        known = [stream for stream in streams if stream.key in self.tree.objects]
        for stream in self.random.sample(known, min(len(known), 2)):
            reading = ReadPass(self.tree.objects[stream.key].size)
            while reading.wanted():
                reading.took(*self.call(lambda: stream.read(reading.offset)))
            self.judge_read(listing, stream.key, *reading.result())
        for stream in streams:
            stream.close()

    def single(self, listing: Listing) -> None:
        """One stream read by this thread; a few closed before their end."""
        stream = self.open(listing)
        seen = Seen()
        stop = self.random.randint(1, 4) if self.random.random() < 0.15 else None
        token = None
        try:
            self.take(listing, stream, seen, stop)
            if stop is not None and not seen.complete and seen.error is None:
                self.report.stopped += 1
                if listing.kind == "flat" and not listing.start_after:
                    token = stream.current_continuation_token()
        finally:
            stream.close()
        if seen.error is not None:
            self.failed(listing.kind, seen.error)
        self.check(listing, seen)
        if token:
            self.resume(listing, seen, token)

    def resume(self, listing: Listing, stopped: Seen, token: str) -> None:
        """A listing stopped early, taken up again from the continuation
        token of its last page: that page again, then the rest."""
        again = Listing(**{**listing.__dict__, "continuation_token": token})
        stream = self.open(again)
        seen = Seen()
        seen.objects = stopped.objects[:len(stopped.objects) - stopped.last_page]
        try:
            self.take(again, stream, seen, None)
        finally:
            stream.close()
        if seen.error is not None:
            self.failed(listing.kind, seen.error)
        self.check(again, seen)

    def shares(self, listing: Listing) -> None:
        """Each worker's share read by a thread of its own: together the
        whole listing, none shared."""
        outer, _, inner, _ = listing.info
        infos = [(outer, o, inner, i) for o in range(outer) for i in range(inner)]
        seens = [Seen() for _ in infos]

        def read(info: tuple, seen: Seen) -> None:
            stream = self.open(listing, info)
            try:
                self.take(listing, stream, seen, None)
            finally:
                stream.close()

        self.in_threads([lambda info=info, seen=seen: read(info, seen)
                         for info, seen in zip(infos, seens)], listing)
        for info, seen in zip(infos, seens):
            if seen.error is not None:
                self.failed(listing.kind, seen.error)
            self.check(listing, seen, info)
        if all(seen.complete for seen in seens):
            self.check_union(listing, seens)

    def check_union(self, listing: Listing, seens: list[Seen]) -> None:
        """The shares' keys together are the whole listing's."""
        keys = sorted(entry.key for seen in seens for entry in seen.objects)
        whole = Listing(**{**listing.__dict__, "info": None}).expected(self.tree)[0]
        count, what = compare(keys, sorted(whole), True)
        if count:
            self.wrong(listing, count, f"shares together: {what}")

    def shared(self, listing: Listing) -> None:
        """One stream whose pages three threads take at once: each page to
        one of them, together the whole listing."""
        stream = self.open(listing)
        seens = [Seen() for _ in range(3)]
        try:
            self.in_threads([lambda seen=seen: self.take(listing, stream, seen, None)
                             for seen in seens], listing)
        finally:
            stream.close()
        self.check_together(listing, seens)

    def check_together(self, listing: Listing, seens: list[Seen]) -> None:
        """The pages several takers got from one stream: the whole listing
        when it ended, and never an entry twice or a foreign one."""
        errors = [seen.error for seen in seens if seen.error is not None]
        if errors:
            self.failed(listing.kind, errors[0])
        objects = [entry for seen in seens for entry in seen.objects]
        keys = sorted(entry.key for entry in objects)
        prefixes = sorted(prefix for seen in seens for prefix in seen.prefixes)
        self.report.entries += len(keys) + len(prefixes)
        self.entry_facts(listing, objects)
        if listing.kind == "walk":
            wanted_keys = [key for _, keys, _ in listing.walked(self.tree) for key in keys]
            wanted_prefixes = None
        else:
            wanted_keys, wanted_prefixes = listing.expected(self.tree)
        whole = not errors and all(seen.complete for seen in seens)
        for name, got, wanted in (("keys", keys, wanted_keys),
                                  ("common prefixes", prefixes, wanted_prefixes)):
            if wanted is None:
                continue
            # Cut short: what they got is some of the entries, each once.
            count, what = compare(got, sorted(wanted if whole else set(got) & set(wanted)), True)
            if count:
                self.wrong(listing, count, f"{name} of takers together: {what}")

    def in_threads(self, calls: list[Callable[[], None]], listing: Listing) -> None:
        threads = [threading.Thread(target=call, daemon=True) for call in calls]
        for thread in threads:
            thread.start()
        for n, thread in enumerate(threads):
            thread.join(CALL_LIMIT)
            if thread.is_alive():
                self.report.hung.append(f"thread {self.number}, part {n}: {listing.describe()}")

    def one_run(self) -> None:
        listing = self.draw()
        self.current = listing.describe()
        self.report.runs[listing.kind] += 1
        if listing.kind == "files":
            self.write_local_file(listing)
        if listing.kind == "shares" or (listing.kind == "files" and listing.info):
            self.shares(listing)
        elif listing.kind == "shared":
            self.shared(listing)
        else:
            self.single(listing)

    def run(self) -> None:
        while time.monotonic() < self.deadline:
            try:
                self.one_run()
            except Exception:  # noqa: BLE001 (a finding, not the soak's end)
                self.report.raised.append(f"{self.current}: {traceback.format_exc()}")
        self.current = ""


def run_listing_soak(yorv: Any, backend: Any, seconds: float, threads: int = 6,
                     async_workers: int = 3, rate: float = 0.05, seed: int = 20240601,
                     cancel_share: float = 0.3, resume_share: float = 0.5,
                     kinds: Optional[tuple[str, ...]] = None) -> ListingReport:
    """Fills the backend's listing bucket, runs the soak on fresh clients of
    the backend (tests/python/soak_backends.py) and returns what it found.
    `async_workers` threads run their listings on a loop of their own
    through a YorvAsyncClient, `cancel_share` of those with a page call
    cancelled, and `resume_share` of these read on after it. `kinds` are the
    random faults' kinds (tests/emulator/chaos.py; default the face's own
    default)."""
    tree = Tree(fill(backend, seed))
    if async_workers:
        # The module's runtime of awaitables starts at the first one and
        # lives as long as the process: not the soak's to count.
        asyncio.run(_one_awaited_call(yorv, backend, tree.keys[0]))
    gc.collect()
    threads_before = threading.active_count()
    native_before = native_threads()
    with tempfile.TemporaryDirectory() as folder:
        report = _soak(yorv, backend, tree, seconds, threads, async_workers, rate, seed,
                       (cancel_share, resume_share), kinds, folder)
    gc.collect()
    deadline = time.monotonic() + 30
    while native_threads() > native_before and time.monotonic() < deadline:
        time.sleep(0.05)
    report.leaked_threads = max(native_threads() - native_before, 0) + max(
        threading.active_count() - threads_before, 0)
    return report


def _soak(yorv: Any, backend: Any, tree: Tree, seconds: float, threads: int, async_workers: int,
          rate: float, seed: int, shares: tuple[float, float],
          kinds: Optional[tuple[str, ...]], folder: str) -> ListingReport:
    from soak_listing_async import AsyncListingWorker

    bucket = backend.list_bucket
    client = backend.client(yorv)
    aclient = backend.async_client(yorv) if async_workers else None
    settings: dict[str, Any] = {"rate": rate, "seed": seed, "bucket": bucket}
    if kinds is not None:
        settings["kinds"] = list(kinds)
    backend.start_chaos(**settings)
    started = time.monotonic()
    deadline = started + seconds
    refused = backend.list_refuses
    workers: list[Any] = [ListingWorker(n, yorv, client, bucket, tree, seed * 1000 + n, deadline,
                                        folder, refused)
                          for n in range(threads)]
    workers += [AsyncListingWorker(n, yorv, aclient, bucket, tree, seed * 1000 + n, deadline,
                                   folder, *shares, refused=refused)
                for n in range(threads, threads + async_workers)]
    running = [threading.Thread(target=worker.run, name=f"soak-list-{worker.number}", daemon=True)
               for worker in workers]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join(max(deadline + CALL_LIMIT - time.monotonic(), 0))
    report = ListingReport(seconds=time.monotonic() - started)
    report.faults = backend.stop_chaos()
    for worker, thread in zip(workers, running):
        if thread.is_alive():
            report.hung.append(f"thread {worker.number}: {worker.current}")
        report.merge(worker.report)
    client.close()
    if aclient is not None:
        asyncio.run(_closed(aclient))
    return report


async def _closed(client: Any) -> None:
    await client.close()


async def _one_awaited_call(yorv: Any, backend: Any, key: str) -> None:
    client = backend.async_client(yorv)
    await client.head_object(backend.list_bucket, key)
    await client.close()
