#!/usr/bin/env python3
"""Asynchronous reads from Python against one loopback nginx: ours
(YorvAsyncClient) and the async peers, obstore's async API and aiobotocore,
with obstore's synchronous calls from threads beside them for scale.

nginx (one process, sendfile, sparse files) serves the same files under both
addressing styles: `bucket.localhost/key` for us, `/bucket/key` for the
peers, which send unsigned requests (nginx checks none). The peers are
installed for the benchmark only (`scripts/install-bench-deps`); a peer that
is missing is left out. Our client is built with CRC-64 checks off, as the
peers check nothing either. Each reader runs in a fresh interpreter of its
own, on asyncio's default event loop.

Every reader is at its best as asyncio code would use it: a bounded
asyncio.gather, IN_FLIGHT awaitables at once; the large object is read as
RANGE-byte ranged gets ("ranges"; ours: a stream per range, opened with the
etag and size a listing gives and fixed parts of RANGE bytes, so that each
range is one GET of that range). Ours also reads it the way its users read
a large object ("stream"): one stream opened with the etag and size, read
front to back with the default read length, the stream fetching ahead on
several connections itself; its figure is the better of its two ways, and
both are printed. obstore's synchronous calls run on IN_FLIGHT threads
instead.

Figures (best of ROUNDS after a warm-up; the `_loaded` ones with one
busy-looping process per core):
- py_async_small_reads_per_s, py_async_small_reads_vs_best_peer: 10,000
  objects of 64 KiB read whole, objects per second, ours over the best async
  peer's;
- py_async_read_gbps, py_async_read_vs_best_peer: one 1 GiB object, GB/s,
  ours (its better way) over the best async peer's;
- py_async_read_<way>_gbps, py_async_cpu_s_per_gib_<way>: ours, each way;
- py_async_loop_lag_p99_ms: the lateness of a 1 ms asyncio.sleep ticker on
  the same loop while our small reads run, 64 coroutines each reading one
  object after another (64 in flight and nothing else on the loop: a gather
  of 10,000 tasks would itself hold the loop when it starts them), 99th
  percentile;
- py_async_loop_lag_alone_p99_ms: the same ticker in a fresh interpreter
  with nothing else on its loop or in its process, for as long as our ticker
  run took: what the machine itself makes a loop wait for its timer (quiet,
  and with every core busy);
- py_async_cpu_us_per_object, py_async_cpu_s_per_gib: the process's CPU time
  (every thread) per object of the small reads and per GiB of the large one;
- py_async_peer_<name>_small_reads_per_s, _read_gbps, _cpu_us_per_object,
  _cpu_s_per_gib, _loop_lag_p99_ms: the same for each peer (`obstore_threads`
  for obstore's synchronous calls).
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import importlib.util
import json
import statistics
import sys
import time

from py_support import (Nginx, deadline, figure, log, modes, run_script, sparse_file)

BUCKET = "bench-bucket"
BIG_KEY = "big.bin"
BIG_SIZE = 1 << 30
SMALL_COUNT = 10_000
SMALL_SIZE = 64 << 10
RANGE = 8 << 20
IN_FLIGHT = 64
ROUNDS = 3
TICK = 0.001
# Far above a normal run, loaded: only ends a run that hangs.
DEADLINE = 1800

SMALL_KEYS = [f"small/{i:05d}" for i in range(SMALL_COUNT)]
RANGES = [(start, min(start + RANGE, BIG_SIZE)) for start in range(0, BIG_SIZE, RANGE)]


async def gathered(items, call):
    """Every item's call, at most IN_FLIGHT at once, in item order."""
    gate = asyncio.Semaphore(IN_FLIGHT)

    async def one(item):
        async with gate:
            return await call(item)

    return await asyncio.gather(*(one(item) for item in items))


async def bounded(items, read_one):
    """Reads every item with at most IN_FLIGHT reads at once; the bytes read."""
    return sum(await gathered(items, read_one))


