#!/usr/bin/env python3
"""Reads from Python against one loopback nginx: ours, the core stream
(bench/core_probe) and two generic peers, each peer as its users tune it.

nginx runs one worker per core (so the server is not what bounds a
client; its CPU is reported) and serves sparse files under both
addressing styles: `bucket.localhost/key` for us and the core probe,
`/bucket/key` for the peers, which send unsigned requests (nginx checks
none). Our client and the probe run with CRC-64 checks off, as the peers
check nothing. The peers are installed for the benchmark only
(`scripts/install-bench-deps`); a peer that is missing is left out.

Method: every run of one reader (a client with one of its ways of
reading) is a fresh interpreter of its own; the readers run one after
the other in an order that reverses from round to round, ROUNDS rounds.
A figure is the median of the rounds, with `_min` and `_max` beside the
throughputs. CPU is the whole reading process's (`getrusage`, every
thread) over the workload; nginx's is reported apart. Page faults are
the process's and, apart, those of the thread that calls `read`.

Workloads:
- one: one 1 GiB object from start to end, the pieces dropped as read
  ("drop") or all kept in a list ("keep", as a program that loads a file);
- many: 1,000 objects of 1 MiB, each read whole, by 16 threads;
- small: 10,000 objects of 64 KiB, each read whole, by 16 threads;
- ranged: 200 reads of 1 MiB at random offsets inside the 1 GiB object,
  8 threads, each read a fresh open of the object;
- small_read_us (ours): microseconds per `read(offset, 4096)` once the
  stream has read ahead.

Ways of reading:
- ours: `get_object` then `read()` with its default length until None,
  the client's defaults; "c8": the same with at most 8 connections
  (max_prefetch_tasks=7, nothing borrowed); "c1": one connection (one
  fixed part the size of the object);
- core (one object only): the core stream from C++, the fastest way it
  offers;
- boto3: "plain" `get_object` and `read(1 MiB)` (one connection);
  "transfer" `download_fileobj` with TransferConfig(max_concurrency=8,
  multipart_chunksize=8 MiB) into a sink that drops or keeps the pieces;
- obstore: "plain" `get(...).stream()` (drop) or `.bytes()` (keep), one
  connection; "ranges8" `get_range` of 8 MiB from 8 threads (its
  synchronous calls release the GIL); "get_ranges" one call for every 8 MiB
  range; "async8" `get_range_async` gathered 8 at a time.

Each peer's best way (median throughput) is its figure; "best peer" is
the higher of the two. Figures (names end in `_loaded` under one
busy-looping process per core):
- py_read_gbps, py_read_keep_gbps, core_read_gbps, py_read_vs_core_best;
- py_read_vs_best_peer, py_read_keep_vs_best_peer,
  py_read_cpu_per_gib_vs_best_peer (drop), py_read_c1_vs_best_peer_c1,
  py_read_c8_vs_best_peer_c8;
- py_many_reads_vs_best_peer, py_small_reads_vs_best_peer,
  py_ranged_reads_vs_best_peer, py_small_read_us;
- py_peer_<peer>_<workload>_gbps (or _per_s) with `_min`, `_max`, and
  the CPU, faults and nginx CPU of every reader on stderr.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import json
import random
import sys
from typing import Callable

from py_support import (Nginx, ROUNDS, alternating, build_program, child_result, deadline, figure,
                        figure_spread, installed, load_average, log, log_versions, measured, modes,
                        rate_of, sparse_file, spread, unit_of)

BUCKET = "bench-bucket"
BIG_KEY = "big.bin"
BIG_SIZE = 1 << 30
MANY_COUNT = 1000
MANY_SIZE = 1 << 20
SMALL_COUNT = 10_000
SMALL_SIZE = 64 << 10
RANGED_COUNT = 200
RANGED_SIZE = 1 << 20
RANGE_PART = 8 << 20
THREADS = 16
RANGED_THREADS = 8
CHUNK = 1 << 20
SMALL_READ = 4096
# Far above a normal run, loaded: only ends a run that hangs.
DEADLINE = 2400

# (client, way) -> the workloads it runs.
READERS = {
    ("ours", "default"): ["one_drop", "one_keep", "many", "small", "ranged", "small_read"],
    ("ours", "c8"): ["one_drop"],
    ("ours", "c1"): ["one_drop"],
    ("core", "best"): ["one_drop", "small"],
    ("bare", "client"): ["small"],
    ("boto3", "plain"): ["one_drop", "one_keep", "many", "small", "ranged"],
    ("boto3", "transfer"): ["one_drop", "one_keep"],
    ("obstore", "plain"): ["one_drop", "one_keep", "many", "small", "ranged"],
    ("obstore", "ranges8"): ["one_drop", "one_keep"],
    ("obstore", "get_ranges"): ["one_keep"],
    ("obstore", "async8"): ["one_keep"],
}
# How many connections a way of reading one object uses at most.
CONNECTIONS = {"c1": 1, "plain": 1, "c8": 8, "transfer": 8, "ranges8": 8, "async8": 8}
PEERS = ("obstore", "boto3")


def ranged_offsets() -> list[int]:
    # The same offsets for every reader.
    generator = random.Random(20)
    return [generator.randrange(0, BIG_SIZE - RANGED_SIZE) for _ in range(RANGED_COUNT)]


def threaded(count: int, threads: int, read_one: Callable[[int], int]) -> int:
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        return sum(pool.map(read_one, range(count)))


def small_key(index: int) -> str:
    return f"small/{index:05d}"


def many_key(index: int) -> str:
    return f"many/{index:04d}"


class Sink:
    """A write-only file object for download_fileobj: counts the pieces or
    keeps them."""

    def __init__(self, keep: bool) -> None:
        self.keep = keep
        self.pieces: list[bytes] = []
        self.size = 0

    def write(self, data: bytes) -> int:
        self.size += len(data)
        if self.keep:
            self.pieces.append(data)
        return len(data)


# ---- The readers, each in a process of its own ----

def ours_reader(port: int, way: str) -> dict[str, Callable[[], int]]:
    import yorvnativeclient
    options = {"enable_crc": False}
    if way == "c8":
        options.update(max_prefetch_tasks=7, shared_prefetch_tasks=0)
    client = yorvnativeclient.YorvClient("bench-region", f"http://localhost:{port}", "ak", "sk",
                                         **options)
    open_big = (lambda: client.get_object(BUCKET, BIG_KEY, fixed_part_size=True,
                                          read_part_size=BIG_SIZE)) if way == "c1" else (
        lambda: client.get_object(BUCKET, BIG_KEY))

    def whole(stream, keep: bool) -> int:
        pieces, offset = [], 0
        while (piece := stream.read(offset)) is not None:
            offset += len(piece)
            if keep:
                pieces.append(piece)
        stream.close()
        return offset

    def one_object(key: str) -> int:
        return whole(client.get_object(BUCKET, key), False)

    def ranged(index: int) -> int:
        stream = client.get_object(BUCKET, BIG_KEY)
        got = len(stream.read(OFFSETS[index], RANGED_SIZE, False))
        stream.close()
        return got

    def small_read() -> int:
        # Returns nanoseconds per read instead of bytes: see measure().
        import time
        stream = client.get_object(BUCKET, BIG_KEY)
        offset = 0
        while offset < 3 * CHUNK:
            offset += len(stream.read(offset, SMALL_READ))
        # Once the stream reads ahead, its next piece has arrived.
        time.sleep(0.5)
        calls, end = 0, offset + 16 * CHUNK
        started = time.perf_counter()
        while offset < end:
            offset += len(stream.read(offset, SMALL_READ))
            calls += 1
        elapsed = time.perf_counter() - started
        stream.close()
        return int(elapsed / calls * 1e9)

    return {"one_drop": lambda: whole(open_big(), False),
            "one_keep": lambda: whole(open_big(), True),
            "many": lambda: threaded(MANY_COUNT, THREADS, lambda i: one_object(many_key(i))),
            "small": lambda: threaded(SMALL_COUNT, THREADS, lambda i: one_object(small_key(i))),
            "ranged": lambda: threaded(RANGED_COUNT, RANGED_THREADS, ranged),
            "small_read": small_read}


def boto3_reader(port: int, way: str) -> dict[str, Callable[[], int]]:
    import boto3
    from boto3.s3.transfer import TransferConfig
    from botocore import UNSIGNED
    from botocore.config import Config
    s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                      config=Config(signature_version=UNSIGNED, max_pool_connections=THREADS,
                                    s3={"addressing_style": "path"}))
    transfer = TransferConfig(max_concurrency=8, multipart_chunksize=RANGE_PART,
                              multipart_threshold=RANGE_PART)

    def plain(key: str, keep: bool) -> int:
        body = s3.get_object(Bucket=BUCKET, Key=key)["Body"]
        pieces, total = [], 0
        while chunk := body.read(CHUNK):
            total += len(chunk)
            if keep:
                pieces.append(chunk)
        return total

    def one(keep: bool) -> int:
        if way == "plain":
            return plain(BIG_KEY, keep)
        sink = Sink(keep)
        s3.download_fileobj(BUCKET, BIG_KEY, sink, Config=transfer)
        return sink.size

    def ranged(index: int) -> int:
        start = OFFSETS[index]
        reply = s3.get_object(Bucket=BUCKET, Key=BIG_KEY,
                              Range=f"bytes={start}-{start + RANGED_SIZE - 1}")
        return len(reply["Body"].read())

    def whole(key: str) -> int:
        return len(s3.get_object(Bucket=BUCKET, Key=key)["Body"].read())

    return {"one_drop": lambda: one(False), "one_keep": lambda: one(True),
            "many": lambda: threaded(MANY_COUNT, THREADS, lambda i: whole(many_key(i))),
            "small": lambda: threaded(SMALL_COUNT, THREADS, lambda i: whole(small_key(i))),
            "ranged": lambda: threaded(RANGED_COUNT, RANGED_THREADS, ranged)}


def obstore_reader(port: int, way: str) -> dict[str, Callable[[], int]]:
    import obstore
    from obstore.store import S3Store
    store = S3Store(BUCKET, endpoint=f"http://127.0.0.1:{port}", region="us-east-1",
                    skip_signature=True, virtual_hosted_style_request=False,
                    client_options={"allow_http": True})
    starts = list(range(0, BIG_SIZE, RANGE_PART))

    def one(keep: bool) -> int:
        if way == "plain":
            if keep:
                return len(obstore.get(store, BIG_KEY).bytes())
            return sum(len(chunk) for chunk in
                       obstore.get(store, BIG_KEY).stream(min_chunk_size=CHUNK))
        if way == "ranges8":
            def part(start: int):
                return obstore.get_range(store, BIG_KEY, start=start, length=RANGE_PART)
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                if keep:
                    pieces = list(pool.map(part, starts))
                    return sum(len(piece) for piece in pieces)
                return sum(pool.map(lambda start: len(part(start)), starts))
        if way == "get_ranges":
            pieces = obstore.get_ranges(store, BIG_KEY, starts=starts,
                                        lengths=[RANGE_PART] * len(starts))
            return sum(len(piece) for piece in pieces)

        async def gathered() -> int:
            pieces = []
            for at in range(0, len(starts), 8):
                pieces += await asyncio.gather(*(
                    obstore.get_range_async(store, BIG_KEY, start=start, length=RANGE_PART)
                    for start in starts[at:at + 8]))
            return sum(len(piece) for piece in pieces)
        return asyncio.run(gathered())

    def ranged(index: int) -> int:
        return len(obstore.get_range(store, BIG_KEY, start=OFFSETS[index], length=RANGED_SIZE))

    def whole(key: str) -> int:
        return len(obstore.get(store, key).bytes())

    return {"one_drop": lambda: one(False), "one_keep": lambda: one(True),
            "many": lambda: threaded(MANY_COUNT, THREADS, lambda i: whole(many_key(i))),
            "small": lambda: threaded(SMALL_COUNT, THREADS, lambda i: whole(small_key(i))),
            "ranged": lambda: threaded(RANGED_COUNT, RANGED_THREADS, ranged)}


MAKERS = {"ours": ours_reader, "boto3": boto3_reader, "obstore": obstore_reader}
EXPECTED = {"one_drop": BIG_SIZE, "one_keep": BIG_SIZE, "many": MANY_COUNT * MANY_SIZE,
            "small": SMALL_COUNT * SMALL_SIZE, "ranged": RANGED_COUNT * RANGED_SIZE}
OFFSETS = ranged_offsets()


def child(client: str, way: str, workload: str, port: int) -> None:
    work = MAKERS[client](port, way)[workload]
    result = measured(work)
    if workload != "small_read" and result["amount"] != EXPECTED[workload]:
        raise RuntimeError(f"{client} {way} {workload}: moved {result['amount']} bytes, "
                           f"expected {EXPECTED[workload]}")
    print(json.dumps(result), flush=True)


def run_probe(client: str, workload: str, port: int) -> dict:
    """The core stream from C++ (`core`), or the bare platform HTTP client
    GETting the same URLs as our client does (`bare`)."""
    program = build_program("core_probe")
    if program is None:
        raise RuntimeError("core_probe is not built (-DYORV_BUILD_BENCH=ON)")
    import subprocess
    endpoint = f"http://localhost:{port}"
    if workload == "small":
        arguments = ["small", endpoint, BUCKET, "small/", str(SMALL_COUNT), str(THREADS),
                     "bare-name" if client == "bare" else "core"]
    else:
        arguments = ["read", endpoint, BUCKET, BIG_KEY, str(BIG_SIZE), "1", "0"]
    output = subprocess.run([str(program), *arguments], check=True, capture_output=True,
                            text=True, timeout=300).stdout
    return json.loads(output.strip().splitlines()[-1])


# ---- The figures ----

def report(suffix: str, runs: dict[tuple[str, str, str], list[dict]]) -> None:
    def rates(client: str, way: str, workload: str) -> list[float]:
        return [rate_of(workload, run, SMALL_COUNT) for run in runs.get((client, way, workload), [])]

    def best_way(client: str, workload: str, ways=None) -> tuple[str, float]:
        """The way of `client` with the highest median on `workload`."""
        best = ("", 0.0)
        for (name, way), workloads in READERS.items():
            if name != client or workload not in workloads:
                continue
            if ways is not None and way not in ways:
                continue
            values = rates(client, way, workload)
            if values and spread(values)[0] > best[1]:
                best = (way, spread(values)[0])
        return best

    def cpu_per(client: str, way: str, workload: str) -> float:
        """CPU seconds per GiB, or microseconds per object of `small`."""
        values = []
        for run in runs.get((client, way, workload), []):
            scale = SMALL_COUNT / 1e6 if workload == "small" else run["amount"] / (1 << 30)
            values.append(run["cpu"] / scale)
        return spread(values)[0]

    def switches_per(done: list[dict], workload: str) -> str:
        """Context switches per object of `small`, when the reader counted them."""
        if workload != "small" or any("switches" not in run for run in done):
            return ""
        per_object = spread([run["switches"] for run in done])[0] / SMALL_COUNT
        return f"{per_object:.2f} switches per object; "

    for (client, way, workload), done in sorted(runs.items()):
        if workload == "small_read":
            continue
        values = [rate_of(workload, run, SMALL_COUNT) for run in done]
        median, least, greatest = spread(values)
        log(f"  {client:8} {way:10} {workload:9} {median:9.2f} {unit_of(workload)} "
            f"({least:.2f}-{greatest:.2f}); CPU {cpu_per(client, way, workload):.3f} "
            f"{'us per object' if workload == 'small' else 's per GiB'}; faults "
            f"{spread([r['faults'] for r in done])[0]:.0f} (reader "
            f"{spread([r['reader_faults'] for r in done])[0]:.0f}); "
            f"{switches_per(done, workload)}nginx CPU "
            f"{spread([r['server_cpu'] for r in done])[0]:.2f} s")

    ours_one = figure_spread(f"py_read_gbps{suffix}", rates("ours", "default", "one_drop"), "GB/s")
    # The server's share: nginx's CPU per GiB while ours read.
    if ours_one > 0:
        figure(f"py_read_nginx_cpu_per_gib{suffix}",
               spread([run["server_cpu"] / (run["amount"] / (1 << 30))
                       for run in runs[("ours", "default", "one_drop")]])[0], "s")
    ours_keep = figure_spread(f"py_read_keep_gbps{suffix}", rates("ours", "default", "one_keep"),
                              "GB/s")
    if runs.get(("core", "best", "one_drop")) and ours_one > 0:
        core = figure_spread(f"core_read_gbps{suffix}", rates("core", "best", "one_drop"), "GB/s")
        figure(f"py_read_vs_core_best{suffix}", ours_one / core, "x")

    peer_names = [name for name in PEERS if any(key[0] == name for key in runs)]
    for workload, figure_name, ours_value in (
            ("one_drop", "py_read_vs_best_peer", ours_one),
            ("one_keep", "py_read_keep_vs_best_peer", ours_keep),
            ("many", "py_many_reads_vs_best_peer", None),
            ("small", "py_small_reads_vs_best_peer", None),
            ("ranged", "py_ranged_reads_vs_best_peer", None)):
        if ours_value is None:
            ours_value = figure_spread(f"py_{workload}_reads{'_per_s' if workload == 'small' else '_gbps'}{suffix}",
                                       rates("ours", "default", workload), unit_of(workload))
        best_peer, best_rate = "", 0.0
        for peer in peer_names:
            way, rate = best_way(peer, workload)
            if not way:
                continue
            log(f"{peer} best on {workload}: {way}")
            figure_spread(f"py_peer_{peer}_{workload}_{'per_s' if workload == 'small' else 'gbps'}"
                          f"{suffix}", rates(peer, way, workload), unit_of(workload))
            if rate > best_rate:
                best_peer, best_rate = peer, rate
                best_peer_way = way
        if best_rate > 0 and ours_value > 0:
            figure(f"{figure_name}{suffix}", ours_value / best_rate, "x")
            if workload == "one_drop":
                figure(f"py_read_cpu_per_gib{suffix}", cpu_per("ours", "default", "one_drop"), "s")
                figure(f"py_read_cpu_per_gib_vs_best_peer{suffix}",
                       cpu_per("ours", "default", "one_drop") /
                       cpu_per(best_peer, best_peer_way, "one_drop"), "x")

    # The same object at equal connection counts.
    for connections, ours_way in ((1, "c1"), (8, "c8")):
        ours_rate = spread(rates("ours", ours_way, "one_drop"))[0]
        if ours_rate == 0:
            continue
        ways = [way for way, count in CONNECTIONS.items() if count == connections]
        best = max((best_way(peer, "one_drop", ways)[1] for peer in peer_names), default=0.0)
        figure(f"py_read_c{connections}_gbps{suffix}", ours_rate, "GB/s")
        if best > 0:
            figure(f"py_read_c{connections}_vs_best_peer_c{connections}{suffix}",
                   ours_rate / best, "x")

    small = [run["amount"] / 1000 for run in runs.get(("ours", "default", "small_read"), [])]
    if small:
        figure(f"py_small_read_us{suffix}", spread(small)[0], "us")

    # The cost of one whole read of a 64 KiB object against the bare HTTP
    # client's GET of the same URL (by the same name, from as many threads).
    if runs.get(("bare", "client", "small")) and runs.get(("ours", "default", "small")):
        ours_cpu = cpu_per("ours", "default", "small")
        bare_cpu = cpu_per("bare", "client", "small")
        figure(f"py_small_read_cpu_us{suffix}", ours_cpu, "us")
        figure(f"bare_small_get_cpu_us{suffix}", bare_cpu, "us")
        figure(f"py_small_read_cpu_vs_bare{suffix}", ours_cpu / bare_cpu, "x")
        if runs.get(("core", "best", "small")):
            figure(f"core_small_read_cpu_vs_bare{suffix}",
                   cpu_per("core", "best", "small") / bare_cpu, "x")


def main() -> int:
    if len(sys.argv) == 6 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return 0
    if not Nginx.installed():
        log("bench_py_read: nginx is not installed; skipped")
        return 0
    deadline(DEADLINE, "bench_py_read")
    log_versions(PEERS)
    only = [arg.split("=", 1)[1] for arg in sys.argv if arg.startswith("--only=")]
    clients = [arg.split("=", 1)[1].split(",") for arg in sys.argv if arg.startswith("--clients=")]
    readers = [key for key in READERS if installed(key[0]) and (not clients or key[0] in clients[0])]
    for name in PEERS:
        if not installed(name):
            log(f"{name} is not installed: scripts/install-bench-deps")
    rounds = next((int(arg.split("=", 1)[1]) for arg in sys.argv if arg.startswith("--rounds=")),
                  ROUNDS)
    with Nginx(BUCKET) as nginx:
        log(f"nginx on port {nginx.port}, {nginx.workers} workers")
        sparse_file(nginx.bucket_dir / BIG_KEY, BIG_SIZE)
        for folder, count, size, name in (("many", MANY_COUNT, MANY_SIZE, many_key),
                                          ("small", SMALL_COUNT, SMALL_SIZE, small_key)):
            (nginx.bucket_dir / folder).mkdir()
            for index in range(count):
                sparse_file(nginx.bucket_dir / name(index), size)
        runs_list = [(key, workload) for key in readers for workload in READERS[key]
                     if not only or workload in only]
        for suffix in modes("--quiet-only" in sys.argv):
            log(f"reading{suffix or ' quiet'}, load average {load_average():.1f}")
            runs: dict[tuple[str, str, str], list[dict]] = {}
            for _, ((client, way), workload) in alternating(runs_list, rounds):
                server_before = nginx.cpu_seconds()
                if client in ("core", "bare"):
                    result = run_probe(client, workload, nginx.port)
                else:
                    result = child_result(__file__, "--child", client, way, workload,
                                          str(nginx.port))
                result["server_cpu"] = nginx.cpu_seconds() - server_before
                runs.setdefault((client, way, workload), []).append(result)
            log(f"done, load average {load_average():.1f}")
            report(suffix, runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
