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


def read_whole(client, bucket: str, key: str) -> bytes:
    stream = client.get_object(bucket, key)
    pieces = []
    while (piece := stream.read(sum(map(len, pieces)), 4096)) is not None:
        pieces.append(piece)
    stream.close()
    return b"".join(pieces)


def inherited_stream_then_new_one(bucket: str, key: str) -> tuple[str, bytes]:
    """The inherited stream's failure, and the object read through a stream
    of the inherited client opened here."""
    import yorvnativeclient
    try:
        INHERITED["stream"].read(4096, 4096)
        message = "no error"
    except yorvnativeclient.YorvException as error:
        message = error.args[0].message
    return message, read_whole(INHERITED["client"], bucket, key)


def list_share(client, bucket: str, info: tuple[int, int, int, int], results) -> None:
    """A data-loader worker: lists the bucket's share named by `info` and
    puts (info, keys) on `results`. A spawned worker gets `client` from its
    pickle; a forked one inherits it."""
    keys = [obj.key for page, _ in client.list_objects(bucket, distributed_info=info)
            for obj in page.contents]
    results.put((info, keys))


def listed_shares(context, client, bucket: str, infos: list, limit: float) -> dict:
    """Runs one `list_share` worker per info under the multiprocessing
    `context` and returns each info's keys; a worker that does not end
    within `limit` is killed, and every worker must exit with 0."""
    results = context.Queue()
    workers = [context.Process(target=list_share, args=(client, bucket, info, results))
               for info in infos]
    for worker in workers:
        worker.start()
    try:
        got = dict(results.get(timeout=limit) for _ in workers)
    finally:
        for worker in workers:
            worker.join(limit)
            if worker.is_alive():
                worker.kill()
    assert [worker.exitcode for worker in workers] == [0] * len(workers)
    return got


def async_head_size(client, bucket: str, key: str) -> int:
    """The size of an object, headed through an asynchronous client."""
    import asyncio

    async def head() -> int:
        return (await client.head_object(bucket, key)).size

    return asyncio.run(head())


def inherited_async_head(bucket: str, key: str) -> int:
    """The size of an object through the asynchronous client the parent used."""
    import asyncio

    client = INHERITED["client"]

    async def head() -> int:
        return (await client.head_object(bucket, key)).size

    return asyncio.run(head())


def discovered_head(options: dict, bucket: str, key: str) -> int:
    """A client built in the worker that finds its service through
    discovery, and the size of `key`."""
    import yorvnativeclient
    client = yorvnativeclient.YorvClient(**options)
    try:
        return client.head_object(bucket, key).size
    finally:
        client.close()
