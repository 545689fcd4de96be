#!/usr/bin/env python3
"""Writes from Python: ours against the core write stream and two generic
peers, each to a server that speaks its protocol, each peer as its users
tune it.

The server is the bench's own upload server (bench/upload_server.h, run by
bench/py_bench_server in a child process, one thread per connection): it
reads every byte and takes its CRC-64 as it arrives, and refuses to
complete an object whose size or CRC-64 differ from those of the bytes
written (and a plain PUT of another size or CRC-64), so a fast wrong upload
fails. It speaks our protocol (JSON) for our client and the core probe, and
the S3-style one (XML) for obstore and boto3. Its CPU is reported apart.

Method: every run of one writer (a client with one of its settings) is a
fresh interpreter of its own, the writers alternating in an order that
reverses from round to round, ROUNDS rounds; a figure is the median of the
rounds, `_min` and `_max` beside the throughputs. CPU is the whole writing
process's over the workload.

Workloads:
- big: 1 GiB in 128 writes of 8 MiB `bytes` objects (one random block,
  each copy stamped with its number), then close: ours through
  `put_object` and `WriteStream.write` (8 MiB parts, 3 part uploads at
  once) with CRC-64 on (our default) and off; obstore `open_writer` with
  its defaults (10 MiB parts, 12 at once) and 24 at once; boto3
  `upload_fileobj` with its defaults (8 MiB parts, 10 threads) and 20
  threads; the core probe writes through the core stream;
- small: 1,000 objects of 64 KiB written by 16 threads: ours
  `put_object_directly`, obstore `put`, boto3 `put_object`.

Figures (names end in `_loaded` under one busy-looping process per core):
- py_write_gbps (CRC-64 on), py_write_nocrc_gbps, core_write_gbps,
  py_write_vs_core, py_write_vs_best_peer (CRC-64 on),
  py_write_cpu_per_gib, py_write_cpu_per_gib_vs_best_peer;
- py_small_writes_per_s, py_small_write_cpu_us (CPU per object),
  py_small_writes_vs_best_peer;
- py_peer_<peer>_write_big_gbps, py_peer_<peer>_write_small_per_s with
  `_min`, `_max`.
"""

from __future__ import annotations

import concurrent.futures
import json
import random
import struct
import sys
import tempfile
from typing import Callable

from py_support import (BenchServer, ROUNDS, alternating, build_program, child_result,
                        crc64_function, deadline, figure, figure_spread, installed, load_average,
                        log, log_versions, measured, modes, rate_of, spread, tree_cpu_seconds,
                        unit_of)

PIECE = 8 << 20
PIECES = 128
TOTAL = PIECE * PIECES
SMALL = 64 << 10
SMALL_COUNT = 1000
THREADS = 16
# Far above a normal run, loaded: only ends a run that hangs.
DEADLINE = 2400

# (client, setting) -> its workloads.
WRITERS = {
    ("ours", "crc"): ["big", "small"],
    ("ours", "nocrc"): ["big"],
    ("core", "crc"): ["big"],
    ("obstore", "default"): ["big", "small"],
    ("obstore", "c24"): ["big"],
    ("boto3", "default"): ["big", "small"],
    ("boto3", "c20"): ["big"],
}
PEERS = ("obstore", "boto3")


def block() -> bytes:
    return random.Random(20).randbytes(PIECE)


def pieces_of(data: bytes) -> list[bytes]:
    return [struct.pack("<Q", number) + data[8:] for number in range(1, PIECES + 1)]


def small_block() -> bytes:
    return random.Random(64).randbytes(SMALL)


class PieceReader:
    """A read-only file object over the pieces, for boto3: reads of a whole
    piece hand the piece itself over."""

    def __init__(self, pieces: list[bytes]) -> None:
        self.pieces = pieces
        self.index = 0
        self.offset = 0

    def read(self, size: int = -1) -> bytes:
        out = []
        wanted = TOTAL if size is None or size < 0 else size
        while wanted > 0 and self.index < len(self.pieces):
            piece = self.pieces[self.index]
            if self.offset == 0 and wanted >= len(piece):
                out.append(piece)
                taken = len(piece)
            else:
                taken = min(wanted, len(piece) - self.offset)
                out.append(piece[self.offset:self.offset + taken])
            self.offset += taken
            wanted -= taken
            if self.offset == len(piece):
                self.index += 1
                self.offset = 0
        return out[0] if len(out) == 1 else b"".join(out)


def threaded(count: int, write_one: Callable[[int], int]) -> int:
    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        return sum(pool.map(write_one, range(count)))


# ---- The writers, each in a process of its own ----

