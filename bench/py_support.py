"""What the Python benchmarks share: figure lines, runs measured in fresh
processes round by round with their medians and ranges, the quiet and
loaded modes (one busy-looping process per core), the bench's own servers
and programs, a local nginx with one worker per core, the CPU of a process
tree, and CRC-64 through ISA-L.

A benchmark prints its figures on stdout as `name: value unit` lines and
everything else on stderr. Figures measured under load end in `_loaded`.
"""

from __future__ import annotations

import contextlib
import ctypes
import json
import ctypes.util
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, Optional

REPO = Path(__file__).resolve().parents[1]


def log(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def figure(name: str, value: float, unit: str) -> None:
    print(f"{name}: {value:.3f} {unit}", flush=True)


# ---- Rounds of fresh processes ----

ROUNDS = 5


def measured(work: Callable[[], int]) -> dict:
    """Runs `work` once in this process and returns what it moved (its
    answer) with the wall time, the CPU of the whole process (every thread)
    and its page faults (those of the calling thread apart) and context
    switches."""
    import resource
    before = resource.getrusage(resource.RUSAGE_SELF)
    reader_before = _thread_faults()
    started = time.perf_counter()
    amount = work()
    seconds = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_SELF)
    return {"amount": amount, "seconds": seconds,
            "cpu": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime),
            "faults": after.ru_minflt - before.ru_minflt,
            "reader_faults": _thread_faults() - reader_before,
            "switches": (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw)}


