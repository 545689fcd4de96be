#!/usr/bin/env python3
"""Listing 100,000 keys from Python: ours against two generic peers, each
from a server that speaks its protocol.

The server is the bench's own list server (bench/list_server.h, run by
bench/py_bench_server in a child process): it answers pages of 1000 from
memory, in our listing JSON for us and in the S3-style ListObjectsV2 XML
for obstore and boto3 (the same keys, sizes, etags and times), so the
clients are what is measured. Every reader takes every entry of every page
as a Python object and checks the count.

Figures (best of ROUNDS after a warm-up, one round for boto3; the
`_loaded` ones with one busy-looping process per core):
- py_list_objects_per_s: our objects per second;
- py_peer_list_obstore_per_s, py_peer_list_boto3_per_s: the peers';
- py_list_vs_obstore, py_list_vs_boto3: ours over the peer's.
"""

from __future__ import annotations

import sys
import time
from typing import Callable

from py_support import BenchServer, deadline, figure, log, modes

COUNT = 100_000
ROUNDS = 3
# Far above a normal run, loaded: only ends a run that hangs.
DEADLINE = 600


def best_rate(run: Callable[[], int], rounds: int = ROUNDS) -> float:
    run()
    best = 0.0
    for _ in range(rounds):
        started = time.perf_counter()
        listed = run()
        elapsed = time.perf_counter() - started
        if listed != COUNT:
            raise RuntimeError(f"listed {listed} objects, expected {COUNT}")
        best = max(best, COUNT / elapsed)
    return best


def ours(port: int) -> Callable[[], int]:
    import yorvnativeclient
    client = yorvnativeclient.YorvClient("bench-region", f"http://localhost:{port}", "ak", "sk")

    def run() -> int:
        listed = 0
        for page, _ in client.list_objects("bench"):
            listed += len(page.contents)
        return listed
    return run


def obstore_lister(port: int) -> Callable[[], int]:
    import obstore
    from obstore.store import S3Store
    store = S3Store("bench", endpoint=f"http://127.0.0.1:{port}", region="us-east-1",
                    skip_signature=True, virtual_hosted_style_request=False,
                    client_options={"allow_http": True})

    def run() -> int:
        return sum(len(batch) for batch in obstore.list(store, chunk_size=1000))
    return run


def boto3_lister(port: int) -> Callable[[], int]:
    import boto3
    from botocore import UNSIGNED
    from botocore.config import Config
    s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                      config=Config(signature_version=UNSIGNED,
                                    s3={"addressing_style": "path"}))

    def run() -> int:
        pages = s3.get_paginator("list_objects_v2").paginate(Bucket="bench")
        return sum(len(page.get("Contents", [])) for page in pages)
    return run


PEERS = {"obstore": obstore_lister, "boto3": boto3_lister}


def main() -> int:
    deadline(DEADLINE, "bench_py_list")
    with BenchServer("list", "yorv", str(COUNT)) as ours_server, \
            BenchServer("list", "s3", str(COUNT)) as peer_server:
        readers: dict[str, Callable[[], int]] = {"ours": ours(ours_server.port)}
        for name, make in PEERS.items():
            try:
                readers[name] = make(peer_server.port)
            except ImportError:
                log(f"{name} is not installed: scripts/install-bench-deps")
        for suffix in modes("--quiet-only" in sys.argv):
            # boto3 lists some 30 times slower than the others: one timed
            # round of it is plenty, and keeps the script to a few minutes.
            rates = {name: best_rate(run, 1 if name == "boto3" else ROUNDS)
                     for name, run in readers.items()}
            log(f"listing{suffix or ' quiet'}: " +
                ", ".join(f"{name} {rate:,.0f}/s" for name, rate in rates.items()))
            figure(f"py_list_objects_per_s{suffix}", rates["ours"], "/s")
            for name in PEERS:
                if name in rates:
                    figure(f"py_peer_list_{name}_per_s{suffix}", rates[name], "/s")
                    figure(f"py_list_vs_{name}{suffix}", rates["ours"] / rates[name], "x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