def ours_writer(port: int, setting: str, workload: str) -> Callable[[], int]:
    import yorvnativeclient
    client = yorvnativeclient.YorvClient("bench-region", f"http://localhost:{port}", "ak", "sk",
                                         enable_crc=setting == "crc")
    if workload == "small":
        data = small_block()

        def one(index: int) -> int:
            client.put_object_directly("bench", f"small/{index:04d}", data=data)
            return len(data)
        return lambda: threaded(SMALL_COUNT, one)
    pieces = pieces_of(block())

    def run() -> int:
        stream = client.put_object("bench", "object")
        written = sum(stream.write(piece) for piece in pieces)
        stream.close()
        return written
    return run


def obstore_writer(port: int, setting: str, workload: str) -> Callable[[], int]:
    import obstore
    from obstore.store import S3Store
    store = S3Store("bench", endpoint=f"http://127.0.0.1:{port}", region="us-east-1",
                    skip_signature=True, virtual_hosted_style_request=False,
                    client_options={"allow_http": True})
    if workload == "small":
        data = small_block()

        def one(index: int) -> int:
            obstore.put(store, f"small/{index:04d}", data, use_multipart=False)
            return len(data)
        return lambda: threaded(SMALL_COUNT, one)
    pieces = pieces_of(block())
    concurrency = 24 if setting == "c24" else 12

    def run() -> int:
        writer = obstore.open_writer(store, "object", max_concurrency=concurrency)
        for piece in pieces:
            writer.write(piece)
        writer.close()
        return TOTAL
    return run


def boto3_writer(port: int, setting: str, workload: str) -> Callable[[], int]:
    import boto3
    from boto3.s3.transfer import TransferConfig
    from botocore import UNSIGNED
    from botocore.config import Config
    s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                      config=Config(signature_version=UNSIGNED, max_pool_connections=32,
                                    request_checksum_calculation="when_required",
                                    s3={"addressing_style": "path"}))
    if workload == "small":
        data = small_block()

        def one(index: int) -> int:
            s3.put_object(Bucket="bench", Key=f"small/{index:04d}", Body=data)
            return len(data)
        return lambda: threaded(SMALL_COUNT, one)
    pieces = pieces_of(block())
    config = TransferConfig(max_concurrency=20) if setting == "c20" else TransferConfig()

    def run() -> int:
        s3.upload_fileobj(PieceReader(pieces), "bench", "object", Config=config)
        return TOTAL
    return run


MAKERS = {"ours": ours_writer, "obstore": obstore_writer, "boto3": boto3_writer}
EXPECTED = {"big": TOTAL, "small": SMALL_COUNT * SMALL}


def child(client: str, setting: str, workload: str, port: int) -> None:
    result = measured(MAKERS[client](port, setting, workload))
    if result["amount"] != EXPECTED[workload]:
        raise RuntimeError(f"{client} {setting} {workload}: wrote {result['amount']} bytes")
    print(json.dumps(result), flush=True)


def run_core(port: int, block_file: str) -> dict:
    import subprocess
    import time
    program = build_program("core_probe")
    if program is None:
        raise RuntimeError("core_probe is not built (-DYORV_BUILD_BENCH=ON)")
    started = time.perf_counter()
    output = subprocess.run([str(program), "write", f"http://localhost:{port}", "bench", "object",
                             block_file, str(PIECES), "1", "1"], check=True, capture_output=True,
                            text=True, timeout=300).stdout
    rate = float(output.split()[1])
    return {"amount": TOTAL, "seconds": TOTAL / (rate * 1e9), "cpu": 0.0, "faults": 0,
            "reader_faults": 0, "switches": 0, "wall": time.perf_counter() - started}


# ---- The figures ----

