"""What a folder copy or rename takes for its source, on every backend: a
name that only a sibling's keys begin with is no folder, and an empty
folder is one."""

from __future__ import annotations

import pytest

from soak_backends import Backend

# Each call once in list mode and once in walk mode (a max_depth); rename
# always lists.
CALLS = {
    "copy": lambda client, bucket, source: client.copy(bucket, "landed", source, recursive=True),
    "copy-walked": lambda client, bucket, source: client.copy(bucket, "landed", source,
                                                              recursive=True, max_depth=3),
    "rename": lambda client, bucket, source: client.rename(bucket, "landed", source,
                                                           recursive=True),
}


def stored_keys(client, bucket: str) -> list[str]:
    return sorted(obj.key for page, _ in client.list_objects(bucket) for obj in page.contents)


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS)
def test_a_name_that_only_a_sibling_begins_with_is_a_missing_source(yorv, backend: Backend, call):
    # Where the file status of "logs" answers with "logs-old/y", the lookup
    # takes "logs" for a folder; nothing lies below "logs/", so the call
    # must fail as for any missing source, and write nothing.
    backend.prepare()
    backend.put_stored("logs-old/y", b"sibling")
    client = backend.client(yorv)
    try:
        with pytest.raises(yorv.YorvException) as raised:
            call(client, backend.bucket, "logs")
        assert raised.value.args[0].status_code == 404
        assert stored_keys(client, backend.bucket) == ["logs-old/y"]
    finally:
        client.close()


# Drell renames no folder from Python (README), so copies only.
@pytest.mark.parametrize("max_depth", [None, 3], ids=["listed", "walked"])
def test_an_empty_folder_is_a_source(yorv, backend: Backend, max_depth):
    backend.prepare()
    client = backend.client(yorv)
    try:
        client.mkdir(backend.bucket, "empty")
        assert client.copy(backend.bucket, "landed", "empty", recursive=True,
                           max_depth=max_depth) is None
        assert client.lookup(backend.bucket, "empty").is_file is False
    finally:
        client.close()
