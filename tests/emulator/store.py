"""In-memory buckets, objects, versions and multipart uploads.

Object records are immutable: a change (new tags, new metadata, an append)
stores a new record that shares the bytes of the old one, so a download in
progress keeps serving what it started with even when the key is
overwritten or deleted meanwhile.

A bucket that keeps versions (see Bucket.versioning) holds every version of
a key, delete markers included, oldest first in `history`; `objects` always
maps a key to its current version, and a key whose current version is a
delete marker is absent from it. Without versioning every record has the
version id "" and `history` stays empty.
"""

from __future__ import annotations

import hashlib
import itertools
import time
from dataclasses import dataclass, field, replace
from datetime import datetime, timezone
from typing import Any, Iterable, Optional

from . import errors
from .content import EMPTY, Content
from .crc64 import Crc64
from .key_index import Keyed

# Request headers kept with an object and sent back on GET and HEAD.
STORED_HEADERS = ("Content-Type", "Cache-Control", "Content-Disposition", "Content-Encoding",
                  "Content-Language", "Expires")
META_PREFIX = "x-yorv-meta-"
UNVERSIONED = "null"  # the version id that listings show for unversioned records

NORMAL = "Normal"
APPENDABLE = "Appendable"
MULTIPART = "Multipart"

Tags = tuple[tuple[str, str], ...]


def split_time(moment_ns: int) -> tuple[datetime, int]:
    """(whole seconds as an aware datetime, the nanoseconds below them)."""
    seconds, nanoseconds = divmod(moment_ns, 1_000_000_000)
    return datetime.fromtimestamp(seconds, timezone.utc), nanoseconds


@dataclass(frozen=True)
class StoredObject:
    content: Content
    etag: str  # quoted, as sent in the ETag header
    crc64: int
    last_modified: datetime  # whole seconds, as HTTP dates carry it
    headers: dict[str, str] = field(default_factory=dict)  # from STORED_HEADERS
    metadata: dict[str, str] = field(default_factory=dict)  # user metadata, name after prefix
    # Service headers given at upload and sent back with the object (storage
    # class, encryption, redirect...), by header name.
    attributes: dict[str, str] = field(default_factory=dict)
    acl: str = "private"
    modified_ns: int = 0  # the nanoseconds below last_modified
    tags: Tags = ()
    object_type: str = NORMAL
    version_id: str = ""
    directory: bool = False  # a folder of a hierarchical bucket
    part_sizes: tuple[int, ...] = ()  # the parts of a completed multipart upload
    # The MD5 of the bytes so far, for the ETag after an append.
    md5_state: Any = field(default=None, compare=False, repr=False)

    @property
    def size(self) -> int:
        return self.content.size

    @property
    def is_delete_marker(self) -> bool:
        return False

    def part_range(self, number: int) -> tuple[int, int]:
        """[first, end) of part `number` (1-based); a plain object is its one part."""
        sizes = self.part_sizes or (self.size,)
        if not 1 <= number <= len(sizes):
            raise errors.invalid_part_number(number, len(sizes))
        first = sum(sizes[:number - 1])
        return first, first + sizes[number - 1]


@dataclass(frozen=True)
class DeleteMarker:
    version_id: str
    last_modified: datetime
    modified_ns: int = 0

    @property
    def is_delete_marker(self) -> bool:
        return True


Version = StoredObject | DeleteMarker


@dataclass
class UploadedPart:
    content: Content
    etag: str
    crc64: int
    last_modified: datetime
    md5: bytes

    @property
    def size(self) -> int:
        return self.content.size


@dataclass
class Upload:
    """A multipart upload in progress: the object's future attributes and its parts."""

    upload_id: str
    key: str
    initiated_ns: int  # nanoseconds since the epoch
    headers: dict[str, str]
    metadata: dict[str, str]
    attributes: dict[str, str]
    acl: str
    tags: Tags
    parts: dict[int, UploadedPart] = field(default_factory=dict)
    # False when the answer that named it never reached the client (a fault
    # lost it): nobody but the service knows of it.
    announced: bool = True


@dataclass
class Bucket:
    name: str
    created: datetime
    objects: Keyed = field(default_factory=Keyed)  # key -> StoredObject, with a sorted index
    history: dict[str, list[Version]] = field(default_factory=dict)
    uploads: dict[str, Upload] = field(default_factory=dict)  # by upload id
    bucket_type: str = "fns"
    storage_class: str = "STANDARD"
    az_redundancy: str = "single-az"
    project_name: str = "default"
    acl: str = "private"
    tagging: str = ""
    versioning: bool = False

    @property
    def hierarchical(self) -> bool:
        return self.bucket_type == "hns"

    def is_empty(self) -> bool:
        return not self.objects and not any(self.history.values())


