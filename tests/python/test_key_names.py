"""Keys that must be escaped on the wire, on every backend, sync and async:
what is written under a key is stored under exactly that key (looked at past
the client), and is read, listed, copied, renamed and deleted under it."""

from __future__ import annotations

import unicodedata

import pytest

from soak_backends import Backend

NFD = unicodedata.normalize("NFD", "né")
KEYS = [
    ("space", "a b/c d.txt"),
    ("plus", "x+y"),
    ("percent", "100%"),
    ("escape-literal", "a%20b%2F"),
    ("query", "what?x=1&y=2"),
    ("hash", "h#1"),
    ("sub-delims", "a;b,c:d@e=f$g!(h)"),
    ("tilde-star", "~t*"),
    ("quotes", "q'\"x`"),
    ("backslash", "back\\slash"),
    ("latin", "café"),
    ("cjk", "日本/語"),
    ("emoji", "e\U0001F600"),
    ("nfc", unicodedata.normalize("NFC", NFD)),
    ("nfd", NFD),
    ("double-slash", "a//b"),
    ("dot-segments", "x/./y/../z"),
    ("long", "k" * 1024),
    ("control", "c\x01t\tn"),
]
IDS = [name for name, _ in KEYS]
# Keys whose multipart upload (its start, parts and completion) is checked too.
STREAMED = ["sub-delims", "query", "percent", "cjk"]
PART = 5 << 20


def listed(client, bucket: str, prefix: str) -> list[str]:
    return [o.key for page, _ in client.list_objects(bucket, prefix=prefix)
            for o in page.contents]


def read_all(client, bucket: str, key: str) -> bytes:
    return client.get_object(bucket, key).read(0, 64 << 20, False)


@pytest.mark.parametrize("key", [key for _, key in KEYS], ids=IDS)
def test_a_key_is_stored_read_listed_copied_renamed_and_deleted_as_named(
        yorv, backend: Backend, key: str):
    backend.prepare()
    bucket = backend.bucket
    data = key.encode() + b"!"
    client = backend.client(yorv)
    try:
        client.put_object_directly(bucket, key, data=data)
        assert backend.stored(key) == data
        assert client.head_object(bucket, key).size == len(data)
        assert read_all(client, bucket, key) == data
        assert listed(client, bucket, key) == [key]

        client.copy(bucket, "copied/" + key, key)
        assert backend.stored("copied/" + key) == data
        client.rename(bucket, "moved/" + key, "copied/" + key)
        assert backend.stored("moved/" + key) == data
        assert backend.stored("copied/" + key) is None

        client.delete_object(bucket, key)
        client.delete_object(bucket, "moved/" + key)
        assert backend.stored(key) is None and backend.stored("moved/" + key) is None
    finally:
        client.close()


@pytest.mark.parametrize("key", [key for name, key in KEYS if name in STREAMED], ids=STREAMED)
def test_a_multipart_write_lands_under_the_named_key(yorv, backend: Backend, key: str):
    backend.prepare()
    data = bytes(range(256)) * ((PART + 4096) // 256)
    client = backend.client(yorv)
    try:
        stream = client.put_object(backend.bucket, key, write_part_size=PART)
        stream.write(data)
        stream.close()
        assert backend.stored(key) == data
        assert backend.known_uploads() == []
    finally:
        client.close()


@pytest.mark.parametrize("key", [key for _, key in KEYS], ids=IDS)
async def test_the_async_client_names_the_same_key(yorv, backend: Backend, key: str):
    backend.prepare()
    bucket = backend.bucket
    data = b"async " + key.encode()
    client = backend.async_client(yorv)
    try:
        await client.put_object_directly(bucket, key, data=data)
        assert backend.stored(key) == data
        assert await (await client.get_object(bucket, key)).read() == data
        pages = await client.list_objects(bucket, prefix=key)
        assert [o.key async for page, _ in pages for o in page.contents] == [key]
        await client.rename(bucket, "moved/" + key, key)
        assert backend.stored("moved/" + key) == data and backend.stored(key) is None
        await client.delete_object(bucket, "moved/" + key)
        assert backend.stored("moved/" + key) is None
    finally:
        await client.close()


@pytest.mark.parametrize("key", [key for _, key in KEYS], ids=IDS)
def test_a_hierarchical_bucket_keeps_the_named_key(yorv, client, emulator, key: str):
    emulator.create_bucket("tree", headers={"x-yorv-bucket-type": "hns"})
    data = key.encode()
    client.put_object_directly("tree", key, data=data)
    assert emulator.get_object("tree", key) == data
    assert read_all(client, "tree", key) == data
    assert listed(client, "tree", key) == [key]
    client.rename("tree", "moved/" + key, key)
    assert emulator.get_object("tree", "moved/" + key) == data
    assert not emulator.has_object("tree", key)
    client.delete_object("tree", "moved/" + key)
    assert not emulator.has_object("tree", "moved/" + key)


@pytest.mark.parametrize("call", [
    lambda client, bucket: client.put_object_directly(bucket, "", data=b"x"),
    lambda client, bucket: client.head_object(bucket, ""),
    lambda client, bucket: client.delete_object(bucket, ""),
    lambda client, bucket: client.copy(bucket, "", "source"),
], ids=["put", "head", "delete", "copy-to"])
def test_an_empty_key_is_refused_before_anything_is_written(yorv, client, emulator, bucket,
                                                             call):
    emulator.put_object(bucket, "source", b"s")
    emulator.clear_requests()
    with pytest.raises(yorv.YorvException, match="invalid object name"):
        call(client, bucket)
    assert [r.method for r in emulator.requests() if r.method not in ("GET", "HEAD")] == []


FOLDERS = [("space", "f o"), ("plus", "a+b"), ("escape-literal", "p%25q%"),
           ("query", "w?x=1&y"), ("hash", "h#"), ("utf-8", "日本é"), ("nfd", NFD),
           ("emoji", "\U0001F600"), ("backslash", "b\\s"), ("control", "c\x01")]


@pytest.mark.parametrize("name", [name for _, name in FOLDERS], ids=[i for i, _ in FOLDERS])
def test_folder_calls_keep_the_named_folder(yorv, backend: Backend, name: str):
    backend.prepare()
    bucket = backend.bucket
    names = ["x", "sub/y"]
    client = backend.client(yorv)
    try:
        for below in names:
            client.put_object_directly(bucket, f"top/{name}/{below}", data=below.encode())
        walked = {o.key for _, page in client.walk(bucket, f"top/{name}/")
                  for o in page.contents}
        assert walked == {f"top/{name}/{below}" for below in names}

        client.copy(bucket, f"copied/{name}", f"top/{name}", recursive=True)
        assert [backend.stored(f"copied/{name}/{below}") for below in names] == \
            [below.encode() for below in names]
        landed = "copied"
        if backend.name != "drell":  # its folder renames need the target's parent
            client.rename(bucket, f"moved/{name}", f"copied/{name}", recursive=True)
            assert [backend.stored(f"moved/{name}/{below}") for below in names] == \
                [below.encode() for below in names]
            assert backend.stored(f"copied/{name}/x") is None
            landed = "moved"

        client.delete_folder(bucket, f"{landed}/{name}", recursive=True)
        client.delete(bucket, f"top/{name}", recursive=True)
        assert [backend.stored(f"{place}/{name}/{below}") for place in (landed, "top")
                for below in names] == [None] * 4
    finally:
        client.close()
