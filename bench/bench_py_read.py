#!/usr/bin/env python3
"""Reads from Python against one loopback nginx: ours, the core stream
(bench/core_probe) and two generic peers.

nginx (one process, sendfile, sparse files) serves the same files under
both addressing styles: `bucket.localhost/key` for us and the core probe,
`/bucket/key` for the peers, which send unsigned requests (nginx checks
none). The peers are installed for the benchmark only
(`scripts/install-bench-deps`); a peer that is missing is left out. Our
client and the probe are built with CRC-64 checks off, as the peers check
nothing either. Each reader runs in a fresh interpreter of its own, so
that none inherits the allocator state or imports of another.

Figures (best of ROUNDS after a warm-up; the `_loaded` ones with one
busy-looping process per core):
- py_read_gbps, core_read_gbps, py_read_vs_core: one 1 GiB object read from
  start to end with `ReadStream.read()`'s default length (1179648 bytes,
  read_once) against the core stream read the same way from C++;
- py_small_read_us: microseconds per `read(offset, 4096)` call on bytes
  already prefetched: 16 MiB read in 4 KiB reads once the stream has
  prefetched ahead (best of ROUNDS streams);
- py_read_vs_obstore, py_read_vs_boto3: the 1 GiB object, ours over the
  peer's (each reading 1 MiB pieces);
- py_many_reads_vs_obstore, py_many_reads_vs_boto3: 1,000 objects of 1 MiB
  read by 16 threads, ours over the peer's;
- py_peer_* figures: each peer's own throughput, GB/s.
"""

from __future__ import annotations

import concurrent.futures
import importlib.util
import json
import sys
import time
from typing import Callable

from py_support import (Nginx, best_gbps, core_probe, deadline, figure, log, modes,
                        run_script, sparse_file)

BUCKET = "bench-bucket"
BIG_KEY = "big.bin"
BIG_SIZE = 1 << 30
SMALL_COUNT = 1000
SMALL_SIZE = 1 << 20
THREADS = 16
ROUNDS = 3
CHUNK = 1 << 20
SMALL_READ = 4096
# Far above a normal run, loaded: only ends a run that hangs.
DEADLINE = 1200


def many(read_one: Callable[[str], int]) -> Callable[[], int]:
    keys = [f"small/{i:04d}" for i in range(SMALL_COUNT)]

    def run() -> int:
        with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
            return sum(pool.map(read_one, keys))
    return run


# ---- Peers ----

def obstore_readers(port: int):
    import obstore
    from obstore.store import S3Store
    store = S3Store(BUCKET, endpoint=f"http://127.0.0.1:{port}", region="us-east-1",
                    skip_signature=True, virtual_hosted_style_request=False,
                    client_options={"allow_http": True})

    def read_one(key: str) -> int:
        return sum(len(chunk) for chunk in obstore.get(store, key).stream(min_chunk_size=CHUNK))
    return read_one


def boto3_readers(port: int):
    import boto3
    from botocore import UNSIGNED
    from botocore.config import Config
    s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                      config=Config(signature_version=UNSIGNED, max_pool_connections=THREADS,
                                    s3={"addressing_style": "path"}))

    def read_one(key: str) -> int:
        body = s3.get_object(Bucket=BUCKET, Key=key)["Body"]
        total = 0
        while chunk := body.read(CHUNK):
            total += len(chunk)
        return total
    return read_one


PEERS = {"obstore": obstore_readers, "boto3": boto3_readers}


# ---- Ours ----

def our_client(port: int):
    import yorvnativeclient
    return yorvnativeclient.YorvClient("bench-region", f"http://localhost:{port}", "ak", "sk",
                                       enable_crc=False)


def our_readers(client):
    def read_one(key: str) -> int:
        stream = client.get_object(BUCKET, key)
        offset = 0
        while (chunk := stream.read(offset)) is not None:
            offset += len(chunk)
        stream.close()
        return offset
    return read_one