class ObjectWriter:
    """Collects bytes chunk by chunk, hashing them as they arrive; `base`
    continues an existing object (an append)."""

    # Small chunks are gathered into blocks of up to this size, so that a
    # download later goes out in large writes.
    BLOCK = 1 << 20

    def __init__(self, base: Optional[StoredObject] = None) -> None:
        self._segments: list[bytes | bytearray] = []
        self._block: Optional[bytearray] = None
        self._base = base.content if base is not None else EMPTY
        self._md5 = _continued_md5(base)
        self._crc = Crc64(base.crc64 if base is not None else 0)
        self._size = 0

    def write(self, chunk: bytes) -> None:
        if not chunk:
            return
        if len(chunk) >= self.BLOCK:
            self._block = None
            self._segments.append(chunk)
        else:
            if self._block is None or len(self._block) + len(chunk) > self.BLOCK:
                self._block = bytearray()
                self._segments.append(self._block)
            self._block += chunk
        self._size += len(chunk)
        self._md5.update(chunk)
        self._crc.update(chunk)

    @property
    def size(self) -> int:
        """The bytes written, not counting a base object."""
        return self._size

    @property
    def md5(self) -> bytes:
        """MD5 of everything, the base object included."""
        return self._md5.digest()

    @property
    def crc64(self) -> int:
        return self._crc.value

    def content(self) -> Content:
        """The bytes so far; write nothing more once this was taken."""
        self._block = None
        return self._base + Content(self._segments)

    def finish(self, headers: Optional[dict[str, str]] = None,
               metadata: Optional[dict[str, str]] = None, **details: Any) -> StoredObject:
        """The object; `details` are further StoredObject fields (attributes, acl...)."""
        last_modified, nanoseconds = split_time(time.time_ns())
        return StoredObject(content=self.content(), etag=f'"{self._md5.hexdigest()}"',
                            crc64=self.crc64, last_modified=last_modified,
                            modified_ns=nanoseconds, headers=dict(headers or {}),
                            metadata=dict(metadata or {}), md5_state=self._md5.copy(),
                            **details)


def md5_of(content: Content) -> Any:
    """A running MD5 (hashlib object) over the content."""
    digest = hashlib.md5()
    for view in content.views():
        digest.update(view)
    return digest


def _continued_md5(base: Optional[StoredObject]) -> Any:
    if base is None:
        return hashlib.md5()
    if base.md5_state is not None:
        return base.md5_state.copy()
    return md5_of(base.content)


def make_object(data: bytes, headers: Optional[dict[str, str]] = None,
                metadata: Optional[dict[str, str]] = None, **details: Any) -> StoredObject:
    writer = ObjectWriter()
    writer.write(data)
    return writer.finish(headers, metadata, **details)


def touched(stored: StoredObject, **changes: Any) -> StoredObject:
    """The record with `changes` and a new modification time, sharing its bytes."""
    last_modified, nanoseconds = split_time(time.time_ns())
    return replace(stored, last_modified=last_modified, modified_ns=nanoseconds, **changes)


def _now() -> datetime:
    # The service's times have second precision (HTTP dates).
    return datetime.now(timezone.utc).replace(microsecond=0)


