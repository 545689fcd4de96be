"""Ctrl-C during the synchronous calls that wait on the service: the call
raises KeyboardInterrupt at once, the object ends up whole or absent, a
listing goes on without losing or repeating keys, and the client still
closes."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from typing import Callable

import pytest

from conftest import AK, REGION, SK
from test_processes import INTERRUPTIBLE, PROCESS_LIMIT, wait_for_request

DATA = bytes(range(256)) * 4096 * 3 + b"tail"
LISTED = [f"d/{i}" for i in range(7)]

CHILD_PRELUDE = f"""
import sys
import yorvnativeclient
client = yorvnativeclient.YorvClient({REGION!r}, sys.argv[1], {AK!r}, {SK!r})
bucket = sys.argv[2]
DATA = bytes(range(256)) * 4096 * 3 + b"tail"
"""


@dataclass
class Case:
    """Code run before the call, the call itself (interrupted while the
    emulator holds `operation`), and code run once the emulator answers
    again, which prints what the test checks."""
    name: str
    operation: str
    before: str
    call: str
    after: str
    # Requests of `operation` answered before the held one.
    # Checks the lines printed by `after` and what the emulator stores.
    check: Callable
    answered_first: int = 0
    setup: Callable = field(default=lambda emulator, bucket: None)


def stored_source(emulator, bucket):
    emulator.put_object(bucket, "src", DATA)


def listed_keys(emulator, bucket):
    for key in LISTED:
        emulator.put_object(bucket, key, b"x")


def whole_or_absent(emulator, bucket: str, key: str, data: bytes) -> bool:
    """Whether `key` is stored; fails when it holds anything but `data`."""
    if not emulator.has_object(bucket, key):
        return False
    assert emulator.get_object(bucket, key) == data
    return True


def put_landed_whole_or_not(emulator, bucket, lines):
    # The put may have landed before its answer was given up on.
    stored = whole_or_absent(emulator, bucket, "k", DATA)
    assert lines == [f"size {len(DATA)}" if stored else "missing"]


def closed_again_whole_or_refused(written: bytes) -> Callable:
    def check(emulator, bucket, lines):
        stored = whole_or_absent(emulator, bucket, "k", written)
        # A second close commits the object whole, or refuses clearly (the
        # abandoned request may still have landed: its outcome is unknown).
        abandoned = "refused message: close of the write stream was abandoned"
        assert lines in (["closed again"], [abandoned]), lines
        assert stored or lines != ["closed again"]
    return check


def listed_each_key_once(emulator, bucket, lines):
    assert lines == [" ".join(LISTED)]


def copied_whole_or_not(emulator, bucket, lines):
    assert lines == []
    whole_or_absent(emulator, bucket, "dst", DATA)
    assert emulator.get_object(bucket, "src") == DATA


def renamed_or_not(emulator, bucket, lines):
    assert lines == []
    # The data is under exactly one of the names.
    assert whole_or_absent(emulator, bucket, "dst", DATA) != whole_or_absent(
        emulator, bucket, "src", DATA)


CLOSE_AGAIN = """
try:
    stream.close()
    print("closed again", flush=True)
except yorvnativeclient.YorvException as error:
    print("refused", error, flush=True)
"""

# The pages a listing hands out after the first: all its keys, each once,
# whether the interrupted next took its page or not.
LIST_REST = """
        keys = [o.key for o in first[AT].contents]
        for page in stream:
            keys.extend(o.key for o in page[AT].contents)
        print(" ".join(keys), flush=True)
