"""The module functions: log set-ups (once per process, so each case runs
in a process of its own) and the CPU profile."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import AK, REGION, SK

PROCESS_LIMIT = 120

# Logs what a client does against the emulator, then waits until the named
# file holds a line containing the expected text (writers are background
# threads).
CHILD = f"""
import sys, time, os, glob
import yorvnativeclient as y
endpoint, folder = sys.argv[1], sys.argv[2]

def exercise():
    client = y.YorvClient({REGION!r}, endpoint, {AK!r}, {SK!r})
    client.create_bucket("logged-bucket")
    client.head_bucket("logged-bucket")
    client.close()

def wait_for(pattern, text):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        for path in glob.glob(os.path.join(folder, pattern)):
            if text in open(path, errors="replace").read():
                return path
        time.sleep(0.05)
    raise SystemExit(f"no {{pattern}} holding {{text!r}}: {{os.listdir(folder)}}")
"""


def run(script: str, emulator, folder: Path) -> str:
    result = subprocess.run(
        [sys.executable, "-c", CHILD + textwrap.dedent(script), emulator.endpoint, str(folder)],
        capture_output=True, text=True, timeout=PROCESS_LIMIT, env=dict(os.environ), cwd=folder)
    assert result.returncode == 0, result.stderr + result.stdout
    return result.stdout


def test_single_log_after_an_empty_directory(emulator, tmp_path):
    run("""
        assert y.init_tracing_log("info", "", "py") is None
        assert os.listdir(folder) == []
        assert y.init_tracing_log("info", os.path.join(folder, "logs"), "py") is None
        # Later set-ups change nothing.
        assert y.init_tracing_log("debug", os.path.join(folder, "other"), "x") is None
        assert y.init_tracing_logs(os.path.join(folder, "other"), "", "", "a", "debug") is None
        exercise()
        folder = os.path.join(folder, "logs")
        path = wait_for("py*", "close yorv client succeed")
        assert not os.path.exists(os.path.join(os.path.dirname(folder), "other"))
        """, emulator, tmp_path)


def test_two_logs_with_defaults_and_audit(emulator, tmp_path):
    run("""
        assert y.init_tracing_logs(folder, "", "", "audit", "debug") is None
        exercise()
        wait_for("audit*", "head_bucket for bucket logged-bucket")
        assert glob.glob(os.path.join(folder, "common*"))
        """, emulator, tmp_path)


def test_a_read_back_is_one_audit_line_however_its_answer_arrives(emulator, tmp_path):
    """A write stream that continues an object reads the existing content
    back: one request, so one audit line, not one per piece of its answer."""
    out = run("""
        import collections, re
        y.init_tracing_logs(folder, "common", "info", "audit", "debug")
        client = y.YorvClient(%r, endpoint, %r, %r)
        client.create_bucket("logged-bucket")
        client.put_object_directly("logged-bucket", "k", data=b"x" * 300000)
        head = client.head_object("logged-bucket", "k")
        writer = client.append_object("logged-bucket", "k", head.etag, head.size, head.crc64)
        writer.write(b"more")
        writer.close()
        del writer
        client.close()
        # One writer keeps the order: the stream's summary comes last.
        path = wait_for("audit*", "write stream dropped, bucket: logged-bucket, key: k,")
        reads = [line for line in open(path).read().splitlines()
                 if "get_object for bucket logged-bucket with key k," in line]
        ids = collections.Counter(re.search(r"request_id (\\S+),", line).group(1)
                                  for line in reads)
        print(len(ids), max(ids.values()))
        """ % (REGION, AK, SK), emulator, tmp_path)
    assert out.split() == ["1", "1"]


def test_two_logs_without_audit(emulator, tmp_path):
    run("""
        assert y.init_tracing_logs(folder, "main", "info", "", "debug") is None
        exercise()
        wait_for("main*", "close yorv client succeed")
        assert not glob.glob(os.path.join(folder, "audit*"))
        """, emulator, tmp_path)


def test_a_bad_directive_fails_and_leaves_set_up_open(emulator, tmp_path):
    run("""
        try:
            y.init_tracing_log("common=loud", folder, "py")
        except Exception as error:
            assert "invalid tracing log directive" in str(error)
            assert not isinstance(error, y.YorvException)
        else:
            raise SystemExit("a bad directive was accepted")
        assert y.init_tracing_log("info", folder, "py") is None
        exercise()
        wait_for("py*", "close yorv client succeed")
        """, emulator, tmp_path)


LOGS = dict(directory="d", common_log="c", common_level="info", audit_log="a",
            audit_level="info")


# A NUL would end a path early in the file system: refused, as open() does.
@pytest.mark.parametrize("setup, kwargs, error, named", [
    ("init_tracing_log", dict(directives=None, directory="d", file_name_prefix="p"), TypeError,
     "directives"),
    ("init_tracing_log", dict(directives="info", directory="d"), TypeError, "file_name_prefix"),
    ("init_tracing_log", dict(directives="info", directory="d\0x", file_name_prefix="p"),
     ValueError, "directory"),
    ("init_tracing_log", dict(directives="info", directory="d", file_name_prefix="p\0x"),
     ValueError, "file_name_prefix"),
    ("init_tracing_logs", dict(LOGS, directory="d\0x"), ValueError, "directory"),
    ("init_tracing_logs", dict(LOGS, common_log="c\0x"), ValueError, "common_log"),
    ("init_tracing_logs", dict(LOGS, audit_log="a\0x"), ValueError, "audit_log"),
])
def test_log_argument_errors(yorv, tmp_path, monkeypatch, setup, kwargs, error, named):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=named):
        getattr(yorv, setup)(**kwargs)
    assert list(tmp_path.iterdir()) == []


def wait_for_file(path: Path) -> str:
    deadline = time.monotonic() + PROCESS_LIMIT
    while True:
        if path.exists():
            text = path.read_text()
            if text.rstrip().endswith("</svg>"):
                return text
        assert time.monotonic() < deadline, f"{path} not written"
        time.sleep(0.1)


def test_profile_writes_a_flame_graph(yorv, tmp_path):
    assert yorv.async_write_profile(1, str(tmp_path / "deep" / "prof")) is None
    text = wait_for_file(tmp_path / "deep" / "prof.html")
    assert 'width="1200"' in text


def test_profile_width_and_html_name(yorv, tmp_path):
    assert yorv.async_write_profile(seconds=1, file_path=str(tmp_path / "p.html"),
                                    image_width=640) is None
    assert 'width="640"' in wait_for_file(tmp_path / "p.html")


def test_profile_with_an_empty_path_writes_in_the_current_folder(emulator, tmp_path):
    run("""
        y.async_write_profile(1, "")
        wait_for("cpu_profile.html", "</svg>")
        """, emulator, tmp_path)


def test_profile_refusals(yorv, tmp_path):
    assert yorv.async_write_profile(0, str(tmp_path / "none")) is None
    assert yorv.async_write_profile(-3, str(tmp_path / "none")) is None
    with pytest.raises(OverflowError):
        yorv.async_write_profile(1, str(tmp_path / "neg"), -1)
    with pytest.raises(TypeError):
        yorv.async_write_profile(None, str(tmp_path / "none"))
    assert list(tmp_path.iterdir()) == []


def test_a_profile_path_with_a_nul_is_refused_and_touches_no_file(yorv, tmp_path):
    victim = tmp_path / "state.db"
    victim.write_bytes(b"kept")
    for path in (str(victim) + "\0x", str(victim) + "\0.html"):
        with pytest.raises(ValueError, match="file_path"):
            yorv.async_write_profile(1, path)
    assert victim.read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["state.db"]


# Each set-up with what it logs last: the request lines of the SDK, with its
# signing steps, go to the file of the target they are logged under.
SECRET_SETUPS = {
    "two logs": ('y.init_tracing_logs(folder, "common", "trace", "audit", "trace")',
                 [("common*", "close yorv client succeed"), ("audit*", "head_object")]),
    # The canonical request names the token's header: the line is written,
    # its value is not.
    "signing steps": ('y.init_tracing_log("yorv_sdk=trace", folder, "sdk")',
                      [("sdk*", "do HeadObject for bucket logged-bucket and key missing"),
                       ("sdk*", "x-yorv-security-token:")]),
}


@pytest.mark.parametrize("setup", SECRET_SETUPS)
def test_secrets_never_reach_the_logs(emulator, tmp_path, setup):
    emulator.clear_requests()
    set_up, last_lines = SECRET_SETUPS[setup]
    run("""
        %s
        client = y.YorvClient(%r, endpoint, %r, "s3cr3t-key-value",
                              security_token="t0ken-value")
        client.create_bucket("logged-bucket")
        client.put_object_directly("logged-bucket", "k", data=b"x")
        client.head_object("logged-bucket", "k")
        try:
            client.head_object("logged-bucket", "missing")
        except y.YorvException:
            pass
        client.close()
        for pattern, text in %r:
            wait_for(pattern, text)
        """ % (set_up, REGION, AK, last_lines), emulator, tmp_path)
    # The signatures the service was sent are secrets too: each stands for
    # the secret key for as long as the request date holds.
    signatures = {request.header("Authorization").rsplit("Signature=", 1)[1]
                  for request in emulator.requests() if request.header("Authorization")}
    assert signatures
    for path in tmp_path.iterdir():
        text = path.read_text(errors="replace")
        assert "s3cr3t" not in text and "t0ken" not in text, path
        assert not [signature for signature in signatures if signature in text], path


def test_an_in_house_endpoint_password_never_reaches_the_log(emulator, tmp_path):
    """The in-house backend takes a fixed endpoint with its user information,
    and one of another scheme as it is, behind its own; its request lines
    show where the user information is, never the password."""
    out = run("""
        y.init_tracing_log("qorvel_yorv_sdk=debug", folder, "py")
        for endpoint in ("user:pa55word@localhost:1", "http://user:pa55word@localhost:1",
                         "ftp://pa55word@localhost:1/"):
            client = y.YorvClient("r", endpoint, "AK", "SK", cloud_type="qorvel_yorv",
                                  max_retry_count=0, connection_timeout=2000)
            try:
                client.head_object("bkt", "k")
            except y.YorvException as failure:
                assert "a55word" not in str(failure), failure
            client.close()
        # One writer keeps the order: the last line comes after the others.
        path = wait_for("py*", "Executing request: HEAD http://ftp://")
        text = open(path, errors="replace").read()
        assert "a55word" not in text, text
        for line in text.splitlines():
            if "Executing request: " in line:
                print(line.split("Executing request: ")[1].split(", headers")[0])
        """, emulator, tmp_path)
    assert out.splitlines() == ["HEAD http://***@localhost:1/bkt/k"] * 2 + [
        "HEAD http://ftp://***@localhost:1//bkt/k"]
