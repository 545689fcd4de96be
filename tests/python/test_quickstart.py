"""The quickstart example runs its steps against the emulator."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from conftest import AK, REGION, REPO_ROOT, SK


def test_quickstart_runs_every_step(emulator, tmp_path):
    env = dict(os.environ, YORV_SK=SK)
    result = subprocess.run(
        [sys.executable, str(REPO_ROOT / "examples" / "quickstart.py"), "--endpoint",
         emulator.endpoint, "--region", REGION, "--ak", AK, "--bucket", "quick-bucket"],
        capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    steps = [line for line in result.stdout.splitlines() if line.startswith(("ok", "FAILED"))]
    assert all(line.startswith("ok ") for line in steps)
    assert steps[-1].startswith("ok     close")
    assert any(line.startswith("ok     read blob.bin") for line in steps)
    assert any(line.startswith("ok     list the bucket") for line in steps)
    assert SK not in result.stdout + result.stderr
    assert not emulator.has_object("quick-bucket", "blob.bin")


# The secret key comes from the environment only: on a command line other
# users of the machine could read it.
@pytest.mark.parametrize("extra_args, env_sk", [
    (["--sk", SK], None),      # given on the command line alone
    (["--sk", SK], SK),        # on the command line beside the environment
    ([], None),                # given nowhere
])
def test_quickstart_takes_the_secret_key_from_the_environment_only(emulator, tmp_path,
                                                                    extra_args, env_sk):
    env = {name: value for name, value in os.environ.items() if name != "YORV_SK"}
    if env_sk is not None:
        env["YORV_SK"] = env_sk
    result = subprocess.run(
        [sys.executable, str(REPO_ROOT / "examples" / "quickstart.py"), "--endpoint",
         emulator.endpoint, "--region", REGION, "--ak", AK, "--bucket", "quick-bucket",
         *extra_args],
        capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "YORV_SK" in result.stderr
    assert SK not in result.stdout + result.stderr
    assert emulator.requests() == []


def test_quickstart_help_says_what_it_does_in_whole_sentences(tmp_path):
    result = subprocess.run(
        [sys.executable, str(REPO_ROOT / "examples" / "quickstart.py"), "--help"],
        capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    description = " ".join(result.stdout.split("\n\n")[1].split())
    assert description == ("Takes one bucket through its life with the Python client, one line "
                           "per step; exits non-zero at the first step that fails.")
