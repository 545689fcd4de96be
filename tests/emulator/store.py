"""In-memory buckets and objects.

Object bodies are written once and never mutated afterwards, so a download
in progress keeps serving the bytes it started with even when the key is
overwritten or deleted meanwhile.
"""

from __future__ import annotations

import hashlib
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any, Iterable, Optional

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
    last_modified: datetime  # whole seconds, as HTTP dates carry it
    headers: dict[str, str] = field(default_factory=dict)  # from STORED_HEADERS
    metadata: dict[str, str] = field(default_factory=dict)  # user metadata, name after prefix
    # Service headers given at upload and sent back with the object (storage
    # class, encryption, redirect...), by header name.
    attributes: dict[str, str] = field(default_factory=dict)
    acl: str = "private"
    modified_ns: int = 0  # the nanoseconds below last_modified

    @property
    def size(self) -> int:
        return len(self.data)


@dataclass
class Bucket:
    name: str
    created: datetime
    objects: dict[str, StoredObject] = field(default_factory=dict)
    bucket_type: str = "fns"
    storage_class: str = "STANDARD"
    az_redundancy: str = "single-az"
    project_name: str = "default"
    acl: str = "private"


class ObjectWriter:
    """Collects an upload chunk by chunk, hashing the bytes as they arrive."""

    def __init__(self, sha256: bool = False) -> None:
        self._data = bytearray()
        self._md5 = hashlib.md5()
        self._sha256 = hashlib.sha256() if sha256 else None
        self._crc = Crc64()

    def write(self, chunk: bytes) -> None:
        self._data += chunk
        self._md5.update(chunk)
        self._crc.update(chunk)
        if self._sha256 is not None:
            self._sha256.update(chunk)

    @property
    def size(self) -> int:
        return len(self._data)

    @property
    def md5(self) -> bytes:
        return self._md5.digest()

    @property
    def sha256_hex(self) -> str:
        assert self._sha256 is not None, "ObjectWriter(sha256=True) computes it"
        return self._sha256.hexdigest()

    def finish(self, headers: Optional[dict[str, str]] = None,
               metadata: Optional[dict[str, str]] = None, **details: Any) -> StoredObject:
        """The object; `details` are further StoredObject fields (attributes, acl)."""
        moment = time.time_ns()
        seconds, nanoseconds = divmod(moment, 1_000_000_000)
        return StoredObject(data=self._data, etag=f'"{self._md5.hexdigest()}"',
                            crc64=self._crc.value,
                            last_modified=datetime.fromtimestamp(seconds, timezone.utc),
                            modified_ns=nanoseconds, headers=dict(headers or {}),
                            metadata=dict(metadata or {}), **details)


def make_object(data: bytes, headers: Optional[dict[str, str]] = None,
                metadata: Optional[dict[str, str]] = None, **details: Any) -> StoredObject:
    writer = ObjectWriter()
    writer.write(data)
    return writer.finish(headers, metadata, **details)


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

    def create_bucket(self, name: str, exist_ok: bool = False, **attributes: str) -> Bucket:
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
