#!/usr/bin/env python3
"""What a Python process keeps when it uses the module the way real
programs misuse it, round after round: it should level off, not grow with
the rounds.

Each workload runs in a fresh interpreter with an emulator of its own, ROUNDS
rounds; the figures are what the process holds after the last round less
what it held after the first WARMUP ones (caches and heaps filled once),
each taken once what a round left running has wound down:
resident memory (VmRSS, MiB), the bytes glibc's allocator has handed out
(`mallinfo2`, KiB: a leak shows here even when freed pages stay resident),
open descriptors and threads.
- read_dropped: 200 read streams of a 3 MiB object opened (every other one
  with preload), a third of them read a little, all dropped unclosed;
- list_abandoned: 50 listings of 20,000 keys read two pages in and 50 walks
  read one step in, all dropped unclosed;
- write_stalled: every part upload stalls at the server; 5 write streams
  take 24 MiB each and are dropped unclosed;
- async_cancelled: 2,000 awaitables (heads, opens, puts, lookups) started
  on an asyncio client, then all cancelled;
- client_churn: 20 synchronous clients and 20 asyncio clients made, used
  (a read, a write stream, a listing; a head) and closed.

And one bound: write_stalled_held_mib, what a write stream has taken from
its caller before `write` blocks while no part upload ends (the parts in
flight, the two queues between the writer and the part tasks, the part
being filled).

Figures: py_misuse_<workload>_{rss_mib,malloc_kib,fds,threads} and
py_misuse_write_stalled_held_mib.
"""

from __future__ import annotations

import asyncio
import ctypes
import gc
import json
import os
import sys
import threading
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO)]

from py_support import child_result, deadline, figure, log  # noqa: E402

REGION, AK, SK = "demo-region", "AKTESTEXAMPLE", "SKTESTEXAMPLESECRET"
BUCKET = "misuse-bench"
ROUNDS = 10
WARMUP = 3
WORKLOADS = ("read_dropped", "list_abandoned", "write_stalled", "async_cancelled", "client_churn")
DEADLINE = 1800


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def held() -> dict:
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    with open("/proc/self/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return {"rss_mib": rss / 1024, "malloc_kib": (info.uordblks + info.hblkhd) / 1024,
            "fds": len(os.listdir("/proc/self/fd")), "threads": len(os.listdir("/proc/self/task"))}


def settled() -> dict:
    """held() once work the last round left behind (cancelled calls winding
    down, dropped streams' fetches) has ended: two readings a second apart
    that agree on descriptors and threads, within a minute."""
    last = held()
    for _ in range(60):
        threading.Event().wait(1)
        now = held()
        if (now["fds"], now["threads"]) == (last["fds"], last["threads"]):
            return now
        last = now
    return last


# ---- One workload, in a process of its own ----

def read_dropped(yorv, emulator):
    emulator.put_object(BUCKET, "small", os.urandom(3 << 20))
    client = yorv.YorvClient(REGION, emulator.endpoint, AK, SK)

    def one_round() -> None:
        for index in range(200):
            stream = client.get_object(BUCKET, "small", preload=index % 2 == 0)
            if index % 3 == 0:
                stream.read(0, 1000, False)
            del stream
    return one_round


def list_abandoned(yorv, emulator):
    emulator.generate_objects(BUCKET, "k/", 20000, width=6)
    client = yorv.YorvClient(REGION, emulator.endpoint, AK, SK)

    def one_round() -> None:
        for _ in range(50):
            pages = iter(client.list_objects(BUCKET, "k/", max_keys=100,
                                             list_background_buffer_count=2))
            next(pages)
            next(pages)
            del pages
            steps = iter(client.walk(BUCKET, "", max_keys=100))
            next(steps)
            del steps
    return one_round


