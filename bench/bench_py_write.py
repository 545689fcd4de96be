#!/usr/bin/env python3
"""Writing 1 GiB from Python: our WriteStream against the core write stream
and two generic peers, each to a server that speaks its multipart protocol.

The server is the bench's own upload server (bench/upload_server.h, run by
bench/py_bench_server in a child process, one thread per connection): it
reads every byte and takes its CRC-64 as it arrives, and refuses to
complete an object whose size or CRC-64 differ from those of the bytes
written, so a fast wrong upload fails. It speaks our protocol (JSON) for our
client and the core probe, and the S3-style one (XML) for obstore and boto3.

Every writer writes the same 128 pieces of 8 MiB (one random block, each
copy stamped with its number) in order: ours through `put_object` and
`WriteStream.write` with the client's defaults (8 MiB parts, 3 part
uploads at once, CRC-64 on); the core probe through the core write stream
with the same settings; obstore through `open_writer` (its defaults: 10 MiB
parts, 12 at once); boto3 through `upload_fileobj` reading the pieces (its
defaults: 8 MiB parts, 10 threads), with request checksums only where
required, so it sends the bytes as they are.

Figures (best of ROUNDS after a warm-up; the `_loaded` ones with one
busy-looping process per core):
- py_write_gbps, core_write_gbps, py_peer_write_obstore_gbps,
  py_peer_write_boto3_gbps: throughput, GB/s;
- py_write_vs_core: ours over the core's;
- py_write_vs_obstore, py_write_vs_boto3: ours over the peer's.
"""

from __future__ import annotations

import os
import struct
import sys
import tempfile
from typing import Callable

from py_support import (BenchServer, best_gbps, core_probe, crc64_function, deadline, figure,
                        log, modes, on_deadline)

PIECE = 8 << 20
PIECES = 128
TOTAL = PIECE * PIECES
ROUNDS = 3
# Far above a normal run, loaded: only ends a run that hangs.
DEADLINE = 1200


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


def ours(port: int, pieces: list[bytes]) -> Callable[[], int]:
    import yorvnativeclient
    client = yorvnativeclient.YorvClient("bench-region", f"http://localhost:{port}", "ak", "sk")

    def run() -> int:
        stream = client.put_object("bench", "object")
        written = sum(stream.write(piece) for piece in pieces)
        stream.close()
        return written
    return run


def obstore_writer(port: int, pieces: list[bytes]) -> Callable[[], int]:
    import obstore
    from obstore.store import S3Store
    store = S3Store("bench", endpoint=f"http://127.0.0.1:{port}", region="us-east-1",
                    skip_signature=True, virtual_hosted_style_request=False,
                    client_options={"allow_http": True})

    def run() -> int:
        writer = obstore.open_writer(store, "object")
        for piece in pieces:
            writer.write(piece)
        writer.close()
        return TOTAL
    return run


def boto3_writer(port: int, pieces: list[bytes]) -> Callable[[], int]:
    import boto3
    from boto3.s3.transfer import TransferConfig
    from botocore import UNSIGNED
    from botocore.config import Config
    s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                      config=Config(signature_version=UNSIGNED, max_pool_connections=16,
                                    request_checksum_calculation="when_required",
                                    s3={"addressing_style": "path"}))

    def run() -> int:
        s3.upload_fileobj(PieceReader(pieces), "bench", "object", Config=TransferConfig())
        return TOTAL
    return run


PEERS = {"obstore": obstore_writer, "boto3": boto3_writer}


def main() -> int:
    deadline(DEADLINE, "bench_py_write")
    block = os.urandom(PIECE)
    pieces = [struct.pack("<Q", number) + block[8:] for number in range(1, PIECES + 1)]
    crc64 = crc64_function()
    crc = 0
    for piece in pieces:
        crc = crc64(piece, crc)
    expected = (str(TOTAL), str(crc))
    with tempfile.NamedTemporaryFile(prefix="bench-py-write-", suffix=".block") as block_file, \
            BenchServer("upload", "yorv", *expected) as ours_server, \
            BenchServer("upload", "s3", *expected) as peer_server:
        undo = on_deadline(lambda: os.unlink(block_file.name))
        block_file.write(block)
        block_file.flush()
        writers: dict[str, Callable[[], int]] = {"ours": ours(ours_server.port, pieces)}
        for name, make in PEERS.items():
            try:
                writers[name] = make(peer_server.port, pieces)
            except ImportError:
                log(f"{name} is not installed: scripts/install-bench-deps")
        for suffix in modes("--quiet-only" in sys.argv):
            rates = {}
            rates["core"] = core_probe("write", f"http://localhost:{ours_server.port}", "bench",
                                       "object", block_file.name, str(PIECES), str(ROUNDS), "1")
            for name, run in writers.items():
                rates[name] = best_gbps(TOTAL, run, ROUNDS)
            log(f"writing{suffix or ' quiet'}: " +
                ", ".join(f"{name} {rate:.2f} GB/s" for name, rate in rates.items()))
            figure(f"py_write_gbps{suffix}", rates["ours"], "GB/s")
            figure(f"core_write_gbps{suffix}", rates["core"], "GB/s")
            figure(f"py_write_vs_core{suffix}", rates["ours"] / rates["core"], "x")
            for name in PEERS:
                if name in rates:
                    figure(f"py_peer_write_{name}_gbps{suffix}", rates[name], "GB/s")
                    figure(f"py_write_vs_{name}{suffix}", rates["ours"] / rates[name], "x")
        undo()
    return 0


if __name__ == "__main__":
    sys.exit(main())
