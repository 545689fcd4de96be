"""Listing streams and the file-system methods of YorvClient against the
emulator."""

from __future__ import annotations

import pytest


@pytest.fixture
def filled(emulator, bucket):
    keys = ["a/1", "a/2", "a/b/3", "c/4", "top"]
    for key in keys:
        emulator.put_object(bucket, key, key.encode())
    return bucket, keys


def all_keys(stream):
    return [obj.key for page, _ in stream for obj in page.contents]


# ---- ListStream ----

def test_list_whole_bucket_with_defaults(yorv, client, filled):
    bucket, keys = filled
    stream = client.list_objects(bucket)
    assert iter(stream) is stream
    assert (stream.bucket, stream.prefix, stream.max_keys, stream.delimiter,
            stream.continuation_token, stream.start_after, stream.list_background_buffer_count,
            stream.prefetch_concurrency, stream.delimiter_recursive) == (
        bucket, "", 1000, "", "", "", 1, 0, False)
    assert stream.current_prefix() is None and stream.current_continuation_token() is None
    pages = list(stream)
    assert len(pages) == 1
    page, streams = pages[0]
    assert isinstance(page, yorv.ListObjectsResult) and streams is None
    assert [obj.key for obj in page.contents] == keys
    assert page.common_prefixes == []
    assert page.contents[0].bucket == bucket and page.contents[0].size == 3
    assert page.contents is not page.contents
    with pytest.raises(StopIteration):
        next(stream)


def test_pages_of_max_keys(client, filled):
    bucket, keys = filled
    pages = list(client.list_objects(bucket, max_keys=2))
    assert [len(page.contents) for page, _ in pages] == [2, 2, 1]
    assert [obj.key for page, _ in pages for obj in page.contents] == keys


def test_delimiter_gives_common_prefixes(client, filled):
    bucket, _ = filled
    stream = client.list_objects(bucket, prefix="", delimiter="/")
    page, _ = next(stream)
    assert [obj.key for obj in page.contents] == ["top"]
    assert page.common_prefixes == ["a/", "c/"]
    assert stream.current_prefix() == ""


def test_prefetched_pages_carry_read_streams(yorv, client, filled):
    bucket, _ = filled
    page, streams = next(client.list_objects(bucket, prefix="a/", prefetch_concurrency=2))
    assert [type(s) for s in streams] == [yorv.ReadStream] * len(page.contents)
    assert [(s.bucket, s.key) for s in streams] == [(o.bucket, o.key) for o in page.contents]


@pytest.mark.parametrize("count", [2, 3])
def test_distributed_workers_share_the_listing(client, filled, count):
    bucket, keys = filled
    shares = [all_keys(client.list_objects(bucket, distributed_info=(count, index, 1, 0)))
              for index in range(count)]
    assert sorted(key for share in shares for key in share) == keys
    assert all(share for share in shares)
    assert all(set(a).isdisjoint(b) for i, a in enumerate(shares) for b in shares[i + 1:])


def test_close_before_the_first_page(yorv, client, filled):
    bucket, _ = filled
    stream = client.list_objects(bucket)
    assert stream.close() is None
    assert stream.close() is None
    with pytest.raises(yorv.YorvException, match="ListStream is closed"):
        next(stream)


def test_listing_failures_come_from_next(yorv, client):
    stream = client.list_objects("py-no-such-bucket")
    with pytest.raises(yorv.YorvException) as caught:
        next(stream)
    assert caught.value.args[0].status_code == 404


# ---- IteratorStream ----

def test_objects_named_in_local_files(yorv, client, filled, tmp_path):
    bucket, keys = filled
    first = tmp_path / "first.txt"
    second = tmp_path / "second.txt"
    first.write_text(f"{bucket}/a/1\nyorv://{bucket}/top\n")
    second.write_text(f"{bucket}/c/4\n")
    stream = client.list_objects_from_local_files((str(first), str(second)), max_keys=2)
    assert stream.local_files == [str(first), str(second)]
    assert iter(stream) is stream
    pages = list(stream)
    assert all(page.common_prefixes == [] and streams is None for page, streams in pages)
    assert sorted(obj.key for page, _ in pages for obj in page.contents) == ["a/1", "c/4", "top"]
    with pytest.raises(TypeError):
        client.list_objects_from_local_files(str(first))


