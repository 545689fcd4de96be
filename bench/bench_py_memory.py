#!/usr/bin/env python3
"""What a Python process keeps in memory after using clients: ours against
obstore, each reading from the same nginx.

A program that makes a client per task (a worker function, a request
handler) and closes it afterwards should not grow with the number of tasks;
nor should one that keeps a client after a burst of reads once it is idle.

Workloads, each in a fresh interpreter per round, clients alternating,
ROUNDS rounds, medians:
- churn: 50 times, a client is made, reads one 64 KiB object and one of
  1 MiB whole, and is dropped (ours closed first). The figure is the
  resident memory (VmRSS) after the 50 less that after the first 5 (the
  module's and interpreter's own start-up cost out of it);
- burst: one client reads 200 objects of 1 MiB whole from 16 threads, then
  the pieces are dropped; the figure is the resident memory then, the
  client still open and idle, less that before the client was made.

Figures: py_mem_churn_mib, py_mem_burst_mib (ours), and
py_peer_obstore_mem_churn_mib, py_peer_obstore_mem_burst_mib.
"""

from __future__ import annotations

import concurrent.futures
import gc
import json
import statistics
import sys

from py_support import (Nginx, ROUNDS, alternating, child_result, deadline, figure, installed,
                        log, log_versions, sparse_file)

BUCKET = "bench"
SMALL_KEY = "small/0"
MANY = 200
MANY_SIZE = 1 << 20
CHURN = 50
CHURN_WARMUP = 5
THREADS = 16
DEADLINE = 1200
PEERS = ("obstore",)
CLIENTS = ("ours", "obstore")


def many_key(index: int) -> str:
    return f"many/{index}"


def resident_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


# ---- One client kind, in a process of its own ----

def ours(port: int):
    import yorvnativeclient

    def make():
        return yorvnativeclient.YorvClient("bench-region", f"http://localhost:{port}", "ak", "sk",
                                           enable_crc=False)

    def read(client, key: str) -> int:
        stream = client.get_object(BUCKET, key)
        offset = 0
        while (piece := stream.read(offset)) is not None:
            offset += len(piece)
        stream.close()
        return offset

    return make, read, lambda client: client.close()


def obstore(port: int):
    import obstore as obs
    from obstore.store import S3Store

    def make():
        return S3Store(BUCKET, endpoint=f"http://127.0.0.1:{port}", region="us-east-1",
                       skip_signature=True, virtual_hosted_style_request=False,
                       client_options={"allow_http": True})

    def read(store, key: str) -> int:
        return len(obs.get(store, key).bytes())

    return make, read, lambda store: None


MAKERS = {"ours": ours, "obstore": obstore}


def child(client_kind: str, workload: str, port: int) -> None:
    make, read, close = MAKERS[client_kind](port)
    if workload == "churn":
        def one_task() -> None:
            client = make()
            assert read(client, SMALL_KEY) == 64 << 10
            assert read(client, many_key(0)) == MANY_SIZE
            close(client)
            del client
            gc.collect()

        for _ in range(CHURN_WARMUP):
            one_task()
        before = resident_mib()
        for _ in range(CHURN - CHURN_WARMUP):
            one_task()
        grown = resident_mib() - before
    else:
        before = resident_mib()
        client = make()
        with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
            moved = sum(pool.map(lambda index: read(client, many_key(index)), range(MANY)))
        assert moved == MANY * MANY_SIZE
        gc.collect()
        grown = resident_mib() - before
        close(client)
    print(json.dumps({"mib": grown}), flush=True)


def main() -> int:
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return 0
    if not Nginx.installed():
        log("bench_py_memory: nginx is not installed; skipped")
        return 0
    deadline(DEADLINE, "bench_py_memory")
    log_versions(PEERS)
    clients = [name for name in CLIENTS if name == "ours" or installed(name)]
    with Nginx(BUCKET) as nginx:
        (nginx.bucket_dir / "small").mkdir()
        (nginx.bucket_dir / "many").mkdir()
        sparse_file(nginx.bucket_dir / SMALL_KEY, 64 << 10)
        for index in range(MANY):
            sparse_file(nginx.bucket_dir / many_key(index), MANY_SIZE)
        runs: dict[tuple[str, str], list[float]] = {}
        pairs = [(name, workload) for name in clients for workload in ("churn", "burst")]
        for _, (name, workload) in alternating(pairs, ROUNDS):
            result = child_result(__file__, "--child", name, workload, str(nginx.port))
            runs.setdefault((name, workload), []).append(result["mib"])
        for (name, workload), values in runs.items():
            prefix = "py_mem" if name == "ours" else f"py_peer_{name}_mem"
            log(f"{name} {workload}: {', '.join(f'{value:.1f}' for value in values)} MiB")
            figure(f"{prefix}_{workload}_mib", statistics.median(values), "MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
