"""In-memory buckets and objects.

Object bodies are written once and never mutated afterwards, so a download
in progress keeps serving the bytes it started with even when the key is
overwritten or deleted meanwhile.
"""

from __future__ import annotations

import hashlib
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import AsyncIterable, Iterable, Optional

from . import errors
from .crc64 import Crc64

# Request headers kept with an object and sent back on GET and HEAD.
STORED_HEADERS = ("Content-Type", "Cache-Control", "Content-Disposition", "Content-Encoding",
                  "Content-Language", "Expires")
META_PREFIX = "x-yorv-meta-"


@dataclass(frozen=True)
class StoredObject:
    data: bytes | bytearray
    etag: str  # quoted hex MD5, as sent in the ETag header
    crc64: int
    last_modified: datetime
    headers: dict[str, str] = field(default_factory=dict)  # from STORED_HEADERS
    metadata: dict[str, str] = field(default_factory=dict)  # user metadata, name after prefix

    @property
    def size(self) -> int:
        return len(self.data)


@dataclass
class Bucket:
    name: str
    created: datetime
    objects: dict[str, StoredObject] = field(default_factory=dict)


class ObjectWriter:
    """Collects an upload chunk by chunk, hashing the bytes as they arrive."""

    def __init__(self) -> None:
        self._data = bytearray()
        self._md5 = hashlib.md5()
        self._crc = Crc64()

    def write(self, chunk: bytes) -> None:
        self._data += chunk
        self._md5.update(chunk)
        self._crc.update(chunk)

    @property
    def size(self) -> int:
        return len(self._data)

    def finish(self, headers: Optional[dict[str, str]] = None,
               metadata: Optional[dict[str, str]] = None) -> StoredObject:
        return StoredObject(data=self._data, etag=f'"{self._md5.hexdigest()}"',
                            crc64=self._crc.value, last_modified=_now(),
                            headers=dict(headers or {}), metadata=dict(metadata or {}))


def make_object(data: bytes, headers: Optional[dict[str, str]] = None,
                metadata: Optional[dict[str, str]] = None) -> StoredObject:
    writer = ObjectWriter()
    writer.write(data)
    return writer.finish(headers, metadata)


async def read_object(chunks: AsyncIterable[bytes], headers: Optional[dict[str, str]] = None,
                      metadata: Optional[dict[str, str]] = None) -> StoredObject:
    writer = ObjectWriter()
    async for chunk in chunks:
        writer.write(chunk)
    return writer.finish(headers, metadata)


def _now() -> datetime:
    # The service's times have second precision (HTTP dates).
    return datetime.now(timezone.utc).replace(microsecond=0)


class Store:
    def __init__(self) -> None:
        self._buckets: dict[str, Bucket] = {}

    def clear(self) -> None:
        self._buckets.clear()

    def buckets(self) -> Iterable[Bucket]:
        return sorted(self._buckets.values(), key=lambda bucket: bucket.name)

    def create_bucket(self, name: str, exist_ok: bool = False) -> Bucket:
        existing = self._buckets.get(name)
        if existing is not None:
            if exist_ok:
                return existing
            raise errors.bucket_already_exists(name)
        bucket = Bucket(name=name, created=_now())
        self._buckets[name] = bucket
        return bucket

    def bucket(self, name: str) -> Bucket:
        bucket = self._buckets.get(name)
        if bucket is None:
            raise errors.no_such_bucket(name)
        return bucket

    def delete_bucket(self, name: str) -> None:
        if self.bucket(name).objects:
            raise errors.bucket_not_empty(name)
        del self._buckets[name]

    def get_object(self, bucket: str, key: str) -> StoredObject:
        found = self.bucket(bucket).objects.get(key)
        if found is None:
            raise errors.no_such_key(bucket, key)
        return found

    def put_object(self, bucket: str, key: str, stored: StoredObject) -> None:
        self.bucket(bucket).objects[key] = stored

    def delete_object(self, bucket: str, key: str) -> bool:
        """Removes the key; deleting a missing key is not an error."""
        return self.bucket(bucket).objects.pop(key, None) is not None
