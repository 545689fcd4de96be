"""The quickstart example runs its steps against the emulator."""

from __future__ import annotations

import os
import subprocess
import sys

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