def write_stalled(yorv, emulator):
    emulator.create_bucket(BUCKET)
    emulator.inject(method="PUT", query="partNumber", head_delay=600, times=None)
    client = yorv.YorvClient(REGION, emulator.endpoint, AK, SK)
    data = os.urandom(8 << 20)

    def one_round() -> None:
        for index in range(5):
            stream = client.put_object(BUCKET, f"dropped/{index}")
            for _ in range(3):
                stream.write(data)
            del stream
    return one_round


def async_cancelled(yorv, emulator):
    emulator.put_object(BUCKET, "small", os.urandom(100000))
    emulator.put_object(BUCKET, "big", os.urandom(32 << 20))
    client = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)

    async def started_and_cancelled() -> None:
        calls = (lambda i: client.head_object(BUCKET, "small"),
                 lambda i: client.get_object(BUCKET, "big"),
                 lambda i: client.put_object_directly(BUCKET, f"p{i % 10}", data=b"x" * 1000),
                 lambda i: client.lookup(BUCKET, "small"))
        tasks = [asyncio.ensure_future(calls[index % 4](index)) for index in range(2000)]
        await asyncio.sleep(0)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
    return lambda: asyncio.run(started_and_cancelled())


def client_churn(yorv, emulator):
    emulator.put_object(BUCKET, "small", os.urandom(100000))

    async def async_use() -> None:
        client = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
        await client.head_object(BUCKET, "small")
        await client.close()

    def one_round() -> None:
        for index in range(20):
            client = yorv.YorvClient(REGION, emulator.endpoint, AK, SK)
            stream = client.get_object(BUCKET, "small")
            stream.read(0)
            stream.close()
            writer = client.put_object(BUCKET, f"w{index}")
            writer.write(b"x" * 100000)
            writer.close()
            list(client.list_objects(BUCKET))
            client.close()
            asyncio.run(async_use())
    return one_round


def held_before_write_blocks(yorv, emulator) -> float:
    """MiB taken by `write` before it blocks with every part upload stalled:
    the writer thread's count once it stops moving (it blocks for good)."""
    emulator.create_bucket(BUCKET)
    emulator.inject(method="PUT", query="partNumber", head_delay=600, times=None)
    client = yorv.YorvClient(REGION, emulator.endpoint, AK, SK)
    stream = client.put_object(BUCKET, "held")
    data = os.urandom(1 << 20)
    written = [0]

    def writer() -> None:
        while written[0] < (4 << 10):
            stream.write(data)
            written[0] += 1
    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    blocked = threading.Event()
    last = -1
    while not blocked.wait(2):
        if written[0] == last:
            blocked.set()
        last = written[0]
    return float(written[0])


def child(workload: str) -> None:
    import yorvnativeclient as yorv
    from tests.emulator.control import Emulator

    with Emulator() as emulator:
        if workload == "write_stalled_held":
            print(json.dumps({"mib": held_before_write_blocks(yorv, emulator)}), flush=True)
            os._exit(0)  # the blocked writer thread never ends
        one_round = globals()[workload](yorv, emulator)
        for _ in range(WARMUP):
            one_round()
        gc.collect()
        before = settled()
        for _ in range(ROUNDS - WARMUP):
            one_round()
        gc.collect()
        after = settled()
        emulator.clear_faults()
    print(json.dumps({name: after[name] - before[name] for name in after}), flush=True)


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return 0
    deadline(DEADLINE, "bench_py_misuse")
    for workload in WORKLOADS:
        grown = child_result(__file__, "--child", workload)
        log(f"{workload}: " + ", ".join(f"{name} {value:+.1f}" for name, value in grown.items()))
        figure(f"py_misuse_{workload}_rss_mib", grown["rss_mib"], "MiB")
        figure(f"py_misuse_{workload}_malloc_kib", grown["malloc_kib"], "KiB")
        figure(f"py_misuse_{workload}_fds", grown["fds"], "descriptors")
        figure(f"py_misuse_{workload}_threads", grown["threads"], "threads")
    figure("py_misuse_write_stalled_held_mib",
           child_result(__file__, "--child", "write_stalled_held")["mib"], "MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