# ---- WalkStream ----

def test_walk_items_and_depth(yorv, client, filled):
    bucket, _ = filled
    stream = client.walk(bucket, "", max_depth=0)
    assert (stream.bucket, stream.prefix, stream.max_keys, stream.max_depth) == (bucket, "", 1000, 0)
    items = list(stream)
    prefixes = [prefix for prefix, _ in items]
    assert prefixes[0] == "" and "a/" in prefixes and "a/b/" in prefixes
    for prefix, page in items:
        assert isinstance(prefix, str) and isinstance(page, yorv.ListObjectsResult)
    top = dict(items)[""]
    assert [obj.key for obj in top.contents] == ["top"]
    shallow = [prefix for prefix, _ in client.walk(bucket, "", max_depth=1)]
    assert "a/b/" not in shallow


def test_walk_of_a_missing_bucket_fails_on_next(yorv, client):
    stream = client.walk("py-no-such-bucket", "")
    with pytest.raises(yorv.YorvException):
        next(stream)


# ---- File-system methods ----

def test_lookup(yorv, client, filled):
    bucket, _ = filled
    assert client.lookup(bucket, "missing") is None
    inode = client.lookup(bucket, "a/1")
    assert isinstance(inode, yorv.YorvInode)
    assert (inode.bucket, inode.key, inode.size, inode.is_file) == (bucket, "a/1", 3, True)
    assert inode.last_modified.endswith(" GMT")


def test_touch_and_mkdir(yorv, client, emulator, bucket):
    etag = client.touch(bucket, "empty", "text/plain")
    assert isinstance(etag, str) and etag
    assert emulator.get_object(bucket, "empty") == b""
    assert isinstance(client.mkdir(bucket, "x/y"), str)
    assert emulator.has_object(bucket, "x/y/")
    folder = client.lookup(bucket, "x/y")
    assert folder is not None and folder.is_file is False
    with pytest.raises(yorv.YorvException, match="folder is empty"):
        client.mkdir(bucket, "")
    with pytest.raises(yorv.YorvException) as caught:
        client.mkdir(bucket, "x/y", check_exists=True)
    assert caught.value.args[0].message.startswith("check_exists error: ")


def test_delete(client, emulator, filled):
    bucket, _ = filled
    assert client.delete(bucket, "missing") is None
    assert client.delete(bucket, "top") is None
    assert not emulator.has_object(bucket, "top")
    assert client.delete(bucket, "a", recursive=True) is None
    assert not emulator.has_object(bucket, "a/b/3")


def test_copy_and_rename(yorv, client, emulator, filled):
    bucket, _ = filled
    assert client.copy(bucket, "copied", "top") is None
    assert emulator.get_object(bucket, "copied") == b"top"
    with pytest.raises(yorv.YorvException, match="copy folder is not allowed"):
        client.copy(bucket, "tree/", "a/")
    assert client.rename(bucket, "renamed", "copied") is None
    assert emulator.get_object(bucket, "renamed") == b"top"
    assert not emulator.has_object(bucket, "copied")
    with pytest.raises(yorv.YorvException, match="both bucket and key are same"):
        client.rename(bucket, "renamed", "renamed")
    with pytest.raises(yorv.YorvException, match="rename folder is not allowed"):
        client.rename(bucket, "moved/", "a/")


def test_delete_folder(yorv, client, emulator, filled):
    bucket, _ = filled
    with pytest.raises(yorv.YorvException, match="cannot delete root folder"):
        client.delete_folder(bucket, "")
    with pytest.raises(yorv.YorvException, match="cannot delete not empty folder"):
        client.delete_folder(bucket, "a")
    assert client.delete_folder(bucket, "a", recursive=True) is None
    assert not emulator.has_object(bucket, "a/1")
    assert emulator.has_object(bucket, "top")


@pytest.mark.parametrize("method, args, kwargs", [
    ("delete", ("b", "k"), dict(recursive=1)),
    ("copy", ("b", "k"), {}),
    ("mkdir", ("b", "f"), dict(create_parents=None)),
    ("walk", ("b", "p"), dict(max_keys=None)),
    ("lookup", (b"b", "k"), {}),
])
def test_fs_argument_errors(client, method, args, kwargs):
    with pytest.raises(TypeError):
        getattr(client, method)(*args, **kwargs)
