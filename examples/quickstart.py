"""Takes one bucket through its life with the Python client, one line per
step; exits non-zero at the first step that fails.

    YORV_SK=SK python3 examples/quickstart.py --endpoint http://localhost:PORT \
        --region REGION --ak AK [--bucket NAME]

It speaks only the service's protocol, so it runs against a real endpoint
as well as against the local emulator (`make demo`). The 64 MiB read shows
a progress bar on stderr (tqdm when it is installed, a plain line otherwise).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import yorvnativeclient
from yorvnativeclient import YorvClient, YorvException

MIB = 1024 * 1024
BIG = 64 * MIB


class StepFailed(Exception):
    pass


def step(text: str, action):
    started = time.monotonic()
    try:
        result = action()
    except (YorvException, StepFailed) as error:
        print(f"FAILED {text}: {error}", flush=True)
        sys.exit(1)
    print(f"ok     {text} ({(time.monotonic() - started) * 1000:.0f} ms)", flush=True)
    return result


def check(condition: bool, text: str) -> None:
    if not condition:
        raise StepFailed(text)


def write_big(client: YorvClient, bucket: str, data: bytes) -> None:
    stream = client.put_object(bucket, "blob.bin", content_type="application/octet-stream")
    for start in range(0, len(data), 8 * MIB):
        stream.write(data[start:start + 8 * MIB])
    stream.close()


def read_big(client: YorvClient, bucket: str) -> tuple[bytes, int, int]:
    """Reads blob.bin in 1 MiB reads, going back 8 MiB once on the way: the
    bytes in object order, their CRC-64, and the stream's own CRC-64."""
    stream = client.get_object(bucket, "blob.bin")
    size = stream.size()
    progress = Progress(size)
    pieces: list[bytes] = []
    crc = 0
    offset = 0
    while (piece := stream.read(offset, MIB, False)) is not None:
        pieces.append(piece)
        crc = crc64(piece, crc)
        offset += len(piece)
        progress.update(len(piece))
        if offset == 32 * MIB:
            # A seek back: the stream serves the same bytes again, then
            # goes on from where it was.
            check(stream.read(offset - 8 * MIB, MIB, False) == pieces[-8],
                  "bytes read again differ")
    progress.close()
    stream.close()
    check(offset == size, f"read {offset} bytes of {size}")
    return b"".join(pieces), crc, stream.crc64()