def _thread_faults() -> int:
    with open("/proc/thread-self/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[7])


def child_result(script: str, *args: str, timeout: float = 600) -> dict:
    """Runs `script` in a fresh interpreter and returns the JSON object of
    the last line it printed."""
    return json.loads(run_script(script, *args, timeout=timeout).strip().splitlines()[-1])


def alternating(names: list, rounds: int = ROUNDS) -> Iterator[tuple[int, object]]:
    """(round, name) for every name in every round; the order reverses
    from one round to the next, so no one always runs first or last."""
    for round_index in range(rounds):
        order = names if round_index % 2 == 0 else list(reversed(names))
        for name in order:
            yield round_index, name


def spread(values: list[float]) -> tuple[float, float, float]:
    """Median, least and greatest; zeros for no values (a workload left
    out of the run)."""
    if not values:
        return 0.0, 0.0, 0.0
    ordered = sorted(values)
    middle = len(ordered) // 2
    median = ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    return median, ordered[0], ordered[-1]


def figure_spread(name: str, values: list[float], unit: str) -> float:
    """Prints the median as `name` and the range as `name_min`, `name_max`;
    returns the median (nothing printed, and 0, for no values)."""
    if not values:
        return 0.0
    median, least, greatest = spread(values)
    figure(name, median, unit)
    figure(f"{name}_min", least, unit)
    figure(f"{name}_max", greatest, unit)
    return median


def load_average() -> float:
    return os.getloadavg()[0]


def installed(name: str) -> bool:
    """Whether a client can be imported: ours (and the core probe and the
    bare client, which come with it) or a peer."""
    import importlib.util
    module = "yorvnativeclient" if name in ("ours", "core", "bare") else name
    return importlib.util.find_spec(module) is not None


def rate_of(workload: str, run: dict, small_count: int) -> float:
    """GB/s, or objects per second for the workload of small objects."""
    if workload == "small":
        return small_count / run["seconds"]
    return run["amount"] / run["seconds"] / 1e9


def unit_of(workload: str) -> str:
    return "/s" if workload == "small" else "GB/s"


def log_versions(peers: tuple[str, ...]) -> None:
    """The versions of the peers measured, on stderr."""
    from importlib.metadata import PackageNotFoundError, version
    found = []
    for name in peers:
        with contextlib.suppress(PackageNotFoundError):
            found.append(f"{name} {version(name)}")
    log("peers: " + (", ".join(found) or "none installed"))


# ---- Deadline ----

_cleanups: list[Callable[[], None]] = []


def on_deadline(cleanup: Callable[[], None]) -> Callable[[], None]:
    """Registers what the deadline must undo (a process, a folder); call
    the result once it is undone the normal way."""
    _cleanups.append(cleanup)
    return lambda: _cleanups.remove(cleanup) if cleanup in _cleanups else None


def deadline(seconds: float, name: str) -> None:
    """Ends the benchmark after `seconds` whatever it waits for (a peer
    stuck in its own code, a server that stopped answering): kills what it
    started, removes its files and exits with status 1."""
    def expire() -> None:
        log(f"{name}: no result after {seconds:.0f} s; stopped")
        for cleanup in reversed(list(_cleanups)):
            with contextlib.suppress(Exception):
                cleanup()
        os._exit(1)
    timer = threading.Timer(seconds, expire)
    timer.daemon = True
    timer.start()


def _kill(process: subprocess.Popen) -> None:
    process.kill()
    process.wait()


# ---- Load ----

def _die_with_parent() -> None:
    # PR_SET_PDEATHSIG: a spinner never outlives the benchmark.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)


class BusyLoad:
    """One busy-looping process per core while it is entered."""

    def __init__(self) -> None:
        self.processes: list[subprocess.Popen] = []

    def __enter__(self) -> "BusyLoad":
        for _ in range(os.cpu_count() or 1):
            self.processes.append(subprocess.Popen(
                [sys.executable, "-c", "while True: pass"], preexec_fn=_die_with_parent))
        self.undo = on_deadline(lambda: [_kill(p) for p in self.processes])
        return self

    def __exit__(self, *exc: object) -> None:
        for process in self.processes:
            process.kill()
        for process in self.processes:
            process.wait()
        self.processes.clear()
        self.undo()


def modes(quiet_only: bool = False) -> Iterator[str]:
    """Yields the figure suffix of each mode: "" as the machine is, then
    "_loaded" with a BusyLoad running."""
    yield ""
    if quiet_only:
        return
    with BusyLoad():
        yield "_loaded"


# ---- Programs of the C++ build ----

def build_program(name: str) -> Optional[Path]:
    """A program of the bench build: $YORV_BUILD_DIR/bench/NAME (set by
    scripts/run-bench), else the first build folder that has it."""
    folders = [os.environ["YORV_BUILD_DIR"]] if os.environ.get("YORV_BUILD_DIR") else [
        str(path) for path in sorted((REPO / "build").glob("*"))]
    for folder in folders:
        program = Path(folder) / "bench" / name
        if os.access(program, os.X_OK):
            return program
    return None


class BenchServer:
    """bench/py_bench_server: an upload or list server of our own (see
    upload_server.h and list_server.h) on a free loopback port."""

    def __init__(self, *args: str) -> None:
        program = build_program("py_bench_server")
        if program is None:
            raise RuntimeError("py_bench_server is not built (-DYORV_BUILD_BENCH=ON)")
        self.process = subprocess.Popen([str(program), *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True,
                                        preexec_fn=_die_with_parent)
        self.undo = on_deadline(lambda: _kill(self.process))
        words = self.process.stdout.readline().split()
        if len(words) != 2 or words[0] != "PORT":
            _kill(self.process)
            self.undo()
            raise RuntimeError(f"py_bench_server {' '.join(args)} did not start")
        self.port = int(words[1])

    def __enter__(self) -> "BenchServer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.process.stdin.close()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            _kill(self.process)
        self.undo()


def run_script(script: str, *args: str, timeout: float = 600) -> str:
    """Runs a Python script in a fresh interpreter (its own allocator state
    and imports, as a program of its own would have) and returns its
    stdout; its stderr goes to ours."""
    return subprocess.run([sys.executable, script, *args], check=True, stdout=subprocess.PIPE,
                          text=True, timeout=timeout, preexec_fn=_die_with_parent).stdout


# ---- nginx ----

class Nginx:
    """nginx on a free loopback port with one worker per core (so that the
    server is not what bounds a client), serving every file of www/BUCKET
    both as `BUCKET.localhost/KEY` and as `/BUCKET/KEY`, each server found
    without a pattern (a regular expression per request would make the
    virtual-host style cost the server more than the path style). Connections are
    spread over the workers by the kernel (`reuseport`); `cpu_seconds()`
    is the CPU its processes have used so far."""

    def __init__(self, bucket: str, workers: int = 0) -> None:
        self.workers = workers if workers > 0 else (os.cpu_count() or 1)
        self.dir = Path(tempfile.mkdtemp(prefix="bench-py-nginx-"))
        # Workers started by root run as an unprivileged user: they must be
        # able to read the files.
        self.dir.chmod(0o755)
        self.www = self.dir / "www"
        self.bucket = bucket
        self.bucket_dir = self.www / bucket
        self.bucket_dir.mkdir(parents=True)
        self.port = 0
        self.process: Optional[subprocess.Popen] = None
        self.undo = on_deadline(lambda: shutil.rmtree(self.dir, ignore_errors=True))

    @staticmethod
    def installed() -> bool:
        return os.access("/usr/sbin/nginx", os.X_OK)

    def __enter__(self) -> "Nginx":
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        config = self.dir / "nginx.conf"
        # No TCP_CORK around responses (tcp_nopush): with it, about one
        # response in 150 on a kept-alive connection waited 40 ms for the
        # client's delayed ack, whichever client asked.
        config.write_text(f"""
daemon off;
master_process on;
worker_processes {self.workers};
error_log {self.dir}/error.log;
pid {self.dir}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush off;
  keepalive_requests 100000;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  server {{
    listen 127.0.0.1:{self.port} default_server reuseport;
    root {self.www};
  }}
  server {{
    listen 127.0.0.1:{self.port};
    server_name {self.bucket}.localhost;
    root {self.bucket_dir};
  }}
}}
""")
        self.process = subprocess.Popen(
            ["/usr/sbin/nginx", "-c", str(config), "-p", str(self.dir), "-e",
             str(self.dir / "error.log")], stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        process = self.process
        self.undo_process = on_deadline(lambda: _kill(process))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            time.sleep(0.05)
        self.__exit__()
        raise RuntimeError("nginx did not start")

    def cpu_seconds(self) -> float:
        """User and system CPU of the master and its workers so far."""
        return tree_cpu_seconds(self.process.pid) if self.process is not None else 0.0

    def __exit__(self, *exc: object) -> None:
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                _kill(self.process)
            self.undo_process()
        shutil.rmtree(self.dir, ignore_errors=True)
        self.undo()


def process_cpu_seconds(pid: int) -> float:
    """utime + stime of a live process (every thread), from /proc."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_cpu_seconds(pid: int) -> float:
    """utime + stime of a live process and of its live descendants."""
    total = process_cpu_seconds(pid)
    with contextlib.suppress(OSError):
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as children:
                total += sum(tree_cpu_seconds(int(child)) for child in children.read().split())
    return total


def sparse_file(path: Path, size: int) -> None:
    with open(path, "wb") as file:
        file.truncate(size)


# ---- CRC-64 ----

def crc64_function() -> Callable[[bytes, int], int]:
    """CRC-64/XZ through ISA-L (installed with the project's dependencies)."""
    name = ctypes.util.find_library("isal")
    if not name:
        raise RuntimeError("libisal is not installed (scripts/install-deps)")
    function = ctypes.CDLL(name).crc64_ecma_refl
    function.restype = ctypes.c_uint64
    function.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint64]
    return lambda data, crc=0: function(crc, data, len(data))
