"""Takes one bucket through its life with the Python client, one line per
step; exits non-zero at the first step that fails.

    python3 examples/quickstart.py --endpoint http://localhost:PORT \
        --region REGION --ak AK --sk SK [--bucket NAME]

It speaks only the service's protocol, so it runs against a real endpoint
as well as against the local emulator (`make demo`).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import yorvnativeclient
from yorvnativeclient import YorvClient, YorvException

BIG = 64 * 1024 * 1024


def step(text: str, action):
    started = time.monotonic()
    try:
        result = action()
    except YorvException as error:
        print(f"FAILED {text}: {error}")
        sys.exit(1)
    print(f"ok     {text} ({(time.monotonic() - started) * 1000:.0f} ms)")
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--endpoint", required=True)
    parser.add_argument("--region", required=True)
    parser.add_argument("--ak", required=True)
    parser.add_argument("--sk", default=os.environ.get("YORV_SK"),
                        help="secret key (or the YORV_SK environment variable)")
    parser.add_argument("--bucket", default="quickstart-bucket")
    args = parser.parse_args()
    if not args.sk:
        parser.error("give --sk or set YORV_SK")

    bucket = args.bucket
    small = {f"notes/{i}.txt": f"note number {i}\n".encode() for i in range(3)}
    big = os.urandom(BIG)

    client = YorvClient(args.region, args.endpoint, args.ak, args.sk)
    print(f"yorvnativeclient from {yorvnativeclient.__file__}")
    step(f"create bucket {bucket}", lambda: client.create_bucket(bucket))
    for key, data in small.items():
        step(f"put {key} ({len(data)} bytes)",
             lambda: client.put_object_directly(bucket, key, "text/plain", data=data))
    step(f"put blob.bin ({BIG >> 20} MiB)",
         lambda: client.put_object_directly(bucket, "blob.bin", data=big))

    head = step("head blob.bin", lambda: client.head_object(bucket, "blob.bin"))
    if head.size != BIG:
        print(f"FAILED head blob.bin: size {head.size}, expected {BIG}")
        sys.exit(1)
    print(f"       size {head.size}, crc64 {head.crc64:#018x}, etag {head.etag}")

    streams = step("batch-get three notes",
                   lambda: client.batch_get_objects(
                       [(bucket, key, None, None, None) for key in small],
                       fetch_etag_size=True))
    print("       " + ", ".join(f"{s.bucket}/{s.key}" for s in streams))

    for key in [*small, "blob.bin"]:
        step(f"delete {key}", lambda: client.delete_object(bucket, key))
    step(f"delete bucket {bucket}", lambda: client.delete_bucket(bucket))
    step("close", client.close)


if __name__ == "__main__":
    main()
