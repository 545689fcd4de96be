"""Folders of hierarchical buckets ("hns").

A folder is a key ending in "/". On a flat bucket it is just a zero-length
object that a client put there. A hierarchical bucket keeps folders of its
own: an upload creates the folders above its key, HEAD on a folder says
"x-yorv-directory: true" (also when the folder is named without its final
"/", as a file-system client names it), a folder with something below it is
deleted only recursively (one request for the whole tree), and a folder is
renamed with everything below it.
"""

from __future__ import annotations

from typing import Optional

from . import errors
from .store import Bucket, Store, make_object


def is_folder(key: str) -> bool:
    return key.endswith("/")


def parent_folders(key: str) -> list[str]:
    """"a/b/c" and "a/b/" both give ["a/"] plus, for the first, "a/b/"."""
    names = key.rstrip("/").split("/")[:-1]
    return ["/".join(names[:depth]) + "/" for depth in range(1, len(names) + 1)]


def make_folder(store: Store, bucket: Bucket, key: str) -> None:
    """Creates the folder `key` (ending in "/") unless something is stored there."""
    if key not in bucket.objects:
        store.put_object(bucket.name, key, make_object(b"", directory=True))


def make_parents(store: Store, bucket: Bucket, key: str) -> None:
    """On a hierarchical bucket, creates the missing folders above `key`."""
    if bucket.hierarchical:
        for folder in parent_folders(key):
            make_folder(store, bucket, folder)


def headed_folder(bucket: Bucket, key: str) -> Optional[str]:
    """The folder a HEAD of `key` answers for on a hierarchical bucket: `key` + "/"
    when nothing is stored at `key` itself and that folder exists."""
    if not bucket.hierarchical or not key or is_folder(key) or key in bucket.objects:
        return None
    folder = bucket.objects.get(key + "/")
    return key + "/" if folder is not None and folder.directory else None


def check_folder_upload(bucket: Bucket, key: str, size: int) -> None:
    if bucket.hierarchical and is_folder(key) and size:
        raise errors.invalid_argument(
            f"The key {key!r} names a folder of a hierarchical bucket; a folder holds no data.")


def keys_below(bucket: Bucket, folder: str) -> list[str]:
    below = []
    for key in bucket.objects.keys_from(folder):
        if not key.startswith(folder):
            break
        if key != folder:
            below.append(key)
    return below


def directory_not_empty(bucket: Bucket, folder: str) -> errors.ServiceError:
    return errors.conflict("DirectoryNotEmpty",
                           "The folder is not empty: delete it recursively.",
                           resource=f"{bucket.name}/{folder}", key=folder)


def delete_tree(store: Store, bucket: Bucket, folder: str, recursive: bool) -> bool:
    """Deletes a folder of a hierarchical bucket; gives whether it existed.

    A folder with keys below it needs `recursive`, which deletes them all.
    """
    below = keys_below(bucket, folder)
    if below and not recursive:
        raise directory_not_empty(bucket, folder)
    existed = folder in bucket.objects or bool(below)
    for key in below:
        store.delete_object(bucket.name, key)
    store.delete_object(bucket.name, folder)
    return existed


def rename(store: Store, bucket: Bucket, key: str, new_key: str,
           forbid_overwrite: bool) -> None:
    """Moves one object, or on a hierarchical bucket a folder with everything below it."""
    if new_key == key:
        raise errors.invalid_argument("The new name is the current name.")
    tree = bucket.hierarchical and is_folder(key)
    if tree != is_folder(new_key) and bucket.hierarchical:
        raise errors.invalid_argument("A folder is renamed to a folder (a name ending in '/'), "
                                      "an object to an object.")
    moves = [(key, new_key)]
    if tree:
        if new_key.startswith(key):
            raise errors.invalid_argument("A folder cannot move below itself.")
        moves += [(old, new_key + old[len(key):]) for old in keys_below(bucket, key)]
    if key not in bucket.objects and len(moves) == 1:
        raise errors.no_such_key(bucket.name, key)
    if forbid_overwrite and any(target in bucket.objects for _, target in moves):
        raise errors.ServiceError(409, "FileAlreadyExists",
                                  "The target exists and overwriting was forbidden.")
    make_parents(store, bucket, new_key)
    for old, target in moves:
        stored = bucket.objects.get(old)
        if stored is not None:
            store.put_object(bucket.name, target, stored)
            store.delete_object(bucket.name, old)
    if tree and new_key not in bucket.objects:
        make_folder(store, bucket, new_key)
