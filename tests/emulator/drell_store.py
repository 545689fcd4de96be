"""What the Drell face keeps: instances of spaces, each space a hierarchical
tree of folders and files, and the multipart uploads under way.

A space holds its entries in one sorted index of paths: a file path
("a/b.txt") or a folder path, which ends in "/" ("a/"). Storing a file
creates the folders above it; a folder is an entry of its own, so an empty
folder exists. Paths are kept exactly as the client named them: "..", "."
or "%" in a path are ordinary characters of one file's name.
"""

from __future__ import annotations

import hashlib
import secrets
import time
from dataclasses import dataclass, field, replace
from typing import Any, Optional

from . import errors
from .content import EMPTY, Content
from .crc64 import Crc64, crc64_combine
from .key_index import Keyed


def now_ms() -> int:
    return time.time_ns() // 1_000_000


def parent_folders(path: str) -> list[str]:
    """"a/b/c" and "a/b/" both give "a/" and, for the first, "a/b/"."""
    names = path.rstrip("/").split("/")[:-1]
    return ["/".join(names[:depth]) + "/" for depth in range(1, len(names) + 1)]


@dataclass(frozen=True)
class Entry:
    content: Content
    etag: str
    crc64: int
    created_at: int  # ms
    updated_at: int  # ms
    content_type: str = ""
    meta: dict[str, str] = field(default_factory=dict)
    storage_class: str = "STANDARD"
    is_folder: bool = False

    @property
    def size(self) -> int:
        return self.content.size

    @property
    def file_type(self) -> str:
        return "Directory" if self.is_folder else "File"


def make_entry(content: Content, content_type: str = "", meta: Optional[dict[str, str]] = None,
               crc: Optional[int] = None, is_folder: bool = False,
               created_at: Optional[int] = None) -> Entry:
    if crc is None:
        digest = Crc64()
        for view in content.views():
            digest.update(view)
        crc = digest.value
    md5 = hashlib.md5()
    for view in content.views():
        md5.update(view)
    stamp = now_ms()
    return Entry(content=content, etag=md5.hexdigest(), crc64=crc,
                 created_at=created_at if created_at is not None else stamp, updated_at=stamp,
                 content_type=content_type, meta=dict(meta or {}), is_folder=is_folder)


@dataclass
class Part:
    content: Content
    etag: str
    crc64: int


@dataclass
class Upload:
    path: str
    content_type: str
    meta: dict[str, str]
    parts: dict[int, Part] = field(default_factory=dict)
    # False when a fault kept its id from the client.
    announced: bool = True