async def workers(items, read_one):
    """IN_FLIGHT coroutines taking the items in turn: the reads themselves
    and nothing else on the loop (no task per item waiting its turn)."""
    pending = iter(items)

    async def work():
        total = 0
        for item in pending:
            total += await read_one(item)
        return total

    return sum(await asyncio.gather(*(work() for _ in range(IN_FLIGHT))))


async def ticking(stop: asyncio.Event, lateness: list) -> None:
    loop = asyncio.get_running_loop()
    while not stop.is_set():
        started = loop.time()
        await asyncio.sleep(TICK)
        lateness.append(loop.time() - started - TICK)


# ---- Readers: each gives (read one small key, {way: read the large object}) ----

def ours(port: int, facts: bool = True):
    """With `facts`, each stream is opened with the etag and size a listing
    gives (looked up once, untimed, before the runs); without them its first
    fetch looks the object up with a HEAD first."""
    import yorvnativeclient
    client = yorvnativeclient.YorvAsyncClient("bench-region", f"http://localhost:{port}", "ak",
                                              "sk", enable_crc=False)
    etags: dict = {}
    if facts:
        loop = asyncio.new_event_loop()
        found = loop.run_until_complete(gathered(
            [BIG_KEY] + SMALL_KEYS, lambda key: client.head_object(BUCKET, key)))
        etags = {head.key: head.etag for head in found}
        loop.close()

    async def small(key):
        stream = await client.get_object(BUCKET, key, etags.get(key), SMALL_SIZE if facts else None)
        return len(await stream.read(0, SMALL_SIZE, False))

    async def ranged(span):
        # A stream per range, fetching the range as one part: without
        # fixed_part_size a stream grows its parts from 1 MiB and fetches
        # past the range's end.
        start, end = span
        stream = await client.get_object(BUCKET, BIG_KEY, etags.get(BIG_KEY),
                                         BIG_SIZE if facts else None, fixed_part_size=True,
                                         read_part_size=RANGE)
        return len(await stream.read(start, end - start, False))

    async def whole():
        stream = await client.get_object(BUCKET, BIG_KEY, etags.get(BIG_KEY),
                                         BIG_SIZE if facts else None)
        offset = 0
        while (piece := await stream.read(offset)) is not None:
            offset += len(piece)
        await stream.close()
        return offset

    return small, {"ranges": lambda: bounded(RANGES, ranged), "stream": whole}


def obstore_store(port: int):
    from obstore.store import S3Store
    return S3Store(BUCKET, endpoint=f"http://127.0.0.1:{port}", region="us-east-1",
                   skip_signature=True, virtual_hosted_style_request=False,
                   client_options={"allow_http": True, "pool_max_idle_per_host": str(IN_FLIGHT)})


def obstore_async(port: int):
    import obstore
    store = obstore_store(port)

    async def small(key):
        got = await obstore.get_async(store, key)
        return len(await got.bytes_async())

    async def ranged(span):
        return len(await obstore.get_range_async(store, BIG_KEY, start=span[0], end=span[1]))

    return small, {"ranges": lambda: bounded(RANGES, ranged)}


