"""Worker functions of the multiprocessing tests: module-level, so that a
spawned worker can import them. Forked workers find what they inherit in
INHERITED, set by the parent before it forks (arguments would be pickled)."""

from __future__ import annotations

INHERITED: dict = {}


def head_size(client, bucket: str, key: str) -> int:
    return client.head_object(bucket, key).size


def inherited_put_and_head(bucket: str, key: str, data: bytes) -> int:
    client = INHERITED["client"]
    client.put_object_directly(bucket, key, data=data)
    return client.head_object(bucket, key).size


def read_inherited_stream() -> str:
    import yorvnativeclient
    try:
        INHERITED["stream"].read()
    except yorvnativeclient.YorvException as error:
        return error.args[0].message
    return "no error"


def next_of_inherited_listing() -> str:
    import yorvnativeclient
    try:
        next(INHERITED["listing"])
    except yorvnativeclient.YorvException as error:
        return error.args[0].message
    return "no error"