class Progress:
    """tqdm's bar when it is installed, else one line rewritten in place."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.done = 0
        try:
            from tqdm import tqdm
            self.bar = tqdm(total=total, unit="B", unit_scale=True, desc="       read",
                            file=sys.stderr, leave=False)
        except ImportError:
            self.bar = None

    def update(self, count: int) -> None:
        self.done += count
        if self.bar is not None:
            self.bar.update(count)
        else:
            print(f"\r       read {self.done // MIB}/{self.total // MIB} MiB", end="",
                  file=sys.stderr, flush=True)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        else:
            print(file=sys.stderr, flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=" ".join(__doc__.split("\n\n")[0].split()))
    parser.add_argument("--endpoint", required=True)
    parser.add_argument("--region", required=True)
    parser.add_argument("--ak", required=True)
    # Known only to be refused: a secret key on the command line is there
    # for every user of the machine to read.
    parser.add_argument("--sk", help=argparse.SUPPRESS)
    parser.add_argument("--bucket", default="quickstart-bucket")
    args = parser.parse_args()
    if args.sk is not None:
        parser.error("the secret key is not taken from the command line: set YORV_SK")
    secret_key = os.environ.get("YORV_SK")
    if not secret_key:
        parser.error("set YORV_SK to the secret key")

    bucket = args.bucket
    small = {f"notes/{i}.txt": f"note number {i}\n".encode() for i in range(3)}
    big = os.urandom(BIG)

    client = YorvClient(args.region, args.endpoint, args.ak, secret_key)
    print(f"yorvnativeclient from {yorvnativeclient.__file__}")
    step(f"create bucket {bucket}", lambda: client.create_bucket(bucket))
    step(f"write blob.bin ({BIG // MIB} MiB) through a write stream",
         lambda: write_big(client, bucket, big))
    for key, data in small.items():
        step(f"put {key} ({len(data)} bytes)",
             lambda: client.put_object_directly(bucket, key, "text/plain", data=data))

    def read_and_check() -> None:
        data, computed, reported = read_big(client, bucket)
        check(computed == reported,
              f"crc64 {computed:#018x} of the bytes read, {reported:#018x} reported")
        check(data == big, "the bytes read differ from those written")
    step("read blob.bin in 1 MiB reads with a seek; CRC-64 matches", read_and_check)

    def batch_get() -> None:
        streams = client.batch_get_objects([(bucket, key, None, None, None) for key in small],
                                           fetch_etag_size=True)
        for stream, (key, data) in zip(streams, small.items()):
            check(stream.read(0, len(data) + 1, False) == data, f"{key} differs")
    step("batch-get the three notes and read them", batch_get)

    def list_keys() -> list[str]:
        keys = [obj.key for page, _ in client.list_objects(bucket) for obj in page.contents]
        check(keys == sorted([*small, "blob.bin"]), f"listed {keys}")
        return keys
    keys = step("list the bucket", list_keys)
    print("       " + ", ".join(keys))

    head = step("head blob.bin", lambda: client.head_object(bucket, "blob.bin"))
    print(f"       size {head.size}, crc64 {head.crc64:#018x}, etag {head.etag}")

    for key in keys:
        step(f"delete {key}", lambda: client.delete_object(bucket, key))
    step(f"delete bucket {bucket}", lambda: client.delete_bucket(bucket))
    step("close", client.close)


# CRC-64/XZ (the service's checksum) in plain Python, fast enough for 64 MiB:
# 128-byte blocks are processed column by column with bytes.translate, so
# the interpreter loops once per block rather than once per byte.
_POLY = 0xC96C5795D7870F42
_MASK = (1 << 64) - 1
_BLOCK = 128


def _byte_table() -> list[int]:
    table = []
    for value in range(256):
        for _ in range(8):
            value = (value >> 1) ^ _POLY if value & 1 else value >> 1
        table.append(value)
    return table


_TABLE = _byte_table()
# _COLUMNS[p][b]: what byte b at offset p of a block adds to the register
# at the block's end.
_COLUMNS = [_TABLE]
for _ in range(_BLOCK - 1):
    _COLUMNS.insert(0, [_TABLE[v & 0xFF] ^ (v >> 8) for v in _COLUMNS[0]])
_TRANSLATE = [[bytes((v >> (8 * j)) & 0xFF for v in column) for j in range(8)]
              for column in _COLUMNS]


def crc64(data: bytes, crc: int = 0) -> int:
    """CRC-64/XZ of `data`, continuing from `crc`, the checksum of the bytes before."""
    count = len(data) // _BLOCK
    register = crc ^ _MASK
    if count:
        body = data[:count * _BLOCK]
        planes = [0] * 8
        for p in range(_BLOCK):
            column = body[p::_BLOCK]
            for j in range(8):
                planes[j] ^= int.from_bytes(column.translate(_TRANSLATE[p][j]), "little")
        blocks = bytearray(8 * count)
        for j in range(8):
            blocks[j::8] = planes[j].to_bytes(count, "little")
        s = _COLUMNS[:8]
        for block in memoryview(blocks).cast("Q"):
            r = register
            register = (s[0][r & 0xFF] ^ s[1][(r >> 8) & 0xFF] ^ s[2][(r >> 16) & 0xFF]
                        ^ s[3][(r >> 24) & 0xFF] ^ s[4][(r >> 32) & 0xFF]
                        ^ s[5][(r >> 40) & 0xFF] ^ s[6][(r >> 48) & 0xFF] ^ s[7][r >> 56]
                        ^ block)
    for byte in data[count * _BLOCK:]:
        register = _TABLE[(register ^ byte) & 0xFF] ^ (register >> 8)
    return register ^ _MASK


if __name__ == "__main__":
    main()