def aiobotocore_readers(port: int):
    from aiobotocore.config import AioConfig
    from aiobotocore.session import get_session
    from botocore import UNSIGNED
    state = {}

    async def client():
        if "client" not in state:
            config = AioConfig(signature_version=UNSIGNED, max_pool_connections=IN_FLIGHT,
                               s3={"addressing_style": "path"})
            context = get_session().create_client(
                "s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                config=config)
            state["client"] = await context.__aenter__()
        return state["client"]

    async def small(key):
        answer = await (await client()).get_object(Bucket=BUCKET, Key=key)
        async with answer["Body"] as body:
            return len(await body.read())

    async def ranged(span):
        answer = await (await client()).get_object(Bucket=BUCKET, Key=BIG_KEY,
                                                   Range=f"bytes={span[0]}-{span[1] - 1}")
        async with answer["Body"] as body:
            return len(await body.read())

    return small, {"ranges": lambda: bounded(RANGES, ranged)}


ASYNC_READERS = {"ours": ours, "obstore": obstore_async, "aiobotocore": aiobotocore_readers}
MODULES = {"ours": "yorvnativeclient", "obstore": "obstore", "aiobotocore": "aiobotocore",
           "obstore_threads": "obstore"}


def timed(run, expected: int):
    """(seconds, CPU seconds of the process) of the best of ROUNDS runs after a warm-up."""
    run()
    best = None
    for _ in range(ROUNDS):
        cpu, started = time.process_time(), time.perf_counter()
        moved = run()
        elapsed, used = time.perf_counter() - started, time.process_time() - cpu
        if moved != expected:
            raise RuntimeError(f"moved {moved} bytes, expected {expected}")
        if best is None or elapsed < best[0]:
            best = (elapsed, used)
    return best


def measure_async(name: str, port: int) -> dict:
    small, large_ways = ASYNC_READERS[name](port)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    lateness: list = []

    async def with_ticker() -> int:
        stop = asyncio.Event()
        ticker = asyncio.ensure_future(ticking(stop, lateness))
        moved = await workers(SMALL_KEYS, small)
        stop.set()
        await ticker
        return moved

    small_time = timed(lambda: loop.run_until_complete(bounded(SMALL_KEYS, small)),
                       SMALL_COUNT * SMALL_SIZE)
    ways = {}
    for way, read_large in large_ways.items():
        ways[way] = timed(lambda: loop.run_until_complete(read_large()), BIG_SIZE)
    ticked = time.perf_counter()
    loop.run_until_complete(with_ticker())
    ticked = time.perf_counter() - ticked
    lag = statistics.quantiles(lateness, n=100)[98] if len(lateness) >= 100 else max(lateness)
    loop.close()
    return {"small": small_time, "big": min(ways.values()), "ways": ways, "lag_ms": lag * 1000,
            "ticked_s": ticked}


def measure_ticker_alone(seconds: float) -> dict:
    """The ticker's lateness with nothing else in the process."""
    lateness: list = []

    async def alone() -> None:
        stop = asyncio.Event()
        ticker = asyncio.ensure_future(ticking(stop, lateness))
        await asyncio.sleep(seconds)
        stop.set()
        await ticker

    asyncio.run(alone())
    return {"lag_ms": statistics.quantiles(lateness, n=100)[98] * 1000}


def measure_threads(port: int) -> dict:
    import obstore
    store = obstore_store(port)
    pool = concurrent.futures.ThreadPoolExecutor(IN_FLIGHT)

    def small(key):
        return len(obstore.get(store, key).bytes())

    def ranged(span):
        return len(obstore.get_range(store, BIG_KEY, start=span[0], end=span[1]))

    result = {"small": timed(lambda: sum(pool.map(small, SMALL_KEYS)), SMALL_COUNT * SMALL_SIZE),
              "big": timed(lambda: sum(pool.map(ranged, RANGES)), BIG_SIZE)}
    pool.shutdown()
    return result


def installed(name: str) -> bool:
    return importlib.util.find_spec(MODULES[name]) is not None


def report(suffix: str, got: dict, alone: dict) -> None:
    per_s = {name: SMALL_COUNT / f["small"][0] for name, f in got.items()}
    gbps = {name: BIG_SIZE / f["big"][0] / 1e9 for name, f in got.items()}
    cpu_object = {name: f["small"][1] / SMALL_COUNT * 1e6 for name, f in got.items()}
    cpu_gib = {name: f["big"][1] / (BIG_SIZE / (1 << 30)) for name, f in got.items()}
    log(f"async reads{suffix or ' quiet'}: " + "; ".join(
        f"{name} {per_s[name]:.0f} objects/s ({cpu_object[name]:.0f} us CPU each), "
        f"{gbps[name]:.2f} GB/s ({cpu_gib[name]:.2f} s CPU per GiB)"
        + (f", loop lag p99 {got[name]['lag_ms']:.2f} ms" if "lag_ms" in got[name] else "")
        for name in got))
    figure(f"py_async_small_reads_per_s{suffix}", per_s["ours"], "objects/s")
    figure(f"py_async_read_gbps{suffix}", gbps["ours"], "GB/s")
    figure(f"py_async_loop_lag_p99_ms{suffix}", got["ours"]["lag_ms"], "ms")
    figure(f"py_async_loop_lag_alone_p99_ms{suffix}", alone["lag_ms"], "ms")
    figure(f"py_async_cpu_us_per_object{suffix}", cpu_object["ours"], "us")
    figure(f"py_async_cpu_s_per_gib{suffix}", cpu_gib["ours"], "s")
    for way, (seconds, cpu) in got["ours"]["ways"].items():
        figure(f"py_async_read_{way}_gbps{suffix}", BIG_SIZE / seconds / 1e9, "GB/s")
        figure(f"py_async_cpu_s_per_gib_{way}{suffix}", cpu / (BIG_SIZE / (1 << 30)), "s")
    peers = [name for name in got if name in ASYNC_READERS and name != "ours"]
    if peers:
        best_small = max(per_s[name] for name in peers)
        best_big = max(gbps[name] for name in peers)
        figure(f"py_async_small_reads_vs_best_peer{suffix}", per_s["ours"] / best_small, "x")
        figure(f"py_async_read_vs_best_peer{suffix}", gbps["ours"] / best_big, "x")
    for name in got:
        if name == "ours":
            continue
        figure(f"py_async_peer_{name}_small_reads_per_s{suffix}", per_s[name], "objects/s")
        figure(f"py_async_peer_{name}_read_gbps{suffix}", gbps[name], "GB/s")
        figure(f"py_async_peer_{name}_cpu_us_per_object{suffix}", cpu_object[name], "us")
        figure(f"py_async_peer_{name}_cpu_s_per_gib{suffix}", cpu_gib[name], "s")
        if "lag_ms" in got[name]:
            figure(f"py_async_peer_{name}_loop_lag_p99_ms{suffix}", got[name]["lag_ms"], "ms")


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "--ticker-alone":
        print(json.dumps(measure_ticker_alone(float(sys.argv[2]))), flush=True)
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "--reader":
        name, port = sys.argv[2], int(sys.argv[3])
        result = measure_threads(port) if name == "obstore_threads" else measure_async(name, port)
        print(json.dumps(result), flush=True)
        return 0
    if not Nginx.installed():
        log("bench_py_async: nginx is not installed; skipped")
        return 0
    deadline(DEADLINE, "bench_py_async")
    with Nginx(BUCKET) as nginx:
        log(f"nginx on port {nginx.port}")
        sparse_file(nginx.bucket_dir / BIG_KEY, BIG_SIZE)
        (nginx.bucket_dir / "small").mkdir()
        for key in SMALL_KEYS:
            sparse_file(nginx.bucket_dir / key, SMALL_SIZE)
        readers = []
        for name in ["ours", "obstore", "aiobotocore", "obstore_threads"]:
            if installed(name):
                readers.append(name)
            else:
                log(f"{MODULES[name]} is not installed: scripts/install-bench-deps")
        for suffix in modes("--quiet-only" in sys.argv):
            got = {name: json.loads(run_script(__file__, "--reader", name, str(nginx.port),
                                               timeout=DEADLINE))
                   for name in readers}
            # As long as our ticker ran, so that both see as many ticks.
            alone = json.loads(run_script(__file__, "--ticker-alone",
                                          str(max(got["ours"]["ticked_s"], 1.0)),
                                          timeout=DEADLINE))
            report(suffix, got, alone)
    return 0


if __name__ == "__main__":
    sys.exit(main())
