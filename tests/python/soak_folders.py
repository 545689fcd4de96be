"""The soak's multi-request calls (tests/python/soak.py): copies of one
object (up to the part size by one request, above it part by part), folder
copies, folder renames and recursive folder deletes, from many threads
while the emulator gives a share of the requests a fault of a random kind.
Each call is judged against what storage holds right after it, read
through the emulator's admin API:

- a copy that succeeded made the destination hold the source's bytes, its
  content headers and its user metadata; one that failed left the
  destination as it was;
- a folder copy that succeeded made the destination folder hold exactly
  the source's objects; one that failed left a part of them there, each
  whole (the first failure stops it, what was copied before stays);
- a folder rename that succeeded moved every object; one that failed left
  the source whole and a part of it copied (a failed copy), or the copy
  whole and a part of the source (a failed delete); on a hierarchical
  bucket it is one request, and then nothing moved;
- a recursive folder delete that succeeded left nothing below the folder;
  one that failed left some of its objects, each as it was.

An error that says the outcome is unknown allows the done state or the
failed one; a cancelled asyncio call too, and its folders are let go,
since a task of it may still be at work. The source of every call is
never changed by it, except by a rename.
"""

from __future__ import annotations

import asyncio
import json
import urllib.parse
from typing import Any, Callable, Optional

from soak import Worker, difference
from soak_async import AsyncWorker

# The client's part size, and the largest object the public face copies by
# one request: an object above it must go part by part.
PART = 64 * 1024
# Headers a copy keeps, as the admin API shows them, besides user metadata.
KEPT = ("content-type", "cache-control", "content-disposition", "content-encoding",
        "content-language", "expires")
# A folder delete of a flat bucket works in batches of 100 keys.
BATCH = 100
TREE = "soak-tree"
OTHER_SPACE = "soak#other"

# An object as storage holds it: bytes, and the kept headers and metadata.
Stored = tuple[bytes, tuple[tuple[str, str], ...]]
# A folder's objects by their key below it.
Folder = dict[str, Stored]


def quoted(text: str) -> str:
    return urllib.parse.quote(text, safe="")


class Storage:
    """What the backend's buckets hold, through the emulator's admin API."""

    def __init__(self, backend: Any) -> None:
        self.backend = backend
        self.drell = backend.name == "drell"
        self.meta = "x-drell-meta-" if self.drell else "x-yorv-meta-"

    def _where(self, bucket: str) -> str:
        if self.drell:
            instance, _, space = bucket.partition("#")
            return f"{quoted(instance)}/{quoted(space)}"
        return quoted(bucket)

    def _path(self, bucket: str, key: str) -> str:
        kind = "files" if self.drell else "objects"
        return f"{kind}/{self._where(bucket)}/{urllib.parse.quote(key, safe='/')}"

    def look(self, bucket: str, key: str) -> Optional[Stored]:
        answer = self.backend.emulator.admin("GET", self._path(bucket, key))
        if answer.status == 404:
            return None
        if answer.status != 200:
            raise RuntimeError(f"admin look at {key}: {answer.status} {answer.body[:200]!r}")
        headers = {name.lower(): value for name, value in answer.headers.items()}
        kept = tuple(sorted((name, value) for name, value in headers.items()
                            if name in KEPT or name.startswith(self.meta)))
        return answer.body, kept

    def keys(self, bucket: str, prefix: str) -> list[str]:
        """Every key below the prefix, folder entries too."""
        answer = self.backend.emulator.admin(
            "GET", f"keys/{self._where(bucket)}?prefix={urllib.parse.quote(prefix)}")
        if answer.status != 200:
            raise RuntimeError(f"admin keys of {prefix}: {answer.status} {answer.body[:200]!r}")
        return json.loads(answer.body)["keys"]

    def below(self, bucket: str, prefix: str) -> Folder:
        """The objects below the prefix by their key below it; folder
        entries left out."""
        found: Folder = {}
        for key in self.keys(bucket, prefix):
            if key.endswith("/"):
                continue
            stored = self.look(bucket, key)
            if stored is not None:
                found[key[len(prefix):]] = stored
        return found

    def put(self, bucket: str, key: str, data: bytes, headers: dict[str, str]) -> Stored:
        answer = self.backend.emulator.admin("PUT", self._path(bucket, key), data, headers)
        if answer.status >= 300:
            raise RuntimeError(f"admin put of {key}: {answer.status} {answer.body[:200]!r}")
        stored = self.look(bucket, key)
        assert stored is not None
        return stored

    def fill(self, bucket: str, prefix: str, count: int) -> None:
        """`count` small objects below the prefix, at once where the face can."""
        if self.drell:
            for number in range(count):
                self.put(bucket, f"{prefix}{number:04d}", b"x" * (number % 7), {})
            return
        self.backend.emulator.generate_objects(bucket, prefix, count, width=4, size=9,
                                               metadata={"soak": "fill"})


