#!/usr/bin/env python3
"""Listing 100,000 keys from Python: ours against two generic peers, each
from a server that speaks its protocol.

The server is the bench's own list server (bench/list_server.h, run by
bench/py_bench_server in a child process): it answers pages of 1000 from
memory, in our listing JSON for us and in the S3-style ListObjectsV2 XML
for obstore and boto3 (the same keys, sizes, etags and times), so the
clients are what is measured. Every reader reads the key, size, etag and
modification time of every entry and checks the count; obstore also lists
as Arrow (`return_arrow=True`), its columns read into Python values.

Method: every run of one reader is a fresh interpreter of its own, the
readers alternating in an order that reverses from round to round,
ROUNDS rounds (boto3, some 30 times slower, one round); a figure is the
median of the rounds, `_min` and `_max` beside it. CPU is the whole
process's over the listing; the server's is reported apart.

Figures (names end in `_loaded` under one busy-looping process per core):
- py_list_objects_per_s, py_list_cpu_ms_per_1000;
- py_peer_list_<peer>_per_s (obstore's best of its two forms);
- py_list_vs_best_peer.
"""

from __future__ import annotations

import json
import sys
from typing import Callable

from py_support import (BenchServer, ROUNDS, alternating, child_result, deadline, figure,
                        figure_spread, installed, load_average, log, log_versions, measured, modes,
                        spread, tree_cpu_seconds)

COUNT = 100_000
# Far above a normal run, loaded: only ends a run that hangs.
DEADLINE = 1200

# (client, form) -> rounds it runs.
LISTERS = {("ours", "objects"): ROUNDS, ("obstore", "dicts"): ROUNDS,
           ("obstore", "arrow"): ROUNDS, ("boto3", "dicts"): 1}
PEERS = ("obstore", "boto3")


def ours(port: int, form: str) -> Callable[[], int]:
    import yorvnativeclient
    client = yorvnativeclient.YorvClient("bench-region", f"http://localhost:{port}", "ak", "sk")

    def run() -> int:
        listed = 0
        for page, _ in client.list_objects("bench"):
            for entry in page.contents:
                entry.key, entry.size, entry.etag, entry.last_modified
                listed += 1
        return listed
    return run


def obstore_lister(port: int, form: str) -> Callable[[], int]:
    import obstore
    from obstore.store import S3Store
    store = S3Store("bench", endpoint=f"http://127.0.0.1:{port}", region="us-east-1",
                    skip_signature=True, virtual_hosted_style_request=False,
                    client_options={"allow_http": True})

    def run() -> int:
        listed = 0
        if form == "arrow":
            for batch in obstore.list(store, chunk_size=1000, return_arrow=True):
                columns = [batch.column(name).to_pylist()
                           for name in ("path", "size", "e_tag", "last_modified")]
                listed += len(columns[0])
            return listed
        for batch in obstore.list(store, chunk_size=1000):
            for entry in batch:
                entry["path"], entry["size"], entry["e_tag"], entry["last_modified"]
                listed += 1
        return listed
    return run


def boto3_lister(port: int, form: str) -> Callable[[], int]:
    import boto3
    from botocore import UNSIGNED
    from botocore.config import Config
    s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                      config=Config(signature_version=UNSIGNED,
                                    s3={"addressing_style": "path"}))

    def run() -> int:
        listed = 0
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket="bench"):
            for entry in page.get("Contents", []):
                entry["Key"], entry["Size"], entry["ETag"], entry["LastModified"]
                listed += 1
        return listed
    return run


MAKERS = {"ours": ours, "obstore": obstore_lister, "boto3": boto3_lister}


def child(client: str, form: str, port: int) -> None:
    result = measured(MAKERS[client](port, form))
    if result["amount"] != COUNT:
        raise RuntimeError(f"{client} {form}: listed {result['amount']} objects, expected {COUNT}")
    print(json.dumps(result), flush=True)


def report(suffix: str, runs: dict[tuple[str, str], list[dict]]) -> None:
    def rates(key: tuple[str, str]) -> list[float]:
        return [COUNT / run["seconds"] for run in runs.get(key, [])]

    for (client, form), done in sorted(runs.items()):
        median, least, greatest = spread(rates((client, form)))
        log(f"  {client:8} {form:8} {median:10,.0f} /s ({least:,.0f}-{greatest:,.0f}); CPU "
            f"{spread([run['cpu'] / COUNT * 1e6 for run in done])[0]:.0f} ms per 1000; server "
            f"CPU {spread([run['server_cpu'] for run in done])[0]:.2f} s")
    ours_rate = figure_spread(f"py_list_objects_per_s{suffix}", rates(("ours", "objects")), "/s")
    figure(f"py_list_cpu_ms_per_1000{suffix}",
           spread([run["cpu"] / COUNT * 1e6 for run in runs[("ours", "objects")]])[0], "ms")
    best = 0.0
    for peer in PEERS:
        forms = [key for key in runs if key[0] == peer]
        if not forms:
            continue
        key = max(forms, key=lambda k: spread(rates(k))[0])
        log(f"{peer} best form: {key[1]}")
        best = max(best, figure_spread(f"py_peer_list_{peer}_per_s{suffix}", rates(key), "/s"))
    if best > 0:
        figure(f"py_list_vs_best_peer{suffix}", ours_rate / best, "x")


def main() -> int:
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return 0
    deadline(DEADLINE, "bench_py_list")
    log_versions(PEERS)
    rounds = next((int(arg.split("=", 1)[1]) for arg in sys.argv if arg.startswith("--rounds=")),
                  ROUNDS)
    for name in PEERS:
        if not installed(name):
            log(f"{name} is not installed: scripts/install-bench-deps")
    # obstore answers as Arrow only with arro3 beside it.
    arrow = installed("arro3")
    if installed("obstore") and not arrow:
        log("arro3 is not installed: obstore's Arrow listing is left out (scripts/install-bench-deps)")
    listers = [key for key in LISTERS
               if installed(key[0]) and (key != ("obstore", "arrow") or arrow)]
    with BenchServer("list", "yorv", str(COUNT)) as ours_server, \
            BenchServer("list", "s3", str(COUNT)) as peer_server:
        for suffix in modes("--quiet-only" in sys.argv):
            log(f"listing{suffix or ' quiet'}, load average {load_average():.1f}")
            runs: dict[tuple[str, str], list[dict]] = {}
            for round_index, (client, form) in alternating(listers, rounds):
                if round_index >= min(LISTERS[(client, form)], rounds):
                    continue
                server = ours_server if client == "ours" else peer_server
                before = tree_cpu_seconds(server.process.pid)
                result = child_result(__file__, "--child", client, form, str(server.port))
                result["server_cpu"] = tree_cpu_seconds(server.process.pid) - before
                runs.setdefault((client, form), []).append(result)
            log(f"done, load average {load_average():.1f}")
            report(suffix, runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