def report(suffix: str, runs: dict[tuple[str, str, str], list[dict]]) -> None:
    def rates(client: str, setting: str, workload: str) -> list[float]:
        return [rate_of(workload, run, SMALL_COUNT) for run in runs.get((client, setting, workload), [])]

    def per_unit(client: str, setting: str, workload: str, what: str, small_scale: float) -> float:
        scale = (lambda run: SMALL_COUNT / small_scale) if workload == "small" else (
            lambda run: run["amount"] / (1 << 30))
        return spread([run[what] / scale(run) for run in runs[(client, setting, workload)]])[0]

    def cpu_per(client: str, setting: str, workload: str) -> float:
        return per_unit(client, setting, workload, "cpu", 1e6)

    for (client, setting, workload), done in sorted(runs.items()):
        median, least, greatest = spread([rate_of(workload, run, SMALL_COUNT) for run in done])
        unit = "object" if workload == "small" else "GiB"
        cpu = "" if client == "core" else (
            f"; CPU {cpu_per(client, setting, workload):.3f} "
            f"{'us' if workload == 'small' else 's'} per {unit}, "
            f"{per_unit(client, setting, workload, 'faults', 1):.1f} page faults and "
            f"{per_unit(client, setting, workload, 'switches', 1):.1f} context switches per {unit}")
        log(f"  {client:8} {setting:8} {workload:6} {median:9.2f} {unit_of(workload)} "
            f"({least:.2f}-{greatest:.2f}){cpu}; server CPU "
            f"{spread([run['server_cpu'] for run in done])[0]:.2f} s")

    # A run limited to some workloads (--only) prints the figures it has.
    ours = small = 0.0
    if runs.get(("ours", "crc", "big")):
        ours = figure_spread(f"py_write_gbps{suffix}", rates("ours", "crc", "big"), "GB/s")
        figure(f"py_write_cpu_per_gib{suffix}", cpu_per("ours", "crc", "big"), "s")
        if runs.get(("core", "crc", "big")):
            core = figure_spread(f"core_write_gbps{suffix}", rates("core", "crc", "big"), "GB/s")
            figure(f"py_write_vs_core{suffix}", ours / core, "x")
    if runs.get(("ours", "nocrc", "big")):
        figure_spread(f"py_write_nocrc_gbps{suffix}", rates("ours", "nocrc", "big"), "GB/s")
    if runs.get(("ours", "crc", "small")):
        small = figure_spread(f"py_small_writes_per_s{suffix}", rates("ours", "crc", "small"),
                              "/s")
        figure(f"py_small_write_cpu_us{suffix}", cpu_per("ours", "crc", "small"), "us")
    for workload, name, ours_value in (("big", "py_write_vs_best_peer", ours),
                                       ("small", "py_small_writes_vs_best_peer", small)):
        if ours_value <= 0:
            continue
        best = ("", "", 0.0)
        for peer in PEERS:
            settings = [s for (c, s), w in WRITERS.items() if c == peer and workload in w and
                        runs.get((c, s, workload))]
            if not settings:
                continue
            setting = max(settings, key=lambda s: spread(rates(peer, s, workload))[0])
            log(f"{peer} best on {workload}: {setting}")
            value = figure_spread(f"py_peer_{peer}_write_{workload}_"
                                  f"{'per_s' if workload == 'small' else 'gbps'}{suffix}",
                                  rates(peer, setting, workload), unit_of(workload))
            if value > best[2]:
                best = (peer, setting, value)
        if best[2] > 0:
            figure(f"{name}{suffix}", ours_value / best[2], "x")
            if workload == "big":
                figure(f"py_write_cpu_per_gib_vs_best_peer{suffix}",
                       cpu_per("ours", "crc", "big") / cpu_per(best[0], best[1], "big"), "x")


def main() -> int:
    if len(sys.argv) == 6 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return 0
    deadline(DEADLINE, "bench_py_write")
    log_versions(PEERS)
    rounds = next((int(arg.split("=", 1)[1]) for arg in sys.argv if arg.startswith("--rounds=")),
                  ROUNDS)
    only = [arg.split("=", 1)[1] for arg in sys.argv if arg.startswith("--only=")]
    for name in PEERS:
        if not installed(name):
            log(f"{name} is not installed: scripts/install-bench-deps")
    writers = [(key, workload) for key, workloads in WRITERS.items() if installed(key[0])
               for workload in workloads if not only or workload in only]
    data = block()
    crc64 = crc64_function()
    crc = 0
    for piece in pieces_of(data):
        crc = crc64(piece, crc)
    expected = (str(TOTAL), str(crc))
    small_expected = (str(SMALL), str(crc64(small_block())))
    with tempfile.NamedTemporaryFile(prefix="bench-py-write-", suffix=".block") as block_file, \
            BenchServer("upload", "yorv", *expected) as ours_big, \
            BenchServer("upload", "s3", *expected) as peer_big, \
            BenchServer("upload", "yorv", *small_expected) as ours_small, \
            BenchServer("upload", "s3", *small_expected) as peer_small:
        block_file.write(data)
        block_file.flush()
        servers = {("ours", "big"): ours_big, ("core", "big"): ours_big,
                   ("ours", "small"): ours_small}
        for suffix in modes("--quiet-only" in sys.argv):
            log(f"writing{suffix or ' quiet'}, load average {load_average():.1f}")
            runs: dict[tuple[str, str, str], list[dict]] = {}
            for _, ((client, setting), workload) in alternating(writers, rounds):
                server = servers.get((client, workload),
                                     peer_big if workload == "big" else peer_small)
                before = tree_cpu_seconds(server.process.pid)
                if client == "core":
                    result = run_core(server.port, block_file.name)
                else:
                    result = child_result(__file__, "--child", client, setting, workload,
                                          str(server.port))
                result["server_cpu"] = tree_cpu_seconds(server.process.pid) - before
                runs.setdefault((client, setting, workload), []).append(result)
            log(f"done, load average {load_average():.1f}")
            report(suffix, runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