def subset_of(part: Folder, whole: Folder) -> bool:
    return all(whole.get(name) == stored for name, stored in part.items())


def described(now: Folder, want: Folder) -> str:
    """How a folder differs from what it should hold, in a few words."""
    missing = sorted(set(want) - set(now))
    extra = sorted(set(now) - set(want))
    wrong = sorted(name for name in set(now) & set(want) if now[name] != want[name])
    text = f"{len(now)} of {len(want)} objects"
    for label, names in (("missing", missing), ("extra", extra), ("differing", wrong)):
        if names:
            text += f", {label} {names[:3]}"
    if wrong:
        name = wrong[0]
        text += (f" ({difference(now[name][0], want[name][0])}; headers "
                 f"{dict(now[name][1])} against {dict(want[name][1])})")
    return text


class FolderWorker(Worker):
    """One thread's copies, folder copies, folder renames and folder
    deletes, its beliefs and its findings."""

    def __init__(self, number: int, yorv: Any, client: Any, backend: Any, seed: int,
                 deadline: float) -> None:
        super().__init__(number, yorv, client, backend, seed, deadline)
        self.storage = Storage(backend)
        self.objects: dict[str, Stored] = {}  # in the backend's bucket
        # (bucket, folder ending in "/") -> its objects
        self.folders: dict[tuple[str, str], Folder] = {}
        self.tree = TREE if backend.name == "public" else None
        # Where a folder is renamed to: Drell renames a folder within a
        # space by a request that Python's rename cannot make.
        self.rename_bucket = OTHER_SPACE if self.storage.drell else backend.bucket

    @staticmethod
    def prepare(backend: Any) -> None:
        emulator = backend.emulator
        if backend.name == "drell":
            instance, _, space = OTHER_SPACE.partition("#")
            emulator._admin_ok("PUT", f"spaces/{quoted(instance)}/{quoted(space)}", b"{}",
                               {"Content-Type": "application/json"})
            return
        emulator.configure_limits(single_copy_max=PART)
        if backend.name == "public":
            emulator.create_bucket(TREE, headers={"x-yorv-bucket-type": "hns"})

    @staticmethod
    def client(yorv: Any, backend: Any, asynchronous: bool) -> Any:
        region, ak, sk = backend.credentials
        made = yorv.YorvAsyncClient if asynchronous else yorv.YorvClient
        return made(region, backend.endpoint, ak, sk, part_size=PART, **backend.options())

    # ---- calls and their outcomes ----

    def invoke(self, name: str, *args: Any, **kwargs: Any
               ) -> tuple[Any, Optional[BaseException], bool]:
        """The client's call by name: its value, its error, and whether it
        was cancelled."""
        value, error = self.call(lambda: getattr(self.client, name)(*args, **kwargs))
        return value, error, False

    def outcome(self, kind: str, error: Optional[BaseException], cancelled: bool,
                observe: Callable[[], tuple[bool, bool, str]],
                *touched: tuple[str, str]) -> Optional[bool]:
        """Judges the call (Worker.judge) on what `observe()` finds: done,
        as before (or in a documented partial state), and the finding in
        words. A cancelled one must show one of the two, looked at again
        when it showed neither (a request of it may have landed between two
        reads), and the folders it touched are let go (None)."""
        done, undone, what = observe()
        if not cancelled:
            return self.judge(kind, error, done, undone, what)
        if not (done or undone):
            done, undone, what = observe()
        self.report.calls[kind] += 1
        self.report.cancelled[kind] += 1
        if not (done or undone):
            self.report.misreported.append(f"{what}: cancelled, storage shows neither")
        for place in touched:
            self.folders.pop(place, None)
            if place[0] == self.bucket_name:
                self.objects.pop(place[1], None)
        return None

    def check_source(self, bucket: str, key: str, want: Stored, what: str) -> None:
        now = self.storage.look(bucket, key)
        if now != want:
            self.report.misreported.append(f"{what}: the source {key} changed "
                                           f"({difference(now and now[0], want[0])})")

    def check_folder_source(self, place: tuple[str, str], want: Folder, what: str) -> None:
        now = self.storage.below(*place)
        if now != want:
            self.report.misreported.append(f"{what}: the source changed ({described(now, want)})")

    # ---- what the calls work on ----

    def headers(self) -> dict[str, str]:
        """Content headers and user metadata of a new object, some of each."""
        pick = self.random
        made: dict[str, str] = {"Content-Type": pick.choice(
            ("text/plain", "image/png", "application/x-soak"))}
        if not self.storage.drell:
            if pick.random() < 0.5:
                made["Cache-Control"] = f"max-age={pick.randint(1, 9999)}"
            if pick.random() < 0.3:
                made["Content-Disposition"] = f'attachment; filename="f{self.made}.bin"'
            if pick.random() < 0.3:
                made["Content-Language"] = "de"
        for number in range(pick.randint(0, 3)):
            made[f"{self.storage.meta}m{number}"] = f"v{self.number}-{self.made}-{number}"
        return made

    def object_data(self, big: bool) -> bytes:
        if big:
            return self.random.randbytes(self.random.randint(2 * PART + 1, 4 * PART))
        return self.random.randbytes(self.random.choice((0, 1, 700, self.random.randint(1, PART))))

    def new_object(self, key: str, big: bool, bucket: Optional[str] = None) -> Stored:
        self.made += 1
        return self.storage.put(bucket or self.bucket_name, key, self.object_data(big),
                                self.headers())

    def new_folder(self, bucket: str, big: bool) -> tuple[str, str]:
        """A folder of a few dozen objects at a few depths; `big`: one or
        two of them above the part size."""
        self.made += 1
        folder = f"f{self.number}/d{self.made}/"
        count = self.random.randint(12, 40)
        bigs = set(self.random.sample(range(count), self.random.randint(1, 2))) if big else set()
        objects: Folder = {}
        for number in range(count):
            name = self.random.choice(("", "", "sub/", "sub/deeper/", "other/")) + f"k{number}"
            objects[name] = self.new_object(folder + name, number in bigs, bucket)
        self.folders[(bucket, folder)] = objects
        return bucket, folder

    def a_folder(self, bucket: str, big: bool) -> tuple[str, str]:
        """A folder of this thread's in the bucket; a new one now and then."""
        known = sorted(place for place, objects in self.folders.items()
                       if place[0] == bucket and objects)
        if not known or self.random.random() < 0.3:
            return self.new_folder(bucket, big)
        return self.random.choice(known)

    def new_place(self, bucket: str) -> tuple[str, str]:
        self.made += 1
        return bucket, f"f{self.number}/n{self.made}/"

    # ---- the calls ----

    def copy(self) -> None:
        bucket = self.bucket_name
        big = self.random.random() < 0.4
        fresh = [key for key in sorted(self.objects) if (len(self.objects[key][0]) > PART) == big]
        if not fresh or self.random.random() < 0.3:
            self.made += 1
            source = f"f{self.number}/o{self.made}"
            self.objects[source] = self.new_object(source, big)
        else:
            source = self.random.choice(fresh)
        want = self.objects[source]
        others = [key for key in sorted(self.objects) if key != source]
        if others and self.random.random() < 0.2:
            target = self.random.choice(others)
        else:
            self.made += 1
            target = f"f{self.number}/c{self.made}"
        before = self.storage.look(bucket, target)
        kind = "copy_big" if big else "copy"
        self.current = f"{kind} {source} to {target}"
        # Both keep the content headers and metadata; the flag also heads
        # the source before a single copy.
        metadata = self.random.random() < 0.3
        _, error, cancelled = self.invoke("copy", bucket, target, source, copy_metadata=metadata)
        now: Optional[Stored] = None

        def observe() -> tuple[bool, bool, str]:
            nonlocal now
            now = self.storage.look(bucket, target)
            what = (f"{kind} {source} ({len(want[0])} bytes) to {target}: target "
                    f"{difference(now and now[0], want[0])}")
            if now is not None and now[0] == want[0] and now[1] != want[1]:
                what += f", headers {dict(now[1])} against {dict(want[1])}"
            return now == want, now == before, what
        judged = self.outcome(kind, error, cancelled, observe, (bucket, target))
        self.check_source(bucket, source, want, f"{kind} {source} to {target}")
        if judged is not None:
            if now is None:
                self.objects.pop(target, None)
            else:
                self.objects[target] = now

    def copy_folder(self) -> None:
        source = self.a_folder(self.bucket_name, not self.storage.drell)
        want = self.folders[source]
        target = self.new_place(self.bucket_name)
        self.current = f"copy folder {source[1]} to {target[1]}"
        _, error, cancelled = self.invoke("copy", target[0], target[1].rstrip("/"),
                                          source[1].rstrip("/"), recursive=True)
        now: Folder = {}

        def observe() -> tuple[bool, bool, str]:
            nonlocal now
            now = self.storage.below(*target)
            what = f"copy folder {source[1]} to {target[1]}: {described(now, want)}"
            return now == want, subset_of(now, want), what
        judged = self.outcome("copy_folder", error, cancelled, observe, target)
        self.check_folder_source(source, want, f"copy folder {source[1]} to {target[1]}")
        if judged is not None and now:
            self.folders[target] = now

    def rename_folder(self) -> None:
        hierarchical = self.tree is not None and self.random.random() < 0.4
        bucket = self.tree if hierarchical else self.bucket_name
        assert bucket is not None
        # Drell copies part by part within one space only.
        source = self.a_folder(bucket, not self.storage.drell)
        want = self.folders[source]
        target = self.new_place(bucket if hierarchical else self.rename_bucket)
        kind = "rename_folder_tree" if hierarchical else "rename_folder"
        self.current = f"{kind} {source[1]} to {target[1]}"
        options = {} if target[0] == source[0] else {"src_bucket": source[0]}
        _, error, cancelled = self.invoke("rename", target[0], target[1].rstrip("/"),
                                          source[1].rstrip("/"), recursive=True, **options)
        left: Folder = {}
        now: Folder = {}

        def observe() -> tuple[bool, bool, str]:
            nonlocal left, now
            left = self.storage.below(*source)
            now = self.storage.below(*target)
            gone = not left and not (hierarchical and self.storage.keys(*source))
            if hierarchical:
                undone = left == want and not now
            else:
                # A failed copy leaves the source whole, a failed delete the copy.
                undone = (left == want and subset_of(now, want)) or (
                    now == want and subset_of(left, want))
            what = (f"{kind} {source[1]} to {target[1]}: source {described(left, want)}, "
                    f"target {described(now, want)}")
            return now == want and gone, undone, what
        judged = self.outcome(kind, error, cancelled, observe, source, target)
        if judged is None:
            return
        self.folders.pop(source, None)
        if left:
            self.folders[source] = left
        if now:
            self.folders[target] = now

    def delete_folder(self) -> None:
        hierarchical = self.tree is not None and self.random.random() < 0.3
        bucket = self.tree if hierarchical else self.bucket_name
        assert bucket is not None
        if self.storage.drell or hierarchical or self.random.random() < 0.3:
            place = self.a_folder(bucket, False)
        else:
            # Above one batch of keys.
            place = self.new_place(bucket)
            self.storage.fill(bucket, place[1], self.random.randint(BATCH + 1, 2 * BATCH + 50))
            self.folders[place] = self.storage.below(*place)
        want = self.folders[place]
        kind = "delete_folder_tree" if hierarchical else "delete_folder"
        self.current = f"{kind} {place[1]}"
        _, error, cancelled = self.invoke("delete_folder", bucket, place[1].rstrip("/"),
                                          recursive=True)
        # One request on a hierarchical bucket (and on Drell): nothing
        # happened when it failed. Batches on a flat one: some may have.
        one_request = hierarchical or self.storage.drell
        left: Folder = {}

        def observe() -> tuple[bool, bool, str]:
            nonlocal left
            left = self.storage.below(*place)
            keys = self.storage.keys(*place)
            what = f"{kind} {place[1]}: {len(keys)} keys left, {described(left, want)}"
            undone = left == want if one_request else subset_of(left, want)
            return not keys, undone, what
        judged = self.outcome(kind, error, cancelled, observe, place)
        if judged is not None:
            self.folders.pop(place, None)
            if left:
                self.folders[place] = left

    def next_call(self) -> Callable[[], Any]:
        calls = ((self.copy, 35), (self.copy_folder, 20), (self.rename_folder, 25),
                 (self.delete_folder, 20))
        return self.random.choices([call for call, _ in calls],
                                   [weight for _, weight in calls])[0]

    def final_check(self) -> None:
        for key, stored in self.objects.items():
            if self.storage.look(self.bucket_name, key) != stored:
                self.report.misreported.append(f"{key}: not what the calls left")
        for place, objects in self.folders.items():
            now = self.storage.below(*place)
            if now != objects:
                self.report.misreported.append(
                    f"{place[0]}/{place[1]}: not what the calls left ({described(now, objects)})")


class AsyncFolderWorker(FolderWorker):
    """The same calls through the asyncio client, each awaited on a loop of
    the thread's own, a share of them cancelled at a random moment."""

    attempt = AsyncWorker.attempt

    def __init__(self, number: int, yorv: Any, client: Any, backend: Any, seed: int,
                 deadline: float, cancel_share: float) -> None:
        super().__init__(number, yorv, client, backend, seed, deadline)
        self.cancel_share = cancel_share
        self.loop: Optional[asyncio.AbstractEventLoop] = None

    def invoke(self, name: str, *args: Any, **kwargs: Any
               ) -> tuple[Any, Optional[BaseException], bool]:
        assert self.loop is not None
        return self.loop.run_until_complete(
            self.attempt(lambda: getattr(self.client, name)(*args, **kwargs)))

    def run(self) -> None:
        self.loop = asyncio.new_event_loop()
        try:
            super().run()
        finally:
            self.loop.close()


WORKERS = (FolderWorker, AsyncFolderWorker)