@dataclass
class Space:
    instance_id: str
    space_id: str
    name: str = ""
    owner_type: str = ""
    owner_id: str = ""
    meta: dict[str, str] = field(default_factory=dict)
    quota: Optional[dict[str, str]] = None  # {"Quota", "StorageSizeQuota"}
    created_at: int = field(default_factory=now_ms)
    entries: Keyed = field(default_factory=Keyed)
    uploads: dict[str, Upload] = field(default_factory=dict)

    @property
    def namespace(self) -> str:
        return f"{self.instance_id}#{self.space_id}"

    def used_bytes(self) -> int:
        return sum(entry.size for entry in self.entries.values())

    # --- entries ---------------------------------------------------------

    def get(self, path: str) -> Entry:
        entry = self.entries.get(path)
        if entry is None:
            raise no_such_file(path)
        return entry

    def make_parents(self, path: str) -> None:
        for folder in parent_folders(path):
            existing = self.entries.get(folder)
            if existing is None:
                self.entries[folder] = make_entry(EMPTY, is_folder=True)
            elif not existing.is_folder:
                raise errors.conflict("PathConflict", f"{folder!r} is a file, not a folder.")

    def put(self, path: str, entry: Entry) -> Entry:
        if not path or path.startswith("/"):
            raise errors.invalid_argument(f"Invalid file path {path!r}.")
        if path.endswith("/") and entry.size:
            raise errors.invalid_argument(f"{path!r} names a folder; a folder holds no data.")
        if not path.endswith("/") and path + "/" in self.entries:
            raise errors.conflict("PathConflict", f"{path!r} is a folder.")
        self.make_parents(path)
        previous = self.entries.get(path)
        if previous is not None:
            entry = replace(entry, created_at=previous.created_at)
        if path.endswith("/"):
            entry = replace(entry, is_folder=True)
        self.entries[path] = entry
        return entry

    def below(self, folder: str) -> list[str]:
        """The paths under `folder` (ending in "/"), the folder itself left out."""
        found = []
        for path in self.entries.keys_from(folder):
            if not path.startswith(folder):
                break
            if path != folder:
                found.append(path)
        return found

    def delete_file(self, path: str) -> None:
        self.get(path)
        if path.endswith("/") and self.below(path):
            raise errors.conflict("DirectoryNotEmpty", "The folder is not empty.")
        del self.entries[path]

    def delete_folder(self, folder: str) -> None:
        if not folder.endswith("/"):
            folder += "/"
        below = self.below(folder)
        if folder not in self.entries and not below:
            raise errors.ServiceError(404, "NoSuchFolder", f"No folder {folder!r}.")
        for path in below:
            del self.entries[path]
        self.entries.pop(folder, None)

    def move(self, moves: list[tuple[str, str]], forbid_overwrite: bool) -> None:
        if forbid_overwrite and any(target in self.entries for _, target in moves):
            raise errors.ServiceError(409, "FileAlreadyExists",
                                      "The target exists and overwriting was forbidden.")
        entries = [(target, self.entries[old]) for old, target in moves]
        for old, _ in moves:
            self.entries.pop(old, None)
        for target, entry in entries:
            self.make_parents(target)
            self.entries[target] = entry

    def rename_file(self, path: str, new_path: str, forbid_overwrite: bool) -> None:
        self.get(path)
        if not new_path or new_path == path or new_path.endswith("/") != path.endswith("/"):
            raise errors.invalid_argument(f"Cannot rename {path!r} to {new_path!r}.")
        self.move([(path, new_path)], forbid_overwrite)

    def rename_folder(self, folder: str, new_folder: str, forbid_overwrite: bool) -> None:
        folder = folder if folder.endswith("/") else folder + "/"
        new_folder = new_folder if new_folder.endswith("/") else new_folder + "/"
        below = self.below(folder)
        if folder not in self.entries and not below:
            raise errors.ServiceError(404, "NoSuchFolder", f"No folder {folder!r}.")
        if new_folder.startswith(folder):
            raise errors.invalid_argument("A folder cannot move below itself.")
        moves = [(path, new_folder + path[len(folder):]) for path in below]
        if folder in self.entries:
            moves.insert(0, (folder, new_folder))
        self.move(moves, forbid_overwrite)

    # --- multipart uploads --------------------------------------------------

    def upload(self, upload_id: str, path: str) -> Upload:
        upload = self.uploads.get(upload_id)
        if upload is None or upload.path != path:
            raise errors.ServiceError(404, "NoSuchUpload", f"No upload {upload_id!r} of {path!r}.")
        return upload

    def start_upload(self, path: str, content_type: str, meta: dict[str, str],
                     announced: bool = True) -> str:
        upload_id = secrets.token_hex(16)
        self.uploads[upload_id] = Upload(path, content_type, meta, announced=announced)
        return upload_id

    def complete_upload(self, upload_id: str, path: str,
                        parts: list[tuple[int, str]]) -> Entry:
        upload = self.upload(upload_id, path)
        if not parts:
            raise errors.invalid_argument("A completion names at least one part.")
        segments: list[Content] = []
        crc = 0
        previous = 0
        for number, etag in parts:
            if number <= previous:
                raise errors.invalid_argument("Parts are listed in ascending order.")
            previous = number
            part = upload.parts.get(number)
            if part is None or part.etag != etag:
                raise errors.ServiceError(400, "InvalidPart", f"Part {number} is not uploaded.")
            crc = crc64_combine(crc, part.crc64, part.content.size)
            segments.append(part.content)
        content = Content(view for segment in segments for view in segment.views())
        entry = make_entry(content, upload.content_type, upload.meta, crc=crc)
        entry = self.put(path, entry)
        del self.uploads[upload_id]
        return entry


def no_such_file(path: str) -> errors.ServiceError:
    return errors.ServiceError(404, "NoSuchFile", f"No file {path!r}.")


class DrellStore:
    def __init__(self) -> None:
        self.spaces: dict[tuple[str, str], Space] = {}

    def clear(self) -> None:
        self.spaces.clear()

    def create_space(self, instance_id: str, space_id: str, **attributes: Any) -> Space:
        space = self.spaces.get((instance_id, space_id))
        if space is None:
            space = Space(instance_id, space_id, name=space_id)
            self.spaces[(instance_id, space_id)] = space
        for name, value in attributes.items():
            setattr(space, name, value)
        return space

    def space(self, instance_id: str, space_id: str) -> Space:
        space = self.spaces.get((instance_id, space_id))
        if space is None:
            raise errors.ServiceError(404, "NoSuchSpace",
                                      f"No space {space_id!r} in instance {instance_id!r}.")
        return space

    def spaces_of(self, instance_id: str) -> list[Space]:
        return sorted((space for (instance, _), space in self.spaces.items()
                       if instance == instance_id), key=lambda space: space.space_id)