"""

CASES = [
    Case("put_object_directly", "PutObject", "",
         'client.put_object_directly(bucket, "k", data=DATA)',
         """
         found = client.lookup(bucket, "k")
         print(f"size {found.size}" if found else "missing", flush=True)
         """, put_landed_whole_or_not),
    Case("close of a single-request write", "PutObject",
         'stream = client.put_object(bucket, "k")\nstream.write(DATA[:1000])',
         "stream.close()", CLOSE_AGAIN, closed_again_whole_or_refused(DATA[:1000])),
    Case("close of a multipart write", "CompleteMultipartUpload",
         'stream = client.put_object(bucket, "k", write_part_size=1 << 20)\nstream.write(DATA)',
         "stream.close()", CLOSE_AGAIN, closed_again_whole_or_refused(DATA)),
    Case("listing next", "ListObjectsType2",
         'AT = 0\nstream = client.list_objects(bucket, "", max_keys=2)\nfirst = next(stream)',
         "next(stream)",
         LIST_REST, listed_each_key_once, answered_first=1, setup=listed_keys),
    Case("walk next", "ListObjectsType2",
         'AT = 1\nstream = client.walk(bucket, "", max_keys=2)\nfirst = next(stream)',
         "next(stream)",
         LIST_REST, listed_each_key_once, answered_first=1, setup=listed_keys),
    Case("copy", "CopyObject", "", 'client.copy(bucket, "dst", "src")', "",
         copied_whole_or_not, setup=stored_source),
    Case("rename", "RenameObject", "", 'client.rename(bucket, "dst", "src")', "",
         renamed_or_not, setup=stored_source),
]


def ready_once_called(call: str) -> str:
    """Code that prints "ready" as `call` goes into the module, not before:
    an answer read ahead (a listing's next page) is held before the call
    waits for it, and an interrupt landing before the call would end the
    child outside its try."""
    called = re.match(r"(?:\w+\.)*(\w+)\(", call).group(1)
    return f"""
def announce(frame, event, arg):
    if event == "c_call" and getattr(arg, "__name__", "") == {called!r}:
        sys.setprofile(None)
        print("ready", flush=True)

sys.setprofile(announce)
"""


def child_script(case, prelude: str = CHILD_PRELUDE) -> str:
    """The child's program: `prelude`, then `case.before`, the interrupted
    `case.call`, and once told to go on, `case.after` and a closing client."""
    call = textwrap.indent(case.call, "    ")
    return (prelude + INTERRUPTIBLE + textwrap.dedent(case.before)
            + ready_once_called(case.call) + f"""
try:
{call}
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
sys.stdin.readline()
""" + textwrap.dedent(case.after) + """
client.close()
print("client closed", flush=True)
""")


def send_ctrl_c(child: subprocess.Popen) -> None:
    child.send_signal(signal.SIGINT)


def interrupt_child(args: list[str], env: dict, held: Callable[[], None],
                    release: Callable[[], None], interrupt=send_ctrl_c,
                    reported: str = "interrupted") -> list[str]:
    """Starts a child program (`args` after `python -c`), waits until `held`
    says its call waits on a held answer, interrupts it, and lets the answer
    go (`release`) only once the child printed `reported`; the lines the
    child printed after that."""
    child = subprocess.Popen([sys.executable, "-c", *args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        held()
        interrupt(child)
        # Held for twice the limit: a late interrupt would not come in time.
        assert child.stdout.readline().strip() == reported
        release()
        stdout, stderr = child.communicate("go\n", timeout=PROCESS_LIMIT)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    lines = stdout.splitlines()
    assert lines[-1] == "client closed"
    return lines[:-1]


def interrupt(emulator, bucket: str, case: Case) -> list[str]:
    """Runs `case` in a child whose call waits on a held request and
    interrupts it (see `interrupt_child`)."""
    emulator.inject(operation=case.operation, head_delay=PROCESS_LIMIT * 2,
                    skip=case.answered_first)
    return interrupt_child([child_script(case), emulator.endpoint, bucket], dict(os.environ),
                           lambda: wait_for_request(emulator, case.operation),
                           emulator.clear_faults)


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.name)
def test_an_interrupted_call_leaves_whole_objects_and_a_usable_client(emulator, bucket, case):
    case.setup(emulator, bucket)
    lines = interrupt(emulator, bucket, case)
    case.check(emulator, bucket, lines)
