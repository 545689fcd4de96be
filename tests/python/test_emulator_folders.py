"""Folders of hierarchical buckets: created above uploads, seen as directories,
deleted only recursively when not empty, renamed with what lies below them.
Flat buckets keep no folders of their own."""

from __future__ import annotations

import pytest
from emulator_wire import call

HNS = {"x-yorv-bucket-type": "hns"}


def keys(emulator, bucket: str) -> list[str]:
    listing = call(emulator, "GET", "/?list-type=2", bucket=bucket).json()
    return [entry["Key"] for entry in listing["Contents"]]


@pytest.fixture
def tree(emulator):
    emulator.create_bucket("tree", headers=HNS)
    return emulator


def test_uploads_create_the_folders_above_them(tree):
    for path in ("/a/b/c.txt", "/a/d/"):
        assert call(tree, "PUT", path, bucket="tree", body=b"").status == 200
    assert keys(tree, "tree") == ["a/", "a/b/", "a/b/c.txt", "a/d/"]
    folder = call(tree, "HEAD", "/a/b/", bucket="tree")
    assert (folder.status, folder.headers["x-yorv-directory"],
            folder.headers["Content-Length"]) == (200, "true", "0")
    assert "x-yorv-directory" not in call(tree, "HEAD", "/a/b/c.txt", bucket="tree").headers


def test_flat_buckets_keep_no_folders(emulator):
    emulator.create_bucket("flat")
    assert call(emulator, "PUT", "/a/b/c.txt", bucket="flat", body=b"x").status == 200
    assert keys(emulator, "flat") == ["a/b/c.txt"]
    assert call(emulator, "HEAD", "/a/", bucket="flat").status == 404
    marker = call(emulator, "PUT", "/m/", bucket="flat", body=b"x")
    assert marker.status == 200  # on a flat bucket "m/" is just a key
    assert "x-yorv-directory" not in call(emulator, "HEAD", "/m/", bucket="flat").headers


def test_a_folder_holds_no_data(tree):
    reply = call(tree, "PUT", "/a/", bucket="tree", body=b"data")
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidArgument")
    assert keys(tree, "tree") == []


def test_missing_objects_answer_with_the_key_ec(tree):
    for method in ("GET", "HEAD"):
        reply = call(tree, method, "/no/such/key", bucket="tree")
        assert (reply.status, reply.headers["x-yorv-ec"]) == (404, "0017-00000003")


@pytest.mark.parametrize("query, status, left", [
    ("", 409, ["a/", "a/b/", "a/b/c.txt", "z"]),
    ("?recursive=true", 204, ["z"]),
    ("?recursive=false", 409, ["a/", "a/b/", "a/b/c.txt", "z"]),
])
def test_a_folder_with_content_is_deleted_only_recursively(tree, query, status, left):
    call(tree, "PUT", "/a/b/c.txt", bucket="tree", body=b"x")
    call(tree, "PUT", "/z", bucket="tree", body=b"x")
    reply = call(tree, "DELETE", f"/a/{query}", bucket="tree")
    assert reply.status == status
    if status == 409:
        assert reply.error()["Code"] == "DirectoryNotEmpty"
    assert keys(tree, "tree") == left


def test_empty_folder_and_objects_delete_plainly(tree):
    call(tree, "PUT", "/a/b/c.txt", bucket="tree", body=b"x")
    assert call(tree, "DELETE", "/a/b/c.txt", bucket="tree").status == 204
    assert keys(tree, "tree") == ["a/", "a/b/"]  # the folders stay
    assert call(tree, "DELETE", "/a/b/", bucket="tree").status == 204
    assert keys(tree, "tree") == ["a/"]


def test_recursive_means_nothing_on_a_flat_bucket(emulator):
    emulator.put_object("flat", "a/", b"")
    emulator.put_object("flat", "a/x", b"x")
    assert call(emulator, "DELETE", "/a/?recursive=true", bucket="flat").status == 204
    assert keys(emulator, "flat") == ["a/x"]


def test_rename_moves_a_folder_with_everything_below(tree):
    for path in ("/src/one", "/src/deep/two", "/other"):
        call(tree, "PUT", path, bucket="tree", body=path.encode())
    reply = call(tree, "PUT", "/src/?rename&name=dst%2Fnew%2F", bucket="tree")
    assert reply.status == 200
    assert keys(tree, "tree") == ["dst/", "dst/new/", "dst/new/deep/", "dst/new/deep/two",
                                  "dst/new/one", "other"]
    assert tree.get_object("tree", "dst/new/deep/two") == b"/src/deep/two"


@pytest.mark.parametrize("path, status", [
    ("/src/?rename&name=src%2Finner%2F", 400),  # below itself
    ("/src/?rename&name=file", 400),  # a folder becomes a folder
    ("/src/?rename&name=taken%2F", 409),
])
def test_refused_folder_renames(tree, path, status):
    call(tree, "PUT", "/src/one", bucket="tree", body=b"1")
    call(tree, "PUT", "/taken/x", bucket="tree", body=b"2")
    before = keys(tree, "tree")
    reply = call(tree, "PUT", path, bucket="tree", headers={"x-yorv-forbid-overwrite": "true"})
    assert reply.status == status
    assert keys(tree, "tree") == before


def test_rename_of_an_object_creates_the_folders_of_its_new_name(tree):
    call(tree, "PUT", "/f", bucket="tree", body=b"1")
    reply = call(tree, "PUT", "/f?rename&name=x%2Fy%2Ff", bucket="tree",
                 headers={"x-yorv-recursive-mkdir": "true"})
    assert reply.status == 200
    assert keys(tree, "tree") == ["x/", "x/y/", "x/y/f"]