def small_read_us(client) -> float:
    """Microseconds per 4 KiB read on prefetched bytes, best of ROUNDS streams."""
    best = float("inf")
    for _ in range(ROUNDS):
        stream = client.get_object(BUCKET, BIG_KEY)
        offset = 0
        # Sequential reads make the stream prefetch ahead; the pause lets
        # the prefetch land.
        while offset < 3 * CHUNK:
            offset += len(stream.read(offset, SMALL_READ))
        time.sleep(0.5)
        calls = 0
        end = offset + 16 * CHUNK
        started = time.perf_counter()
        while offset < end:
            offset += len(stream.read(offset, SMALL_READ))
            calls += 1
        best = min(best, (time.perf_counter() - started) / calls * 1e6)
        stream.close()
    return best


def measure(name: str, port: int) -> None:
    """One reader's figures, in a process of its own: the allocator state
    that one client's imports and reads leave (a peer's large model files,
    say) must not speed up or slow down another's."""
    if name == "ours":
        client = our_client(port)
        read = our_readers(client)
    else:
        client = None
        read = PEERS[name](port)
    figures = {"one": best_gbps(BIG_SIZE, lambda: read(BIG_KEY), ROUNDS),
               "many": best_gbps(SMALL_COUNT * SMALL_SIZE, many(read), ROUNDS)}
    if client is not None:
        figures["small"] = small_read_us(client)
        client.close()
    print(json.dumps(figures), flush=True)


def installed(name: str) -> bool:
    module = {"ours": "yorvnativeclient"}.get(name, name)
    return importlib.util.find_spec(module) is not None


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--reader":
        measure(sys.argv[2], int(sys.argv[3]))
        return 0
    if not Nginx.installed():
        log("bench_py_read: nginx is not installed; skipped")
        return 0
    deadline(DEADLINE, "bench_py_read")
    with Nginx(BUCKET) as nginx:
        log(f"nginx on port {nginx.port}")
        sparse_file(nginx.bucket_dir / BIG_KEY, BIG_SIZE)
        (nginx.bucket_dir / "small").mkdir()
        for i in range(SMALL_COUNT):
            sparse_file(nginx.bucket_dir / "small" / f"{i:04d}", SMALL_SIZE)
        readers = ["ours"]
        for name in PEERS:
            if installed(name):
                readers.append(name)
            else:
                log(f"{name} is not installed: scripts/install-bench-deps")
        for suffix in modes("--quiet-only" in sys.argv):
            core = core_probe("read", f"http://localhost:{nginx.port}", BUCKET, BIG_KEY,
                              str(BIG_SIZE), str(ROUNDS), "0")
            got = {name: json.loads(run_script(__file__, "--reader", name, str(nginx.port)))
                   for name in readers}
            one = {name: figures["one"] for name, figures in got.items()}
            lots = {name: figures["many"] for name, figures in got.items()}
            small = got["ours"]["small"]
            log(f"reading{suffix or ' quiet'}: core {core:.2f} GB/s; " + "; ".join(
                f"{name} one object {one[name]:.2f} GB/s, many objects {lots[name]:.2f} GB/s"
                for name in readers) + f"; small reads {small:.2f} us")
            figure(f"py_read_gbps{suffix}", one["ours"], "GB/s")
            figure(f"core_read_gbps{suffix}", core, "GB/s")
            figure(f"py_read_vs_core{suffix}", one["ours"] / core, "x")
            figure(f"py_small_read_us{suffix}", small, "us")
            for name in PEERS:
                if name in one:
                    figure(f"py_peer_read_{name}_gbps{suffix}", one[name], "GB/s")
                    figure(f"py_peer_many_reads_{name}_gbps{suffix}", lots[name], "GB/s")
                    figure(f"py_read_vs_{name}{suffix}", one["ours"] / one[name], "x")
                    figure(f"py_many_reads_vs_{name}{suffix}", lots["ours"] / lots[name], "x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
