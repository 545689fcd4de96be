#!/usr/bin/env python3
"""Reads from Python against one loopback nginx: ours and two generic peers.

Prints `name: value unit` figures on stdout, everything else on stderr.
nginx serves the same files under both addressing styles: `bucket.localhost/key`
(ours) and `/bucket/key` (the peers, which send unsigned requests that nginx
ignores anyway). The peers are installed for the benchmark only
(`scripts/install-bench-deps`); a peer that is missing is left out.

Figures (ratios are taken within one run):
- py_read_vs_obstore, py_read_vs_boto3: one 1 GiB object read from start to
  end, our throughput over the peer's;
- py_many_reads_vs_obstore, py_many_reads_vs_boto3: 1,000 objects of 1 MiB
  read by 16 threads, our throughput over the peer's;
- py_peer_* figures: each peer's own throughput, GB/s.
"""

from __future__ import annotations

import concurrent.futures
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Optional

BUCKET = "bench-bucket"
BIG_KEY = "big.bin"
BIG_SIZE = 1 << 30
SMALL_COUNT = 1000
SMALL_SIZE = 1 << 20
THREADS = 16
ROUNDS = 3
CHUNK = 1 << 20


def log(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def figure(name: str, value: float, unit: str) -> None:
    print(f"{name}: {value:.3f} {unit}", flush=True)


class Nginx:
    """nginx as our own single process on a free loopback port."""

    def __init__(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="bench-py-nginx-"))
        self.www = self.dir / "www"
        (self.www / BUCKET).mkdir(parents=True)
        self.port = 0
        self.process: Optional[subprocess.Popen] = None

    def start(self) -> None:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        config = self.dir / "nginx.conf"
        config.write_text(f"""
daemon off;
master_process off;
worker_processes 1;
error_log {self.dir}/error.log;
pid {self.dir}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  server {{
    listen 127.0.0.1:{self.port} default_server;
    root {self.www};
  }}
  server {{
    listen 127.0.0.1:{self.port};
    server_name ~^(?<bucket>[^.]+)\\.localhost$;
    root {self.www}/$bucket;
  }}
}}
""")
        self.process = subprocess.Popen(
            ["/usr/sbin/nginx", "-c", str(config), "-p", str(self.dir), "-e",
             str(self.dir / "error.log")], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def stop(self) -> None:
        if self.process is not None:
            self.process.terminate()
            self.process.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def sparse_file(path: Path, size: int) -> None:
    with open(path, "wb") as file:
        file.truncate(size)


def best_gbps(total_bytes: int, run: Callable[[], int]) -> float:
    """Best of ROUNDS timed runs (after one warm-up), GB/s."""
    run()
    best = 0.0
    for _ in range(ROUNDS):
        started = time.perf_counter()
        read = run()
        elapsed = time.perf_counter() - started
        if read != total_bytes:
            raise RuntimeError(f"read {read} bytes, expected {total_bytes}")
        best = max(best, total_bytes / elapsed / 1e9)
    return best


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

def our_readers(port: int):
    """Our reader, or None while the module has no read path."""
    import yorvnativeclient
    client = yorvnativeclient.YorvClient("bench-region", f"http://localhost:{port}", "ak", "sk",
                                         enable_crc=False)
    try:
        client.get_object(BUCKET, BIG_KEY, size=BIG_SIZE, etag="e").read(0, 1)
    except yorvnativeclient.YorvException as error:
        log(f"our read path: {error}")
        return None

    def read_one(key: str) -> int:
        stream = client.get_object(BUCKET, key)
        offset = 0
        while (chunk := stream.read(offset)) is not None:
            offset += len(chunk)
        stream.close()
        return offset
    return read_one


def main() -> int:
    if not os.access("/usr/sbin/nginx", os.X_OK):
        log("bench_py_read: nginx is not installed; skipped")
        return 0
    nginx = Nginx()
    try:
        sparse_file(nginx.www / BUCKET / BIG_KEY, BIG_SIZE)
        (nginx.www / BUCKET / "small").mkdir()
        for i in range(SMALL_COUNT):
            sparse_file(nginx.www / BUCKET / "small" / f"{i:04d}", SMALL_SIZE)
        nginx.start()
        log(f"nginx on port {nginx.port}")

        ours = our_readers(nginx.port)
        one: dict[str, float] = {}
        lots: dict[str, float] = {}
        for name, make in [("ours", None), *PEERS.items()]:
            if make is None:
                read_one = ours
            else:
                try:
                    read_one = make(nginx.port)
                except ImportError:
                    log(f"{name} is not installed: scripts/install-bench-deps")
                    continue
            if read_one is None:
                continue
            one[name] = best_gbps(BIG_SIZE, lambda: read_one(BIG_KEY))
            lots[name] = best_gbps(SMALL_COUNT * SMALL_SIZE, many(read_one))
            log(f"{name}: one object {one[name]:.2f} GB/s, many objects {lots[name]:.2f} GB/s")
        for name in PEERS:
            if name in one:
                figure(f"py_peer_read_{name}_gbps", one[name], "GB/s")
                figure(f"py_peer_many_reads_{name}_gbps", lots[name], "GB/s")
                if "ours" in one:
                    figure(f"py_read_vs_{name}", one["ours"] / one[name], "x")
                    figure(f"py_many_reads_vs_{name}", lots["ours"] / lots[name], "x")
    finally:
        nginx.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