class Store:
    def __init__(self) -> None:
        self._buckets: dict[str, Bucket] = {}
        self._ids = itertools.count(1)

    def clear(self) -> None:
        self._buckets.clear()

    def new_id(self) -> str:
        """A fresh version or upload id, unique for the life of the process."""
        return f"{next(self._ids):016x}{time.time_ns() & 0xFFFFFFFF:08x}"

    def buckets(self) -> Iterable[Bucket]:
        return sorted(self._buckets.values(), key=lambda bucket: bucket.name)

    def create_bucket(self, name: str, exist_ok: bool = False, **attributes: Any) -> Bucket:
        """A new bucket; `attributes` are Bucket fields such as bucket_type.

        With `exist_ok`, an existing bucket is kept and takes the attributes given.
        """
        existing = self._buckets.get(name)
        if existing is not None:
            if not exist_ok:
                raise errors.bucket_already_exists(name)
            for attribute, value in attributes.items():
                setattr(existing, attribute, value)
            return existing
        bucket = Bucket(name=name, created=_now(), **attributes)
        self._buckets[name] = bucket
        return bucket

    def has_bucket(self, name: str) -> bool:
        return name in self._buckets

    def bucket(self, name: str) -> Bucket:
        bucket = self._buckets.get(name)
        if bucket is None:
            raise errors.no_such_bucket(name)
        return bucket

    def delete_bucket(self, name: str) -> None:
        if not self.bucket(name).is_empty():
            raise errors.bucket_not_empty(name)
        del self._buckets[name]

    # Objects and versions.

    def get_object(self, bucket: str, key: str, version_id: Optional[str] = None) -> StoredObject:
        """The current version, or the version named; NoSuchKey or NoSuchVersion when absent."""
        found = self.bucket(bucket)
        if version_id is None:
            current = found.objects.get(key)
            if current is None:
                error = errors.no_such_key(bucket, key)
                if _latest(found, key) is not None:  # a delete marker is the current version
                    error.headers["x-yorv-delete-marker"] = "true"
                raise error
            return current
        version = self.get_version(bucket, key, version_id)
        if version.is_delete_marker:
            raise errors.ServiceError(405, "MethodNotAllowed",
                                      "The specified method is not allowed against this resource.",
                                      headers={"x-yorv-delete-marker": "true",
                                               "x-yorv-version-id": version_id})
        assert isinstance(version, StoredObject)
        return version

    def get_version(self, bucket: str, key: str, version_id: str) -> Version:
        found = self.bucket(bucket)
        if not found.versioning:
            current = found.objects.get(key)
            if current is not None and version_id == UNVERSIONED:
                return current
        else:
            for version in found.history.get(key, ()):
                if version.version_id == version_id:
                    return version
        raise errors.no_such_version(bucket, key, version_id)

    def put_object(self, bucket: str, key: str, stored: StoredObject) -> StoredObject:
        """Stores a new current version of the key; gives the record as stored."""
        found = self.bucket(bucket)
        if found.versioning:
            stored = replace(stored, version_id=self.new_id())
            found.history.setdefault(key, []).append(stored)
        found.objects[key] = stored
        return stored

    def replace_object(self, bucket: str, key: str, before: StoredObject,
                       after: StoredObject) -> None:
        """Puts `after` in the place of the version `before` (same version id)."""
        found = self.bucket(bucket)
        if found.objects.get(key) is before:
            found.objects[key] = after
        versions = found.history.get(key, [])
        for index, version in enumerate(versions):
            if version is before:
                versions[index] = after

    def delete_object(self, bucket: str, key: str,
                      version_id: Optional[str] = None) -> tuple[str, bool]:
        """Deletes the key (or one version of it); gives (version id, delete marker).

        Deleting a missing key or version is not an error. Without a version id
        a bucket that keeps versions gets a delete marker as current version.
        """
        found = self.bucket(bucket)
        if not found.versioning:
            if version_id is None or version_id == UNVERSIONED:
                found.objects.pop(key, None)
            return ("" if version_id is None else version_id), False
        versions = found.history.setdefault(key, [])
        if version_id is None:
            marker = DeleteMarker(self.new_id(), *split_time(time.time_ns()))
            versions.append(marker)
            found.objects.pop(key, None)
            return marker.version_id, True
        for index, version in enumerate(versions):
            if version.version_id == version_id:
                del versions[index]
                latest = versions[-1] if versions else None
                if isinstance(latest, StoredObject):
                    found.objects[key] = latest
                else:
                    found.objects.pop(key, None)
                if not versions:
                    del found.history[key]
                return version_id, version.is_delete_marker
        return version_id, False

    def versions(self, bucket: str) -> list[tuple[str, list[Version]]]:
        """Every key with its versions newest first, keys in order."""
        found = self.bucket(bucket)
        if not found.versioning:
            return [(key, [found.objects[key]]) for key in found.objects.sorted_keys()]
        return [(key, list(reversed(found.history[key]))) for key in sorted(found.history)
                if found.history[key]]

    # Multipart uploads.

    def upload(self, bucket: str, key: str, upload_id: str) -> Upload:
        found = self.bucket(bucket).uploads.get(upload_id)
        if found is None or found.key != key:
            raise errors.no_such_upload(upload_id)
        return found


def _latest(bucket: Bucket, key: str) -> Optional[Version]:
    versions = bucket.history.get(key)
    return versions[-1] if versions else None
